// Admission works in two steps so that nobody who merely reaches the port
// can harm a copy. The connection id arrives in clear before anything is
// authenticated, so it is only checked for size on arrival; it is used up
// for good when the connection's Hello has proved the token, and a
// connection whose id is already used up is dropped then, without a reply.
// Until that point the only record the helper seals is its wire preamble,
// which is the same for every connection: two connections announcing one id
// therefore never seal different plaintexts under one nonce, and a stranger
// who announces the next id cannot hold it against the real client.
//
// Every read before the Hello is bounded by the connection's deadline
// (accept + 10 s) by recomputing the receive timeout before each read, so a
// client that trickles bytes cannot stretch it. The accept loop polls its
// non-blocking socket every 25 ms, which is how it notices that its session
// ended without any wake-up machinery.
#include "server/tcp_data_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "platform/network.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "session/data_listener.h"

namespace vez {

struct TcpDataListeners::Shared {
  std::vector<uint8_t> token;
  std::optional<wire::TcpRecordKey> key;
  bool debug = false;
  TcpSessionRunner run_session;
  std::function<void(std::string_view)> print;
  TcpAdmissionTimings timings;

  std::atomic<uint32_t> connection_counter{1};
  std::atomic<uint32_t> live_connections{0};
  wire::SeenTcpConnectionIds seen_ids;
  std::atomic<bool> stop{false};

  uint64_t now() const { return timings.clock ? timings.clock() : platform::monotonic_nanos(); }
  void say(std::string_view line) const {
    if (print) print(line);
  }
};

namespace {

using Shared = TcpDataListeners::Shared;

Status set_receive_timeout(int fd, uint64_t nanos) {
  timeval tv{};
  const uint64_t micros = std::max<uint64_t>(1, nanos / 1000);
  tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_last_os();
  return {};
}
Status set_both_timeouts(int fd, uint64_t nanos) {
  VEZ_TRY(set_receive_timeout(fd, nanos));
  timeval tv{};
  if (nanos > 0) {
    const uint64_t micros = std::max<uint64_t>(1, nanos / 1000);
    tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_last_os();
  return {};
}
Status clear_timeouts(int fd) {
  timeval none{};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    return fail_last_os();
  }
  return {};
}

// Before the Hello: fails once the deadline has passed, else lets the next
// receive wait at most until it.
struct HelloDeadline {
  std::shared_ptr<Shared> shared;
  int fd = -1;
  uint64_t deadline = 0;
  std::shared_ptr<std::atomic<bool>> pending;

  Status operator()() const {
    if (!pending->load()) return {};
    const uint64_t now = shared->now();
    if (now >= deadline) return fail(Error::io(ErrorKind::kTimedOut, "TCP Hello timed out"));
    return set_receive_timeout(fd, deadline - now);
  }
};

Status recv_exact_before(const HelloDeadline& gate, std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    VEZ_TRY(gate());
    ssize_t n = ::recv(gate.fd, out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) return fail(unexpected_end_of_stream_error());
    got += static_cast<size_t>(n);
  }
  return {};
}

Status serve_connection(const std::shared_ptr<Shared>& shared, platform::UniqueFd socket,
                        uint64_t deadline, uint32_t number) {
  VEZ_TRY(platform::set_nonblocking(socket.get(), false));
  VEZ_TRY(platform::set_tcp_nodelay(socket.get()));
  // A client whose path went dead ends this handler within the limit
  // instead of leaving it to the retransmission limit.
  VEZ_TRY(platform::set_tcp_stall_limit(socket.get(), data_connection_stall_limit()));
  const uint64_t now = shared->now();
  if (now >= deadline) return fail("TCP Hello deadline expired before the handler started");
  VEZ_TRY(set_both_timeouts(socket.get(), deadline - now));

  auto pending = std::make_shared<std::atomic<bool>>(true);
  const int fd = socket.get();
  HelloDeadline gate{shared, fd, deadline, pending};
  unsigned char id_bytes[4];
  VEZ_TRY(recv_exact_before(gate, id_bytes));
  const uint32_t id = (uint32_t{id_bytes[0]} << 24) | (uint32_t{id_bytes[1]} << 16) |
                      (uint32_t{id_bytes[2]} << 8) | uint32_t{id_bytes[3]};
  VEZ_TRY(wire::check_tcp_connection_id(id));

  VEZ_TRY(platform::UniqueFd control, platform::duplicate_cloexec(fd));
  VEZ_TRY(wire::TcpRecordChannel channel,
          wire::helper_data_channel(std::move(socket), shared->key, id));
  channel.reader->set_read_gate(gate);

  TcpDataConnection connection;
  connection.reader = std::move(channel.reader);
  connection.writer = std::move(channel.writer);
  if (shared->key) {
    connection.expected_token = shared->token;
  } else {
    connection.expected_token = wire::plaintext_connection_proof(shared->token, id);
  }
  connection.token_verified = [shared, id] { return shared->seen_ids.admit(id); };
  const int control_fd = control.get();
  connection.hello_done = [control_fd, pending]() -> Status {
    VEZ_TRY(clear_timeouts(control_fd));
    pending->store(false);
    return {};
  };
  connection.connection_id = id;
  connection.connection_number = number;
  connection.socket = control_fd;
  return shared->run_session(std::move(connection));
}

void handle_tcp_connection(std::shared_ptr<Shared> shared, platform::UniqueFd socket,
                           uint64_t deadline, uint32_t number) {
  // Counted out however the handler ends, a panic included.
  struct Leave {
    Shared& shared;
    ~Leave() { shared.live_connections.fetch_sub(1); }
  } leave{*shared};
  Status result = serve_connection(shared, std::move(socket), deadline, number);
  if (!result && shared->debug) {
    shared->say("vez server (tcp " + std::to_string(number) + "): " + result.error().to_string());
  }
}

void tcp_accept_loop_main(std::shared_ptr<Shared> shared, platform::UniqueFd listener) {
  while (!shared->stop.load()) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        platform::sleep_until_monotonic(
            platform::monotonic_nanos() +
            static_cast<uint64_t>(std::chrono::nanoseconds(shared->timings.accept_poll).count()));
      }
      continue;
    }
    platform::UniqueFd socket(fd);
    if (!platform::set_nonblocking(fd, false)) continue;
    const uint64_t deadline =
        shared->now() + static_cast<uint64_t>(shared->timings.hello_timeout.count());
    const uint32_t number = shared->connection_counter.fetch_add(1);
    const uint32_t before = shared->live_connections.fetch_add(1);
    if (before >= shared->timings.live_limit) {
      shared->live_connections.fetch_sub(1);
      if (shared->debug) {
        shared->say("vez server (tcp): refusing connection, " +
                    std::to_string(shared->timings.live_limit) + " already live");
      }
      continue;
    }
    auto started = platform::start_detached_thread(
        "vez-tcp-conn", [shared, socket = std::move(socket), deadline, number]() mutable {
          handle_tcp_connection(shared, std::move(socket), deadline, number);
        });
    if (!started) {
      shared->live_connections.fetch_sub(1);
      shared->say("vez server (tcp): failed to spawn thread");
      return;
    }
  }
}

}  // namespace

