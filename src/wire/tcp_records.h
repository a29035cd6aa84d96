// The record layer of direct TCP data connections.
//
// A data connection carries the ordinary frame stream cut into records: a
// 4-byte little-endian length (1 to 262,208) and a body. On a sealed stream
// the body is AES-256-GCM ciphertext of at most 262,144 bytes followed by its
// 16-byte tag, under a 12-byte nonce made of the writer's role byte, the
// 24-bit connection id and the direction's 64-bit record counter (all
// big-endian), with no associated data. On a plaintext stream the body is
// the bytes themselves.
//
// A client opening a connection to a helper's listener first sends its
// connection id (4 bytes, big-endian); the helper refuses ids above 24 bits
// before reading any record. The id is used up for good only once the
// connection's Hello proved the listener's token; until then the helper
// seals nothing but its constant preamble, so a stranger holding an id
// blocks no one and two connections with one id never seal different
// plaintexts under one nonce. On a plaintext connection the Hello carries,
// in place of the token, a proof bound to the connection id (HMAC-SHA-256
// of the id under the token), so an observer who reads one Hello cannot
// open connections of its own. A reverse connection uses id 0 under a key
// of its own and opens with a 32-byte proof that the connecting side holds
// that key.
//
// A writer and a reader are each used by one thread; the two directions of a
// connection use separate descriptors and share nothing but the key.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "crypto/aead.h"
#include "platform/unique_fd.h"
#include "wire/byte_stream.h"

namespace vez::wire {

inline constexpr size_t kTcpRecordKeyBytes = 32;
inline constexpr size_t kTcpRecordTagBytes = 16;
inline constexpr size_t kTcpRecordMaxPlaintext = 262144;
inline constexpr size_t kTcpRecordMaxSealed = kTcpRecordMaxPlaintext + kTcpRecordTagBytes;
inline constexpr uint32_t kTcpRecordMaxLength = 262208;
inline constexpr uint32_t kMaxTcpConnectionId = 16777215;
inline constexpr size_t kReverseProofBytes = 32;

// The role byte of a record's writer.
inline constexpr unsigned char kClientRole = 1;  // the side that sends requests
inline constexpr unsigned char kHelperRole = 2;  // the side that serves them
inline constexpr unsigned char kProofRole = 3;   // only the reverse connection proof

using TcpRecordKey = std::array<unsigned char, kTcpRecordKeyBytes>;
using TcpRecordNonce = std::array<unsigned char, crypto::kAes256GcmNonceBytes>;

// A fresh random key.
TcpRecordKey random_tcp_record_key();

// The sealing state of one direction of a connection: the AES-256-GCM
// context (none for a plaintext stream), the record counter, the connection
// id and the role byte of the records this direction carries.
class TcpRecordCipher {
 public:
  // A sealed direction. `connection_id` above 24 bits cannot happen in a
  // correct program (callers check first) and ends the process.
  static TcpRecordCipher sealed(std::span<const unsigned char, kTcpRecordKeyBytes> key,
                                uint32_t connection_id, unsigned char role,
                                crypto::Aes256Gcm::Direction direction);
  static TcpRecordCipher plaintext();

  bool is_sealed() const { return aead_.has_value(); }
  uint64_t counter() const { return counter_; }
  uint32_t connection_id() const { return connection_id_; }
  unsigned char role() const { return role_; }

  // The nonce of the next record; advances the counter.
  TcpRecordNonce next_nonce();
  crypto::Aes256Gcm& aead() { return *aead_; }

 private:
  TcpRecordCipher() = default;
  std::optional<crypto::Aes256Gcm> aead_;
  uint64_t counter_ = 0;
  uint32_t connection_id_ = 0;
  unsigned char role_ = 0;
};

// The nonce of record `counter` written by `role` on connection
// `connection_id`.
TcpRecordNonce tcp_record_nonce(unsigned char role, uint32_t connection_id, uint64_t counter);

// The byte sink of one direction: collects bytes and sends them as records
// on its descriptor. Sending uses one gathered write per record.
class TcpRecordWriter final : public ByteWriter {
 public:
  TcpRecordWriter(TcpRecordCipher cipher, platform::UniqueFd fd);

  // Takes at most the room left in the pending record and returns how many
  // bytes it took; a full record is sent at once.
  Result<size_t> write(std::span<const unsigned char> bytes);
  // Writes all of `bytes` (records are sent as they fill; the rest stays
  // pending until flush).
  Status write_all(std::span<const unsigned char> bytes) override;
  // Sends the pending bytes as one record; nothing when none are pending.
  // The pending bytes are dropped whether or not sending succeeds.
  Status flush() override;

  const TcpRecordCipher& cipher() const { return cipher_; }

 private:
  TcpRecordCipher cipher_;
  platform::UniqueFd fd_;
  std::vector<unsigned char> pending_;  // capacity: a sealed record
  size_t pending_len_ = 0;
};

// The byte source of one direction: reads records from its descriptor,
// opens them and hands out their bytes.
class TcpRecordReader final : public ByteReader {
 public:
  TcpRecordReader(TcpRecordCipher cipher, platform::UniqueFd fd);

