// Frames on real sockets, the return-channel exchange against a scripted
// listener, route texts, tokens and the peer check.
#include "destination/frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>

#include "base/json_reader.h"
#include "destination/receive_records.h"
#include "platform/fd_io.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

using std::chrono::milliseconds;

// Every connect failure starts with this text, and the reason is added after the final ": ". That
// reason is either the OS error or the exchange's own time-out text, as the
// ConnectFailuresAndBuildMismatch cases show.
constexpr std::string_view kCouldNotConnect =
    "could not connect to receiving machine; it may be busy or its connection may have ended; "
    "try again, or run `vez persist connect SERVER` on the receiving machine to connect to this "
    "server account: ";

// A connected AF_UNIX stream pair: bytes written to `a` are read from `b`. Each end is a UniqueFd,
// so assigning an empty one closes that end, and the other end then reads end of stream.
struct SocketPair {
  platform::UniqueFd a;
  platform::UniqueFd b;
  SocketPair() {
    int fds[2];
    // EXPECT rather than ASSERT: a failure is recorded and the constructor still goes on to wrap
    // whatever is in `fds`.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = platform::UniqueFd(fds[0]);
    b = platform::UniqueFd(fds[1]);
  }
};

// Encodes `n` most significant byte first, e.g. 258 gives 0x00 0x00 0x01 0x02. The tests use it as
// a hand-made frame length prefix sent ahead of, or without, a body.
std::string length_bytes(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// ASSERT_OK in a void helper returns only from this helper on failure, not from the calling test.
void send_text(int fd, std::string_view text) { ASSERT_OK(platform::write_all(fd, text)); }

// What is waiting on `fd` right now, without blocking.
std::string pending(int fd) {
  // Holds everything drained so far; an empty result means nothing was queued or the peer had
  // closed.
  std::string out;
  char buf[65536];
  for (;;) {
    // MSG_DONTWAIT makes recv return -1 at once when nothing is queued, instead of blocking. That
    // return and end of stream (0) both end the loop.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Checks the frame size rules on both sides. A body of exactly the limit passes, and one past it
// is refused before any byte moves. A zero or oversized announced length is refused before the
// body is read. Only whitespace may follow the JSON value inside a body.
TEST(DestinationFrames, LengthLimitsAndBodies) {
  {  // A body of exactly the limit is written and read back.
    SocketPair s;
    // Two quote characters plus limit-2 letters make a valid JSON string of exactly
    // kNamedMessageLimit bytes.
    const std::string body = "\"" + std::string(kNamedMessageLimit - 2, 'a') + "\"";
    // The write runs on its own thread so it can wait on a full socket buffer while this thread
    // reads. The join comes only after the read for that reason.
    platform::Thread writer = *platform::start_thread("frame-writer", [&] {
      EXPECT_OK(write_frame(s.a.get(), body, kNamedMessageLimit, kNamedMessageLabel));
    });
    Result<std::string> read = read_frame(s.b.get(), kNamedMessageLimit, kNamedMessageLabel);
    writer.join();
    ASSERT_OK(read);
    EXPECT_EQ(*read, body);
  }
  // A length one past the limit and a length of zero are both refused; each gets a fresh pair so
  // leftover bytes cannot leak between cases.
  for (uint32_t announced : {uint32_t{kNamedMessageLimit + 1}, uint32_t{0}}) {
    SocketPair s;
    // Four length bytes followed by the six-byte body `"body"`.
    send_text(s.a.get(), length_bytes(announced) + "\"body\"");
    EXPECT_ERROR_TEXT(read_frame(s.b.get(), kNamedMessageLimit, kNamedMessageLabel),
                      "invalid named destination message size");
    // The reader gives up after the four header bytes, so the six body bytes must still be queued.
    EXPECT_EQ(pending(s.b.get()), "\"body\"") << "the body stays unread";
  }
  {  // An oversized body is refused before anything is sent.
    SocketPair s;
    // One byte over the limit is refused by the writer.
    EXPECT_ERROR_TEXT(write_frame(s.a.get(), std::string(kNamedMessageLimit + 1, ' '),
                                  kNamedMessageLimit, kNamedMessageLabel),
                      "named destination message exceeds size limit");
    // Not even the length prefix reached the peer.
    EXPECT_EQ(pending(s.b.get()), "");
    std::string buffer = "kept";
    // A stdout piece of exactly the limit is still refused, because the event's encoding is longer
    // than the raw piece. On failure the caller's buffer keeps its earlier contents untouched.
    EXPECT_ERROR_TEXT(
        write_exec_event_frame(buffer, Event{StdoutPiece{std::string(kNamedMessageLimit, 'x')}}),
        "named destination message exceeds size limit");
    EXPECT_EQ(buffer, "kept");
  }
  {  // End of stream after two length bytes.
    SocketPair s;
    // Only two of the four prefix bytes are sent, then the writing end is closed, so the reader
    // hits end of stream inside the header.
    send_text(s.a.get(), std::string("\0\0", 2));
    s.a = platform::UniqueFd();
    EXPECT_ERROR_TEXT(read_frame(s.b.get(), kNamedMessageLimit, kNamedMessageLabel),
                      "failed to fill whole buffer");
  }
  {  // Whitespace may follow the value inside the body, nothing else.
    SocketPair s;
    // The encoded Ready reply is the seven-character text `"Ready"`, so a trailing `x` sits at
    // column 8.
    const std::string ready = write_destination_reply(DestinationReply{Ready{}});
    ASSERT_OK(write_frame(s.a.get(), ready + " \n", kNamedMessageLimit, kNamedMessageLabel));
    ASSERT_OK(write_frame(s.a.get(), ready + "x", kNamedMessageLimit, kNamedMessageLabel));
    // The first frame carries the value plus a space and newline, which the JSON reader accepts.
    Result<DestinationReply> spaced =
        read_json_frame<DestinationReply>(s.b.get(), kNamedMessageLimit, kNamedMessageLabel);
    ASSERT_OK(spaced);
    EXPECT_TRUE(std::holds_alternative<Ready>(*spaced));
    // The second frame carries `x` right after the value and is refused.
    EXPECT_ERROR_TEXT(
        read_json_frame<DestinationReply>(s.b.get(), kNamedMessageLimit, kNamedMessageLabel),
        "trailing characters at line 1 column 8");
  }
}

// The same oversized status text passes under the receiving-status limit and is refused under the
// named-message limit, in both directions.
TEST(DestinationFrames, LargeStatusPassesOnlyAsReceivingStatus) {
  const std::string status =
      R"({"version":2,"identity":"v0.7.0","pid":1,"endpoint":"u@h:22","name":"lap",)"
      R"("connection":{"phase":"up"},"decision_error":")" +
      std::string(1'000'000 - 150, 'e') + R"("})";
  ASSERT_GT(status.size(), kNamedMessageLimit);
  SocketPair s;
  // A separate writer thread is needed because the body is far larger than a socket buffer, so the
  // first write waits on this thread's read.
  platform::Thread writer = *platform::start_thread("status-writer", [&] {
    EXPECT_OK(write_frame(s.a.get(), status, kReceivingStatusLimit, kReceivingStatusLabel));
    // The second write uses the smaller limit and fails before sending anything, which the empty
    // `pending` below confirms.
    EXPECT_ERROR_TEXT(write_frame(s.a.get(), status, kNamedMessageLimit, kNamedMessageLabel),
                      "named destination message exceeds size limit");
  });
  Result<ReceiveStatus> read =
      read_json_frame<ReceiveStatus>(s.b.get(), kReceivingStatusLimit, kReceivingStatusLabel);
  writer.join();
  ASSERT_OK(read);
  // Every one of the 999,850 characters survives the round trip.
  EXPECT_EQ(read->decision_error->size(), 1'000'000 - 150);
  EXPECT_EQ(pending(s.b.get()), "") << "the refused write sent nothing";

  // A bare header announcing this size is refused under the named limit without any body being
  // needed.
  send_text(s.a.get(), length_bytes(static_cast<uint32_t>(status.size())));
  EXPECT_ERROR_TEXT(read_frame(s.b.get(), kNamedMessageLimit, kNamedMessageLabel),
                    "invalid named destination message size");
}

