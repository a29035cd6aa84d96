// Reverse TCP data connections of a named-destination endpoint, against a
// stand-in for the receiving machine: when asked through the route, it
// really connects back to this side's listener over loopback, opens with a
// proof (right, wrong, cut short, late, replayed...), and then serves the
// worker session with the real helper (`vez --server` over pipes, its bytes
// carried in records under the connection's key) or holds the socket mute.
// Its probe answers what the test asks for; an honest probe tries only
// 127.0.0.1, so nothing leaves this machine.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "base/mutex.h"
#include "crypto/random.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "session/data_paths.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/reverse_tcp.h"
#include "session/tcp_data_session.h"
#include "session_fixture.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "wire/byte_stream.h"
#include "wire/tcp_records.h"

namespace vez {
namespace {

using namespace std::chrono_literals;
using testing::describe;

// How the receiving machine answers one request for a worker connection.
enum class Worker {
  kServe,             // right proof, then the real helper
  kStrangerFirst,     // 32 bytes of another key from a second socket, then kServe
  kReplayFirst,       // the first connection's proof from a second socket, then kServe
  kWrongProof,        // 32 bytes of another key only
  kShortProof,        // 31 bytes of the right proof, then silence
  kNeverConnect,      // answers "under way" and does nothing
  kMute,              // right proof, then silence (no preamble, no HelloOk)
  kUnexpectedAnswer,  // answers with a probe result
  kRefuse,            // answers with an error
  kCongestionRefused,  // cannot apply the congestion control
};

enum class Probe { kHonest, kCongestionRefused, kUnexpectedAnswer, kRefuse };

// Reads until the peer closes the socket or `limit` passes; true when it
// closed.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  unsigned char buf[64];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

class FakeReceivingMachine final : public ReverseRouteClient {
 public:
  explicit FakeReceivingMachine(const testing::TempDir& tmp) : tmp_(tmp) {}
  ~FakeReceivingMachine() override {
    std::vector<vez::testing::TestThread> threads;
    {
      MutexLock lock(mutex_);
      threads.swap(threads_);
    }
    for (vez::testing::TestThread& t : threads) t.join();
  }

  void plan(std::vector<Worker> answers) {
    MutexLock lock(mutex_);
    plan_.assign(answers.begin(), answers.end());
  }
  void probe_answer(Probe p) { probe_ = p; }
  // Sockets the machine opened that the sender should have closed, with
  // what they sent.
  struct Watched {
    platform::UniqueFd socket;
    std::string what;
  };
  std::vector<Watched> take_watched() {
    MutexLock lock(mutex_);
    return std::move(watched_);
  }
  std::vector<wire::TcpRecordKey> keys() {
    MutexLock lock(mutex_);
    return keys_;
  }
  std::vector<std::string> routes() {
    MutexLock lock(mutex_);
    return routes_;
  }
  std::optional<ReverseProbeRequest> probe_request() {
    MutexLock lock(mutex_);
    return probe_request_;
  }
  int helpers() const { return helpers_.load(); }
  // The receiving machine's ends of the return channels of served workers.
  std::vector<platform::UniqueFd> take_route_peers() {
    MutexLock lock(mutex_);
    return std::move(route_peers_);
  }
  // The first watched socket, or -1.
  int first_watched() {
    MutexLock lock(mutex_);
    return watched_.empty() ? -1 : watched_.front().socket.get();
  }
  // Connects now with the proof of `key` (as a worker that comes late).
  platform::UniqueFd connect_with_proof(const wire::TcpRecordKey& key) {
    const auto proof = wire::reverse_connection_proof(key);
    return connect_sending(std::span(proof.data(), proof.size()));
  }

