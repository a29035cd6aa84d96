/*
 * Tests the option checks that native commands share. check_shared_option_values parses the
 * performance-tuning, resource-limits and integrity-checking texts on a NativeInvocation in place.
 * It fills derived fields such as worker_count, bwlimit_bytes and the hash choices, or refuses
 * conflicting combinations with exact messages. One test carries the settled integrity fields
 * through build_copy_request and s3_copy_request_for, so the check has to run before either
 * request is built. The remaining tests cover build_native_base for removal and the ignore-source
 * helpers, which keep --ignore patterns and --ignore-from files in command-line order and then
 * expand each file into its lines.
 */
#include "cli/shared_checks.h"

#include <gtest/gtest.h>

#include "args/command.h"
#include "cli/copy_request_builder.h"
#include "cli/s3_request.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Builds an otherwise default invocation whose only input is the given tuning texts, one entry per
// repeated --performance-tuning.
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
  // Comma-joined keys in one text and the same keys in separate texts must parse to the same
  // tuning.
  EXPECT_EQ(split.tuning, joined.tuning);
  EXPECT_EQ(split.worker_count, 2u);
  // Giving workers explicitly clears the automatic flag that the default sets.
  EXPECT_FALSE(split.workers_automatic);
}

TEST(SharedOptionValues, DefaultsWithoutWorkers) {
  NativeInvocation inv;
  ASSERT_OK(check_shared_option_values(inv));
  // With no workers key, the count falls back to 8 and is marked automatic, and the absence of a
  // bandwidth limit shows as zero bytes.
  EXPECT_EQ(inv.worker_count, 8u);
  EXPECT_TRUE(inv.workers_automatic);
  EXPECT_EQ(inv.bwlimit_bytes, 0u);
}

TEST(SharedOptionValues, Refusals) {
  struct Case {
    NativeInvocation inv;
    std::string message;
  };
  // Each case must be refused, and the error text must match the message exactly; the message also
  // labels a failed assertion.
  std::vector<Case> cases;
  // s3-requests needs an S3 side on the invocation; the S3TuningAcceptedWithS3Side test shows the
  // accepted case.
  cases.push_back({with_tuning({"s3-requests=8"}), "S3 performance tuning requires an S3 endpoint"});
  {
    NativeInvocation inv = with_tuning({"batch-files=8"});
    // For removal, only the workers tuning key is allowed, so batch-files is refused.
    inv.removal = true;
    cases.push_back({inv, "removal supports only performance-tuning workers"});
  }
  {
    NativeInvocation inv;
    inv.bwlimit = "10M";
    inv.resource_limits = {"bandwidth=5M"};
    // The same limit given through both options is refused rather than one option overriding the
    // other.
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
  // An empty S3Options on the target side is enough to satisfy the S3 endpoint requirement.
  inv.s3_target = S3Options{};
  ASSERT_OK(check_shared_option_values(inv));
}

TEST(SharedOptionValues, BandwidthLimitBecomesRate) {
  NativeInvocation inv;
  inv.resource_limits = {"bandwidth=5M"};
  ASSERT_OK(check_shared_option_values(inv));
  // The bandwidth resource limit is copied into bwlimit and converted with M as 1048576, so 5M
  // gives 5242880 bytes.
  EXPECT_EQ(inv.bwlimit, "5M");
  EXPECT_EQ(inv.bwlimit_bytes, 5u * 1048576u);
}

TEST(SharedOptionValues, IntegritySettings) {
  NativeInvocation blake = {};
  blake.checksum = true;
  blake.integrity_checking = {"compare=blake3"};
  ASSERT_OK(check_shared_option_values(blake));
  // --checksum together with compare=blake3 is accepted, unlike compare=sha256 in the refusal
  // cases.
  EXPECT_TRUE(blake.checksum);

  NativeInvocation size_mtime;
  size_mtime.integrity_checking = {"compare=size-mtime,transfer=md5"};
  ASSERT_OK(check_shared_option_values(size_mtime));
  // compare=size-mtime turns checksum comparison off but leaves compare_hash at kBlake3, while
  // transfer=md5 sets the transfer hash independently.
  EXPECT_FALSE(size_mtime.checksum);
  EXPECT_EQ(size_mtime.compare_hash, HashAlgorithm::kBlake3);
  EXPECT_EQ(size_mtime.transfer_hash, HashAlgorithm::kMd5);

  NativeInvocation off;
  off.integrity_checking = {"transfer=off"};
  ASSERT_OK(check_shared_option_values(off));
  // transfer=off leaves no transfer hash at all.
  EXPECT_EQ(off.transfer_hash, std::nullopt);
}

// What each --integrity-checking text becomes, from the invocation through
// the filesystem copy's request and the S3 copy's request.
TEST(SharedOptionValues, IntegrityReachesBothRequests) {
  // Each row gives the input texts and flag, then either the exact refusal text or the expected
  // comparison flag and hashes.
  const struct {
    std::vector<std::string> texts;
    bool checksum;  // --hash/--checksum given as well
    std::string error;
    bool compares;
    HashAlgorithm compare_hash;
    std::optional<HashAlgorithm> transfer_hash;
  } cases[] = {
      {{}, false, "", false, HashAlgorithm::kBlake3, std::nullopt},
      {{}, true, "", true, HashAlgorithm::kBlake3, std::nullopt},
      {{"compare=sha256"}, false, "", true, HashAlgorithm::kSha256, std::nullopt},
      {{"compare=size-mtime", "transfer=xxh3-128"},
       false,
       "",
       false,
       HashAlgorithm::kBlake3,
       HashAlgorithm::kXxh3_128},
      {{"transfer=off"}, true, "", true, HashAlgorithm::kBlake3, std::nullopt},
      {{"compare=blake3,transfer=md5"}, true, "", true, HashAlgorithm::kBlake3,
       HashAlgorithm::kMd5},
      {{"compare=md5"}, true, "--hash/--checksum conflicts with integrity-checking compare", false,
       HashAlgorithm::kBlake3, std::nullopt},
      {{"transfer=crc32"}, false,
       "invalid --integrity-checking: unknown hash algorithm \"crc32\"; expected blake3, sha256, "
       "md5, or xxh3-128",
       false, HashAlgorithm::kBlake3, std::nullopt},
      {{"compare=size-mtime"}, true, "--hash/--checksum conflicts with integrity-checking compare",
       false, HashAlgorithm::kBlake3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.texts));
    NativeInvocation inv;
    inv.command = CommandKind::kCp;
    inv.checksum = c.checksum;
    inv.integrity_checking = c.texts;
    // Gives the cp one source selector and one destination selector for the request builders.
    inv.selectors = {SourceSelector{.path = "a", .kind = SelectorKind::kAnyType},
                     SourceSelector{.path = "b", .kind = SelectorKind::kDestination}};
    if (!c.error.empty()) {
      EXPECT_ERROR_TEXT(check_shared_option_values(inv), c.error);
      continue;
    }
    ASSERT_OK(check_shared_option_values(inv));
    // The parsed integrity settings are present exactly when some --integrity-checking text was
    // given.
    EXPECT_EQ(inv.integrity.has_value(), !c.texts.empty());
    EXPECT_EQ(inv.checksum, c.compares);
    EXPECT_EQ(inv.compare_hash, c.compare_hash);
    EXPECT_EQ(inv.transfer_hash, c.transfer_hash);

    auto request = build_copy_request(inv);
    ASSERT_OK(request);
    EXPECT_EQ(request->selection.checksum, c.compares);
    EXPECT_EQ(request->integrity.comparison, c.compare_hash);
    // Transfer verification is on only when a transfer hash was chosen.
    EXPECT_EQ(request->integrity.transfer_verify, c.transfer_hash.has_value());
    EXPECT_EQ(request->integrity.transfer_hash, c.transfer_hash);

    // The S3 target is added after the filesystem request is built, so the same checked invocation
    // feeds both builders; the S3 request carries a compare hash only when comparison is on.
    inv.s3_target = S3Options{};
    auto s3 = s3_copy_request_for(inv);
    ASSERT_OK(s3);
    EXPECT_EQ(s3->compare,
              c.compares ? std::optional<HashAlgorithm>(c.compare_hash) : std::nullopt);
    EXPECT_EQ(s3->transfer_check, c.transfer_hash);
  }
}

