/*
 * Checks the four digest algorithms against external command-line tools on seeded random data of
 * edge-case sizes. Each input is hashed one-shot, streamed, by file range and by verify. Further
 * tests cover fixed digests, hex parsing and its refusals, expected-digest comparison, file ranges
 * that run short, and the algorithm option. Digests live in a 32-byte buffer, so the 16-byte ones
 * are zero-padded.
 */
#include "fsops/hashing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

const HashAlgorithm kAll[] = {HashAlgorithm::kBlake3, HashAlgorithm::kSha256, HashAlgorithm::kMd5,
                              HashAlgorithm::kXxh3_128};

// The first word printed by an independent tool for `path`.
std::string tool_digest(HashAlgorithm algorithm, const std::string& path) {
  const char* tool = "";
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
      tool = "b3sum";
      break;
    case HashAlgorithm::kSha256:
      tool = "sha256sum";
      break;
    case HashAlgorithm::kMd5:
      tool = "md5sum";
      break;
    case HashAlgorithm::kXxh3_128:
      tool = "xxh128sum";
      break;
  }
  // The path is single-quoted for the shell and stderr is discarded; a missing tool gives empty
  // output, which fails the comparison instead of aborting the run.
  std::string command = std::string(tool) + " '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buf[256] = {};
  // fgets reads at most 255 bytes of the first output line; with no output, the result is empty.
  std::string out = fgets(buf, sizeof buf, pipe) ? buf : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

