/*
 * Exercises TCP data-connection admission end to end over loopback, together with stopping and
 * draining, congestion-control settings and the answers to a listen request. Listener starts a
 * TcpDataListeners whose run_session is fake_session and whose debug lines go into Lines. Client
 * connects, sends its connection id in the clear, builds a data channel from the listener's key
 * and that id, and writes a Hello carrying the token it was given. fake_session reads that Hello,
 * compares the token and calls token_verified and hello_done before HelloOk is sent. The tests
 * then read what comes back, or measure how many bytes arrive before the server closes.
 */
#include "server/tcp_data_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

#include "base/mutex.h"
#include "crypto/random.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "session/data_listener.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace vez {
namespace {

using namespace std::chrono_literals;

// The algorithm new TCP sockets of this host get, as the kernel names it.
std::string host_default_congestion() {
  // Reads the kernel setting for the default algorithm; if the file cannot be read, the name comes
  // back empty.
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  std::getline(in, name);
  return name;
}

// A stand-in for the server session: the handshake steps that admission
// depends on (preamble, Hello, token, id admission, HelloOk, Hello done),
// then one Ok per request until the client goes away.
Mutex served_congestion_mutex;
// fake_session keeps no state of its own, so the algorithm it saw on its socket is stored here,
// under the mutex, for the congestion test to read.
std::optional<std::string> served_congestion GUARDED_BY(served_congestion_mutex);

Status fake_session(TcpDataConnection c) {
  {
    MutexLock lock(served_congestion_mutex);
    // Recorded before any handshake step, so the value is available even when the client stops
    // early.
    served_congestion = platform::tcp_congestion(c.socket);
  }
  FrameWriter out(std::move(c.writer), false);
  FrameReader in(std::move(c.reader));
  VEZ_TRY(out.write_preamble());
  VEZ_TRY(DecodedRequest first, in.read_request());
  auto* hello = std::get_if<req::Hello>(&first.message);
  if (!hello) return fail("expected Hello");
  // The comparison takes the same time wherever the two tokens first differ; a token of the wrong
  // length fails as well, as the 15-byte case below shows.
  if (!crypto::constant_time_equal(hello->hello.token, c.expected_token)) {
    return fail("bad token on data connection");
  }
  // The id counts as used only from here on: a connection that fails the token check above leaves
  // it free, as WrongTokenGetsNoReplyAndLeavesTheIdUnused shows.
  VEZ_TRY(c.token_verified());
  VEZ_TRY(out.write_response(resp::HelloOk{"v0.7.0", "linux-x86_64", false, std::nullopt}));
  VEZ_TRY(c.hello_done());
  for (;;) {
    auto request = in.read_request();
    // Any read failure, including the client closing, ends the session with success, so a served
    // connection adds no debug line; the drain test relies on this.
    if (!request) return {};
    VEZ_TRY(out.write_response(resp::Ok{}));
  }
}

struct Lines {
  Mutex mutex;
  std::vector<std::string> lines GUARDED_BY(mutex);
  void add(std::string_view line) {
    MutexLock lock(mutex);
    lines.emplace_back(line);
  }
  // Polls about every 10 ms for up to 400 rounds, roughly 4 seconds. On a miss, each line that was
  // printed is reported as a failure so the test output shows what arrived instead.
  bool wait_for(const std::string& line) {
    for (int i = 0; i < 400; ++i) {
      {
        MutexLock lock(mutex);
        for (const std::string& l : lines) {
          if (l == line) return true;
        }
      }
      platform::sleep_for(10ms);
    }
    MutexLock lock(mutex);
    for (const std::string& l : lines) ADD_FAILURE() << "printed: " << l;
    return false;
  }
};

struct Listener {
  TcpDataListeners listeners;
  Lines printed;
  // Sixteen bytes, the length answer_tcp_listen requires of a data token.
  std::vector<uint8_t> token = std::vector<uint8_t>(16, 0x5a);
  std::optional<wire::TcpRecordKey> key = wire::random_tcp_record_key();
  uint16_t port = 0;
  std::optional<std::string> congestion;