  Result<ReverseRouteAnswer> open_worker_channel(const std::string& route,
                                                 std::span<const uint8_t> token,
                                                 const wire::TcpRecordKey& key) override {
    EXPECT_TRUE(token.empty());  // a named path has no listener token
    Worker how = Worker::kServe;
    std::optional<wire::TcpRecordKey> first_key;
    {
      MutexLock lock(mutex_);
      routes_.push_back(route);
      if (!keys_.empty()) first_key = keys_.front();
      keys_.push_back(key);
      if (!plan_.empty()) {
        how = plan_.front();
        plan_.pop_front();
      }
    }
    const auto proof = wire::reverse_connection_proof(key);
    switch (how) {
      case Worker::kUnexpectedAnswer:
        return ReverseProbeCandidates{};
      case Worker::kRefuse:
        return ReverseRouteRefused{"no worker may connect now"};
      case Worker::kCongestionRefused:
        return ReverseCongestionRefused{"TCP congestion control nosuch was refused"};
      case Worker::kNeverConnect:
        return ReverseWorkerUnderWay{};
      case Worker::kWrongProof:
        watch(connect_sending(wire::reverse_connection_proof(other_key())), "wrong proof");
        return ReverseWorkerUnderWay{};
      case Worker::kShortProof:
        watch(connect_sending(std::span(proof.data(), 31)), "31 bytes");
        return ReverseWorkerUnderWay{};
      case Worker::kMute:
        watch(connect_sending(proof), "mute");
        return ReverseWorkerUnderWay{};
      case Worker::kStrangerFirst:
        watch(connect_sending(wire::reverse_connection_proof(other_key())), "stranger");
        break;
      case Worker::kReplayFirst:
        if (first_key) {
          watch(connect_sending(wire::reverse_connection_proof(*first_key)), "replay");
        }
        break;
      case Worker::kServe:
        break;
    }
    // The helper is up (its preamble read) before the worker connects, as a
    // receiving machine's worker would be.
    testing::HelperProcess child = testing::spawn_vez(
        tmp_.join(fmt::format("receiver.{}", helpers_.fetch_add(1))), {"--server"});
    if (child.pid < 0) return ReverseRouteRefused{"could not start a helper"};
    std::vector<unsigned char> preamble(64);
    ssize_t got = ::read(child.output.get(), preamble.data(), preamble.size());
    preamble.resize(got > 0 ? static_cast<size_t>(got) : 0);
    platform::UniqueFd socket = connect_sending(proof);
    if (!socket) return ReverseRouteRefused{"could not connect back"};
    // The return channel that carried the request: the receiving machine
    // keeps the worker's connection while it stays open.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return ReverseRouteRefused{"could not make a return channel"};
    }
    platform::UniqueFd ours(pair[0]);
    MutexLock lock(mutex_);
    route_peers_.emplace_back(pair[1]);
    threads_.emplace_back(
        [this, socket = std::move(socket), key, child = std::move(child), preamble]() mutable {
          serve(std::move(socket), key, std::move(child), preamble);
        });
    return ReverseWorkerUnderWay{std::move(ours)};
  }

  Result<ReverseRouteAnswer> probe(const ReverseProbeRequest& request) override {
    {
      MutexLock lock(mutex_);
      probe_request_ = request;
      port_ = request.port;
    }
    switch (probe_.load()) {
      case Probe::kCongestionRefused:
        return ReverseCongestionRefused{
            "TCP congestion control nosuch was refused: No such file or directory (os error 2)"};
      case Probe::kUnexpectedAnswer:
        return ReverseWorkerUnderWay{};
      case Probe::kRefuse:
        return ReverseRouteRefused{"probe refused by the receiving machine"};
      case Probe::kHonest:
        break;
    }
    ProbeOptions options;
    options.ssh_target = [](const DataProbeEndpoint&) { return std::nullopt; };
    VEZ_TRY(std::vector<TcpCandidate> candidates,
            probe_tcp_candidates(DataProbeEndpoint{"127.0.0.1", std::nullopt, {"ssh"}},
                                 {AdvertisedAddress{"127.0.0.1", 0}}, request.port, options));
    select_tcp_candidates_by_link_speed(candidates);
    return ReverseProbeCandidates{std::move(candidates)};
  }

 private:
  static wire::TcpRecordKey other_key() {
    wire::TcpRecordKey k;
    crypto::random_bytes(k);
    return k;
  }

