/*
 * Streams bytes through one of four digest algorithms, chosen at construction, and formats, parses
 * and compares the results. ContentHasher keeps per-algorithm state behind a pointer, and update
 * dispatches on the algorithm. finish consumes the hasher: it writes the digest into a fixed
 * buffer and drops the state, so each hasher yields one digest. digest_bytes gives a one-shot
 * path, and the file functions feed a descriptor to a hasher in 1 MiB chunks. Expected digests are
 * compared as lowercase hex text.
 */
#include "fsops/hashing.h"

#include <blake3.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "crypto/digest.h"

namespace vez {
namespace {

// 1 MiB: the read buffer size for whole-file and range hashing.
constexpr size_t kFileChunk = 1u << 20;

// BLAKE3's dispatcher detects the processor's features on its first use and
// keeps them in a plain global, which hashers on several threads would then
// write at once. One hash of a byte, done once before any hasher exists,
// makes every later use only read it.
void detect_blake3_features() {
  // A function-local static is initialised once, by the first caller,
  // while any other waits.
  [[maybe_unused]] static const bool detected = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const unsigned char byte = 0;
    blake3_hasher_update(&hasher, &byte, 1);
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
  }();
}

// Lets unique_ptr release the XXH3 streaming state with XXH3_freeState.
struct Xxh3Deleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

}  // namespace

// Only the member for the hasher's algorithm is initialised; the others stay unused.
struct ContentHasher::State {
  blake3_hasher blake3;
  std::unique_ptr<crypto::MessageDigest> message;  // SHA-256, MD5
  std::unique_ptr<XXH3_state_t, Xxh3Deleter> xxh3;
};

ContentHasher::ContentHasher(HashAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<State>()) {
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
      detect_blake3_features();
      blake3_hasher_init(&state_->blake3);
      break;
    case HashAlgorithm::kSha256:
      state_->message = std::make_unique<crypto::MessageDigest>(crypto::DigestKind::kSha256);
      break;
    case HashAlgorithm::kMd5:
      state_->message = std::make_unique<crypto::MessageDigest>(crypto::DigestKind::kMd5);
      break;
    case HashAlgorithm::kXxh3_128:
      state_->xxh3.reset(XXH3_createState());
      // The constructor has no way to return an error, so a failed state allocation or reset
      // aborts the process.
      if (!state_->xxh3 || XXH3_128bits_reset(state_->xxh3.get()) != XXH_OK) std::abort();
      break;
  }
}

ContentHasher::~ContentHasher() = default;
// Moves transfer state_, so a moved-from hasher holds no state.
ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;

void ContentHasher::update(std::span<const unsigned char> bytes) {
  // Empty input returns before any state is touched.
  if (bytes.empty()) return;
  switch (algorithm_) {
    case HashAlgorithm::kBlake3:
      blake3_hasher_update(&state_->blake3, bytes.data(), bytes.size());
      break;
    case HashAlgorithm::kSha256:
    case HashAlgorithm::kMd5:
      state_->message->update(bytes);
      break;
    case HashAlgorithm::kXxh3_128:
      XXH3_128bits_update(state_->xxh3.get(), bytes.data(), bytes.size());
      break;
  }
}

void ContentHasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Rvalue-qualified, so it is called as std::move(h).finish(). The buffer starts zero-filled, so
// bytes past a shorter digest stay zero, and state_ is released afterwards.
DigestBuffer ContentHasher::finish() && {
  DigestBuffer out{};
  switch (algorithm_) {
    case HashAlgorithm::kBlake3:
      blake3_hasher_finalize(&state_->blake3, out.data(), BLAKE3_OUT_LEN);
      break;
    case HashAlgorithm::kSha256:
    case HashAlgorithm::kMd5:
      state_->message->finish(out);
      break;
    case HashAlgorithm::kXxh3_128: {
      XXH128_canonical_t canonical;
      // The canonical form gives the 128-bit value in big-endian byte order, so the digest bytes
      // do not depend on the host.
      XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh3.get()));
      std::memcpy(out.data(), canonical.digest, sizeof canonical.digest);
      break;
    }
  }
  state_.reset();
  return out;
}

ContentHasher new_content_hasher(HashAlgorithm algorithm) { return ContentHasher(algorithm); }

void content_hasher_update(ContentHasher& hasher, std::span<const unsigned char> bytes) {
  hasher.update(bytes);
}

DigestBuffer content_hasher_finish(ContentHasher&& hasher) { return std::move(hasher).finish(); }

