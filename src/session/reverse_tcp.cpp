/*
 * Keeps one process-wide reverse route client behind a mutex and turns its answers into results.
 * install_reverse_route replaces that client, and installed_reverse_route hands it out, falling
 * back to a fresh client that fails every call as not built. The worker-channel and probe helpers
 * each accept one answer kind as success, report a congestion refusal with
 * ErrorKind::kTcpCongestion, report a route refusal with its message, and treat any other answer
 * as unexpected.
 */
#include "session/reverse_tcp.h"

#include "base/mutex.h"

namespace vez {
namespace {

// Used whenever no client is installed: both calls fail with ErrorKind::kNotBuilt.
class UnavailableReverseRoute final : public ReverseRouteClient {
 public:
  Result<ReverseRouteAnswer> open_worker_channel(const std::string&, std::span<const uint8_t>,
                                                 const wire::TcpRecordKey&) override {
    return not_built();
  }
  Result<ReverseRouteAnswer> probe(const ReverseProbeRequest&) override { return not_built(); }

 private:
  static std::unexpected<Error> not_built() {
    return fail(Error("this build does not include named destinations yet", ErrorKind::kNotBuilt));
  }
};

struct InstalledRoute {
  Mutex mutex;
  std::shared_ptr<ReverseRouteClient> client GUARDED_BY(mutex);
};

// A function-local static, so the mutex and slot are built on first use.
InstalledRoute& installed_route() {
  static InstalledRoute route;
  return route;
}

}  // namespace

std::shared_ptr<ReverseRouteClient> unavailable_reverse_route() {
  return std::make_shared<UnavailableReverseRoute>();
}

void install_reverse_route(std::shared_ptr<ReverseRouteClient> client) {
  MutexLock lock(installed_route().mutex);
  installed_route().client = std::move(client);
}

std::shared_ptr<ReverseRouteClient> installed_reverse_route() {
  {
    MutexLock lock(installed_route().mutex);
    // Installing a null pointer also leads to the fallback, which is built after the lock is
    // released.
    if (installed_route().client) return installed_route().client;
  }
  return unavailable_reverse_route();
}

Result<platform::UniqueFd> open_reverse_tcp_worker_channel(ReverseTcpAcceptor& acceptor,
                                                           std::span<const uint8_t> token,
                                                           const wire::TcpRecordKey& key) {
  VEZ_TRY(ReverseRouteAnswer answer,
          acceptor.client->open_worker_channel(acceptor.route, token, key));
  // The answer's channel descriptor is moved out, so the caller becomes its only owner.
  if (auto* under_way = std::get_if<ReverseWorkerUnderWay>(&answer)) {
    return std::move(under_way->channel);
  }
  if (auto* refused = std::get_if<ReverseCongestionRefused>(&answer)) {
    return fail(refused->message, ErrorKind::kTcpCongestion);
  }
  if (auto* refused = std::get_if<ReverseRouteRefused>(&answer)) return fail(refused->message);
  // A ReverseProbeCandidates answer to a channel request, for example, ends here.
  return fail("unexpected reverse TCP worker response");
}

Result<std::vector<TcpCandidate>> reverse_tcp_probe(ReverseRouteClient& client,
                                                    const ReverseProbeRequest& request) {
  VEZ_TRY(ReverseRouteAnswer answer, client.probe(request));
  if (auto* probed = std::get_if<ReverseProbeCandidates>(&answer)) {
    return std::move(probed->candidates);
  }
  if (auto* refused = std::get_if<ReverseCongestionRefused>(&answer)) {
    return fail(refused->message, ErrorKind::kTcpCongestion);
  }
  if (auto* refused = std::get_if<ReverseRouteRefused>(&answer)) return fail(refused->message);
  // A ReverseWorkerUnderWay answer to a probe, for example, ends here.
  return fail("unexpected reverse TCP probe response");
}

}  // namespace vez
