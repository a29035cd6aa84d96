// SHA-256 and MD5 (and HMAC-SHA256), computed by OpenSSL's libcrypto (which uses the
// processor's SHA instructions where it has them).
//
// A MessageDigest is a streaming state with one owner; it may move between
// threads. finish() ends it: a finished digest accepts no more input.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vez::crypto {

enum class DigestKind : unsigned char { kSha256, kMd5 };

// 32 for SHA-256, 16 for MD5.
size_t digest_size(DigestKind kind);

class MessageDigest {
 public:
  explicit MessageDigest(DigestKind kind);
  ~MessageDigest();
  MessageDigest(MessageDigest&&) noexcept;
  MessageDigest& operator=(MessageDigest&&) noexcept;

  void update(std::span<const unsigned char> bytes);
  // Writes digest_size(kind) bytes to the start of `out`, which must be at
  // least that large.
  void finish(std::span<unsigned char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot form: writes digest_size(kind) bytes to the start of `out`.
void digest_once(DigestKind kind, std::span<const unsigned char> bytes,
                 std::span<unsigned char> out);

// HMAC-SHA256 of `message` under `key` (RFC 2104), the 32 bytes written to
// the start of `out`, which must be at least that large.
void hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 std::span<unsigned char> out);

}  // namespace vez::crypto
