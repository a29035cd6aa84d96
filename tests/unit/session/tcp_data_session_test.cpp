// Direct TCP data sessions against the real helper (vez --server over
// pipes): the listen, the selection of the advertised addresses, worker
// sessions that serve requests over TCP, what travels on the wire, the
// helper's admission of data connections, and the fall back to SSH.
//
// Probes stay on 127.0.0.0/8: the helper is told its SSH connection
// arrived on 127.0.0.1, and the probe drops every other advertised address
// (this machine's own interfaces) before trying it.
#include "session/helper_start.h"
#include "session/tcp_data_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "base/mutex.h"
#include "crypto/random.h"
#include "observe/observations.h"
#include "mapping/descriptor_session.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "session/endpoint_text.h"
#include "session_fixture.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "wire/frame.h"
#include "wire/tcp_records.h"

namespace vez {
namespace {

using testing::describe;

constexpr const char* kSshConnection = "SSH_CONNECTION=127.0.0.1 40000 127.0.0.1 22";

// Sets or clears VEZ_DEBUG for one test.
class DebugEnv {
 public:
  // With `on` set, VEZ_DEBUG becomes "1"; otherwise it is removed. Either way, the earlier value
  // is saved first so the destructor can put it back.
  explicit DebugEnv(bool on) {
    const char* old = std::getenv("VEZ_DEBUG");
    // The getenv pointer can be invalidated by the setenv or unsetenv below, so the text is copied
    // into old_ now.
    if (old) old_ = old;
    if (on) {
      ::setenv("VEZ_DEBUG", "1", 1);
    } else {
      ::unsetenv("VEZ_DEBUG");
    }
  }
  // Restores the exact earlier value, or removes the variable if it had none, so the next test
  // sees an unchanged environment.
  ~DebugEnv() {
    if (old_) {
      ::setenv("VEZ_DEBUG", old_->c_str(), 1);
    } else {
      ::unsetenv("VEZ_DEBUG");
    }
  }

