// Semantic-version precedence, the platform map of release targets, and
// gzip decoding with its size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "update/gzip_reader.h"
#include "update/platform_map.h"
#include "update/semantic_version.h"

namespace vez {
namespace {

TEST(SemanticVersionTest, PrecedenceFollowsTheRules) {
  // Each version ranks strictly below the next one.
  const char* ordered[] = {
      "0.6.9",      "0.7.0-alpha",   "0.7.0-alpha.1",  "0.7.0-alpha.beta",
      "0.7.0-beta", "0.7.0-beta.2",  "0.7.0-beta.11",  "0.7.0-rc.1",
      "0.7.0",      "0.7.0+build.2", "0.7.0+build.10", "0.7.1",
      "0.10.0",     "1.0.0",
  };
  // Only neighbouring pairs are compared, in both directions, so the list must rise strictly. It
  // covers numeric identifiers compared as numbers (beta.2 < beta.11, 0.7.1 < 0.10.0) and
  // alphanumerics above numerics (alpha.1 < alpha.beta). Build metadata also ranks: 0.7.0 <
  // 0.7.0+build.2 < 0.7.0+build.10.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_TRUE(compare_versions(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_versions(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(a->text(), ordered[i]);
  }
}

TEST(SemanticVersionTest, RefusesWhatIsNotAVersion) {
  // Refused inputs include leading zeros in numeric parts and numeric pre-release identifiers,
  // empty identifiers, a "v" prefix, a leading space, an underscore, and a major of 2^64, one past
  // the 64-bit range.
  for (const char* text :
       {"", "0.7", "0.7.0.1", "v0.7.0", "00.7.0", "0.07.0", "0.7.0-", "0.7.0-01", "0.7.0+",
        "0.7.0-a..b", "0.7.0-a_b", " 0.7.0", "0.7.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
  }
  // Leading zeros are allowed in build metadata, and a lone 0 in the pre-release, and text() keeps
  // both.
  auto with_zeros = parse_semantic_version("1.2.3-rc.0+001");
  ASSERT_OK(with_zeros);
  EXPECT_EQ(with_zeros->text(), "1.2.3-rc.0+001");
}

TEST(PlatformMapTest, NamesMapToTargetsExactly) {
  struct Case {
    const char* system;
    const char* machine;
    const char* target;  // nullptr: none
  } cases[] = {
      {"Linux", "x86_64", "linux-x86_64"},   {" Linux\n", " x86_64\n", "linux-x86_64"},
      {"Linux", "aarch64", "linux-aarch64"}, {"Linux", "arm64", "linux-aarch64"},
      {"Darwin", "x86_64", "macos-x86_64"},  {"Darwin", "arm64", "macos-arm64"},
      {"Darwin", "aarch64", "macos-arm64"},  {"linux", "x86_64", nullptr},
      {"Linux", "X86_64", nullptr},          {"FreeBSD", "amd64", nullptr},
      {"Linux", "riscv64", nullptr},
  };
  // Matching is exact apart from surrounding white space: lowercase "linux" and uppercase "X86_64"
  // are refused. arm64 and aarch64 both map on each system, and the asset is always "vez-" plus
  // the target.
  for (const Case& c : cases) {
    auto target = helper_target_for_platform(c.system, c.machine);
    if (!c.target) {
      EXPECT_FALSE(target.has_value()) << c.system << " " << c.machine;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.system << " " << c.machine;
    EXPECT_EQ(target->target, c.target);
    EXPECT_EQ(target->asset, std::string("vez-") + c.target);
  }
  auto own = build_release_target();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->target, "linux-x86_64");
}

// gzip -n of "hello\n" repeated 1000 times, made by the shell's gzip.
std::string gzip_of(const testing::TempDir& dir, const std::string& content) {
  // Compresses with the system gzip; -n leaves the name and timestamp out of the header. Returns
  // the path of the .gz file next to "plain".
  dir.write("plain", content);
  std::string command = "gzip -n -c " + dir.join("plain") + " > " + dir.join("plain.gz");
  EXPECT_EQ(std::system(command.c_str()), 0);
  return dir.join("plain.gz");
}

TEST(GzipReaderTest, DecodesUpToTheLimit) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string gz = gzip_of(dir, content);
  struct Case {
    uint64_t limit;
    size_t expected;
  } cases[] = {{content.size() + 1, content.size()}, {content.size(), content.size()}, {100, 100}};
  for (const Case& c : cases) {
    int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string out;
    // Decoded chunks reach the callback in order; returning an empty Status lets decoding
    // continue.
    ASSERT_OK(gunzip_into(fd, c.limit, [&](std::string_view b) -> Status {
      out.append(b);
      return {};
    }));
    ::close(fd);
    EXPECT_EQ(out, content.substr(0, c.expected));
  }
}

TEST(GzipReaderTest, RefusesCorruptAndShortStreams) {
  testing::TempDir dir;
  const std::string gz = gzip_of(dir, std::string(20000, 'x') + "tail");
  std::string bytes = dir.read("plain.gz");
  std::string corrupt = bytes;
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte size. Byte size - 6 lies inside the
  // CRC, while the compressed data itself stays intact.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC no longer matches
  for (const std::string& input :
       {bytes.substr(0, bytes.size() / 2), corrupt, std::string("not gzip")}) {
    dir.write("bad.gz", input);
    int fd = ::open(dir.join("bad.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto decoded = gunzip_into(fd, 1 << 20, [](std::string_view) -> Status { return {}; });
    ::close(fd);
    EXPECT_FALSE(decoded.has_value());
  }
}

}  // namespace
}  // namespace vez
