// Content digests: the program's one vocabulary of digests.
//
// Four algorithms (HashAlgorithm, base/hash_algorithm.h): BLAKE3 (unkeyed,
// 32 bytes), SHA-256, MD5 and XXH3-128 (seed 0, default secret, written as
// the canonical big-endian 128-bit value, high half first). Every computed
// digest is held in a 32-byte DigestBuffer; a 16-byte digest fills the
// first half and the rest is zero, and comparisons in buffer form cover all
// 32 bytes. A DigestInput is a digest in text form: lowercase hexadecimal
// of exactly twice the algorithm's digest length, built only by
// parse_hex_digest (outside text) or digest_to_hex (a computed buffer).
//
// All functions are reentrant and keep no shared state (the SIMD kernel
// choices of BLAKE3 and SHA-256 are made once per process). The file
// functions block on reads; callers run them where blocking is fine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/hash_algorithm.h"

namespace vez {

using DigestBuffer = std::array<unsigned char, 32>;


// The streaming form: create, feed any number of times (empty updates
// included), finish once. Any split of the input gives the same digest as
// digest_bytes of the whole. One owner; may move between threads.
class ContentHasher {
 public:
  explicit ContentHasher(HashAlgorithm algorithm);
  ~ContentHasher();
  ContentHasher(ContentHasher&&) noexcept;
  ContentHasher& operator=(ContentHasher&&) noexcept;

  HashAlgorithm algorithm() const { return algorithm_; }
  void update(std::span<const unsigned char> bytes);
  void update(std::string_view bytes);
  // Ends the hasher; calling anything but the destructor afterwards is a
  // programming error.
  DigestBuffer finish() &&;

 private:
  struct State;
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

// The same operations under the names the wire and grant code use.
ContentHasher new_content_hasher(HashAlgorithm algorithm);
void content_hasher_update(ContentHasher& hasher, std::span<const unsigned char> bytes);
DigestBuffer content_hasher_finish(ContentHasher&& hasher);

// One-shot digest of a byte slice.
DigestBuffer digest_bytes(HashAlgorithm algorithm, std::span<const unsigned char> bytes);
DigestBuffer digest_bytes(HashAlgorithm algorithm, std::string_view bytes);

// Two lowercase hex digits per digest byte (the first 32 or 16 bytes).
DigestInput digest_to_hex(HashAlgorithm algorithm, const DigestBuffer& digest);
DigestInput digest_bytes_hex(HashAlgorithm algorithm, std::string_view bytes);

// parse_hex_digest (base/digest_input.h) validates and normalises digest
// text.
// parse_hex_digest keeping only the verdict.
Status parse_metadata_hex_digest(HashAlgorithm algorithm, std::string_view text);
// The bytes of a validated digest text (hash_digest_length bytes), in a
// DigestBuffer padded with zeros.
DigestBuffer digest_from_hex(const DigestInput& digest);

// Compares a computed digest with an expected one: "expected {name} hash
// {expected}, got {computed}".
Status check_expected_digest(const DigestInput& expected, const DigestBuffer& computed);
// Digests `fd` from its current position to its end with the expected
// digest's algorithm and compares. Reads in 1 MiB units; a read failure is
// the OS error under "read file for expected hash".
Status verify_file_digest(const DigestInput& expected, int fd);
// The digest of exactly `length` bytes of `fd` from `offset`, read with
// positioned reads (the file position is untouched, so concurrent calls on
// one file are fine). Ending early fails with "failed to fill whole
// buffer"; length 0 reads nothing.
Result<DigestInput> hash_file_range(int fd, uint64_t offset, uint64_t length,
                                    HashAlgorithm algorithm);

// "unknown hash algorithm {}; expected blake3, sha256, md5, or xxh3-128"
// for any text but the four names (case-sensitive).
Result<HashAlgorithm> parse_hash_algorithm_option(std::string_view text);

}  // namespace vez