 private:
  // Empty when VEZ_DEBUG was unset before the test.
  std::optional<std::string> old_;
};

// A listening socket on 127.0.0.1 and its port.
Result<std::pair<platform::UniqueFd, uint16_t>> loopback_listener() {
  // Binding with sin_port left at 0 lets the kernel pick a free port, which getsockname then reads
  // back into `in`.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_last_os("socket");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // A failure in bind, listen or getsockname returns the OS error under one context. On success,
  // `len` and `in` now describe the bound address.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), len) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    return fail_last_os("listen on 127.0.0.1");
  }
  // The descriptor stays listening while it is held. Dropping it frees the port, so connecting
  // there is refused, and FailedPathSaysSoOnceAndWorkersGoOnOverSsh uses exactly that.
  return std::pair{std::move(fd), ntohs(in.sin_port)};
}

// Fixture state: a temp dir holding file "a" of random text, a loopback endpoint spec whose data
// path the tests select, one control helper, and counters of the helpers and SSH fallbacks
// spawned.
class TcpDataSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // spec_ carries the shared data-path state that listen_and_select fills and that workers and
    // current_path read.
    spec_ = new_loopback_session(false);
    tmp_.write("a", content_);
  }

  // Prints each helper's captured stderr, but only when the test failed. helpers_ counts the
  // spawned children, so i runs over every file "helper.<i>" that was written.
  ~TcpDataSessions() override {
    for (int i = 0; i < helpers_; ++i) {
      std::string text = tmp_.read("helper." + std::to_string(i));
      if (!text.empty() && ::testing::Test::HasFailure()) {
        std::fprintf(stderr, "helper %d stderr:\n%s", i, text.c_str());
      }
    }
  }

  // A `vez --server` child over pipes whose Hello asked for `role`.
  Result<std::unique_ptr<RemoteSession>> helper(WorkerRole role) {
    // helpers_++ gives each child its own stderr file. The child's environment gets
    // kSshConnection, so it believes its SSH peer is on loopback.
    testing::HelperProcess child =
        testing::spawn_vez(tmp_.join("helper." + std::to_string(helpers_++)), {"--server"},
                           {kSshConnection});
    // A negative pid means the spawn failed, and no pipes are used.
    if (child.pid < 0) return fail("helper did not start");
    RemoteConnection connection;
    // release() hands the pipe descriptors over to the reader and writer, so the HelperProcess no
    // longer owns them.
    connection.responses = std::make_unique<FdReader>(child.output.release(), true);
    connection.requests = std::make_unique<FdWriter>(child.input.release(), true);
    connection.endpoint = format_remote_endpoint(spec_);
    connection.child = child.pid;
    // A failure to start, or a refused Hello, comes back as this function's error through VEZ_TRY
    // instead of a session.
    VEZ_TRY(auto session, RemoteConnectionSession::start(std::move(connection)));
    VEZ_TRY(send_hello(*session, false, {}, std::move(role)));
    return std::unique_ptr<RemoteSession>(std::move(session));
  }

  std::string helper_stderr(int index) { return tmp_.read("helper." + std::to_string(index)); }

  // Starts the control session and registers the temporary directory.
  void start_control() {
    // The control helper is the first one spawned, so its stderr is "helper.0".
    // HelperAdmitsEachProvenIdOnce reads that file.
    auto control = helper(ControlRole{});
    ASSERT_OK(control);
    control_ = std::move(*control);
    // Registers "a" under the temp dir. roots_[0].selection is then the source that each ReadBlock
    // names.
    roots_ = testing::register_roots(*control_, tmp_.path(), {"a"});
    ASSERT_EQ(roots_.size(), 1u);
  }

  // The advertised addresses on 127.0.0.0/8 only, no SSH target.
  DataPathProbe loopback_probe() {
    // Records the full advertised list under mutex_ for the tests, then probes only the 127.*
    // entries. This keeps every probe on this machine's loopback.
    return [this](const RemoteEndpointSpec& spec, const std::vector<AdvertisedAddress>& advertised,
                  uint16_t port) {
      {
        MutexLock lock(mutex_);
        advertised_ = advertised;
      }
      std::vector<AdvertisedAddress> kept;
      for (const AdvertisedAddress& a : advertised) {
        if (a.address.starts_with("127.")) kept.push_back(a);
      }
      ProbeOptions options;
      // With no SSH target for any endpoint, only the kept interface addresses become candidates.
      options.ssh_target = [](const DataProbeEndpoint&) { return std::nullopt; };
      return probe_tcp_candidates(DataProbeEndpoint{spec.host, spec.port, spec.ssh_command}, kept,
                                  port, options);
    };
  }

  // Two steps: the control session asks the helper to listen and probes the answer, then the
  // pending result is stored into spec_. On success this becomes the path that workers use.
  Status listen_and_select(bool plaintext, std::optional<std::string> congestion = std::nullopt) {
    VEZ_TRY(PendingDataPath pending,
            listen_for_data_connections(spec_, *control_, plaintext, 0, 0, std::move(congestion),
                                        loopback_probe()));
    return select_reachable_data_paths(spec_, std::move(pending));
  }

  // Workers on this endpoint fall back to SSH by spawning a fresh helper with the requested role.
  // ssh_workers_ counts those fallbacks, so a count of 0 proves the work went over TCP.
  RemoteWorkerEndpoint remote_endpoint() {
    RemoteWorkerEndpoint endpoint{spec_, {}};
    endpoint.ssh_worker = [this](const RemoteEndpointSpec&, bool, const WorkerRole& role, bool) {
      ssh_workers_.fetch_add(1);
      return helper(role);
    };
    return endpoint;
  }

  // Opens `count` source workers on the remote endpoint.
  void open_source_workers(size_t count, std::vector<std::unique_ptr<RemoteSession>>& workers) {
    // The remote endpoint converts to a WorkerEndpoint. Each init call decides from spec_'s data
    // path whether to connect over TCP or fall back through ssh_worker.
    WorkerEndpoint endpoint = remote_endpoint();
    for (size_t i = 0; i < count; ++i) {
      auto worker = init_local_source_worker(endpoint, false, SourceRole{roots_}, false);
      ASSERT_OK(worker);
      workers.push_back(std::move(*worker));
    }
  }

  // Reads the whole of "a" through a source worker, one block.
  void expect_reads_a(RemoteSession& worker) {
    // One ReadBlock covers the whole file, so for the 70,000-character content the length is
    // 70,000, well inside uint32_t.
    req::ReadBlock read;
    read.source = roots_[0].selection;
    read.path = tmp_.join("a");
    read.offset = 0;
    read.length = static_cast<uint32_t>(content_.size());
    auto reply = worker.round_trip(read);
    ASSERT_OK(reply);
    // The reply is a variant. Anything other than a Block fails here, and the message describes
    // what came instead.
    auto* block = std::get_if<resp::Block>(&*reply);
    ASSERT_NE(block, nullptr) << describe(*reply);
    EXPECT_EQ(std::string(block->data.begin(), block->data.end()), content_);
  }

  // The selected path, as a worker copies it.
  TcpDataPath current_path() {
    // Copies the path under its mutex. It dereferences `path`, so it may only be called after a
    // path was selected.
    MutexLock lock(spec_.data_paths->mutex);
    return *spec_.data_paths->path;
  }

  testing::TempDir tmp_;
  // Random text, so a run of its bytes found on the wire can only have come from the file.
  std::string content_ = testing::random_text(70'000);
  RemoteEndpointSpec spec_;
  std::unique_ptr<RemoteSession> control_;
  std::vector<RegisteredSourceRoot> roots_;
  Mutex mutex_;
  // Written by the probe lambda, which the listen code may run on another thread, so it is only
  // touched under mutex_.
  std::vector<AdvertisedAddress> advertised_ GUARDED_BY(mutex_);
  // Atomic because ssh_worker can run on concurrent worker threads, as in the two-thread fallback
  // test.
  std::atomic<int> ssh_workers_{0};
  std::atomic<int> helpers_{0};
};