TcpDataListeners::~TcpDataListeners() {
  for (const auto& shared : listeners_) shared->stop.store(true);
}

uint32_t TcpDataListeners::live_connections() const {
  uint32_t n = 0;
  for (const auto& shared : listeners_) n += shared->live_connections.load();
  return n;
}

bool TcpDataListeners::stop_and_drain(uint64_t limit_nanos) {
  for (const auto& shared : listeners_) shared->stop.store(true);
  constexpr uint64_t kPoll = 2'000'000;
  const uint64_t deadline = platform::monotonic_nanos() + limit_nanos;
  for (;;) {
    if (live_connections() == 0) return true;
    const uint64_t now = platform::monotonic_nanos();
    if (now >= deadline) return false;
    platform::sleep_until_monotonic(std::min(deadline, now + kPoll));
  }
}

Result<StartedTcpListener> TcpDataListeners::start(TcpListenerSettings settings) {
  VEZ_TRY(ListenerSet set, bind_listener_in_port_range(settings.first_port, settings.last_port));
  std::vector<platform::UniqueFd> sockets;
  if (set.ipv4) sockets.push_back(std::move(set.ipv4));
  if (set.ipv6) sockets.push_back(std::move(set.ipv6));

  StartedTcpListener started;
  started.port = set.port;
  if (settings.congestion_control) {
    for (const platform::UniqueFd& s : sockets) {
      VEZ_TRY(platform::set_tcp_congestion(s.get(), *settings.congestion_control));
    }
  }
  // The algorithm accepted connections inherit: the requested one, else the
  // host's default, which the client reports as such.
  if (!sockets.empty()) {
    started.congestion_control = platform::tcp_congestion(sockets.front().get());
  }
  for (const platform::UniqueFd& s : sockets) {
    VEZ_TRY(platform::set_nonblocking(s.get(), true));
    auto local = platform::local_address(s.get());
    if (!local) continue;
    started.want_ipv4 = started.want_ipv4 || local->family() == AF_INET;
    started.want_ipv6 = started.want_ipv6 || local->family() == AF_INET6;
  }

  auto shared = std::make_shared<Shared>();
  shared->token = std::move(settings.token);
  shared->key = settings.key;
  shared->debug = settings.debug;
  shared->run_session = std::move(settings.run_session);
  shared->print = std::move(settings.print);
  shared->timings = settings.timings;
  listeners_.push_back(shared);
  for (platform::UniqueFd& s : sockets) {
    auto started = platform::start_detached_thread(
        "vez-tcp-accept",
        [shared, s = std::move(s)]() mutable { tcp_accept_loop_main(shared, std::move(s)); });
    if (!started) return fail("failed to spawn thread");
  }
  return started;
}

WireResponse answer_tcp_listen(TcpDataListeners& listeners, const req::TcpListen& request,
                               bool debug, TcpSessionRunner run_session,
                               std::function<void(std::string_view)> print,
                               const TcpAdmissionTimings& timings) {
  if (request.key && request.key->size() != wire::kTcpRecordKeyBytes) {
    return resp::Err{"TCP data key must be 32 bytes"};
  }
  if (request.token.size() != 16) return resp::Err{"TCP data token must be 16 bytes"};
  TcpListenerSettings settings;
  settings.token = request.token;
  if (request.key) {
    wire::TcpRecordKey key;
    std::copy(request.key->begin(), request.key->end(), key.begin());
    settings.key = key;
  }
  settings.first_port = request.first_port;
  settings.last_port = request.last_port;
  settings.congestion_control = request.congestion_control;
  settings.debug = debug;
  settings.run_session = std::move(run_session);
  settings.print = std::move(print);
  settings.timings = timings;
  auto started = listeners.start(std::move(settings));
  if (!started) {
    if (started.error().is(ErrorKind::kTcpCongestion)) {
      return resp::TcpCongestionRejected{started.error().to_string()};
    }
    return resp::Err{started.error().to_string()};
  }
  resp::TcpListening listening;
  listening.port = started->port;
  for (AdvertisedDataAddress& a :
       find_ssh_connection_interface(started->want_ipv4, started->want_ipv6)) {
    listening.addrs.push_back({std::move(a.address), a.speed_mbps});
  }
  listening.congestion_control = started->congestion_control;
  return listening;
}

}  // namespace vez
