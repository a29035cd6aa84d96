// Response sending on the serving side of a worker session, observed: every
// response frame is written inside the session thread's "response_send"
// state, and once the client has asked for telemetry on the connection, an
// unsolicited TransportStats sample goes out in front of a response
// whenever at least one whole second has passed since the previous sample.
// An idle connection sends no samples.
//
// How to use (the session loop): make one ObservedConnection per
// connection with start_observed_connection (it registers the "server"
// actor in the session's registry); wrap each wait for a request in
// observe_request_wait; answer a GetTransportStats request with
// answer_transport_stats_request; write every response, that answer
// included, through send_observed_response with the connection's frame
// writer.
//
// Failures: send_observed_response returns the writer's failure; when
// writing a sample fails, the response itself is not written. A failed TCP
// statistics query only leaves `tcp` absent.
//
// Threads: the connection's response-writing thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "observe/observations.h"
#include "wire/messages.h"

namespace vez {

struct ObservedConnection {
  std::shared_ptr<ObservationRegistry> registry;  // the session's
  std::shared_ptr<ObservedActor> server;          // the session thread, "server"
  int tcp_fd = -1;                                // the connection's TCP socket, or -1
  bool observing = false;                         // on after a telemetry request
  uint64_t last_sample = 0;                       // monotonic; moved by unsolicited samples
  ObservationClock clock = observation_monotonic_nanos;
};

// Registers "server" in `registry` and starts the sample clock now.
ObservedConnection start_observed_connection(std::shared_ptr<ObservationRegistry> registry,
                                             int tcp_fd,
                                             ObservationClock clock = observation_monotonic_nanos);

// The session thread waits for the next request while the guard lives.
ObservationGuard observe_request_wait(const ObservedConnection& connection);

// A GetTransportStats request: turns observation on for the registry and
// the connection and returns the solicited reply (the socket's statistics
// and a fresh snapshot). Does not move the sample clock.
WireResponse answer_transport_stats_request(ObservedConnection& connection);

using ResponseFrameWriter = std::function<Status(const WireResponse&)>;

// Writes `response` with `write`, preceded by an unsolicited sample when
// one is due; a TransportStats response never gets one in front.
Status send_observed_response(ObservedConnection& connection, const WireResponse& response,
                              const ResponseFrameWriter& write);

}  // namespace vez