TEST_F(TcpDataSessions, WorkersReadOverEncryptedAndPlaintextPaths) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  // Both modes reuse one control helper. The second listen_and_select replaces the path the first
  // one stored.
  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "encrypted");
    ASSERT_OK(listen_and_select(plaintext));
    {
      MutexLock lock(mutex_);
      ASSERT_FALSE(advertised_.empty());
      // The SSH connection's address leads, speed unknown, though lo is filtered.
      EXPECT_EQ(advertised_[0].address, "127.0.0.1");
      EXPECT_EQ(advertised_[0].link_speed_mbps, 0u);
    }
    EXPECT_EQ(session_data_transport_kind(spec_),
              plaintext ? DataTransportKind::kPlaintextTcp : DataTransportKind::kEncryptedTcp);
    EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec_);
    ASSERT_TRUE(snapshot.tcp_data_path);
    EXPECT_EQ(snapshot.tcp_data_path->encrypted, !plaintext);
    EXPECT_NE(snapshot.tcp_data_path->port, 0);
    // The probe kept only 127.* addresses and returned the single loopback candidate, so exactly
    // one candidate is recorded and selected.
    ASSERT_EQ(snapshot.tcp_data_path->candidates.size(), 1u);
    EXPECT_EQ(snapshot.tcp_data_path->candidates[0].address, "127.0.0.1");
    EXPECT_EQ(snapshot.tcp_data_path->candidates[0].reachable, std::optional<bool>(true));
    EXPECT_TRUE(snapshot.tcp_data_path->candidates[0].selected);
    EXPECT_FALSE(snapshot.tcp_failure_text);
    EXPECT_EQ(current_path().addresses, std::vector<std::string>{"127.0.0.1"});

    std::vector<std::unique_ptr<RemoteSession>> workers;
    // Three workers, each opening its own data connection to the same helper listen.
    ASSERT_NO_FATAL_FAILURE(open_source_workers(3, workers));
    for (auto& worker : workers) ASSERT_NO_FATAL_FAILURE(expect_reads_a(*worker));
    // The helper measures its end of the data socket.
    auto sample = workers[0]->transport_stats_sample();
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->local);
    EXPECT_TRUE(sample->remote);
    // Zero SSH fallbacks show that all three workers reached the helper over TCP.
    EXPECT_EQ(ssh_workers_.load(), 0);
  }
  // The helper recorded the handshake of the data sessions.
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec_);
  // The flag is set once any data session's handshake is recorded, whichever mode it used.
  EXPECT_TRUE(snapshot.handshake_recorded);
  EXPECT_EQ(snapshot.helper_identity, "v0.7.0");
}