TEST(NativeBase, RemovalRecord) {
  NativeBaseArgs args;
  args.cwd = "/w";
  args.performance_tuning = {"workers=3"};
  args.dry_run = true;
  // build_native_base turns the base arguments into a removal invocation, copying cwd into
  // removal_cwd and parsing workers=3 into worker_count.
  auto inv = build_native_base(args);
  ASSERT_OK(inv);
  EXPECT_EQ(inv->command, CommandKind::kRemoval);
  EXPECT_TRUE(inv->removal);
  EXPECT_EQ(inv->removal_cwd, "/w");
  EXPECT_EQ(inv->worker_count, 3u);
  EXPECT_TRUE(inv->dry_run);

  // Reusing the same args with a non-workers key shows that build_native_base applies the same
  // removal refusal as the shared check.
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
  // Merging follows command-line order across both options, so the three sources come out as
  // pattern a, the file, then pattern b.
  auto sources = merge_ignore_sources(*matches, patterns, files);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1].tag, IgnoreSource::Tag::kFile);

  auto loaded = load_ignore_sources(sources, SymlinkPolicy::kRefuse, "--ignore-from");
  ASSERT_OK(loaded);
  // The file's lines are spliced in at its position: the leading bytes and the carriage returns,
  // doubled ones included, are stripped, and the blank line stays as an empty pattern.
  EXPECT_EQ(*loaded, (std::vector<std::string>{"a", "x", "y", "", "z", "b"}));

  std::vector<IgnoreSource> lf = {{IgnoreSource::Tag::kFile, dir.join("lf")}};
  auto plain = load_ignore_sources(lf, SymlinkPolicy::kRefuse, "--ignore-from");
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"x", "y", "", "z"}));
}

TEST(IgnoreSources, MissingFileNamesLabelAndPath) {
  testing::TempDir dir;
  std::vector<IgnoreSource> sources = {{IgnoreSource::Tag::kFile, dir.join("missing")}};
  // The error text starts with the label passed in, then the path, then the system error text.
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
  // Loading moves every source into ignore_patterns, in order, and leaves ignore_sources empty.
  EXPECT_TRUE(inv.ignore_sources.empty());
  EXPECT_EQ(inv.ignore_patterns, (std::vector<std::string>{"a", "p"}));
}

}  // namespace
}  // namespace vez