// A return socket whose far side answers each connection by a script: it
// reads the envelope frame, remembers it, and sends `reply` (nothing when
// empty, keeping the connection open until the test ends).
class ScriptedListener {
 public:
  // The socket is bound and listening before the serving thread starts, so a connect to path()
  // works as soon as the constructor returns. Only one connection is ever served.
  explicit ScriptedListener(std::string reply) : reply_(std::move(reply)) {
    path_ = dir_.join("r");
    // The dereference assumes listening succeeded; the test has no recovery if it did not.
    listener_ = *platform::listen_unix_socket(path_);
    thread_ = *platform::start_thread("scripted-peer", [this] { serve(); });
  }
  // Shutting down the listening socket makes an accept still waiting for a client return with an
  // error. serve then ends and the join cannot hang when no sender connected.
  ~ScriptedListener() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& path() const { return path_; }
  // Atomic because serve increments it on its own thread while the test reads it.
  int connections() const { return connections_.load(); }
  // Joins first, so envelope_ is read only after serve finished. This waits until the sender
  // closes its connection, which is why the tests drop the returned stream before calling this.
  std::string envelope() {
    if (thread_.joinable()) thread_.join();
    return envelope_;
  }

 private:
  // Accepts one connection, records one frame, optionally answers, then holds the connection open
  // until the far side closes it.
  void serve() {
    Result<platform::UniqueFd> peer = platform::accept_unix_connection(listener_.get());
    // The listener was shut down with no client, so nothing is counted.
    if (!peer) return;
    ++connections_;
    // Only the first frame is kept; if it cannot be read, envelope_ stays empty.
    Result<std::string> body = read_frame(peer->get(), kNamedMessageLimit, kNamedMessageLabel);
    if (body) envelope_ = *body;
    // An empty reply means silence, which is how the deadline tests get a peer that never answers.
    if (!reply_.empty()) {
      EXPECT_OK(write_frame(peer->get(), reply_, kNamedMessageLimit, kNamedMessageLabel));
    }
    // Holds the connection until the sender closes it.
    char byte;
    // recv returns 0 once the sender closes, or a negative value on error; either ends the loop
    // and lets the thread finish.
    while (::recv(peer->get(), &byte, 1, 0) > 0) {
    }
  }

