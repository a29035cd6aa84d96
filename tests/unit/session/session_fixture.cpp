#include "session_fixture.h"

#include "mapping/descriptor_session.h"
#include "session/in_process_session.h"
#include "testing/test_util.h"
#include "worker/source_roots.h"
#include "worker/worker_state.h"

namespace vez::testing {
namespace {

class InProcessEndpoint final : public WorkerEndpoint {
 public:
  std::unique_ptr<RemoteSession> open(WorkerRole role) override {
    mapping::DescriptorSessionOptions options;
    options.signal_cleanup = false;
    auto state = std::make_unique<WorkerSessionState>(
        register_filesystem_observer(mapping::new_descriptor_session(options)));
    ConnectionKind kind = ConnectionKind::kControl;
    if (auto* source = std::get_if<SourceRole>(&role)) {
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

}  // namespace

std::unique_ptr<WorkerEndpoint> in_process_endpoint() {
  return std::make_unique<InProcessEndpoint>();
}

std::vector<RegisteredSourceRoot> register_roots(RemoteSession& control, const std::string& base,
                                                 const std::vector<std::string>& selectors) {
  req::RegisterSourceRoots request;
  request.base.path = base;
  for (const auto& s : selectors) request.selections.push_back(SourceSelection{s, false});
  auto reply = control.round_trip(std::move(request));
  EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
  if (!reply) return {};
  auto* roots = std::get_if<resp::SourceRootsRegistered>(&*reply);
  EXPECT_NE(roots, nullptr) << describe(*reply);
  return roots ? roots->roots : std::vector<RegisteredSourceRoot>{};
}

std::string describe(const WireResponse& reply) {
  std::string out(response_name(reply));
  if (auto* e = std::get_if<resp::Err>(&reply)) out += ": " + e->message;
  if (auto* e = std::get_if<resp::EndpointError>(&reply)) out += ": " + e->error.message;
  if (auto* b = std::get_if<resp::Block>(&reply)) out += " " + std::to_string(b->data.size());
  return out;
}

}  // namespace vez::testing
