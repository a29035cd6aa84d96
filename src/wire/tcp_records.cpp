// Records of direct TCP data connections.
//
// Each direction keys its own AES-256-GCM context once and derives every
// nonce from the writer's role, the connection id and a counter that both
// ends advance in step, so no nonce is ever sent and none repeats under a
// key: ids are unique per client process and refused when repeated within a
// helper session, the role separates the two directions, and the counter
// separates records. Reordered, dropped or replayed records therefore fail
// authentication. The length field is not authenticated on its own; cutting
// or changing it makes the tag fail. A record is opened before any of its
// bytes are handed out, and a record that fails is wiped.
#include "wire/tcp_records.h"

#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mutex.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "platform/unix_socket.h"

namespace vez::wire {
namespace {

// The fixed 16-byte plaintext that reverse_connection_proof seals; it has no terminating NUL, so
// sizeof copies exactly these 16 characters.
constexpr unsigned char kProofText[16] = {'v', 'e', 'z', '-', 'r', 'e', 'v', 'e',
                                          'r', 's', 'e', '-', 't', 'c', 'p', '1'};

// A short sealed record and a tag mismatch both return this same error, so the message does not
// say which of the two happened.
Error authentication_failed() {
  return Error::io(ErrorKind::kInvalidData, "authentication failed (wrong key or corrupted data)");
}

// Sends every byte of `iov`, retrying interrupted and partial sends.
Status send_gathered(int fd, iovec* iov, int count) {
  // Starts with sendmsg so that MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a
  // descriptor that is not a socket falls back to writev for the rest of this call.
  bool socket = true;
  while (count > 0) {
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd, iov, count);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    // A zero-byte send is treated as a failure, so the loop cannot spin without making progress.
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    auto left = static_cast<size_t>(n);
    // Skips the entries that were sent in full, then trims the first partial one. For example,
    // with a 4-byte header and a 100-byte body and 50 bytes sent, the header is skipped (46 left)
    // and the body entry resumes at offset 46 with 54 bytes. This changes the caller's iovec
    // array.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

// Reads exactly `out.size()` bytes. With `clean_end`, an end of stream
// before the first byte returns false instead of failing.
Result<bool> read_fully(int fd, std::span<unsigned char> out, bool clean_end,
                        const std::function<Status()>& gate, const std::function<bool()>& retry) {
  size_t got = 0;
  while (got < out.size()) {
    // The gate runs before every read call, including the calls repeated after EINTR or a partial
    // read.
    if (gate) VEZ_TRY(gate());
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive timeout is retried only while `retry` says yes; without a retry function it
      // fails with the OS error.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && retry && retry()) continue;
      return fail_os(errno);
    }
    if (n == 0) {
      if (clean_end && got == 0) return false;
      return fail(unexpected_end_of_stream_error());
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpRecordKey random_tcp_record_key() {
  TcpRecordKey key;
  crypto::random_bytes(key);
  return key;
}

// The layout is byte 0 for the role, bytes 1 to 3 for the low 24 bits of the id (big-endian) and
// bytes 4 to 11 for the counter (big-endian). For example, id 258 gives 0, 1, 2 and counter 5
// gives seven zero bytes followed by 5. Higher id bits are dropped, which is why ids are capped.
TcpRecordNonce tcp_record_nonce(unsigned char role, uint32_t connection_id, uint64_t counter) {
  TcpRecordNonce nonce;
  nonce[0] = role;
  nonce[1] = static_cast<unsigned char>(connection_id >> 16);
  nonce[2] = static_cast<unsigned char>(connection_id >> 8);
  nonce[3] = static_cast<unsigned char>(connection_id);
  for (int i = 0; i < 8; ++i)
    nonce[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  return nonce;
}

TcpRecordCipher TcpRecordCipher::sealed(std::span<const unsigned char, kTcpRecordKeyBytes> key,
                                        uint32_t connection_id, unsigned char role,
                                        crypto::Aes256Gcm::Direction direction) {
  // Aborts instead of returning an error: a larger id would be cut to 24 bits by tcp_record_nonce
  // and share nonces with another id.
  if (connection_id > kMaxTcpConnectionId) {
    std::fputs("vez: fatal: TCP connection id exceeds nonce space\n", stderr);
    std::abort();
  }
  TcpRecordCipher cipher;
  cipher.aead_.emplace(key, direction);
  cipher.connection_id_ = connection_id;
  cipher.role_ = role;
  return cipher;
}

TcpRecordCipher TcpRecordCipher::plaintext() { return TcpRecordCipher(); }

TcpRecordNonce TcpRecordCipher::next_nonce() {
  // Post-increment means the first record uses counter 0. Reader and writer each take one nonce
  // per record, so both ends must handle records in the same order.
  return tcp_record_nonce(role_, connection_id_, counter_++);
}

// ---------------------------------------------------------------------------

TcpRecordWriter::TcpRecordWriter(TcpRecordCipher cipher, platform::UniqueFd fd)
    : cipher_(std::move(cipher)),
      fd_(std::move(fd)),
      pending_(cipher_.is_sealed() ? kTcpRecordMaxSealed : kTcpRecordMaxPlaintext) {}

Result<size_t> TcpRecordWriter::write(std::span<const unsigned char> bytes) {
  // `take` never exceeds the room left, so pending_len_ stays at or below kTcpRecordMaxPlaintext;
  // an empty span takes 0 bytes.
  const size_t take = std::min(bytes.size(), kTcpRecordMaxPlaintext - pending_len_);
  std::memcpy(pending_.data() + pending_len_, bytes.data(), take);
  pending_len_ += take;
  // A full record is sent right away, so the next call has room again. If the send fails, the
  // error is returned in place of the count, and the taken bytes are lost along with the rest of
  // the record.
  if (pending_len_ == kTcpRecordMaxPlaintext) VEZ_TRY(flush());
  return take;
}

Status TcpRecordWriter::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    // Always makes progress: write takes at least one byte whenever bytes remain, because a full
    // buffer was already flushed.
    VEZ_TRY(size_t n, write(bytes));
    bytes = bytes.subspan(n);
  }
  return {};
}

Status TcpRecordWriter::flush() {
  if (pending_len_ == 0) return {};
  size_t body = pending_len_;
  // The pending length is cleared before sealing and sending, so a failed send leaves nothing
  // pending. On a sealed stream the counter has advanced by then.
  pending_len_ = 0;
  if (cipher_.is_sealed()) {
    TcpRecordNonce nonce = cipher_.next_nonce();
    // Seals the body in place and writes the tag into the 16 spare bytes just after it, which is
    // the room pending_ was sized with.
    cipher_.aead().seal(
        nonce, std::span(pending_.data(), body),
        std::span<unsigned char, kTcpRecordTagBytes>(pending_.data() + body, kTcpRecordTagBytes));
    crypto::wipe(nonce);
    body += kTcpRecordTagBytes;
  }
  unsigned char header[4];
  // The length covers the body plus the tag: at most 262,144 + 16 = 262,160, which is within
  // kTcpRecordMaxLength.
  const uint32_t le = htole32(static_cast<uint32_t>(body));
  std::memcpy(header, &le, sizeof header);
  iovec iov[2] = {{header, sizeof header}, {pending_.data(), body}};
  // Header and body go out in one gathered send.
  return send_gathered(fd_.get(), iov, 2);
}

// ---------------------------------------------------------------------------

TcpRecordReader::TcpRecordReader(TcpRecordCipher cipher, platform::UniqueFd fd)
    : cipher_(std::move(cipher)), fd_(std::move(fd)) {}

Result<size_t> TcpRecordReader::read_some(std::span<unsigned char> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    // Bytes left from a buffered record are served before any new record is read.
    if (position_ < buffer_len_) {
      const size_t n = std::min(buffer_len_ - position_, out.size());
      std::memcpy(out.data(), buffer_.data() + position_, n);
      position_ += n;
      return n;
    }
    unsigned char header[4];
    // Only an end of stream before a header's first byte counts as a clean end.
    VEZ_TRY(bool more, read_fully(fd_.get(), header, true, gate_, retry_));
    if (!more) return size_t{0};
    uint32_t le;
    std::memcpy(&le, header, sizeof le);
    const uint32_t length = le32toh(le);
    // Zero is refused: a sealed record carries at least its tag, and the writer never sends an
    // empty plaintext record.
    if (length == 0 || length > kTcpRecordMaxLength)
      return fail(
          Error::io(ErrorKind::kInvalidData, "bad record length " + std::to_string(length)));

    // The direct path applies when the caller's span holds the whole body, tag included. For
    // example, with out of 300 bytes and a sealed length of 116, the record lands in out and 100
    // bytes are returned.
    const bool direct = out.size() >= length;
    std::span<unsigned char> record;
    if (direct) {
      record = out.subspan(0, length);
    } else {
      // The buffer grows to the largest record that needed it and is never shrunk.
      if (buffer_.size() < length) buffer_.resize(length);
      record = std::span(buffer_.data(), length);
    }
    // Cleared before reading, so a failure leaves no old bytes to be handed out later.
    buffer_len_ = 0;
    position_ = 0;

    const bool sealed = cipher_.is_sealed();
    // The caller's bytes that the tag will occupy, put back after opening.
    std::array<unsigned char, kTcpRecordTagBytes> under_tag{};
    // Saves the caller's bytes that the tag will overwrite. In the 300/116 example these are
    // out[100..115], which are put back after opening. Shorter sealed records fail anyway, so
    // nothing is saved for them.
    if (direct && sealed && length >= kTcpRecordTagBytes)
      std::memcpy(under_tag.data(), record.data() + length - kTcpRecordTagBytes,
                  kTcpRecordTagBytes);
    VEZ_TRY(read_fully(fd_.get(), record, false, gate_, retry_));

    size_t plain = length;
    if (sealed) {
      // The nonce is taken before the length check, so the counter advances once for every record
      // read, just as the writer's does.
      TcpRecordNonce nonce = cipher_.next_nonce();
      if (length < kTcpRecordTagBytes) {
        crypto::wipe(record);
        crypto::wipe(nonce);
        return fail(authentication_failed());
      }
      plain = length - kTcpRecordTagBytes;
      std::array<unsigned char, kTcpRecordTagBytes> tag;
      // The tag is copied out, and open decrypts only the first `plain` bytes in place.
      std::memcpy(tag.data(), record.data() + plain, kTcpRecordTagBytes);
      const bool ok = cipher_.aead().open(nonce, record.subspan(0, plain), tag);
      crypto::wipe(nonce);
      if (!ok) {
        crypto::wipe(record);
        return fail(authentication_failed());
      }
      if (direct) std::memcpy(record.data() + plain, under_tag.data(), kTcpRecordTagBytes);
    }
    // Loops on to the next record instead of returning 0, because 0 means a clean end of stream.
    if (plain == 0) continue;  // an empty sealed record carries nothing
    if (direct) return plain;
    // On the buffered path the loop returns to the top and serves the new bytes from buffer_.
    buffer_len_ = plain;
  }
}

Status TcpRecordReader::read_exact(std::span<unsigned char> out) {
  while (!out.empty()) {
    VEZ_TRY(size_t n, read_some(out));
    // Zero here means the stream ended cleanly between records, which is still too early for an
    // exact read.
    if (n == 0) return fail(unexpected_end_of_stream_error());
    out = out.subspan(n);
  }
  return {};
}

// ---------------------------------------------------------------------------

Result<uint32_t> TcpConnectionIdAllocator::allocate() {
  // A compare-and-swap loop. A failed exchange reloads `current`, and the limit is checked before
  // each attempt. Once the id at the limit has been handed out, next_ holds the limit plus one and
  // later calls fail. Id 0 is never handed out.
  uint32_t current = next_.load(std::memory_order_relaxed);
  do {
    if (current > kMaxTcpConnectionId)
      return fail("TCP connection IDs exhausted; restart the copy");
  } while (!next_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

TcpConnectionIdAllocator& process_tcp_connection_ids() {
  // A function-local static, which C++ initialises exactly once even when first called from
  // several threads.
  static TcpConnectionIdAllocator allocator;
  return allocator;
}

Status send_tcp_connection_id(int fd, uint32_t id) {
  // The id is sent big-endian, unlike the little-endian record length.
  const uint32_t be = htobe32(id);
  unsigned char bytes[4];
  std::memcpy(bytes, &be, sizeof bytes);
  return platform::send_all(fd, bytes);
}

Status check_tcp_connection_id(uint32_t id) {
  if (id > kMaxTcpConnectionId) {
    return fail("TCP connection id " + std::to_string(id) + " exceeds nonce space");
  }
  return {};
}

Status SeenTcpConnectionIds::admit(uint32_t id) {
  // The range check runs before the lock is taken. insert reports false for an id already present.
  VEZ_TRY(check_tcp_connection_id(id));
  MutexLock lock(mutex_);
  if (!seen_.insert(id).second)
    return fail("duplicate connection id " + std::to_string(id) + " (possible replay)");
  return {};
}

Result<uint32_t> read_tcp_connection_id(int fd) {
  unsigned char bytes[4];
  // Reads exactly four bytes, so the first record stays in the socket for the reader.
  VEZ_TRY(platform::recv_exact(fd, bytes));
  uint32_t be;
  std::memcpy(&be, bytes, sizeof be);
  const uint32_t id = be32toh(be);
  VEZ_TRY(check_tcp_connection_id(id));
  return id;
}

std::vector<unsigned char> plaintext_connection_proof(std::span<const unsigned char> token,
                                                      uint32_t connection_id) {
  const uint32_t be = htobe32(connection_id);
  unsigned char message[4];
  std::memcpy(message, &be, sizeof message);
  std::vector<unsigned char> proof(kPlaintextProofBytes);
  // The message is the 4-byte big-endian id; the 32-byte output holds the full SHA-256 HMAC.
  crypto::hmac_sha256(token, message, proof);
  return proof;
}

namespace {

// Splits `socket` into a reading and a writing descriptor and builds the two
// directions: records written by `own_role`, records read from the other.
Result<TcpRecordChannel> make_channel(platform::UniqueFd socket,
                                      const std::optional<TcpRecordKey>& key, uint32_t id,
                                      unsigned char own_role, unsigned char peer_role) {
  // Each direction owns a descriptor: the original goes to the reader and the duplicate to the
  // writer. The read cipher uses the peer's role because the peer sealed those records.
  VEZ_TRY(platform::UniqueFd write_fd, platform::duplicate_cloexec(socket.get()));
  using Direction = crypto::Aes256Gcm::Direction;
  TcpRecordCipher read_cipher = key ? TcpRecordCipher::sealed(*key, id, peer_role, Direction::kOpen)
                                    : TcpRecordCipher::plaintext();
  TcpRecordCipher write_cipher = key ? TcpRecordCipher::sealed(*key, id, own_role, Direction::kSeal)
                                     : TcpRecordCipher::plaintext();
  return TcpRecordChannel{
      id, std::make_unique<TcpRecordReader>(std::move(read_cipher), std::move(socket)),
      std::make_unique<TcpRecordWriter>(std::move(write_cipher), std::move(write_fd))};
}

}  // namespace

Result<TcpRecordChannel> start_client_data_connection(platform::UniqueFd socket,
                                                      const std::optional<TcpRecordKey>& key,
                                                      TcpConnectionIdAllocator& ids) {
  int one = 1;
  // Set before an id is allocated, so a failure here uses up no id; a failed id send afterwards
  // does use one.
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail_last_os("TCP_NODELAY");
  VEZ_TRY(uint32_t id, ids.allocate());
  VEZ_TRY(send_tcp_connection_id(socket.get(), id));
  return make_channel(std::move(socket), key, id, kClientRole, kHelperRole);
}

Result<TcpRecordChannel> client_data_channel(platform::UniqueFd socket,
                                             const std::optional<TcpRecordKey>& key, uint32_t id) {
  // Only checks the range: nothing is allocated or sent, because the id was already sent.
  VEZ_TRY(check_tcp_connection_id(id));
  return make_channel(std::move(socket), key, id, kClientRole, kHelperRole);
}

Result<TcpRecordChannel> helper_data_channel(platform::UniqueFd socket,
                                             const std::optional<TcpRecordKey>& key, uint32_t id) {
  VEZ_TRY(check_tcp_connection_id(id));
  return make_channel(std::move(socket), key, id, kHelperRole, kClientRole);
}

Result<TcpRecordChannel> accept_data_connection(platform::UniqueFd socket,
                                                const std::optional<TcpRecordKey>& key) {
  // The id is read before any record, and its range is checked inside read_tcp_connection_id.
  VEZ_TRY(uint32_t id, read_tcp_connection_id(socket.get()));
  return helper_data_channel(std::move(socket), key, id);
}

std::array<unsigned char, kReverseProofBytes> reverse_connection_proof(
    std::span<const unsigned char, kTcpRecordKeyBytes> key) {
  std::array<unsigned char, kReverseProofBytes> proof;
  std::memcpy(proof.data(), kProofText, sizeof kProofText);
  crypto::Aes256Gcm aead(key, crypto::Aes256Gcm::Direction::kSeal);
  // kProofRole differs from both record roles, so this nonce with id 0 and counter 0 never equals
  // a record nonce under the same key. The output is 16 bytes of ciphertext followed by the
  // 16-byte tag.
  aead.seal(tcp_record_nonce(kProofRole, 0, 0), std::span(proof.data(), 16),
            std::span<unsigned char, 16>(proof.data() + 16, 16));
  return proof;
}

bool reverse_connection_proof_matches(std::span<const unsigned char> received,
                                      std::span<const unsigned char, kReverseProofBytes> expected) {
  return crypto::constant_time_equal(received, expected);
}

}  // namespace vez::wire