  // Owns the temporary directory that holds the socket file, so the file goes away with the
  // listener.
  testing::TempDir dir_;
  std::string path_;
  std::string reply_;
  platform::UniqueFd listener_;
  // Counts accepted connections; serve accepts once, so it is 0 or 1.
  std::atomic<int> connections_{0};
  // Written only by the serving thread and read only after joining it.
  std::string envelope_;
  platform::Thread thread_;
};

// The secret contains a quote so the tests can see it escaped in the envelope JSON. The identity
// defaults to v0.7.0; the mismatch test passes another.
Registration registration_at(std::string socket, std::string identity = "v0.7.0") {
  return Registration{3, std::move(identity), std::move(socket), "s3cr\"t", "/usr/bin/vez"};
}

// A clock that moves 20 minutes forward every time it is read.
class LeapingClock final : public Clock {
 public:
  // Each reading advances the time by 20 minutes, so a deadline passes after a few readings with
  // no real waiting. For example, with a 30-minute deadline taken at the 20-minute reading, the
  // 60-minute reading is past it.
  MonotonicTime now() const override {
    t_ += std::chrono::minutes(20);
    return t_;
  }
  // Waiting only advances the stored time, so code that sleeps against this clock returns
  // immediately.
  void sleep_for(std::chrono::nanoseconds d) const override { t_ += d; }

 private:
  // Mutable so the const Clock methods can advance it.
  mutable MonotonicTime t_{};
};

// Checks that the envelope has the expected fields and escaping, and how each kind of reply is
// handled. An Error reply becomes an error, Ready yields an open stream, and a wrongly shaped
// reply is refused.
TEST(DestinationExchange, RepliesAndErrors) {
  {
    // The peer answers with an Error reply, whose text comes back prefixed with "receiving
    // machine: ".
    ScriptedListener peer(R"({"Error":"x"})");
    EXPECT_ERROR_TEXT(exchange_on_return_channel(registration_at(peer.path()), Message{Ping{}},
                                                 std::chrono::seconds(30)),
                      "receiving machine: x");
    // The envelope carries version 2, the identity, the secret with its quote escaped, and the
    // message; a Ping is written as the bare string "Ping".
    EXPECT_EQ(peer.envelope(),
              R"({"version":2,"identity":"v0.7.0","secret":"s3cr\"t","message":"Ping"})");
  }
  {
    ScriptedListener peer(R"("Ready")");
    Result<ReturnExchange> done = exchange_on_return_channel(
        registration_at(peer.path()), Message{OpenChannel{"tok", true}}, std::chrono::seconds(30));
    ASSERT_OK(done);
    EXPECT_TRUE(std::holds_alternative<Ready>(done->reply));
    EXPECT_TRUE(done->stream);
    // Closing the returned stream ends the peer's hold loop, so envelope() can join without
    // waiting for the test to end.
    done->stream = platform::UniqueFd();
    EXPECT_EQ(peer.envelope(), R"({"version":2,"identity":"v0.7.0","secret":"s3cr\"t","message":)"
                               R"({"Open":{"token":"tok","control":true}}})");
  }
  {  // A reply that is not a DestinationReply.
    // Ready is a bare word in a reply, so an object under that key is rejected by the JSON reader.
    ScriptedListener peer(R"({"Ready":{}})");
    EXPECT_ERROR_TEXT(exchange_on_return_channel(registration_at(peer.path()), Message{Ping{}},
                                                 std::chrono::seconds(30)),
                      "invalid type: map, expected unit at line 1 column 9");
  }
}

