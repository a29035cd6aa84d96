/*
 * Provides the two worker endpoints that the session tests run against, plus helpers for
 * registering source roots, describing replies and making random bodies. The in-process endpoint
 * builds a fresh worker state on each open and wraps it in an InProcessSession whose connection
 * kind follows the role. The helper endpoint spawns a child on each open, wires the child's pipes
 * into a RemoteConnectionSession and completes the Hello handshake before returning. A helper
 * failure records a gtest failure and returns null, and each helper's standard error goes to its
 * own numbered file, which the endpoint prints when it is destroyed.
 */
#include "session_fixture.h"

#include "crypto/random.h"
#include "mapping/descriptor_session.h"
#include "session/in_process_session.h"
#include "session/remote_connection.h"
#include "testing/helper_process.h"
#include "testing/test_util.h"
#include "worker/source_roots.h"
#include "worker/worker_state.h"

namespace vez::testing {
namespace {

class InProcessEndpoint final : public WorkerEndpoint {
 public:
  std::unique_ptr<RemoteSession> open(WorkerRole role) override {
    // Each open gets its own descriptor session and worker state, so two sessions from one
    // endpoint share no worker state.
    mapping::DescriptorSessionOptions options;
    options.signal_cleanup = false;
    auto state = std::make_unique<WorkerSessionState>(
        register_filesystem_observer(mapping::new_descriptor_session(options)));
    // Control is the fallback: a role that is not a source, destination or stream-file role opens
    // a control connection.
    ConnectionKind kind = ConnectionKind::kControl;
    if (auto* source = std::get_if<SourceRole>(&role)) {
      // Roots are installed before the session exists; a failure is recorded as a test failure,
      // but the session is still returned.
      auto installed = init_source_worker_roots(*state, source->roots, true);
      EXPECT_TRUE(installed.has_value()) << installed.error().to_string();
      kind = ConnectionKind::kSourceWorker;
    } else if (std::holds_alternative<DestinationRole>(role)) {
      kind = ConnectionKind::kDestinationWorker;
    } else if (std::holds_alternative<StreamFileRole>(role)) {
      kind = ConnectionKind::kStreamWorker;
    }
    return std::make_unique<InProcessSession>(std::move(state), kind);
  }
  const char* name() const override { return "InProcess"; }
};

class HelperEndpoint final : public WorkerEndpoint {
 public:
  std::unique_ptr<RemoteSession> open(WorkerRole role) override {
    // count_ grows even when the spawn fails, so the destructor finds every file as stderr.0
    // through stderr.(count_-1).
    HelperProcess helper = spawn_vez(tmp_.join("stderr." + std::to_string(count_++)));
    // A negative pid means the spawn failed, and the caller gets null instead of a session.
    if (helper.pid < 0) return nullptr;
    RemoteConnection connection;
    // Releasing moves both pipe descriptors out of the HelperProcess: the child's output becomes
    // the response stream and its input becomes the request stream.
    connection.responses = std::make_unique<FdReader>(helper.output.release(), true);
    connection.requests = std::make_unique<FdWriter>(helper.input.release(), true);
    connection.endpoint = "test helper";
    connection.child = helper.pid;
    auto session = RemoteConnectionSession::start(std::move(connection));
    EXPECT_TRUE(session.has_value());
    if (!session) return nullptr;
    // The role travels in the Hello, and only a session whose Hello succeeded is handed back.
    auto hello = send_hello(**session, false, {}, std::move(role));
    EXPECT_TRUE(hello.has_value()) << hello.error().to_string();
    if (!hello) return nullptr;
    return std::move(*session);
  }
  const char* name() const override { return "Helper"; }

  ~HelperEndpoint() override {
    // A helper that died leaves its reason in its standard error.
    for (int i = 0; i < count_; ++i) {
      // Helpers that wrote nothing to standard error are skipped.
      std::string text = tmp_.read("stderr." + std::to_string(i));
      if (!text.empty()) std::fprintf(stderr, "helper %d stderr:\n%s", i, text.c_str());
    }
  }

 private:
  TempDir tmp_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<WorkerEndpoint> helper_endpoint() { return std::make_unique<HelperEndpoint>(); }

std::unique_ptr<WorkerEndpoint> in_process_endpoint() {
  return std::make_unique<InProcessEndpoint>();
}

std::vector<RegisteredSourceRoot> register_roots(RemoteSession& control, const std::string& base,
                                                 const std::vector<std::string>& selectors) {
  req::RegisterSourceRoots request;
  request.base.path = base;
  // Each selector becomes one selection with its flag false, in the order given.
  for (const auto& s : selectors) request.selections.push_back(SourceSelection{s, false});
  auto reply = control.round_trip(std::move(request));
  EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
  if (!reply) return {};
  // A successful round trip can still carry another variant, such as an Err, and describe names
  // that variant in the failure message.
  auto* roots = std::get_if<resp::SourceRootsRegistered>(&*reply);
  EXPECT_NE(roots, nullptr) << describe(*reply);
  return roots ? roots->roots : std::vector<RegisteredSourceRoot>{};
}

std::string describe(const WireResponse& reply) {
  std::string out(response_name(reply));
  if (auto* e = std::get_if<resp::Err>(&reply)) out += ": " + e->message;
  if (auto* e = std::get_if<resp::EndpointError>(&reply)) out += ": " + e->error.message;
  // A Block reports only its byte count, never its data.
  if (auto* b = std::get_if<resp::Block>(&reply)) out += " " + std::to_string(b->data.size());
  return out;
}

std::string random_text(size_t n) {
  std::string s(n, '\0');
  // The string's buffer is filled in place, so its n bytes can take any value, zeros included.
  crypto::random_bytes(std::span(reinterpret_cast<unsigned char*>(s.data()), s.size()));
  return s;
}

}  // namespace vez::testing
