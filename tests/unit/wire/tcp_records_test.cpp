/*
 * Tests the record layer used on TCP data connections. A writer buffers plaintext and emits
 * records, each with a 4-byte little-endian length followed by the body, sealed with AES-256-GCM
 * under a nonce built from the role, the connection id and a per-record counter. A reader checks
 * the length and the tag before handing any plaintext to the caller. Pipe and SocketPair give
 * in-process byte streams: Pipe is enlarged so that whole records fit and a writer never blocks
 * the single test thread. Other tests cover connection-id allocation, its wire form and replay
 * refusal, the two connection proofs, client–helper setup over loopback, frames on top of records,
 * and retrying reads after a socket timeout.
 */
#include "wire/tcp_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "testing/loopback.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace vez::wire {
namespace {

using Direction = crypto::Aes256Gcm::Direction;

// A connected socket pair; its ends are the "w" and "r" of a Pipe.
struct SocketPair {
  // Both ends of a socketpair can read and write; the names r and w only say how the tests use
  // them.
  int r = -1;
  int w = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~SocketPair() {
    ::close(r);
    ::close(w);
  }
  void put(std::span<const unsigned char> bytes) {
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<unsigned char> drain() {
    std::vector<unsigned char> out(65536);
    // A single non-blocking recv of at most 64 KiB. When nothing is waiting it fails, and the
    // result is then resized to empty.
    ssize_t n = ::recv(r, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
};

// A pipe big enough to hold several whole records, so a writer never blocks.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    // F_SETPIPE_SZ returns the capacity it actually set. At 1 MiB a full record (4 + 262160 bytes)
    // and more fit, so write_all and flush return without anyone reading.
    EXPECT_GE(::fcntl(w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Setting the field to -1 hands the descriptor over to the UniqueFd, so the destructor does not
  // close it a second time.
  platform::UniqueFd take_read() { return platform::UniqueFd(std::exchange(r, -1)); }
  platform::UniqueFd take_write() { return platform::UniqueFd(std::exchange(w, -1)); }
  // Everything currently in the pipe.
  std::vector<unsigned char> drain() {
    std::vector<unsigned char> out;
    // The read end is made non-blocking only while draining, so the loop stops at EAGAIN or at end
    // of stream. The old flags are restored afterwards so that a later blocking reader behaves as
    // before.
    int flags = ::fcntl(r, F_GETFL);
    ::fcntl(r, F_SETFL, flags | O_NONBLOCK);
    unsigned char buf[65536];
    for (;;) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::fcntl(r, F_SETFL, flags);
    return out;
  }
  void put(std::span<const unsigned char> bytes) {
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TcpRecordKey test_key(unsigned char first = 0) {
  TcpRecordKey key;
  // The bytes are first, first+1, and so on, so test_key(1) differs from test_key() in every byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

uint32_t length_at(const std::vector<unsigned char>& bytes, size_t offset) {
  uint32_t v = 0;
  // Reads little-endian: bytes 2b 00 00 00 give 43.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[offset + static_cast<size_t>(i)];
  return v;
}

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  // The i/251 term keeps the sequence from repeating every 256 bytes: 7*256 is 0 mod 256, but
  // i/251 grows by 1 or 2 over that span, so a chunk placed at the wrong offset shows up as a
  // mismatch.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return v;
}

TEST(TcpRecords, NonceLayout) {
  // The expected hex shows the 12-byte layout: 1 role byte, 3 bytes of connection id, then 8 bytes
  // of counter, each big-endian. The second case uses the largest id with counter 0.
  EXPECT_EQ(hex(tcp_record_nonce(kClientRole, 0x123456, 0x0102030405060708)),
            "011234560102030405060708");
  EXPECT_EQ(hex(tcp_record_nonce(kHelperRole, 0xFFFFFF, 0)), "02ffffff0000000000000000");
}

// The expected bytes come from tcp_record_kat.py, a plain-Python AES-256-GCM
// checked against published vectors.
TEST(TcpRecords, SealedRecordsMatchAnIndependentAesGcm) {
  const TcpRecordKey key = test_key();
  struct Case {
    unsigned char role;
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {kClientRole,
       "4e143f71c27c35600755c9ba8bba068ecce4a8166e3f686c301cf3f8405cb0e58b66be21682fde9dd3a3c4",
       "f1cff5c77b79d9835129f8d23c676bc9b88123e3820b9e8d3a4edc42c1"},
      {kHelperRole,
       "1f7303dda444ff1d7acb3e78500a20484f6966f44225c205b62c2fa22838c89a1e8d64ef6a1ea13788113a",
       "9dccde6fc2c7d074b9e82742f15e663f1d1bc097b3d79df47437981b91"},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    TcpRecordWriter writer(TcpRecordCipher::sealed(key, 0x123456, c.role, Direction::kSeal),
                           pipe.take_write());
    ASSERT_OK(writer.write_all(bytes_of("vez tcp record known answer")));
    ASSERT_OK(writer.flush());
    ASSERT_OK(writer.write_all(bytes_of("second record")));
    ASSERT_OK(writer.flush());
    std::vector<unsigned char> wire = pipe.drain();
    // "vez tcp record known answer" is 27 bytes, plus a 16-byte tag, giving a 43-byte body.
    // "second record" is 13 + 16 = 29 bytes. The second header starts at 4 + 43 = 47, and its body
    // at 51.
    ASSERT_EQ(wire.size(), 4 + 43 + 4 + 29u);
    EXPECT_EQ(length_at(wire, 0), 43u);
    EXPECT_EQ(hex(std::span(wire).subspan(4, 43)), c.first);
    EXPECT_EQ(length_at(wire, 47), 29u);
    // The expected ciphertexts differ between the two roles even though the key, the id and the
    // texts are the same, because the role byte is part of the nonce.
    EXPECT_EQ(hex(std::span(wire).subspan(51)), c.second);
  }
}

TEST(TcpRecords, FullRecordIsSentBeforeAnyFlush) {
  Pipe pipe;
  TcpRecordWriter writer(TcpRecordCipher::sealed(test_key(), 1, kClientRole, Direction::kSeal),
                         pipe.take_write());
  // 262145 is one byte more than the 262144 that write accepts in one call. That full record goes
  // out at once, without a flush, with a length of 262144 + 16 = 262160.
  const std::vector<unsigned char> data = pattern(262145);
  auto took = writer.write(data);
  ASSERT_OK(took);
  EXPECT_EQ(*took, 262144u);
  std::vector<unsigned char> wire = pipe.drain();
  ASSERT_EQ(wire.size(), 4 + 262160u);
  EXPECT_EQ(length_at(wire, 0), 262160u);

  // The single leftover byte stays buffered until flush, and then goes out as a record of 1 + 16 =
  // 17 bytes.
  ASSERT_OK(writer.write_all(std::span(data).subspan(262144)));
  EXPECT_TRUE(pipe.drain().empty());
  ASSERT_OK(writer.flush());
  wire = pipe.drain();
  ASSERT_EQ(wire.size(), 4 + 17u);
  EXPECT_EQ(length_at(wire, 0), 17u);
  // Nothing pending: no empty record.
  ASSERT_OK(writer.flush());
  ASSERT_OK(writer.flush());
  EXPECT_TRUE(pipe.drain().empty());
}

TEST(TcpRecords, RoundTripsThroughSmallAndLargeReads) {
  // Both cases go through the same writer and reader code: a sealed cipher on both ends, or a
  // plaintext cipher on both ends.
  for (bool sealed : {true, false}) {
    Pipe pipe;
    auto seal = sealed ? TcpRecordCipher::sealed(test_key(), 9, kHelperRole, Direction::kSeal)
                       : TcpRecordCipher::plaintext();
    auto open = sealed ? TcpRecordCipher::sealed(test_key(), 9, kHelperRole, Direction::kOpen)
                       : TcpRecordCipher::plaintext();
    const std::vector<unsigned char> data = pattern(262144 + 1000);
    {
      // The writer lives in its own scope, so it is gone before reading starts. The final
      // read_some, which expects 0, relies on the write end being closed by then.
      TcpRecordWriter writer(std::move(seal), pipe.take_write());
      ASSERT_OK(writer.write_all(data));
      ASSERT_OK(writer.flush());
    }

    TcpRecordReader reader(std::move(open), pipe.take_read());
    // A read larger than the record is served in place; the caller's bytes
    // beyond the plaintext are left as they were.
    std::vector<unsigned char> big(262144 + 64, 0xAA);
    auto n = reader.read_some(big);
    ASSERT_OK(n);
    ASSERT_EQ(*n, 262144u);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 262144, data.begin()));
    for (size_t i = 262144; i < big.size(); ++i) ASSERT_EQ(big[i], 0xAA) << i;
    // Small reads go through the reader's buffer.
    std::vector<unsigned char> rest(1000);
    ASSERT_OK(reader.read_exact(std::span(rest).subspan(0, 1)));
    ASSERT_OK(reader.read_exact(std::span(rest).subspan(1)));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 262144));
    auto end = reader.read_some(rest);
    ASSERT_OK(end);
    EXPECT_EQ(*end, 0u);
    // The sealed reader opened two records (262144 bytes and 1000 bytes), so its counter is 2. The
    // plaintext cipher keeps no count.
    EXPECT_EQ(reader.cipher().counter(), sealed ? 2u : 0u);
  }
}

// Reads one record's worth from `wire` with a reader keyed like test_key().
Status read_sealed(const std::vector<unsigned char>& wire, std::vector<unsigned char>& out,
                   unsigned char first_key_byte = 0) {
  // The write end is closed after the bytes go in, so the reader hits end of stream after `wire`.
  // The id (1) and the role match sealed_records, so only the key byte or the bytes themselves can
  // cause a failure.
  Pipe pipe;
  pipe.put(wire);
  pipe.close_write();
  TcpRecordReader reader(
      TcpRecordCipher::sealed(test_key(first_key_byte), 1, kClientRole, Direction::kOpen),
      pipe.take_read());
  VEZ_TRY(size_t n, reader.read_some(out));
  out.resize(n);
  return {};
}

std::vector<unsigned char> record_header(uint32_t length) {
  // The same little-endian layout that length_at reads.
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

std::vector<unsigned char> sealed_records(std::initializer_list<std::string_view> texts) {
  Pipe pipe;
  TcpRecordWriter writer(TcpRecordCipher::sealed(test_key(), 1, kClientRole, Direction::kSeal),
                         pipe.take_write());
  // Each text is flushed on its own, so each becomes a separate record with the next counter value
  // (0, 1, ...).
  for (std::string_view t : texts) {
    EXPECT_OK(writer.write_all(bytes_of(t)));
    EXPECT_OK(writer.flush());
  }
  return pipe.drain();
}

TEST(TcpRecords, RefusesBadRecords) {
  std::vector<unsigned char> out(300000);
  // A record shorter than the tag never reaches the cipher.
  std::vector<unsigned char> short_record = record_header(15);
  // A 15-byte body is shorter than the 16-byte tag. It is reported as a failed authentication of
  // kind kInvalidData.
  short_record.resize(4 + 15, 0x55);
  Status s = read_sealed(short_record, out);
  EXPECT_ERROR_TEXT(s, "authentication failed (wrong key or corrupted data)");
  EXPECT_TRUE(s.error().is(ErrorKind::kInvalidData));

  EXPECT_ERROR_TEXT(read_sealed(record_header(0), out), "bad record length 0");
  std::vector<unsigned char> too_long = record_header(262209);
  too_long.resize(4 + 262209);
  s = read_sealed(too_long, out);
  EXPECT_ERROR_TEXT(s, "bad record length 262209");
  EXPECT_TRUE(s.error().is(ErrorKind::kInvalidData));

  // Swapped records: the counter no longer matches the nonce they were
  // sealed under.
  const std::vector<unsigned char> one = sealed_records({"first"});
  const std::vector<unsigned char> two = sealed_records({"first", "second"});
  // swapped puts the "second" record, sealed under counter 1, first. The reader opens it with
  // counter 0, so the tag check fails.
  std::vector<unsigned char> swapped(two.begin() + static_cast<ptrdiff_t>(one.size()), two.end());
  swapped.insert(swapped.end(), one.begin(), one.end());
  EXPECT_ERROR_TEXT(read_sealed(swapped, out),
                    "authentication failed (wrong key or corrupted data)");

  // A flipped bit, and the wrong key: the caller's buffer holds no plaintext.
  std::vector<unsigned char> flipped = one;
  // Offset 6 is inside the sealed body, just past the 4-byte length.
  flipped[6] ^= 0x01;
  EXPECT_ERROR_TEXT(read_sealed(flipped, out),
                    "authentication failed (wrong key or corrupted data)");
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_ERROR_TEXT(read_sealed(one, out, 1),
                    "authentication failed (wrong key or corrupted data)");
  // The "first" record body is 5 + 16 = 21 bytes. After the wrong-key failure those bytes read as
  // 0, not the 0xAA fill, so the reader cleared what it had written there.
  for (size_t i = 0; i < 5 + 16; ++i) ASSERT_EQ(out[i], 0) << i;

  // The stream ends inside a record or inside its length.
  std::vector<unsigned char> cut(one.begin(), one.end() - 1);
  s = read_sealed(cut, out);
  EXPECT_ERROR_TEXT(s, "failed to fill whole buffer");
  EXPECT_TRUE(s.error().is(ErrorKind::kUnexpectedEof));
  EXPECT_ERROR_TEXT(read_sealed({0x10, 0x00}, out), "failed to fill whole buffer");

  // read_sealed shrinks out to the bytes read when it succeeds; this resize makes room again
  // before the last read.
  out.resize(300000);
  ASSERT_OK(read_sealed(one, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "first");
}

TEST(TcpRecords, ConnectionIdsStartAtOneAndRunOut) {
  TcpConnectionIdAllocator ids;
  auto first = ids.allocate();
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1u);
  uint32_t last = 0;
  // 16777215 is 0xFFFFFF, the largest id that fits in the nonce's 3 id bytes. Ids start at 1, so
  // the loop allocates every remaining id, and every call after that fails with the same error.
  for (uint32_t i = 2; i <= kMaxTcpConnectionId; ++i) {
    auto id = ids.allocate();
    ASSERT_TRUE(id.has_value());
    last = *id;
  }
  EXPECT_EQ(last, 16777215u);
  EXPECT_ERROR_TEXT(ids.allocate(), "TCP connection IDs exhausted; restart the copy");
  EXPECT_ERROR_TEXT(ids.allocate(), "TCP connection IDs exhausted; restart the copy");
}

TEST(TcpRecords, ConnectionIdIsReadAloneAndAdmittedOnlyOnce) {
  SocketPair first;
  ASSERT_OK(send_tcp_connection_id(first.w, 7));
  const std::vector<unsigned char> record = sealed_records({"payload"});
  first.put(record);
  // The id is read without consuming anything after it: the sealed record sent afterwards is still
  // on the socket, byte for byte.
  auto id = read_tcp_connection_id(first.r);
  ASSERT_OK(id);
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(first.drain(), record);  // nothing beyond the id was read

  // Reading an id admits nothing: two connections may announce id 7; the
  // first to be admitted uses it up for good.
  SocketPair second;
  ASSERT_OK(send_tcp_connection_id(second.w, 7));
  ASSERT_OK(read_tcp_connection_id(second.r));
  // Only admit keeps a record of used ids, so a repeated 7 is refused there, and not when the id
  // is read.
  SeenTcpConnectionIds seen;
  ASSERT_OK(seen.admit(7));
  EXPECT_ERROR_TEXT(seen.admit(7), "duplicate connection id 7 (possible replay)");
  ASSERT_OK(seen.admit(0xFFFFFF));
  // 0x1000000 is 16777216, one past the 24-bit id space.
  EXPECT_ERROR_TEXT(seen.admit(0x1000000), "TCP connection id 16777216 exceeds nonce space");

  SocketPair wide;
  // The id travels as 4 big-endian bytes: 01 00 00 00 decodes to 16777216 and is refused. This is
  // unlike the little-endian record length.
  wide.put(std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00});
  EXPECT_ERROR_TEXT(read_tcp_connection_id(wide.r),
                    "TCP connection id 16777216 exceeds nonce space");
}

TEST(TcpRecords, PlaintextProofIsBoundToTokenAndId) {
  const std::vector<unsigned char> token(16, 0x42);
  auto proof = plaintext_connection_proof(token, 1);
  ASSERT_EQ(proof.size(), 32u);
  // HMAC-SHA-256(key = 16 x 0x42, message = 00 00 00 01), computed
  // independently with Python's hmac module.
  EXPECT_EQ(hex(proof), "9eeb6a1f216fc2281931febb05f6c9f3ede3ae448a9b8ca7b2ac6d9482d6b129");
  // Changing either the id or the token changes the 32-byte proof.
  EXPECT_NE(plaintext_connection_proof(token, 2), proof);
  const std::vector<unsigned char> other(16, 0x43);
  EXPECT_NE(plaintext_connection_proof(other, 1), proof);
}

// A client's and a helper's side of one data connection over loopback TCP.
struct ConnectedPair {
  // Members are initialised in declaration order. The listener exists before the client connects,
  // and ids exists before the client allocates from it, which is why the first connection gets id
  // 1. The client's connect completes into the listen backlog before the helper accepts.
  testing::LoopbackListener listener = testing::listen_loopback();
  TcpConnectionIdAllocator ids;
  Result<TcpRecordChannel> client;
  Result<TcpRecordChannel> helper;

  explicit ConnectedPair(const std::optional<TcpRecordKey>& key)
      : client(start_client_data_connection(testing::connect_loopback(listener.port), key, ids)),
        helper(accept_data_connection(testing::accept_loopback(listener), key)) {}
};

TEST(TcpRecords, DataConnectionsBetweenClientAndHelper) {
  for (bool sealed : {true, false}) {
    const std::optional<TcpRecordKey> key =
        sealed ? std::optional(random_tcp_record_key()) : std::nullopt;
    ConnectedPair pair(key);
    auto& client = pair.client;
    auto& helper = pair.helper;
    ASSERT_OK(client);
    ASSERT_OK(helper);
    EXPECT_EQ(client->connection_id, 1u);
    EXPECT_EQ(helper->connection_id, 1u);

    ASSERT_OK(client->writer->write_all(bytes_of("request")));
    ASSERT_OK(client->writer->flush());
    std::vector<unsigned char> got(7);
    ASSERT_OK(helper->reader->read_exact(got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "request");
    ASSERT_OK(helper->writer->write_all(bytes_of("answer")));
    ASSERT_OK(helper->writer->flush());
    got.resize(6);
    ASSERT_OK(client->reader->read_exact(got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "answer");
  }
}

TEST(TcpRecords, FramesTravelOverSealedRecords) {
  ConnectedPair pair(random_tcp_record_key());
  auto& client = pair.client;
  auto& helper = pair.helper;
  ASSERT_OK(client);
  ASSERT_OK(helper);

  // The channel's writers and readers are moved into the frame layer: requests go from the client
  // to the helper, and responses go back the other way.
  FrameWriter requests(std::move(client->writer), false);
  FrameReader incoming(std::move(helper->reader));
  ASSERT_OK(requests.write_request(WireRequest(req::ShrinkReadStream{300})));
  auto request = incoming.read_request();
  ASSERT_OK(request);
  EXPECT_TRUE(request->message == WireRequest(req::ShrinkReadStream{300}));

  FrameWriter responses(std::move(helper->writer), false);
  FrameReader answers(std::move(client->reader));
  ASSERT_OK(responses.write_response(WireResponse(resp::Ok{})));
  auto answer = answers.read_response();
  ASSERT_OK(answer);
  EXPECT_TRUE(std::holds_alternative<resp::Ok>(answer->decoded.message));
}

TEST(TcpRecords, AReadThatTimedOutIsRetriedOnlyWhileAsked) {
  // A socket with a 50 ms receive timeout and nothing to read: without a
  // retry the read fails with the timeout; with one it waits on until the
  // record comes.
  for (bool retry : {false, true}) {
    SocketPair pair;
    // A 50 ms receive timeout, while the writer thread sleeps 200 ms, so several timeouts pass
    // before the record arrives.
    timeval tv{0, 50'000};
    ASSERT_EQ(::setsockopt(pair.r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    // The reader owns a dup of the socket; SO_RCVTIMEO is a property of the socket, so the dup has
    // the same timeout.
    TcpRecordReader reader(TcpRecordCipher::plaintext(), platform::UniqueFd(::dup(pair.r)));
    std::atomic<int> asked{0};
    // The retry callback counts how often it is asked, and it allows far more retries than a 200
    // ms wait needs.
    if (retry) reader.set_timeout_retry([&asked] { return asked.fetch_add(1) < 1'000'000; });
    vez::testing::TestThread late([&pair] {
      platform::sleep_for(std::chrono::milliseconds(200));
      TcpRecordWriter writer(TcpRecordCipher::plaintext(), platform::UniqueFd(::dup(pair.w)));
      EXPECT_OK(writer.write_all(bytes_of("late")));
      EXPECT_OK(writer.flush());
    });
    std::vector<unsigned char> got(4);
    Status read = reader.read_exact(got);
    late.join();
    if (retry) {
      ASSERT_OK(read);
      EXPECT_EQ(std::string(got.begin(), got.end()), "late");
      EXPECT_GE(asked.load(), 2);  // the timeout passed more than once
    } else {
      ASSERT_FALSE(read);
      // Without a retry, the timeout comes back as OS error 11, which is EAGAIN on Linux.
      EXPECT_NE(read.error().to_string().find("os error 11"), std::string::npos)
          << read.error().to_string();
    }
  }
}

TEST(TcpRecords, ReverseConnectionProof) {
  const auto proof = reverse_connection_proof(test_key());
  EXPECT_EQ(proof, reverse_connection_proof(test_key()));
  EXPECT_NE(proof, reverse_connection_proof(test_key(1)));
  EXPECT_TRUE(reverse_connection_proof_matches(proof, proof));
  // Matching requires the whole proof: a prefix one byte short is refused.
  EXPECT_FALSE(reverse_connection_proof_matches(std::span(proof).subspan(0, 31), proof));
  EXPECT_FALSE(reverse_connection_proof_matches(reverse_connection_proof(test_key(1)), proof));
  // The proof never equals the first record of the connection.
  Pipe pipe;
  TcpRecordWriter writer(TcpRecordCipher::sealed(test_key(), 0, kClientRole, Direction::kSeal),
                         pipe.take_write());
  // A 16-byte text plus the 16-byte tag makes a 32-byte body, sealed under connection id 0 and
  // counter 0. The check compares it with the proof just after the length.
  ASSERT_OK(writer.write_all(bytes_of("vez-reverse-tcp1")));
  ASSERT_OK(writer.flush());
  std::vector<unsigned char> wire = pipe.drain();
  EXPECT_FALSE(std::equal(proof.begin(), proof.end(), wire.begin() + 4));
}

}  // namespace
}  // namespace vez::wire