TEST_F(TcpDataSessions, RefusedWorkerRoleDoesNotFallBack) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  ASSERT_OK(listen_and_select(false));
  WorkerEndpoint endpoint = remote_endpoint();
  // A default-constructed root, not one returned by register_roots.
  RegisteredSourceRoot stranger;  // a ticket the helper never issued
  auto worker = init_local_source_worker(endpoint, false, SourceRole{{stranger}}, false);
  ASSERT_FALSE(worker);
  EXPECT_TRUE(error_is_worker_initialization_failure(worker.error()));
  // The error names the TCP endpoint with the selected path's port, then the worker step that
  // failed.
  EXPECT_TRUE(worker.error().to_string().starts_with(
      "local receiver (tcp 127.0.0.1:" + std::to_string(current_path().port) +
      "): initialize source worker: "))
      << worker.error().to_string();
  // A worker-initialisation failure is the copy's, not the path's.
  EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kEncryptedTcp);
  // The refusal came from the helper over a working TCP path, so no SSH helper was spawned.
  EXPECT_EQ(ssh_workers_.load(), 0);
}

// One helper serves every data connection, yet each data session samples
// its own registry: its "filesystem" and "server" actors and the bytes it
// read itself, never the actors of the control session or of another data
// session.
TEST_F(TcpDataSessions, EachDataSessionSamplesOnlyItsOwnActors) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  ASSERT_OK(listen_and_select(false));
  std::vector<std::unique_ptr<RemoteSession>> workers;
  ASSERT_NO_FATAL_FAILURE(open_source_workers(3, workers));
  // Asks a session for transport stats and returns the helper's observation, or nullopt when the
  // call fails or carries none.
  auto sample = [](RemoteSession& session) -> std::optional<ServerSnapshot> {
    auto reply = session.round_trip(req::GetTransportStats{});
    if (!reply) return std::nullopt;
    auto* stats = std::get_if<resp::TransportStats>(&*reply);
    if (!stats || !stats->reply->observation) return std::nullopt;
    return *stats->reply->observation;
  };
  // The first sample turns observation on for that session only.
  for (auto& worker : workers) ASSERT_TRUE(sample(*worker));
  // Worker i reads "a" i + 1 times.
  for (size_t i = 0; i < workers.size(); ++i) {
    // The inner bound n <= i makes worker i read i + 1 times. Worker 2, for example, reads "a"
    // three times, or 210,000 bytes.
    for (size_t n = 0; n <= i; ++n) ASSERT_NO_FATAL_FAILURE(expect_reads_a(*workers[i]));
  }
  std::string process;
  for (size_t i = 0; i < workers.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<ServerSnapshot> snapshot = sample(*workers[i]);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->actors.size(), 2u);
    EXPECT_EQ(snapshot->actors[0].role, "filesystem");
    EXPECT_EQ(snapshot->actors[1].role, "server");
    // Index into each actor's per-state byte counters.
    const auto read = static_cast<size_t>(ActorState::kSourceRead);
    // Only the filesystem actor counts source reads, and only this session's: (i + 1) ×
    // content_.size().
    EXPECT_EQ(snapshot->actors[0].bytes[read], (i + 1) * content_.size());
    EXPECT_EQ(snapshot->actors[1].bytes[read], 0u);
    // One helper process serves them all.
    if (i == 0) process = snapshot->process;
    EXPECT_EQ(snapshot->process, process);
  }
  // The control session keeps its own two actors.
  std::optional<ServerSnapshot> control = sample(*control_);
  ASSERT_TRUE(control);
  ASSERT_EQ(control->actors.size(), 2u);
  EXPECT_EQ(control->actors[0].role, "filesystem");
  EXPECT_EQ(control->actors[1].role, "server");
  EXPECT_EQ(control->process, process);
  EXPECT_EQ(ssh_workers_.load(), 0);
}