  // Returns up to `out.size()` bytes of the current record (reading and
  // opening the next one when needed); 0 only when the stream ended cleanly
  // between records. A read at least as large as the next record is served
  // without an intermediate copy. Fails with "bad record length {}" or
  // "authentication failed (wrong key or corrupted data)" (kind invalid
  // data), an unexpected-end error when the stream ends inside a record, or
  // the socket's error. After a failure the reader must not be used again.
  Result<size_t> read_some(std::span<unsigned char> out) override;
  // Reads exactly `out.size()` bytes.
  Status read_exact(std::span<unsigned char> out);

  const TcpRecordCipher& cipher() const { return cipher_; }

  // Runs `gate` before every read from the descriptor; its failure is the
  // read's failure. The helper bounds reads before the Hello with it.
  void set_read_gate(std::function<Status()> gate) { gate_ = std::move(gate); }
  // A read that timed out (the socket's receive timeout) is tried again
  // while `retry` answers true. A client that bounds its handshake with a
  // receive timeout lifts it afterwards this way: a read already waiting
  // under the old timeout goes on waiting instead of failing.
  void set_timeout_retry(std::function<bool()> retry) { retry_ = std::move(retry); }

 private:
  TcpRecordCipher cipher_;
  platform::UniqueFd fd_;
  std::function<Status()> gate_;
  std::function<bool()> retry_;
  std::vector<unsigned char> buffer_;
  size_t buffer_len_ = 0;  // plaintext bytes in buffer_
  size_t position_ = 0;    // next unread byte in buffer_
};

// Connection ids a client hands out: 1 to 16,777,215, each once. Safe for
// concurrent use.
class TcpConnectionIdAllocator {
 public:
  // Fails with "TCP connection IDs exhausted; restart the copy".
  Result<uint32_t> allocate();

 private:
  std::atomic<uint32_t> next_{1};
};

// The process-wide allocator of client connection ids.
TcpConnectionIdAllocator& process_tcp_connection_ids();

// Sends `id` as the 4-byte big-endian opening of a data connection (a
// socket).
Status send_tcp_connection_id(int fd, uint32_t id);

// "TCP connection id {} exceeds nonce space" for an id above 24 bits.
Status check_tcp_connection_id(uint32_t id);

// The connection ids whose connections proved the token in a helper
// session. Safe for concurrent use.
class SeenTcpConnectionIds {
 public:
  // Records `id` for good; fails with "TCP connection id {} exceeds nonce
  // space" or "duplicate connection id {} (possible replay)".
  Status admit(uint32_t id);

 private:
  Mutex mutex_;
  std::unordered_set<uint32_t> seen_ GUARDED_BY(mutex_);
};

// Reads the 4-byte connection id that opens a data connection and checks
// that it fits the nonce; nothing beyond those 4 bytes is read.
Result<uint32_t> read_tcp_connection_id(int fd);

// Both directions of one data connection, each owning its own close-on-exec
// descriptor of the same socket, ready for a FrameReader and a FrameWriter.
struct TcpRecordChannel {
  uint32_t connection_id = 0;
  std::unique_ptr<TcpRecordReader> reader;
  std::unique_ptr<TcpRecordWriter> writer;
};

// The client's side of a new data connection to a helper's listener: takes
// the next id from `ids`, switches on TCP_NODELAY, sends the id, and seals
// its records with the client role (opening the helper's) under `key`, or
// uses plaintext records without a key. Fails with "TCP connection IDs
// exhausted; restart the copy" or the socket's error.
Result<TcpRecordChannel> start_client_data_connection(platform::UniqueFd socket,
                                                      const std::optional<TcpRecordKey>& key,
                                                      TcpConnectionIdAllocator& ids);

// The client's side of a connection that already sent `id`: seals its
// records with the client role and opens the helper's.
Result<TcpRecordChannel> client_data_channel(platform::UniqueFd socket,
                                             const std::optional<TcpRecordKey>& key, uint32_t id);

// The helper's side of a connection accepted by its listener whose id was
// read: opens the client's records and seals its own with the helper role
// under the session `key` (plaintext records without one). The id is not
// admitted here: the session does that once the Hello proved the token.
Result<TcpRecordChannel> helper_data_channel(platform::UniqueFd socket,
                                             const std::optional<TcpRecordKey>& key, uint32_t id);

// read_tcp_connection_id, then helper_data_channel.
Result<TcpRecordChannel> accept_data_connection(platform::UniqueFd socket,
                                                const std::optional<TcpRecordKey>& key);

inline constexpr size_t kPlaintextProofBytes = 32;
// What a plaintext connection's Hello carries in place of the token:
// HMAC-SHA-256 of the big-endian connection id under the token.
std::vector<unsigned char> plaintext_connection_proof(std::span<const unsigned char> token,
                                                      uint32_t connection_id);

// The 32 bytes a reverse connection opens with: a fixed 16-byte text sealed
// under `key` with the proof role, connection id 0 and counter 0, then the
// tag.
std::array<unsigned char, kReverseProofBytes> reverse_connection_proof(
    std::span<const unsigned char, kTcpRecordKeyBytes> key);
// Compares a received proof with the expected one in constant time.
bool reverse_connection_proof_matches(std::span<const unsigned char> received,
                                      std::span<const unsigned char, kReverseProofBytes> expected);

}  // namespace vez::wire