  explicit Listener(bool sealed = true, TcpAdmissionTimings timings = {},
                    std::optional<std::string> congestion_control = std::nullopt) {
    // An unsealed listener has no key, so clients must send the plaintext proof instead of the raw
    // token.
    if (!sealed) key.reset();
    TcpListenerSettings s;
    s.token = token;
    s.key = key;
    s.debug = true;
    s.run_session = fake_session;
    s.print = [this](std::string_view line) { printed.add(line); };
    s.timings = timings;
    s.congestion_control = congestion_control;
    auto started = listeners.start(std::move(s));
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    if (started) {
      port = started->port;
      congestion = started->congestion_control;
    }
  }
  // Waits up to 300 × 10 ms for handlers to finish, so no fake_session is still running when the
  // listeners are destroyed.
  ~Listener() {
    for (int i = 0; i < 300 && listeners.live_connections() > 0; ++i) platform::sleep_for(10ms);
  }

  platform::UniqueFd connect() {
    auto address = platform::parse_ip_address("127.0.0.1", port);
    auto socket = platform::connect_tcp(*address, 1000ms);
    EXPECT_TRUE(socket.has_value());
    return socket ? std::move(*socket) : platform::UniqueFd();
  }
};

// A client of one data connection with the given id.
struct Client {
  platform::UniqueFd raw;  // a second handle to watch the socket
  std::unique_ptr<FrameWriter> out;
  std::unique_ptr<FrameReader> in;

