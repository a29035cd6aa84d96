// The reverse direction of direct TCP data connections, used by endpoints
// reached through a named destination's route.
//
// The receiving machine behind such a route usually cannot be reached from
// here, so this side listens and the receiving machine connects back. The
// route itself (the return channel to the receiving machine) belongs to the
// named-destination code; this module sees it only through
// ReverseRouteClient, which carries two requests and hands back the
// receiving machine's raw answer. What an answer means is decided here:
// open_reverse_tcp_worker_channel and reverse_tcp_probe turn answers of the
// wrong kind into "unexpected reverse TCP worker response" / "unexpected
// reverse TCP probe response", a congestion refusal into a TcpCongestionError
// (kind kTcpCongestion), and an error answer into an error with its text.
//
// Ownership and threads: a ReverseTcpAcceptor is shared (shared_ptr) by the
// pending path, the selected path and every waiting worker; its listening
// sockets close with the last of them. Any number of worker threads may use
// one acceptor and one route client at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "session/port_range.h"
#include "wire/json_records.h"
#include "wire/records.h"
#include "wire/reverse_acceptor.h"
#include "wire/tcp_records.h"

namespace vez {

// The receiving machine's answers over the return route.
struct ReverseWorkerUnderWay {  // its worker is connecting back
  // The return-channel connection that carried the request. The receiving
  // machine ends the worker's data connection as soon as this socket
  // delivers data, closes or fails, so it stays open for the worker's life.
  platform::UniqueFd channel;
};
struct ReverseProbeCandidates {   // its probe of this machine's addresses
  std::vector<TcpCandidate> candidates;
};
struct ReverseCongestionRefused {  // it cannot apply the congestion control
  std::string message;
};
struct ReverseRouteRefused {  // an error answer
  std::string message;
};
struct ReverseOtherAnswer {  // any other answer, by its diagnostic name
  std::string name;
};
using ReverseRouteAnswer =
    std::variant<ReverseWorkerUnderWay, ReverseProbeCandidates, ReverseCongestionRefused,
                 ReverseRouteRefused, ReverseOtherAnswer>;

// What the receiving machine needs to probe this machine's listener.
struct ReverseProbeRequest {
  std::string route;  // "named-v2:..."
  uint16_t port = 0;  // the listening port
  PortRange ports;    // the requested range
  std::vector<AdvertisedAddress> advertised;
  std::optional<std::string> congestion_control;
};

// The return route of a named destination. Each call is one exchange with
// the receiving machine (bounded by the route); a failed exchange is an
// error, any answer is a value.
class ReverseRouteClient {
 public:
  virtual ~ReverseRouteClient() = default;
  // Asks the receiving machine to connect a data worker back to this
  // machine's listener and to open it with the proof of `key`
  // (wire::reverse_connection_proof).
  virtual Result<ReverseRouteAnswer> open_worker_channel(const std::string& route,
                                                         std::span<const uint8_t> token,
                                                         const wire::TcpRecordKey& key) = 0;
  // Asks the receiving machine to probe this machine's advertised addresses.
  virtual Result<ReverseRouteAnswer> probe(const ReverseProbeRequest& request) = 0;
};

// The route client of a build without named destinations: every exchange
// fails with "this build does not include named destinations yet" (kind
// kNotBuilt).
std::shared_ptr<ReverseRouteClient> unavailable_reverse_route();

// The route client of this process's copies to named destinations, used by
// endpoints whose own `reverse_route` is empty; unavailable_reverse_route()
// until one is installed.
void install_reverse_route(std::shared_ptr<ReverseRouteClient> client);
std::shared_ptr<ReverseRouteClient> installed_reverse_route();

// The listeners and bookkeeping of one named data path's reverse
// connections, with the route that asks for them.
struct ReverseTcpAcceptor {
  ReverseTcpAcceptor(std::string route_text, std::shared_ptr<ReverseRouteClient> route_client,
                     wire::ReverseAcceptorOptions options)
      : route(std::move(route_text)),
        client(std::move(route_client)),
        connections(std::move(options)) {}

  std::string route;
  std::shared_ptr<ReverseRouteClient> client;
  wire::ReverseConnectionAcceptor connections;
};

// Asks for one reverse worker connection proving `key`. Success: the
// receiving machine reports its worker under way; the result is the
// return-channel socket to keep open as long as the worker's data
// connection lives. Failures: the exchange's error, a congestion refusal as
// a TcpCongestionError with its text, an error answer's text, "unexpected
// reverse TCP worker response".
Result<platform::UniqueFd> open_reverse_tcp_worker_channel(ReverseTcpAcceptor& acceptor, std::span<const uint8_t> token,
                                       const wire::TcpRecordKey& key);

// The receiving machine's probed candidates for this machine's addresses.
// Failures: the exchange's error, a congestion refusal as a
// TcpCongestionError with its text, an error answer's text, "unexpected
// reverse TCP probe response".
Result<std::vector<TcpCandidate>> reverse_tcp_probe(ReverseRouteClient& client,
                                                    const ReverseProbeRequest& request);

}  // namespace vez