// A fixed seed makes every run hash the same bytes.
std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Hashing, RandomFilesMatchIndependentTools) {
  testing::TempDir tmp;
  // Sizes sit on both sides of 64 and 1024 bytes and include empty and multi-megabyte inputs, so
  // block and chunk edges are crossed.
  const size_t sizes[] = {0, 1, 63, 64, 1023, 1024, 1025, 65536 + 17, (3u << 20) + 5};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    std::string data = random_bytes(size, seed++);
    std::string name = "f" + std::to_string(size);
    tmp.write(name, data);
    for (HashAlgorithm a : kAll) {
      std::string expected = tool_digest(a, tmp.join(name));
      std::string what =
          std::string(hash_algorithm_name(a)) + " of " + std::to_string(size) + " bytes";
      EXPECT_EQ(digest_bytes_hex(a, data).value, expected) << what;

      // Streaming in uneven pieces, empty updates included.
      ContentHasher h = new_content_hasher(a);
      // seed was already advanced for the data, so the split pattern differs from the content's
      // generator.
      std::mt19937 split(seed);
      size_t at = 0;
      while (at < data.size()) {
        // split() % 70000 can be 0, giving an empty update; n is capped at the bytes left, so at
        // never passes the end.
        size_t n = std::min<size_t>(data.size() - at, split() % 70000);
        h.update(std::string_view(data).substr(at, n));
        at += n;
      }
      DigestBuffer streamed = content_hasher_finish(std::move(h));
      EXPECT_EQ(digest_to_hex(a, streamed).value, expected) << what;
      // The streamed buffer equals the one-shot buffer in full, padding included.
      EXPECT_EQ(streamed, digest_bytes(a, data)) << what;

      int fd = ::open(tmp.join(name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Reads from offset 0 without moving the descriptor's position, so verify_file_digest below
      // still starts at the beginning.
      auto range = hash_file_range(fd, 0, size, a);
      ASSERT_OK(range);
      EXPECT_EQ(range->value, expected) << what;
      auto parsed = parse_hex_digest(a, expected);
      ASSERT_OK(parsed);
      EXPECT_OK(verify_file_digest(*parsed, fd));
      ::close(fd);
    }
  }
}

TEST(Hashing, SixteenByteDigestsArePaddedAndXxh3IsBigEndian) {
  for (HashAlgorithm a : {HashAlgorithm::kMd5, HashAlgorithm::kXxh3_128}) {
    DigestBuffer d = digest_bytes(a, "abc");
    // Bytes 16 to 31 stay zero, and the hex rendering covers only the first 16 bytes.
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(digest_to_hex(a, d).value.size(), 32u);
  }
  // The canonical XXH128 form: the high 64 bits first.
  EXPECT_EQ(digest_bytes_hex(HashAlgorithm::kXxh3_128, "abc").value,
            "06b05ab6733a618578af5f94892f3950");
  EXPECT_EQ(digest_bytes_hex(HashAlgorithm::kMd5, "abc").value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest_bytes_hex(HashAlgorithm::kSha256, "").value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_bytes_hex(HashAlgorithm::kBlake3, "").value,
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hashing, ParseHexDigest) {
  // Uppercase input is accepted and normalised to lowercase.
  std::string upper(64, 'A');
  auto ok = parse_hex_digest(HashAlgorithm::kSha256, upper);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->value, std::string(64, 'a'));
  // Length is counted in bytes: 30 'a' plus a two-byte UTF-8 letter makes 32 bytes but not 32 hex
  // digits, so md5 refuses it with the same length message.
  const std::tuple<HashAlgorithm, std::string, std::string> refusals[] = {
      {HashAlgorithm::kSha256, std::string(63, 'a'),
       "sha256 hash must contain exactly 64 hexadecimal characters"},
      {HashAlgorithm::kBlake3, std::string(32, 'a'),
       "blake3 hash must contain exactly 64 hexadecimal characters"},
      {HashAlgorithm::kBlake3, std::string(63, 'a') + "g",
       "blake3 hash must contain exactly 64 hexadecimal characters"},
      {HashAlgorithm::kMd5, std::string(30, 'a') + "\xc3\xa9",
       "md5 hash must contain exactly 32 hexadecimal characters"},
      {HashAlgorithm::kXxh3_128, std::string(31, 'a') + "\xc3\xa9",
       "xxh3-128 hash must contain exactly 32 hexadecimal characters"},
  };
  for (const auto& [a, text, message] : refusals) {
    // Both parsers give the same refusal text for each row.
    EXPECT_ERROR_TEXT(parse_hex_digest(a, text), message);
    EXPECT_ERROR_TEXT(parse_metadata_hex_digest(a, text), message);
  }
  EXPECT_OK(parse_metadata_hex_digest(HashAlgorithm::kMd5, std::string(32, 'F')));
  auto round = parse_hex_digest(HashAlgorithm::kMd5, "900150983CD24FB0D6963F7D28E17F72");
  // A digest parsed from uppercase hex converts back to the same bytes as hashing "abc" directly.
  EXPECT_EQ(digest_from_hex(*round), digest_bytes(HashAlgorithm::kMd5, "abc"));
}

TEST(Hashing, ExpectedDigests) {
  auto expected = parse_hex_digest(HashAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72");
  DigestBuffer computed = digest_bytes(HashAlgorithm::kMd5, "abc");
  EXPECT_OK(check_expected_digest(*expected, computed));
  // Only the 32-character rendering of the first 16 bytes is compared.
  computed[20] = 9;
  EXPECT_OK(check_expected_digest(*expected, computed));
  // A real mismatch names the algorithm and shows both digests in hex.
  EXPECT_ERROR_TEXT(check_expected_digest(*expected, digest_bytes(HashAlgorithm::kMd5, "abd")),
                    "expected md5 hash 900150983cd24fb0d6963f7d28e17f72, got " +
                        digest_bytes_hex(HashAlgorithm::kMd5, "abd").value);
}

TEST(Hashing, FileRanges) {
  testing::TempDir tmp;
  std::string data = random_bytes(5000, 42);
  tmp.write("f", data);
  int fd = ::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mid = hash_file_range(fd, 100, 1000, HashAlgorithm::kBlake3);
  ASSERT_OK(mid);
  EXPECT_EQ(mid->value, digest_bytes_hex(HashAlgorithm::kBlake3, data.substr(100, 1000)).value);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file position is untouched";
  // With length 0 nothing is read, so an offset past the end is accepted and the result is the
  // empty input's digest.
  auto empty = hash_file_range(fd, 99999, 0, HashAlgorithm::kSha256);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->value, digest_bytes_hex(HashAlgorithm::kSha256, "").value);
  // 4000 + 1001 = 5001 runs one byte past the 5000-byte file, so the short read is reported.
  EXPECT_ERROR_TEXT(hash_file_range(fd, 4000, 1001, HashAlgorithm::kSha256),
                    "failed to fill whole buffer");

  // From the current position to the end: at the end, that is empty input.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), 5000);
  EXPECT_OK(verify_file_digest(digest_bytes_hex(HashAlgorithm::kXxh3_128, ""), fd));
  // From offset 4000 the rest of the file is 1000 bytes, matching data.substr(4000).
  ASSERT_EQ(::lseek(fd, 4000, SEEK_SET), 4000);
  EXPECT_OK(verify_file_digest(digest_bytes_hex(HashAlgorithm::kXxh3_128, data.substr(4000)), fd));
  ::close(fd);
  int wronly = ::open(tmp.join("f").c_str(), O_WRONLY | O_CLOEXEC);
  // A write-only descriptor fails at the first read, giving the OS EBADF text under the call's own
  // context.
  EXPECT_ERROR_TEXT(verify_file_digest(digest_bytes_hex(HashAlgorithm::kMd5, ""), wronly),
                    "read file for expected hash: Bad file descriptor (os error 9)");
  ::close(wronly);
}

TEST(Hashing, AlgorithmOption) {
  EXPECT_EQ(*parse_hash_algorithm_option("xxh3-128"), HashAlgorithm::kXxh3_128);
  // Names are matched case-sensitively, so "SHA256" is unknown, and the error lists the accepted
  // spellings.
  EXPECT_ERROR_TEXT(parse_hash_algorithm_option("SHA256"),
                    "unknown hash algorithm SHA256; expected blake3, sha256, md5, or xxh3-128");
}

}  // namespace
}  // namespace vez