  platform::UniqueFd connect_sending(std::span<const unsigned char> first) {
    uint16_t port = 0;
    {
      MutexLock lock(mutex_);
      port = port_;
    }
    auto address = platform::parse_ip_address("127.0.0.1", port);
    if (!address) return {};
    auto socket = platform::connect_tcp(*address, 2000ms);
    EXPECT_TRUE(socket.has_value());
    if (!socket) return {};
    EXPECT_EQ(::send(socket->get(), first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    return std::move(*socket);
  }

  void watch(platform::UniqueFd socket, std::string what) {
    MutexLock lock(mutex_);
    watched_.push_back(Watched{std::move(socket), std::move(what)});
  }

  // The helper's side of the reverse connection: records under `key` with
  // connection id 0, carried to and from a `vez --server` child.
  void serve(platform::UniqueFd socket, wire::TcpRecordKey key, testing::HelperProcess child,
             const std::vector<unsigned char>& first_output) {
    auto raw = platform::duplicate_cloexec(socket.get());
    auto channel = wire::helper_data_channel(std::move(socket), key, 0);
    if (!raw || !channel) {
      ADD_FAILURE() << "reverse channel";
      return;
    }
    if (!channel->writer->write_all(first_output) || !channel->writer->flush()) return;
    std::unique_ptr<wire::TcpRecordReader> from_sender = std::move(channel->reader);
    vez::testing::TestThread up([&from_sender, input = std::move(child.input)]() mutable {
      std::vector<unsigned char> buf(1 << 16);
      for (;;) {
        auto n = from_sender->read_some(buf);
        if (!n || *n == 0) break;
        FdWriter out(input.get(), false);
        if (!out.write_all(std::span(buf.data(), *n))) break;
      }
      input.reset();  // the helper sees the end of its input
    });
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(child.output.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!channel->writer->write_all(std::span(buf.data(), static_cast<size_t>(n))) ||
          !channel->writer->flush()) {
        break;
      }
    }
    ::shutdown(raw->get(), SHUT_RDWR);
    up.join();
    testing::wait_for_exit(child.pid);
  }

  const testing::TempDir& tmp_;
  Mutex mutex_;
  std::deque<Worker> plan_ GUARDED_BY(mutex_);
  std::atomic<Probe> probe_{Probe::kHonest};
  uint16_t port_ = 0;
  std::vector<wire::TcpRecordKey> keys_;
  std::vector<std::string> routes_;
  std::optional<ReverseProbeRequest> probe_request_;
  std::vector<Watched> watched_;
  std::vector<platform::UniqueFd> route_peers_ GUARDED_BY(mutex_);
  std::vector<vez::testing::TestThread> threads_;
  std::atomic<int> helpers_{0};
};

class ReverseTcpSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("a", content_);
    spec_ = new_loopback_session(false);
    spec_.route = "named-v2:office";
    spec_.reverse_route = machine_;
    // The receiving machine's own helper: it issues the source roots its
    // workers are started with.
    testing::HelperProcess child = testing::spawn_vez(tmp_.join("control"), {"--server"});
    ASSERT_GT(child.pid, 0);
    RemoteConnection connection;
    connection.responses = std::make_unique<FdReader>(child.output.release(), true);
    connection.requests = std::make_unique<FdWriter>(child.input.release(), true);
    connection.endpoint = "receiving machine";
    connection.child = child.pid;
    auto session = RemoteConnectionSession::start(std::move(connection));
    ASSERT_OK(session);
    ASSERT_OK(send_hello(**session, false, {}, ControlRole{}));
    control_ = std::move(*session);
    roots_ = testing::register_roots(*control_, tmp_.path(), {"a"});
    ASSERT_EQ(roots_.size(), 1u);
  }

  Status listen_and_select(wire::ReverseAcceptorOptions options = {},
                           std::optional<std::string> congestion = std::nullopt) {
    VEZ_TRY(PendingDataPath pending,
            listen_for_data_connections(spec_, *control_, false, 0, 0, std::move(congestion), {},
                                        std::move(options)));
    return select_reachable_data_paths(spec_, std::move(pending));
  }

  TcpDataPath current_path() {
    MutexLock lock(spec_.data_paths->mutex);
    return *spec_.data_paths->path;
  }

  Result<std::unique_ptr<RemoteConnectionSession>> open_worker() {
    return open_tcp_data_session(spec_, current_path(), false, SourceRole{roots_});
  }

  void expect_reads_a(RemoteSession& worker) {
    req::ReadBlock read;
    read.source = roots_[0].selection;
    read.path = tmp_.join("a");
    read.offset = 0;
    read.length = static_cast<uint32_t>(content_.size());
    auto reply = worker.round_trip(read);
    ASSERT_OK(reply);
    auto* block = std::get_if<resp::Block>(&*reply);
    ASSERT_NE(block, nullptr) << describe(*reply);
    EXPECT_EQ(std::string(block->data.begin(), block->data.end()), content_);
  }