TEST(DestinationExchange, SilentPeerEndsAtTheDeadline) {
  {  // The injected clock passes the deadline; the socket's own time-out is an hour.
    // An empty reply: the peer reads the envelope and never answers.
    ScriptedListener peer("");
    const LeapingClock clock;
    // The socket time-out is an hour, but the leaping clock passes the deadline within a few
    // readings, so the result is the exchange's own kTimedOut error.
    Result<ReturnExchange> done = exchange_on_return_channel(
        registration_at(peer.path()), Message{Ping{}}, std::chrono::hours(1), clock);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "return channel exchange timed out");
    EXPECT_TRUE(done.error().is(ErrorKind::kTimedOut));
  }
  {  // On the real clock the read ends with the deadline's error, not the socket's.
    ScriptedListener peer("");
    // With a 200 ms limit on the real clock, the error text is the deadline's, not the socket's
    // own time-out.
    Result<ReturnExchange> done = exchange_on_return_channel(registration_at(peer.path()),
                                                             Message{Ping{}}, milliseconds(200));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "return channel exchange timed out");
  }
}

TEST(DestinationExchange, ConnectFailuresAndBuildMismatch) {
  testing::TempDir dir;
  // Nothing listens at this path, so the OS error text follows the common prefix.
  EXPECT_ERROR_TEXT(exchange_on_return_channel(registration_at(dir.join("missing")),
                                               Message{Ping{}}, std::chrono::seconds(5)),
                    std::string(kCouldNotConnect) + "No such file or directory (os error 2)");
  {
    ScriptedListener peer(R"("Ready")");
    EXPECT_ERROR_TEXT(exchange_on_return_channel(registration_at(peer.path()), Message{Ping{}},
                                                 std::chrono::seconds(0)),
                      std::string(kCouldNotConnect) + "return channel exchange timed out");
    EXPECT_EQ(peer.connections(), 0);
  }
  // A 104-byte path ("/" plus 103 letters) is refused by the address length check before any
  // connect.
  EXPECT_ERROR_TEXT(exchange_on_return_channel(registration_at("/" + std::string(103, 'p')),
                                               Message{Ping{}}, std::chrono::seconds(5)),
                    std::string(kCouldNotConnect) + "path must be shorter than SUN_LEN");
  {
    ScriptedListener peer(R"("Ready")");
    // With identity v0.6.9, a CopyRequest is refused before connecting, so connections() stays 0.
    EXPECT_ERROR_TEXT(
        exchange_on_return_channel(registration_at(peer.path(), "v0.6.9"), Message{CopyRequest{}},
                                   std::chrono::seconds(5)),
        "named destination requires its matching helper; reconnect from the receiving machine");
    EXPECT_EQ(peer.connections(), 0);
    // A Ping still goes through with the mismatched identity, and that identity is what the
    // envelope carries.
    Result<ReturnExchange> ping = exchange_on_return_channel(
        registration_at(peer.path(), "v0.6.9"), Message{Ping{}}, std::chrono::seconds(30));
    ASSERT_OK(ping);
    // Closing the stream lets the peer's hold loop end before envelope() joins.
    ping->stream = platform::UniqueFd();
    EXPECT_EQ(peer.envelope(),
              R"({"version":2,"identity":"v0.6.9","secret":"s3cr\"t","message":"Ping"})");
  }
}