  Client(Listener& l, uint32_t id, std::vector<uint8_t> hello_token) {
    platform::UniqueFd socket = l.connect();
    // The duplicate stays with the client after the original descriptor is moved into the channel
    // below.
    raw = *platform::duplicate_cloexec(socket.get());
    EXPECT_OK(wire::send_tcp_connection_id(socket.get(), id));
    // The channel is built from the same key and id the server sees, so both ends seal and open
    // frames the same way.
    auto channel = wire::client_data_channel(std::move(socket), l.key, id);
    EXPECT_TRUE(channel.has_value());
    out = std::make_unique<FrameWriter>(std::move(channel->writer), false);
    in = std::make_unique<FrameReader>(std::move(channel->reader));
    Hello hello;
    hello.build_identity = "v0.7.0";
    hello.token = std::move(hello_token);
    hello.role = DestinationRole{};
    EXPECT_OK(out->write_request(req::Hello{hello}));
  }
  // The first answer, or the error of reading it.
  Result<WireResponse> answer() {
    // A read or decode failure is returned as the error, which is_hello_ok treats the same as a
    // reply other than HelloOk.
    VEZ_TRY(ReceivedResponse r, in->read_response());
    return std::move(r.decoded.message);
  }
};

bool is_hello_ok(const Result<WireResponse>& r) {
  return r && std::holds_alternative<resp::HelloOk>(*r);
}

// The bytes that arrive before the peer closes (the preamble at most).
size_t bytes_until_close(int fd) {
  // Each wait is at most 5 seconds; the loop stops on a timeout, end of stream or receive error
  // and returns the bytes counted so far.
  size_t total = 0;
  unsigned char buffer[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// Connection numbers in the debug lines count accepted connections from 1, so the second
// connection here is "tcp 2".
TEST(TcpAdmission, SealedConnectionIsServedAndItsIdIsUsedUpForGood) {
  Listener l;
  {
    Client first(l, 5, l.token);
    EXPECT_TRUE(is_hello_ok(first.answer()));
    ASSERT_OK(first.out->write_request(req::ShrinkReadStream{1}));
    auto ok = first.answer();
    ASSERT_OK(ok);
    EXPECT_TRUE(std::holds_alternative<resp::Ok>(*ok));
  }
  // The same id after the first connection ended: no reply beyond the
  // preamble, and the debug line names the replay.
  Client again(l, 5, l.token);
  EXPECT_FALSE(is_hello_ok(again.answer()));
  EXPECT_TRUE(
      l.printed.wait_for("vez server (tcp 2): duplicate connection id 5 (possible replay)"));
}

// The stranger gives no Hello, so the id is never verified and stays free for the real client.
TEST(TcpAdmission, StrangerHoldingTheNextIdDoesNotBlockTheClient) {
  Listener l;
  // Someone who reached the port announces id 1 and says nothing more.
  platform::UniqueFd stranger = l.connect();
  ASSERT_OK(wire::send_tcp_connection_id(stranger.get(), 1));
  // Gives the listener time to take the stranger's id before the real client sends the same one.
  platform::sleep_for(50ms);
  Client real(l, 1, l.token);
  EXPECT_TRUE(is_hello_ok(real.answer()));
  // A stranger who knows no token cannot use the id afterwards either.
  Client late(l, 1, std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(is_hello_ok(late.answer()));
}

TEST(TcpAdmission, WrongTokenGetsNoReplyAndLeavesTheIdUnused) {
  Listener l;
  std::vector<uint8_t> wrong = l.token;
  // Flipping the lowest bit of the last byte keeps the length at 16 and changes only the value.
  wrong[15] ^= 1;
  {
    Client bad(l, 9, wrong);
    EXPECT_FALSE(is_hello_ok(bad.answer()));
    EXPECT_TRUE(l.printed.wait_for("vez server (tcp 1): bad token on data connection"));
    Client short_token(l, 10, std::vector<uint8_t>(15, 0x5a));
    EXPECT_FALSE(is_hello_ok(short_token.answer()));
    EXPECT_TRUE(l.printed.wait_for("vez server (tcp 2): bad token on data connection"));
  }
  // Neither refused connection used id 9, so a correct token still gets HelloOk with it.
  Client good(l, 9, l.token);
  EXPECT_TRUE(is_hello_ok(good.answer()));
}

TEST(TcpAdmission, IdsUpToTheNonceSpace) {
  Listener l;
  // 0xFFFFFF, that is 16777215, is the highest id still accepted.
  Client top(l, 0xFFFFFF, l.token);
  EXPECT_TRUE(is_hello_ok(top.answer()));
  platform::UniqueFd wide = l.connect();
  // One above the highest id: 16777216 is refused before any preamble, so nothing arrives before
  // the close.
  ASSERT_OK(wire::send_tcp_connection_id(wide.get(), 0x1000000));
  EXPECT_EQ(bytes_until_close(wide.get()), 0u);
  EXPECT_TRUE(
      l.printed.wait_for("vez server (tcp 2): TCP connection id 16777216 exceeds nonce space"));
}

TEST(TcpAdmission, PlaintextConnectionsProveTheTokenBoundToTheirId) {
  Listener l(/*sealed=*/false);
  // In plaintext mode the Hello carries a proof computed from the token and this id, not the token
  // itself.
  Client proven(l, 3, wire::plaintext_connection_proof(l.token, 3));
  EXPECT_TRUE(is_hello_ok(proven.answer()));
  // The raw token, or a proof made for another id, is refused.
  Client raw(l, 4, l.token);
  EXPECT_FALSE(is_hello_ok(raw.answer()));
  // A proof made for id 3 and presented on id 5 fails the check; this third connection is the one
  // named "tcp 3" below.
  Client replayed(l, 5, wire::plaintext_connection_proof(l.token, 3));
  EXPECT_FALSE(is_hello_ok(replayed.answer()));
  EXPECT_TRUE(l.printed.wait_for("vez server (tcp 3): bad token on data connection"));
}

TEST(TcpAdmission, SilentConnectionIsClosedAtTheHelloDeadline) {
  TcpAdmissionTimings timings;
  timings.hello_timeout = 300ms;
  Listener l(true, timings);
  platform::UniqueFd silent = l.connect();
  const auto start = std::chrono::steady_clock::now();
  // A client that never sends its id gets no preamble and is closed at the 300 ms deadline; the
  // whole wait must stay under 3 seconds.
  EXPECT_EQ(bytes_until_close(silent.get()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(
      l.printed.wait_for("vez server (tcp 1): Resource temporarily unavailable (os error 11)"));

  // An id that arrives, then nothing: the Hello read gives up at the same
  // deadline after the preamble.
  platform::UniqueFd half = l.connect();
  ASSERT_OK(wire::send_tcp_connection_id(half.get(), 8));
  // The preamble is written once the id arrives; the Hello read then times out and the server
  // closes.
  EXPECT_EQ(bytes_until_close(half.get()), 16u + 4u + 16u);  // the sealed preamble
}

std::atomic<uint64_t> fake_now{0};
// Every read of the clock returns a value 20,000,000,000 beyond the previous one, so a deadline
// taken from one read has already passed at the next.
uint64_t jumping_clock() { return fake_now.fetch_add(20'000'000'000); }

TEST(TcpAdmission, HandlerStartingAfterItsDeadlineGivesUp) {
  TcpAdmissionTimings timings;
  timings.clock = &jumping_clock;
  Listener l(true, timings);
  platform::UniqueFd late = l.connect();
  EXPECT_EQ(bytes_until_close(late.get()), 0u);
  EXPECT_TRUE(l.printed.wait_for(
      "vez server (tcp 1): TCP Hello deadline expired before the handler started"));
}

TEST(TcpAdmission, LiveConnectionsAreLimitedAndNumbersCountRefusals) {
  TcpAdmissionTimings timings;
  timings.live_limit = 2;
  timings.hello_timeout = 2s;
  Listener l(true, timings);
  platform::UniqueFd a = l.connect();
  platform::UniqueFd b = l.connect();
  // Waits up to 200 × 5 ms until both silent connections count as live, so the third surely meets
  // the limit.
  for (int i = 0; i < 200 && l.listeners.live_connections() < 2; ++i) platform::sleep_for(5ms);
  platform::UniqueFd refused = l.connect();
  EXPECT_EQ(bytes_until_close(refused.get()), 0u);
  // A refused connection prints without a connection number, but a number is still used up for it.
  EXPECT_TRUE(l.printed.wait_for("vez server (tcp): refusing connection, 2 already live"));
  a.reset();
  b.reset();
  // Closing both live connections and waiting for the count to reach zero frees room under the
  // limit for the next client.
  for (int i = 0; i < 300 && l.listeners.live_connections() > 0; ++i) platform::sleep_for(10ms);
  Client fourth(l, 1, l.token);
  // This is connection 4 and it uses id 1.
  EXPECT_TRUE(is_hello_ok(fourth.answer()));
  // Numbers 1 and 2 ended early, 3 was refused: the next failure is 5.
  Client fifth(l, 1, l.token);
  EXPECT_FALSE(is_hello_ok(fifth.answer()));
  EXPECT_TRUE(
      l.printed.wait_for("vez server (tcp 5): duplicate connection id 1 (possible replay)"));
}

// The ending control session waits for its data sessions: a live one
// keeps the drain waiting until its limit; once its client has gone, the
// drain returns after the handler said its last words, never before.
TEST(TcpDrain, EndingWaitsForDataSessionsToSayTheirLastWords) {
  Listener l;
  Client served(l, 1, l.token);
  ASSERT_TRUE(is_hello_ok(served.answer()));
  // A connection that is then cut short inside its handshake: its handler
  // reports why.
  platform::UniqueFd cut = l.connect();
  ASSERT_OK(wire::send_tcp_connection_id(cut.get(), 2));
  // Waits until the cut connection's handler is live as well, so the drain below has two
  // connections to wait for.
  for (int i = 0; i < 300 && l.listeners.live_connections() < 2; ++i) platform::sleep_for(10ms);
  // With both handlers still running, the shorter drain limit expires and returns false, leaving
  // both live.
  EXPECT_FALSE(l.listeners.stop_and_drain(50'000'000));
  EXPECT_EQ(l.listeners.live_connections(), 2u);

  cut.reset();
  served.out.reset();
  served.in.reset();
  served.raw.reset();
  // With both clients gone, the drain returns true within the larger limit once every handler has
  // ended.
  EXPECT_TRUE(l.listeners.stop_and_drain(10'000'000'000));
  EXPECT_EQ(l.listeners.live_connections(), 0u);
  MutexLock lock(l.printed.mutex);
  // Only the connection that was cut during its handshake printed a reason; the served one ended
  // with success.
  ASSERT_EQ(l.printed.lines.size(), 1u);
  EXPECT_TRUE(l.printed.lines[0].starts_with("vez server (tcp 2): ")) << l.printed.lines[0];
}

TEST(TcpListen, CongestionControlIsAppliedToAcceptedConnections) {
  Listener l(true, {}, "reno");
  // The listener reports the algorithm it applied, and fake_session reads the same one from the
  // accepted socket.
  EXPECT_EQ(l.congestion, "reno");
  Client client(l, 1, l.token);
  EXPECT_TRUE(is_hello_ok(client.answer()));
  MutexLock lock(served_congestion_mutex);
  EXPECT_EQ(served_congestion, "reno");
}

TEST(TcpListen, AnswersOfTheListenRequest) {
  TcpDataListeners listeners;
  req::TcpListen request;
  request.key = std::vector<uint8_t>(32, 1);
  request.token = std::vector<uint8_t>(16, 2);
  // A 32-byte key and a 16-byte token are valid, so the listener starts and reports a non-zero
  // port.
  auto answer = answer_tcp_listen(listeners, request, false, fake_session, nullptr);
  auto* listening = std::get_if<resp::TcpListening>(&answer);
  ASSERT_NE(listening, nullptr);
  EXPECT_NE(listening->port, 0);
  // Without a request the answer names the host's default algorithm, which
  // the data connections then use.
  EXPECT_EQ(listening->congestion_control, host_default_congestion());

  request.congestion_control = "nosuch";
  // An unknown algorithm gets its own response type carrying the OS error text, not a generic Err.
  answer = answer_tcp_listen(listeners, request, false, fake_session, nullptr);
  auto* rejected = std::get_if<resp::TcpCongestionRejected>(&answer);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->message,
            "TCP congestion control nosuch was refused: No such file or directory (os error 2)");

  request.congestion_control.reset();
  request.key = std::vector<uint8_t>(31, 1);
  answer = answer_tcp_listen(listeners, request, false, fake_session, nullptr);
  EXPECT_EQ(answer, WireResponse(resp::Err{"TCP data key must be 32 bytes"}));
  // With no key the request can still be valid; only the empty token is refused here.
  request.key.reset();
  request.token = {};
  answer = answer_tcp_listen(listeners, request, false, fake_session, nullptr);
  EXPECT_EQ(answer, WireResponse(resp::Err{"TCP data token must be 16 bytes"}));
}

TEST(TcpListen, CongestionRefusalLeavesNoListeningSocket) {
  uint16_t port = 0;
  {
    // Binding with a range of 0 to 0 takes any free port; the scope then closes it so the request
    // below can use that port.
    auto free = bind_listener_in_port_range(0, 0);
    ASSERT_OK(free);
    port = free->port;
  }
  TcpDataListeners listeners;
  req::TcpListen request;
  request.token = std::vector<uint8_t>(16, 2);
  request.first_port = request.last_port = port;
  request.congestion_control = "nosuch";
  auto answer = answer_tcp_listen(listeners, request, false, fake_session, nullptr);
  EXPECT_TRUE(std::holds_alternative<resp::TcpCongestionRejected>(answer));
  // Binding the same port again succeeds only if the refused request left no socket listening on
  // it.
  auto again = bind_listener_in_port_range(port, port);
  ASSERT_OK(again);
  EXPECT_EQ(again->port, port);
}

}  // namespace
}  // namespace vez