  // Every socket the sender should have closed is closed, and none else
  // (in any order: workers may ask at once).
  void expect_closed(std::vector<std::string> what) {
    std::vector<std::string> closed;
    for (FakeReceivingMachine::Watched& w : machine_->take_watched()) {
      if (closed_within(w.socket.get(), 3000ms)) closed.push_back(w.what);
    }
    std::sort(closed.begin(), closed.end());
    std::sort(what.begin(), what.end());
    EXPECT_EQ(closed, what);
  }

  // A clock that moves `step` at every reading.
  static wire::ReverseAcceptorOptions stepping_clock(std::shared_ptr<std::atomic<uint64_t>> now,
                                                     std::chrono::milliseconds step) {
    wire::ReverseAcceptorOptions options;
    const auto step_ns = static_cast<uint64_t>(std::chrono::nanoseconds(step).count());
    options.clock = [now, step_ns] { return now->fetch_add(step_ns) + step_ns; };
    return options;
  }

  testing::TempDir tmp_;
  std::string content_ = testing::random_text(70'000);
  std::shared_ptr<FakeReceivingMachine> machine_ = std::make_shared<FakeReceivingMachine>(tmp_);
  RemoteEndpointSpec spec_;
  std::unique_ptr<RemoteSession> control_;
  std::vector<RegisteredSourceRoot> roots_;
};

TEST_F(ReverseTcpSessions, ProvenConnectionsCarryTheWorkersThatAskedForThem) {
  ASSERT_OK(listen_and_select());
  // The receiving machine was asked to probe this side's own listener.
  auto request = machine_->probe_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->route, "named-v2:office");
  EXPECT_NE(request->port, 0);
  EXPECT_EQ(request->ports, (PortRange{0, 0}));
  EXPECT_FALSE(request->congestion_control);

  TcpDataPath path = current_path();
  EXPECT_TRUE(path.acceptor);
  EXPECT_TRUE(path.token.empty());
  EXPECT_FALSE(path.key);
  EXPECT_EQ(path.port, request->port);
  EXPECT_EQ(path.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kEncryptedTcp);
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec_);
  ASSERT_TRUE(snapshot.tcp_data_path);
  EXPECT_TRUE(snapshot.tcp_data_path->encrypted);
  EXPECT_EQ(snapshot.tcp_data_path->port, request->port);

  // Reverse connections take no connection id of this process.
  const uint32_t id_before = *wire::process_tcp_connection_ids().allocate();
  ::testing::internal::CaptureStderr();
  machine_->plan({Worker::kServe, Worker::kStrangerFirst, Worker::kReplayFirst});
  std::vector<std::unique_ptr<RemoteConnectionSession>> workers(3);
  std::vector<vez::testing::TestThread> starting;
  Mutex errors_mutex;
  std::vector<std::string> errors;
  // The first on its own (the replay is of its proof, used up), then two
  // at once.
  auto start = [&](size_t i) {
    auto worker = open_worker();
    if (worker) {
      workers[i] = std::move(*worker);
    } else {
      MutexLock lock(errors_mutex);
      errors.push_back(worker.error().to_string());
    }
  };
  start(0);
  starting.emplace_back(start, 1);
  starting.emplace_back(start, 2);
  for (vez::testing::TestThread& t : starting) t.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(errors, std::vector<std::string>{});
  // Unknown and replayed proofs are closed and nobody hears of it.
  expect_closed({"stranger", "replay"});
  EXPECT_EQ(printed, "");

  for (auto& worker : workers) {
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->endpoint().rfind("local receiver (reverse tcp 127.0.0.1:", 0), 0u)
        << worker->endpoint();
    ASSERT_NO_FATAL_FAILURE(expect_reads_a(*worker));
  }
  EXPECT_NE(workers[0]->endpoint(), workers[1]->endpoint());  // the peers' ports differ
  EXPECT_EQ(*wire::process_tcp_connection_ids().allocate(), id_before + 1);
  // One fresh key per connection, every request over the one route.
  auto keys = machine_->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_EQ(machine_->routes(), std::vector<std::string>(3, "named-v2:office"));
  EXPECT_TRUE(snapshot_session_data_paths(spec_).handshake_recorded);
  workers.clear();
  EXPECT_EQ(machine_->helpers(), 3);
}