DigestBuffer digest_bytes(HashAlgorithm algorithm, std::span<const unsigned char> bytes) {
  if (algorithm == HashAlgorithm::kBlake3) {
    // Block digests are mostly BLAKE3: keep the hasher on the stack.
    DigestBuffer out{};
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    blake3_hasher_finalize(&hasher, out.data(), BLAKE3_OUT_LEN);
    return out;
  }
  if (algorithm == HashAlgorithm::kXxh3_128) {
    // The one-shot form avoids allocating a streaming state.
    DigestBuffer out{};
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    std::memcpy(out.data(), canonical.digest, sizeof canonical.digest);
    return out;
  }
  // SHA-256 and MD5 take the streaming path through a temporary ContentHasher.
  ContentHasher h(algorithm);
  h.update(bytes);
  return std::move(h).finish();
}

DigestBuffer digest_bytes(HashAlgorithm algorithm, std::string_view bytes) {
  return digest_bytes(
      algorithm, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

DigestInput digest_to_hex(HashAlgorithm algorithm, const DigestBuffer& digest) {
  // Only the algorithm's digest length is encoded; for example, MD5's 16 bytes become 32 hex
  // characters, and the zero tail of the buffer is ignored.
  return {algorithm, encode_hex_lowercase(std::span(digest).first(hash_digest_length(algorithm)))};
}

DigestInput digest_bytes_hex(HashAlgorithm algorithm, std::string_view bytes) {
  return digest_to_hex(algorithm, digest_bytes(algorithm, bytes));
}

Status parse_metadata_hex_digest(HashAlgorithm algorithm, std::string_view text) {
  // The parsed value is discarded; only the success or failure of parsing is returned.
  VEZ_TRY(parse_hex_digest(algorithm, std::string(text)));
  return {};
}

DigestBuffer digest_from_hex(const DigestInput& digest) {
  // Maps '0'-'9' and 'a'-'f' to 0-15; nothing here checks that the characters are hex.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  DigestBuffer out{};
  // Stops at the last full pair or when the buffer is full: 64 hex characters fill 32 bytes, and
  // an odd trailing character is ignored.
  for (size_t i = 0; i + 1 < digest.value.size() && i / 2 < out.size(); i += 2) {
    out[i / 2] =
        static_cast<unsigned char>(nibble(digest.value[i]) * 16 + nibble(digest.value[i + 1]));
  }
  return out;
}

Status check_expected_digest(const DigestInput& expected, const DigestBuffer& computed) {
  DigestInput got = digest_to_hex(expected.algorithm, computed);
  // The computed digest is formatted as lowercase hex and compared as text against the expected
  // value.
  if (got.value == expected.value) return {};
  return fail(fmt::format("expected {} hash {}, got {}", hash_algorithm_name(expected.algorithm),
                          expected.value, got.value));
}

Status verify_file_digest(const DigestInput& expected, int fd) {
  ContentHasher hasher(expected.algorithm);
  std::vector<unsigned char> buf(kFileChunk);
  for (;;) {
    // Reads from the descriptor's current offset to end of file, retrying reads interrupted by a
    // signal.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os("read file for expected hash");
    if (n == 0) break;
    hasher.update(std::span(buf.data(), static_cast<size_t>(n)));
  }
  return check_expected_digest(expected, std::move(hasher).finish());
}

Result<DigestInput> hash_file_range(int fd, uint64_t offset, uint64_t length,
                                    HashAlgorithm algorithm) {
  ContentHasher hasher(algorithm);
  // A zero length allocates no buffer and hashes nothing, so the result is the digest of empty
  // input.
  std::vector<unsigned char> buf(length == 0 ? 0 : kFileChunk);
  // Example: a length of 2.5 MiB is hashed in chunks of 1 MiB, 1 MiB and 0.5 MiB.
  for (uint64_t n = 0; n < length; n += kFileChunk) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - n, kFileChunk));
    size_t filled = 0;
    while (filled < chunk) {
      ssize_t r =
          ::pread(fd, buf.data() + filled, chunk - filled, static_cast<off_t>(offset + n + filled));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail_last_os();
      // Zero bytes returned means the file ends before offset + length, which is reported as
      // unexpected end of file.
      if (r == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
      filled += static_cast<size_t>(r);
    }
    hasher.update(std::span(buf.data(), chunk));
  }
  return digest_to_hex(algorithm, std::move(hasher).finish());
}

// Accepts only names known to hash_algorithm_from_name; the message lists them.
Result<HashAlgorithm> parse_hash_algorithm_option(std::string_view text) {
  if (auto a = hash_algorithm_from_name(text)) return *a;
  return fail(
      fmt::format("unknown hash algorithm {}; expected blake3, sha256, md5, or xxh3-128", text));
}

}  // namespace vez