// A forwarder between a data session and the helper that keeps what each
// side sent.
class RecordingProxy {
 public:
  // The listener is bound before the thread starts, so port() is valid as soon as construction
  // returns. If binding fails, port_ stays 0 and the failure is recorded.
  explicit RecordingProxy(uint16_t target) : target_(target) {
    auto listener = loopback_listener();
    EXPECT_TRUE(listener.has_value());
    if (listener) {
      listener_ = std::move(listener->first);
      port_ = listener->second;
    }
    // The thread serves one client connection and returns when either side ends.
    thread_ = vez::testing::TestThread([this] { run(); });
  }
  ~RecordingProxy() { finish(); }
  // Waits until either side closed.
  void finish() {
    // Blocks until run() returns: a side closed or failed, or poll saw 5 s of silence.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string client_bytes() {
    MutexLock lock(mutex_);
    return from_client_;
  }
  std::string helper_bytes() {
    MutexLock lock(mutex_);
    return from_helper_;
  }

 private:
  void run() {
    // Accepts exactly one client, then opens its own connection to the helper's real port on
    // loopback.
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    platform::UniqueFd c(client);
    auto address = platform::parse_ip_address("127.0.0.1", target_);
    auto helper = platform::connect_tcp(*address, std::chrono::milliseconds(2000));
    if (!helper) return;
    // Polls both sockets. A 5000 ms quiet period, or a poll error, stops forwarding.
    pollfd fds[2] = {{c.get(), POLLIN, 0}, {helper->get(), POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the loop.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        {
          MutexLock lock(mutex_);
          (i == 0 ? from_client_ : from_helper_).append(buf, static_cast<size_t>(n));
        }
        int to = i == 0 ? helper->get() : c.get();
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. A short or failed
        // send ends the proxy.
        if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  uint16_t target_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  Mutex mutex_;
  std::string from_client_ GUARDED_BY(mutex_);
  std::string from_helper_ GUARDED_BY(mutex_);
  vez::testing::TestThread thread_;
};

TEST_F(TcpDataSessions, WireShowsNothingInClearUnlessPlaintextWasAsked) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "encrypted");
    ASSERT_OK(listen_and_select(plaintext));
    TcpDataPath path = current_path();
    std::string client, helper;
    {
      RecordingProxy proxy(path.port);
      // Only the local copy of the path is redirected, so the worker connects through the proxy
      // while spec_ still holds the helper's port.
      path.port = proxy.port();
      auto worker = open_tcp_data_session(spec_, path, false, SourceRole{roots_});
      ASSERT_OK(worker);
      ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
      worker->reset();  // the helper closes its side, which ends the proxy
      // The captures are read only after the thread has finished, so they are complete.
      proxy.finish();
      client = proxy.client_bytes();
      helper = proxy.helper_bytes();
    }
    // More than 4 bytes are needed, because the first four carry the connection id.
    ASSERT_GT(client.size(), 4u);
    // The connection id opens the connection in clear: at most 24 bits.
    EXPECT_EQ(client[0], '\0');
    // The token must never cross the wire in either mode, neither after the id from the client nor
    // from the helper.
    const std::string token(path.token.begin(), path.token.end());
    const std::string after_id = client.substr(4);
    EXPECT_EQ(after_id.find(token), std::string::npos);
    EXPECT_EQ(helper.find(token), std::string::npos);
    if (plaintext) {
      // In plaintext the preamble marker and the helper's identity are visible, which shows the
      // capture is really of this traffic.
      EXPECT_NE(after_id.find("VEZWIRE"), std::string::npos);
      EXPECT_NE(helper.find("v0.7.0"), std::string::npos);
    } else {
      for (const char* clear : {"VEZWIRE", "v0.7.0"}) {
        EXPECT_EQ(after_id.find(clear), std::string::npos) << clear;
        EXPECT_EQ(helper.find(clear), std::string::npos) << clear;
      }
      // The file's bytes crossed sealed.
      EXPECT_EQ(helper.find(content_.substr(1000, 64)), std::string::npos);
    }
  }
}