TEST_F(ReverseTcpSessions, AWorkerWhoseConnectionNeverComesTimesOut) {
  wire::ReverseAcceptorOptions options;
  options.wait_deadline = 2s;
  ASSERT_OK(listen_and_select(options));
  for (Worker how : {Worker::kNeverConnect, Worker::kWrongProof}) {
    machine_->plan({how});
    EXPECT_ERROR_TEXT(open_worker(), "timed out accepting the receiving machine's TCP worker");
  }
  expect_closed({"wrong proof"});
  // The proof of a worker that gave up admits nothing any more.
  platform::UniqueFd late = machine_->connect_with_proof(machine_->keys().front());
  machine_->plan({Worker::kServe});
  auto worker = open_worker();
  ASSERT_OK(worker);
  EXPECT_TRUE(closed_within(late.get(), 3000ms));
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
}

TEST_F(ReverseTcpSessions, AProofCutShortIsClosedTenSecondsAfterItWasAccepted) {
  auto now = std::make_shared<std::atomic<uint64_t>>(0);
  wire::ReverseAcceptorOptions options = stepping_clock(now, 50ms);
  options.wait_deadline = 30s;  // the worker outwaits the stalled connection
  ASSERT_OK(listen_and_select(options));
  machine_->plan({Worker::kShortProof});
  std::atomic<uint64_t> closed_at{0};
  std::atomic<bool> done{false};
  // Notes the acceptor's clock when the stalled connection is closed.
  vez::testing::TestThread watcher([&] {
    int fd = -1;
    while (!done && (fd = machine_->first_watched()) < 0) platform::sleep_for(1ms);
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    while (!done) {
      if (::poll(&p, 1, 50) > 0) {
        closed_at = now->load();
        return;
      }
    }
  });
  EXPECT_ERROR_TEXT(open_worker(), "timed out accepting the receiving machine's TCP worker");
  done = true;
  watcher.join();
  const uint64_t accepted_by = 200'000'000;  // the first passes of the wait
  EXPECT_GE(closed_at.load(), 10'000'000'000u);
  EXPECT_LT(closed_at.load(), 10'000'000'000u + accepted_by + 1'000'000'000u);
  expect_closed({"31 bytes"});
}

TEST_F(ReverseTcpSessions, TheSixtyFifthConnectionWaitingForItsProofClosesTheOldest) {
  ASSERT_OK(listen_and_select());
  const uint16_t port = current_path().port;
  auto address = platform::parse_ip_address("127.0.0.1", port);
  ASSERT_TRUE(address);
  std::vector<platform::UniqueFd> silent;
  for (int i = 0; i < 65; ++i) {
    auto socket = platform::connect_tcp(*address, 2000ms);
    ASSERT_OK(socket);
    silent.push_back(std::move(*socket));
  }
  // The worker's own connection is the 66th: it closes the next oldest.
  machine_->plan({Worker::kServe});
  auto worker = open_worker();
  ASSERT_OK(worker);
  std::vector<size_t> closed;
  for (size_t i = 0; i < silent.size(); ++i) {
    if (closed_within(silent[i].get(), i < 2 ? 3000ms : 20ms)) closed.push_back(i);
  }
  EXPECT_EQ(closed, (std::vector<size_t>{0, 1}));
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
}

TEST_F(ReverseTcpSessions, TheHandshakeMustEndWithinTheWaitButTheSessionMayIdleAfterIt) {
  wire::ReverseAcceptorOptions options;
  options.wait_deadline = 3s;
  ASSERT_OK(listen_and_select(options));
  // Proven, then nothing: the Hello's answer is bounded by what is left.
  machine_->plan({Worker::kMute});
  auto mute = open_worker();
  ASSERT_FALSE(mute);
  EXPECT_NE(mute.error().to_string().find("os error 11"), std::string::npos)
      << mute.error().to_string();
  // A served session outlives the handshake's bound: reads that were
  // waiting under it go on waiting.
  machine_->plan({Worker::kServe});
  auto worker = open_worker();
  ASSERT_OK(worker);
  platform::sleep_for(3500ms);
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
  expect_closed({"mute"});  // by the start that gave up on it
}

TEST_F(ReverseTcpSessions, TheReceivingMachinesAnswersAreChecked) {
  struct WorkerCase {
    Worker how;
    const char* error;
    bool congestion;
  };
  ASSERT_OK(listen_and_select());
  for (const WorkerCase& c :
       {WorkerCase{Worker::kUnexpectedAnswer, "unexpected reverse TCP worker response", false},
        WorkerCase{Worker::kRefuse, "no worker may connect now", false},
        WorkerCase{Worker::kCongestionRefused, "TCP congestion control nosuch was refused",
                   true}}) {
    machine_->plan({c.how});
    auto worker = open_worker();
    EXPECT_ERROR_TEXT(worker, c.error);
    if (!worker) {
      EXPECT_EQ(error_is_tcp_congestion_failure(worker.error()), c.congestion) << c.error;
    }
  }

  struct ProbeCase {
    Probe how;
    const char* error;
    bool congestion;
  };
  for (const ProbeCase& c :
       {ProbeCase{Probe::kCongestionRefused,
                  "TCP congestion control nosuch was refused: No such file or directory (os error "
                  "2)",
                  true},
        ProbeCase{Probe::kUnexpectedAnswer, "unexpected reverse TCP probe response", false},
        ProbeCase{Probe::kRefuse, "probe refused by the receiving machine", false}}) {
    SCOPED_TRACE(c.error);
    machine_->probe_answer(c.how);
    Status selected = listen_and_select();
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().to_string(), c.error);
    EXPECT_EQ(error_is_tcp_congestion_failure(selected.error()), c.congestion);
    EXPECT_EQ(snapshot_session_data_paths(spec_).tcp_failure_text,
              std::optional<std::string>(c.error));
    EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kSsh);
  }
}