// Checks route texts and tokens. A route encodes to "named-v2:" plus base64 with no '+', '/' or
// '=' and parses back equal. Wrong prefixes, oversized payloads, padding and standard-alphabet
// bytes are refused.
TEST(DestinationRoutes, RoundTripAndRefusals) {
  const Route route{registration_at("/tmp/vez-return-1.sock"), new_random_token()};
  Result<std::string> text = encode_named_destination_route(route);
  ASSERT_OK(text);
  ASSERT_TRUE(text->starts_with("named-v2:"));
  // The search starts at offset 9, just past "named-v2:", so only the encoded payload is checked.
  EXPECT_EQ(text->find_first_of("+/=", 9), std::string::npos);
  Result<Route> back = parse_named_destination_route(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, route);

  // The same payload under another version prefix is refused.
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v1:" + text->substr(9)),
                    "invalid named destination route");
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v2"), "invalid named destination route");
  // A payload of 262,145 characters is refused by size before any decoding.
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v2:" + std::string(262'145, 'A')),
                    "named route too large");
  // An empty payload decodes to no bytes, so the JSON reader reports end of input.
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v2:"),
                    "EOF while parsing a value at line 1 column 0");
  // Trailing '=' padding is refused.
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v2:e30="), "invalid base64 padding");
  // '+' belongs to the standard base64 alphabet, not the URL-safe one, and is reported with its
  // offset in the payload.
  EXPECT_ERROR_TEXT(parse_named_destination_route("named-v2:e3+9"),
                    "invalid base64 byte \"+\" at offset 2");

  // Fifty rounds: every token is 43 characters from the URL-safe alphabet, and two consecutive
  // tokens never match.
  for (int i = 0; i < 50; ++i) {
    const std::string token = new_random_token();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
    EXPECT_NE(token, new_random_token());
  }
}

// Peeking reports waiting data without consuming it, and also reports a closed peer.
TEST(DestinationFrames, PeekSeesDataAndCloseWithoutReading) {
  SocketPair s;
  // Nothing is queued and the peer is open, so there is no activity.
  EXPECT_FALSE(peek_connection_activity(s.b.get()));
  send_text(s.a.get(), "z");
  // The byte is seen but left in place, as the pending() below still returns it.
  EXPECT_TRUE(peek_connection_activity(s.b.get()));
  EXPECT_EQ(pending(s.b.get()), "z");
  // Once drained, the connection is quiet again.
  EXPECT_FALSE(peek_connection_activity(s.b.get()));
  s.a = platform::UniqueFd();
  // A closed peer counts as activity even with nothing to read.
  EXPECT_TRUE(peek_connection_activity(s.b.get()));
}

// Checks timed frame reads and socket waits: a waiting frame is read, a silent peer ends at the
// deadline, and a cancellation callback ends a wait early.
TEST(DestinationFrames, TimedReadsAndWaits) {
  {  // A frame read before a deadline; a silent peer ends at the deadline.
    SocketPair s;
    ASSERT_OK(write_frame(s.a.get(), R"("Ready")", kNamedMessageLimit, kNamedMessageLabel));
    // The frame is already queued, so the 30-second bound never comes into play.
    Result<DestinationReply> read = read_json_frame_before<DestinationReply>(
        s.b.get(), std::chrono::seconds(30), kNamedMessageLimit, kNamedMessageLabel);
    ASSERT_OK(read);
    EXPECT_TRUE(std::holds_alternative<Ready>(*read));
    // Read at 20 minutes (deadline 50), 40 (10 left, nothing there), 60.
    const LeapingClock clock;
    // Nothing more is sent, so the read ends with the exchange's time-out once the leaping clock
    // passes the 30-minute deadline.
    EXPECT_ERROR_TEXT(
        read_json_frame_before<DestinationReply>(s.b.get(), std::chrono::minutes(30),
                                                 kNamedMessageLimit, kNamedMessageLabel, clock),
        "return channel exchange timed out");
  }
  {  // A cancellation check ends a wait before the deadline.
    SocketPair s;
    int checks = 0;
    // The peer never writes, so the readable wait can only end by the callback or the hour-long
    // deadline.
    EXPECT_ERROR_TEXT(
        wait_return_socket_ready(s.b.get(), SocketEvent::kReadable,
                                 std::chrono::steady_clock::now() + std::chrono::hours(1),
                                 [&] { return ++checks == 3; }),
        "return request cancelled");
    // Exactly three checks show the wait stops at the first true answer.
    EXPECT_EQ(checks, 3);
    // An empty send buffer is writable at once, so this wait returns without any cancellation
    // check.
    EXPECT_OK(wait_return_socket_ready(s.b.get(), SocketEvent::kWritable,
                                       std::chrono::steady_clock::now() + std::chrono::hours(1)));
  }
}