// One raw data connection with a chosen id and token: the helper's answer
// to Hello, or the error that ended the exchange.
Result<WireResponse> raw_hello(const TcpDataPath& path, uint32_t id, std::vector<uint8_t> token,
                               WorkerRole role) {
  // Connects straight to the helper's listen port, with no proxy or probe.
  auto address = platform::parse_ip_address("127.0.0.1", path.port);
  VEZ_TRY(platform::UniqueFd socket, platform::connect_tcp(*address, std::chrono::seconds(2)));
  // A 5 s receive timeout makes a silent helper fail the recv instead of hanging the test.
  struct timeval limit {5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  VEZ_TRY(wire::send_tcp_connection_id(socket.get(), id));
  // For ids above 24 bits, the test only checks that the helper closes the socket. A recv of 0
  // means closed; anything else is reported as not closed.
  if (id > 0xFFFFFF) {
    char byte;
    if (::recv(socket.get(), &byte, 1, 0) == 0) return fail("closed");
    return fail("the helper did not close the connection");
  }
  // The record channel is keyed with the path's key and this id, so each id gives a distinct
  // channel.
  VEZ_TRY(wire::TcpRecordChannel channel,
          wire::client_data_channel(std::move(socket), path.key, id));
  FrameWriter out(std::move(channel.writer), false);
  FrameReader in(std::move(channel.reader));
  VEZ_TRY(out.write_preamble());
  Hello hello;
  hello.build_identity = "v0.7.0";
  hello.token = std::move(token);
  hello.role = std::move(role);
  VEZ_TRY(out.write_request(req::Hello{hello}));
  VEZ_TRY(ReceivedResponse reply, in.read_response());
  // The decoded reply is returned even when it is an error response; only transport failures
  // become this function's error.
  return std::move(reply.decoded.message);
}

TEST_F(TcpDataSessions, HelperAdmitsEachProvenIdOnce) {
  DebugEnv debug(true);  // the helper prints its refusals
  ASSERT_NO_FATAL_FAILURE(start_control());
  ASSERT_OK(listen_and_select(false));
  const TcpDataPath path = current_path();
  std::vector<uint8_t> wrong = path.token;
  // Flips one bit of one byte, so the wrong token differs from the real one in a single bit.
  wrong[7] ^= 1;

  struct Case {
    const char* name;
    uint32_t id;
    bool right_token;
    bool control;
    std::string answer;  // the reply, or "closed" when none came
  };
  // Ids are taken from the top of the 24-bit space. The "id the wrong token left unused" case
  // shows that a refused token does not use up its id.
  const std::vector<Case> cases = {
      // The probe of the listen was connection 1.
      {"highest id", 0xFFFFFF, true, false, "HelloOk"},
      {"same id again", 0xFFFFFF, true, false, "closed"},
      {"wrong token", 0xFFFFF0, false, false, "closed"},
      {"id the wrong token left unused", 0xFFFFF0, true, false, "HelloOk"},
      {"past the nonce space", 0x1000000, true, false, "closed"},
      {"control role", 0xFFFFE0, true, true, "Err: control role is not allowed on a TCP data connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRole role = c.control ? WorkerRole{ControlRole{}} : WorkerRole{SourceRole{roots_}};
    auto reply = raw_hello(path, c.id, c.right_token ? path.token : wrong, role);
    // Every failure of raw_hello, including "past the nonce space", is compared as "closed".
    EXPECT_EQ(reply ? describe(*reply) : "closed", c.answer);
  }
  control_.reset();  // ends the helper, which has written everything by then
  const std::string printed = helper_stderr(0);
  // The helper numbers data connections in accept order. The probe was 1, the cases are 2 to 7, so
  // the duplicate is tcp 3, the bad token tcp 4, the oversized id tcp 6 and the control role tcp
  // 7.
  for (const char* line :
       {"vez server (tcp 3): duplicate connection id 16777215 (possible replay)\n",
        "vez server (tcp 4): bad token on data connection\n",
        "vez server (tcp 6): TCP connection id 16777216 exceeds nonce space\n",
        "vez server (tcp 7): control role is not allowed on a TCP data connection\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << "in:\n" << printed;
  }
}

TEST_F(TcpDataSessions, FailedPathSaysSoOnceAndWorkersGoOnOverSsh) {
  DebugEnv debug(false);
  ASSERT_NO_FATAL_FAILURE(start_control());
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    // The same fallback is checked once with the note printed and once with quiet set.
    spec_.quiet = quiet;
    ASSERT_OK(listen_and_select(false, std::nullopt));
    // Nothing answers on the path's port any more.
    uint16_t dead = 0;
    {
      // The listener closes at the end of this block, leaving a port where connections are
      // refused.
      auto listener = loopback_listener();
      ASSERT_OK(listener);
      dead = listener->second;
    }
    {
      MutexLock lock(spec_.data_paths->mutex);
      // Points the selected path at the closed port, so the next TCP connect fails.
      spec_.data_paths->path->port = dead;
    }
    WorkerEndpoint endpoint = remote_endpoint();
    // Reset per pass, so the expected count of 2 covers only this pass's workers.
    ssh_workers_ = 0;
    ::testing::internal::CaptureStderr();
    // Two workers start at once, so both TCP failures race. The captured stderr must still hold a
    // single note.
    std::vector<Result<std::unique_ptr<RemoteSession>>> workers(2);
    {
      vez::testing::TestThread a([&] {
        workers[0] = init_local_source_worker(endpoint, false, SourceRole{roots_}, false);
      });
      vez::testing::TestThread b([&] {
        workers[1] = init_local_source_worker(endpoint, false, SourceRole{roots_}, false);
      });
      a.join();
      b.join();
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (auto& worker : workers) {
      ASSERT_OK(worker);
      ASSERT_NO_FATAL_FAILURE(expect_reads_a(**worker));
    }
    // Each worker fell back through ssh_worker, and the path is now reported as SSH.
    EXPECT_EQ(ssh_workers_.load(), 2);
    EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kSsh);
    const std::string cause =
        "127.0.0.1:" + std::to_string(dead) + ": Connection refused (os error 111)";
    // The path keeps the connect error as its failure text. The printed note quotes that same
    // text.
    EXPECT_EQ(current_path().failure_text, std::optional<std::string>(cause));
    if (quiet) {
      EXPECT_EQ(printed, "");
    } else {
      // One line, though two workers failed, and nothing at all when quiet.
      EXPECT_EQ(printed, "vez: local receiver: data over ssh (TCP port " + std::to_string(dead) +
                             " stopped answering: " + cause + ")\n");
    }
  }
}

TEST_F(TcpDataSessions, CongestionControlAppliesOnBothEndsAndNeverFallsBack) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  // An unknown algorithm is refused at listen time, with an error of kind kTcpCongestion.
  auto refused = listen_for_data_connections(spec_, *control_, false, 0, 0, "nosuch",
                                             loopback_probe());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kTcpCongestion));
  // The refusal text is kept as the endpoint's TCP failure text.
  EXPECT_EQ(snapshot_session_data_paths(spec_).tcp_failure_text,
            std::optional<std::string>(refused.error().to_string()));

  ASSERT_OK(listen_and_select(false, "reno"));
  // The helper reports the algorithm it set on its listening side.
  EXPECT_EQ(snapshot_session_data_paths(spec_).tcp_data_path->reported_congestion_control,
            std::optional<std::string>("reno"));
  WorkerEndpoint endpoint = remote_endpoint();
  auto worker = init_local_source_worker(endpoint, false, SourceRole{roots_}, false);
  ASSERT_OK(worker);
  auto sample = (*worker)->transport_stats_sample();
  ASSERT_TRUE(sample && sample->local && sample->remote);
  // Both ends of this worker's data socket report reno.
  EXPECT_EQ(sample->local->congestion_control, std::optional<std::string>("reno"));
  EXPECT_EQ(sample->remote->congestion_control, std::optional<std::string>("reno"));

  // A connecting socket the kernel refuses ends the worker, without SSH.
  {
    MutexLock lock(spec_.data_paths->mutex);
    // Changing the selected path makes the next connecting socket fail to configure.
    spec_.data_paths->path->congestion_control = "nosuch";
  }
  auto failed = init_local_source_worker(endpoint, false, SourceRole{roots_}, false);
  ASSERT_FALSE(failed);
  // The worker fails with a congestion error and no SSH helper is spawned. The path stays
  // encrypted TCP because it is not marked failed.
  EXPECT_TRUE(error_is_tcp_congestion_failure(failed.error()));
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "coordinator could not configure the connecting data socket to local receiver: "
      "could not configure the connecting data socket to 127.0.0.1:"))
      << failed.error().to_string();
  EXPECT_EQ(ssh_workers_.load(), 0);
  EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kEncryptedTcp);
}