TEST_F(ReverseTcpSessions, ListenRefusalsAndTheAppliedCongestionControl) {
  Result<PendingDataPath> plain =
      listen_for_data_connections(spec_, *control_, true, 0, 0, std::nullopt);
  EXPECT_ERROR_TEXT(plain, "named destinations require encrypted TCP");
  EXPECT_EQ(snapshot_session_data_paths(spec_).tcp_failure_text,
            std::optional<std::string>("named destinations require encrypted TCP"));
  EXPECT_FALSE(machine_->probe_request());  // refused before anything was asked

  Status nosuch = listen_and_select({}, "nosuch");
  ASSERT_FALSE(nosuch);
  EXPECT_TRUE(error_is_tcp_congestion_failure(nosuch.error()));
  EXPECT_EQ(nosuch.error().to_string().rfind("TCP congestion control nosuch was refused: ", 0), 0u)
      << nosuch.error().to_string();

  // reno is applied to the listeners (and so to every accepted connection)
  // and the receiving machine is asked to apply it too.
  ASSERT_OK(listen_and_select({}, "reno"));
  auto request = machine_->probe_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->congestion_control, std::optional<std::string>("reno"));
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec_);
  ASSERT_TRUE(snapshot.tcp_data_path);
  EXPECT_EQ(snapshot.tcp_data_path->reported_congestion_control,
            std::optional<std::string>("reno"));
  machine_->plan({Worker::kServe});
  auto worker = open_worker();
  ASSERT_OK(worker);
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
}

TEST_F(ReverseTcpSessions, AWorkerKeepsItsReturnChannelOpenForItsWholeLife) {
  ASSERT_OK(listen_and_select());
  machine_->plan({Worker::kServe});
  auto worker = open_worker();
  ASSERT_OK(worker);
  std::vector<platform::UniqueFd> peers = machine_->take_route_peers();
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
  EXPECT_FALSE(closed_within(peers[0].get(), 300ms));
  ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
  worker->reset();
  EXPECT_TRUE(closed_within(peers[0].get(), 3000ms));
}

TEST_F(ReverseTcpSessions, WithoutARouteClientNamedDestinationsAreNotBuilt) {
  spec_.reverse_route.reset();
  Status selected = listen_and_select();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().to_string(), "this build does not include named destinations yet");
  EXPECT_EQ(selected.error().kind(), ErrorKind::kNotBuilt);
}

}  // namespace
}  // namespace vez
