/*
 * Tracks one served connection for telemetry. start_observed_connection registers a "server" actor
 * and records the clock. A transport-stats request enables the registry and turns observing on.
 * From then on send_observed_response may slip an unsolicited stats reply ahead of an ordinary
 * response, at most once per sample interval. Every response write runs inside a kResponseSend
 * guard on the server actor.
 */
#include "report/observed_response.h"

#include "report/tcp_stats.h"

namespace vez {
namespace {

// Smallest clock difference between two unsolicited samples, in the units of the connection's
// clock.
constexpr uint64_t kSampleInterval = 1'000'000'000;

std::optional<TcpSocketStats> socket_stats(const ObservedConnection& connection) {
  // A negative descriptor means there is no TCP socket to query, so the reply carries no TCP
  // statistics.
  if (connection.tcp_fd < 0) return std::nullopt;
  return sample_tcp_connection_info(connection.tcp_fd);
}

WireResponse stats_response(const ObservedConnection& connection, bool solicited) {
  TransportStatsReply reply;
  reply.tcp = socket_stats(connection);
  reply.observation = snapshot_observed_actors(*connection.registry);
  reply.solicited = solicited;
  return resp::TransportStats{std::move(reply)};
}

}  // namespace

ObservedConnection start_observed_connection(std::shared_ptr<ObservationRegistry> registry,
                                             int tcp_fd, ObservationClock clock) {
  ObservedConnection connection;
  connection.server = register_observed_actor(*registry, "server");
  connection.registry = std::move(registry);
  connection.tcp_fd = tcp_fd;
  connection.clock = clock;
  connection.last_sample = clock();
  return connection;
}

ObservationGuard observe_request_wait(const ObservedConnection& connection) {
  return observe_enter_operation(connection.server, ActorState::kRequestWait);
}

WireResponse answer_transport_stats_request(ObservedConnection& connection) {
  enable_observation(*connection.registry);
  connection.observing = true;
  return stats_response(connection, true);
}

Status send_observed_response(ObservedConnection& connection, const WireResponse& response,
                              const ResponseFrameWriter& write) {
  // A stats reply never triggers another sample, so answering a stats request cannot be followed
  // by an unsolicited one before it.
  if (connection.observing && !std::holds_alternative<resp::TransportStats>(response)) {
    uint64_t now = connection.clock();
    // The first test guards the unsigned subtraction: with last_sample 5 and now 3 the difference
    // would wrap to a huge value and sample at once.
    if (now >= connection.last_sample && now - connection.last_sample >= kSampleInterval) {
      connection.last_sample = now;
      // The sample goes out before the response; if writing it fails, the response itself is not
      // written.
      VEZ_TRY(write(stats_response(connection, false)));
    }
  }
  // The guard keeps the server actor in the response-send state for exactly as long as the write
  // below takes.
  ObservationGuard guard = observe_enter_operation(connection.server, ActorState::kResponseSend);
  return write(response);
}

}  // namespace vez