TEST_F(TcpDataSessions, ListenAnswersAreChecked) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  // A helper's refusal carries the listen's context.
  auto taken = loopback_listener();
  ASSERT_OK(taken);
  const uint16_t port = taken->second;
  auto busy = listen_for_data_connections(spec_, *control_, false, port, port, std::nullopt,
                                          loopback_probe());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), fmt::format("tcp listen: no free port in {}-{}", port, port));
  // With no listen, the endpoint stays on SSH.
  EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kSsh);
  // Nothing reachable: the facts are kept, the path is not.
  auto pending = listen_for_data_connections(
      spec_, *control_, false, 0, 0, std::nullopt,
      [](const RemoteEndpointSpec&, const std::vector<AdvertisedAddress>&, uint16_t) {
        return Result<std::vector<TcpCandidate>>(std::vector<TcpCandidate>{
            {"192.0.2.1", 0, TcpCandidateSource::kRemoteInterface, false, false}});
      });
  ASSERT_OK(pending);
  Status selected = select_reachable_data_paths(spec_, std::move(*pending));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().to_string(), "no advertised data address is reachable");
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec_);
  ASSERT_TRUE(snapshot.tcp_data_path);
  // The candidate list is kept for the snapshot even though none was selected.
  EXPECT_EQ(snapshot.tcp_data_path->candidates.size(), 1u);
  EXPECT_EQ(snapshot.tcp_failure_text,
            std::optional<std::string>("no advertised data address is reachable"));
  EXPECT_EQ(session_data_transport_kind(spec_), DataTransportKind::kSsh);
}