// Checks the reader used during the Hello exchange. With no receive time-out it reads freely, and
// a passed deadline is refused. When a deadline is set, the socket's own receive time-out is
// shortened to the time left.
TEST(DestinationFrames, HelloReaderKeepsToItsDeadline) {
  SocketPair s;
  std::array<unsigned char, 4> buffer{};
  // No receive time-out: no deadline applies.
  send_text(s.a.get(), "ab");
  HelloDeadlineReader unbounded(s.b.get(), s.b.get(), MonotonicTime{});
  // The two queued bytes come back, fewer than the buffer's four.
  Result<size_t> read = unbounded.read(buffer);
  ASSERT_OK(read);
  EXPECT_EQ(*read, 2u);

  ASSERT_OK(platform::set_socket_timeouts(s.b.get(), std::chrono::hours(1)));
  // A deadline of "now" has passed by the time of the read, so it fails with kTimedOut without
  // reading.
  HelloDeadlineReader passed(s.b.get(), s.b.get(), std::chrono::steady_clock::now());
  Result<size_t> late = passed.read(buffer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "named channel Hello timed out");
  EXPECT_TRUE(late.error().is(ErrorKind::kTimedOut));

  // A silent peer: the hour-long receive time-out is cut to what is left.
  HelloDeadlineReader bounded(s.b.get(), s.b.get(),
                              std::chrono::steady_clock::now() + milliseconds(100));
  // About 100 ms remain, so the hour-long receive time-out is cut and the read fails with EAGAIN
  // from the socket, not with the Hello text.
  Result<size_t> silent = bounded.read(buffer);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().os_code(), EAGAIN);
  timeval left{};
  socklen_t size = sizeof left;
  // The shortened SO_RCVTIMEO stays on the socket after the read, now under one second.
  ASSERT_EQ(::getsockopt(s.b.get(), SOL_SOCKET, SO_RCVTIMEO, &left, &size), 0);
  EXPECT_EQ(left.tv_sec, 0);
}

// The return helper's request reader bounds only the handshake: a silent
// sender ends at the first deadline, one that stalls after its first bytes
// at the shorter one, and nothing is bounded once Hello is answered.
TEST(DestinationFrames, StdinReaderBoundsOnlyTheHandshake) {
  // Eight bytes is more than any single send below, so each read returns everything queued.
  std::array<uint8_t, 8> buffer{};
  // Each case gets its own shared flag. It starts true, meaning the handshake is still in progress
  // and the deadlines apply.
  auto handshake = [] { return std::make_shared<std::atomic<bool>>(true); };
  auto expect_timed_out = [](const Result<size_t>& read) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "return channel exchange timed out");
    EXPECT_TRUE(read.error().is(ErrorKind::kTimedOut));
  };
  {  // Nothing sent: the first deadline.
    SocketPair s;
    // The reader takes ownership of `s.b`; the first deadline is 50 ms and the later one an hour.
    // With nothing sent, the first one ends the read.
    StdinDeadlineReader reader(std::move(s.b), handshake(), milliseconds(50), std::chrono::hours(1));
    expect_timed_out(reader.read_some(buffer));
  }
  {  // Data, then silence: the deadline after the first data replaces the first.
    SocketPair s;
    // The first deadline is an hour. Once "ab" arrives, the 50 ms deadline counts from then and
    // ends the next read.
    StdinDeadlineReader reader(std::move(s.b), handshake(), std::chrono::hours(1), milliseconds(50));
    send_text(s.a.get(), "ab");
    Result<size_t> read = reader.read_some(buffer);
    ASSERT_OK(read);
    EXPECT_EQ(*read, 2u);
    expect_timed_out(reader.read_some(buffer));
  }
  {  // A passed deadline refuses even waiting data while the flag is set,
     // and bounds nothing once it is cleared; the end of input reads as 0.
    SocketPair s;
    auto flag = handshake();
    // Both deadlines are zero, so even the three waiting bytes are refused while the flag is true.
    StdinDeadlineReader reader(std::move(s.b), flag, milliseconds(0), milliseconds(0));
    send_text(s.a.get(), "abc");
    expect_timed_out(reader.read_some(buffer));
    // Clearing the flag lifts all bounds, so the same waiting bytes are then read.
    flag->store(false);
    Result<size_t> read = reader.read_some(buffer);
    ASSERT_OK(read);
    EXPECT_EQ(*read, 3u);
    // Closing the writing end makes the next read return 0.
    s.a.reset();
    read = reader.read_some(buffer);
    ASSERT_OK(read);
    EXPECT_EQ(*read, 0u);
  }
}

}  // namespace
}  // namespace vez::destination
