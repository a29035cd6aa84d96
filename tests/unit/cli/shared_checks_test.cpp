#include "cli/shared_checks.h"

#include <gtest/gtest.h>

#include "args/command.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

NativeInvocation with_tuning(std::vector<std::string> tuning) {
  NativeInvocation inv;
  inv.performance_tuning = std::move(tuning);
  return inv;
}

TEST(SharedOptionValues, TuningTextsJoin) {
  NativeInvocation split = with_tuning({"workers=2", "batch-files=8"});
  NativeInvocation joined = with_tuning({"workers=2,batch-files=8"});
  ASSERT_OK(check_shared_option_values(split));
  ASSERT_OK(check_shared_option_values(joined));
  EXPECT_EQ(split.tuning, joined.tuning);
  EXPECT_EQ(split.worker_count, 2u);
  EXPECT_FALSE(split.workers_automatic);
}

TEST(SharedOptionValues, DefaultsWithoutWorkers) {
  NativeInvocation inv;
  ASSERT_OK(check_shared_option_values(inv));
  EXPECT_EQ(inv.worker_count, 8u);
  EXPECT_TRUE(inv.workers_automatic);
  EXPECT_EQ(inv.bwlimit_bytes, 0u);
}

TEST(SharedOptionValues, Refusals) {
  struct Case {
    NativeInvocation inv;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({with_tuning({"s3-requests=8"}), "S3 performance tuning requires an S3 endpoint"});
  {
    NativeInvocation inv = with_tuning({"batch-files=8"});
    inv.removal = true;
    cases.push_back({inv, "removal supports only performance-tuning workers"});
  }
  {
    NativeInvocation inv;
    inv.bwlimit = "10M";
    inv.resource_limits = {"bandwidth=5M"};
    cases.push_back({inv, "--bwlimit conflicts with --resource-limits bandwidth"});
  }
  {
    NativeInvocation inv;
    inv.checksum = true;
    inv.integrity_checking = {"compare=sha256"};
    cases.push_back({inv, "--hash/--checksum conflicts with integrity-checking compare"});
  }
  cases.push_back({with_tuning({"workers=x"}),
                   "invalid --performance-tuning: workers must be an integer"});
  {
    NativeInvocation inv;
    inv.resource_limits = {"nope=1"};
    cases.push_back({inv, "invalid --resource-limits: unknown resource limit nope"});
  }
  for (auto& c : cases) {
    auto status = check_shared_option_values(c.inv);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().to_string(), c.message);
  }
}

TEST(SharedOptionValues, S3TuningAcceptedWithS3Side) {
  NativeInvocation inv = with_tuning({"s3-requests=8"});
  inv.s3_target = S3Options{};
  ASSERT_OK(check_shared_option_values(inv));
}

TEST(SharedOptionValues, BandwidthLimitBecomesRate) {
  NativeInvocation inv;
  inv.resource_limits = {"bandwidth=5M"};
  ASSERT_OK(check_shared_option_values(inv));
  EXPECT_EQ(inv.bwlimit, "5M");
  EXPECT_EQ(inv.bwlimit_bytes, 5u * 1048576u);
}

TEST(SharedOptionValues, IntegritySettings) {
  NativeInvocation blake = {};
  blake.checksum = true;
  blake.integrity_checking = {"compare=blake3"};
  ASSERT_OK(check_shared_option_values(blake));
  EXPECT_TRUE(blake.checksum);

  NativeInvocation size_mtime;
  size_mtime.integrity_checking = {"compare=size-mtime,transfer=md5"};
  ASSERT_OK(check_shared_option_values(size_mtime));
  EXPECT_FALSE(size_mtime.checksum);
  EXPECT_EQ(size_mtime.compare_hash, 0);
  EXPECT_TRUE(size_mtime.transfer_verify);
  EXPECT_EQ(size_mtime.transfer_hash, static_cast<uint8_t>(HashAlgorithm::kMd5));

  NativeInvocation off;
  off.integrity_checking = {"transfer=off"};
  ASSERT_OK(check_shared_option_values(off));
  EXPECT_FALSE(off.transfer_verify);
}

TEST(NativeBase, RemovalRecord) {
  NativeBaseArgs args;
  args.cwd = "/w";
  args.performance_tuning = {"workers=3"};
  args.dry_run = true;
  auto inv = build_native_base(args);
  ASSERT_OK(inv);
  EXPECT_EQ(inv->command, CommandKind::kRemoval);
  EXPECT_TRUE(inv->removal);
  EXPECT_EQ(inv->removal_cwd, "/w");
  EXPECT_EQ(inv->worker_count, 3u);
  EXPECT_TRUE(inv->dry_run);

  args.performance_tuning = {"batch-files=2"};
  EXPECT_ERROR_TEXT(build_native_base(args), "removal supports only performance-tuning workers");
}

TEST(IgnoreSources, MergeByPositionAndLoad) {
  testing::TempDir dir;
  dir.write("crlf", "\xEF\xBB\xBFx\r\ny\r\r\n\r\nz\r\n");
  dir.write("lf", "x\ny\n\nz\n");

  Command cmd("t");
  cmd.add(Arg::repeatable("ignore").long_option("ignore").value_name("PATTERN"));
  cmd.add(Arg::repeatable("ignore_from").long_option("ignore-from").value_name("FILE").raw());
  std::vector<std::string> words = {"--ignore", "a", "--ignore-from", dir.join("crlf"),
                                    "--ignore", "b"};
  auto matches = parse_command_line(cmd, words);
  ASSERT_TRUE(matches.has_value()) << matches.error().text;
  const std::string_view patterns[] = {"ignore"};
  const std::string_view files[] = {"ignore_from"};
  auto sources = merge_ignore_sources(*matches, patterns, files);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1].tag, IgnoreSource::Tag::kFile);

  auto loaded = load_ignore_sources(sources, SymlinkPolicy::kRefuse, "--ignore-from");
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, (std::vector<std::string>{"a", "x", "y", "", "z", "b"}));

  std::vector<IgnoreSource> lf = {{IgnoreSource::Tag::kFile, dir.join("lf")}};
  auto plain = load_ignore_sources(lf, SymlinkPolicy::kRefuse, "--ignore-from");
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"x", "y", "", "z"}));
}

TEST(IgnoreSources, MissingFileNamesLabelAndPath) {
  testing::TempDir dir;
  std::vector<IgnoreSource> sources = {{IgnoreSource::Tag::kFile, dir.join("missing")}};
  EXPECT_ERROR_TEXT(load_ignore_sources(sources, SymlinkPolicy::kRefuse, "--vez-ignore-from"),
                    "--vez-ignore-from " + dir.join("missing") +
                        ": inspect operator path component: No such file or directory (os error 2)");
}

TEST(IgnoreSources, LoadFromPatternsEmptiesSources) {
  testing::TempDir dir;
  dir.write("f", "p\n");
  NativeInvocation inv;
  inv.ignore_sources = {{IgnoreSource::Tag::kPattern, "a"}, {IgnoreSource::Tag::kFile, dir.join("f")}};
  ASSERT_OK(load_ignore_from_patterns(inv));
  EXPECT_TRUE(inv.ignore_sources.empty());
  EXPECT_EQ(inv.ignore_patterns, (std::vector<std::string>{"a", "p"}));
}

}  // namespace
}  // namespace vez