TEST(TransportKind, ReadsTheEndpointsPath) {
  RemoteEndpointSpec spec = new_loopback_session(false);
  // No path stored: the kind is SSH, and an empty snapshot has no path, handshake or failure.
  EXPECT_EQ(session_data_transport_kind(spec), DataTransportKind::kSsh);
  EndpointSessionSnapshot empty = snapshot_session_data_paths(spec);
  EXPECT_FALSE(empty.handshake_recorded);
  EXPECT_FALSE(empty.tcp_data_path);
  EXPECT_FALSE(empty.tcp_failure_text);

  auto path = std::make_shared<TcpDataPath>();
  path->addresses = {"127.0.0.1"};
  {
    MutexLock lock(spec.data_paths->mutex);
    spec.data_paths->path = path;
  }
  // The kind is read from the stored path: addresses with no key give plaintext TCP, adding a key
  // gives encrypted TCP, and setting failed gives SSH again.
  EXPECT_EQ(session_data_transport_kind(spec), DataTransportKind::kPlaintextTcp);
  path->key = wire::random_tcp_record_key();
  EXPECT_EQ(session_data_transport_kind(spec), DataTransportKind::kEncryptedTcp);
  path->failed = true;
  EXPECT_EQ(session_data_transport_kind(spec), DataTransportKind::kSsh);

  // No requested algorithm gives an empty note; a named one gives a clause saying SSH does not use
  // it.
  EXPECT_EQ(congestion_fallback_note(std::nullopt), "");
  EXPECT_EQ(congestion_fallback_note("bbr"),
            "; requested congestion control bbr is not used by the SSH fallback");
}

TEST(LocalWorkers, SourceRootsThatCannotBeInstalledFailTheWorker) {
  mapping::DescriptorSessionOptions options;
  options.signal_cleanup = false;
  // A local endpoint over a fresh descriptor session, with no remote helper.
  LocalWorkerEndpoint local{mapping::new_descriptor_session(options), nullptr};
  RegisteredSourceRoot stranger;  // a ticket this session never issued
  auto worker =
      init_local_source_worker(WorkerEndpoint{local}, false, SourceRole{{stranger}}, false);
  ASSERT_FALSE(worker);
  EXPECT_TRUE(error_is_worker_initialization_failure(worker.error()));
  EXPECT_TRUE(worker.error().to_string().starts_with("initialize local source worker: "))
      << worker.error().to_string();
  // A control role needs no roots, so it starts, and its session reports that it is not remote.
  auto control = init_local_source_worker(WorkerEndpoint{local}, false, ControlRole{}, false);
  ASSERT_OK(control);
  EXPECT_FALSE((*control)->is_remote());
}

}  // namespace
}  // namespace vez
