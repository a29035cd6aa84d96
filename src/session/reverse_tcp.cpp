#include "session/reverse_tcp.h"

namespace vez {
namespace {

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

}  // namespace

std::shared_ptr<ReverseRouteClient> unavailable_reverse_route() {
  return std::make_shared<UnavailableReverseRoute>();
}

Status open_reverse_tcp_worker_channel(ReverseTcpAcceptor& acceptor, std::span<const uint8_t> token,
                                       const wire::TcpRecordKey& key) {
  VEZ_TRY(ReverseRouteAnswer answer,
          acceptor.client->open_worker_channel(acceptor.route, token, key));
  if (std::holds_alternative<ReverseWorkerUnderWay>(answer)) return {};
  if (auto* refused = std::get_if<ReverseRouteRefused>(&answer)) return fail(refused->message);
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
  return fail("unexpected reverse TCP probe response");
}

}  // namespace vez
