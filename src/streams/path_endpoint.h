// The session with the path endpoint of stream copies, as the parallel
// copy uses it: one control session shared by every stream copy of a run
// (the entries of a stream mapping), its data path set up once, and the
// data connections its workers open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "mapping/descriptor_session.h"
#include "session/endpoint_spec.h"
#include "session/remote_session.h"
#include "streams/stream_copy_engine.h"
#include "streams/stream_copy_parts.h"
#include "wire/messages.h"

namespace vez {

// Its control requests go one at a time, its entries are numbered, and the
// data connections its workers left behind are kept for the next workers.
struct PathEndpoint {
  std::optional<RemoteEndpointSpec> spec;  // none: this machine
  std::optional<mapping::DescriptorSession> local;
  bool compress = true;
  StreamTransport transport;
  bool quiet = false;
  // Set at the session's start, then only used under control_mu.
  std::unique_ptr<RemoteSession> control;
  Mutex control_mu;
  Mutex data_path_mu;
  bool data_path_settled GUARDED_BY(data_path_mu) = false;
  bool tcp GUARDED_BY(data_path_mu) = false;
  std::atomic<uint64_t> next_entry{1};
  Mutex pool_mu;
  std::unique_ptr<StreamConnectionPool> pool GUARDED_BY(pool_mu);

  // One control request and its answer; an error answer gets `context`.
  Result<WireResponse> request(WireRequest request, std::string_view context) EXCLUDES(control_mu);
  // The data connections of this session, limited to `limit` leases (the
  // limit of the first copy that asks; every copy of a run has the same).
  StreamConnectionPool& connections(std::optional<uint64_t> limit) EXCLUDES(pool_mu);
};

// Sets up the endpoint's TCP data path, once per session; a failure other
// than a congestion-control refusal moves the data to SSH after one
// notice. Answers whether the data goes over TCP.
Result<bool> settle_stream_data_path(PathEndpoint& endpoint);

// A data connection of the endpoint bound to the stream entry of `ticket`.
Result<std::unique_ptr<RemoteSession>> open_stream_worker_session(const PathEndpoint& endpoint,
                                                                  const StreamFileTicket& ticket);

}  // namespace vez
