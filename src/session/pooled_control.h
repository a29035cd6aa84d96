// Ready control connections from the endpoint's session pool.
//
// When an endpoint belongs to a persistent scope and reaches its host with
// OpenSSH, its session pool keeps a spare helper session whose Hello was
// already sent; taking it turns the spare's three pipes into a remote
// session and reads the helper's HelloOk. The copy driver may do this in
// advance and park the result in the endpoint's slot.
//
// Every failure yields nothing, so the caller starts its own session; with
// VEZ_DEBUG a handshake failure prints "vez: {E}: pooled session unusable
// ({cause}); connecting directly" and a success "vez: {E}: control
// connection from the session pool". A pooled session owns the pipes, not
// the ssh child, which stays the pool's. Any thread may call these; the
// slot's mutex is held only to take or park a session.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "session/endpoint_spec.h"
#include "session/remote_session.h"

namespace vez {

// The endpoint's parked control connection. Once marked ready it stays
// ready: the parked session can be taken once, and the pool is not asked
// again for this endpoint.
class PooledSessionSlot {
 public:
  PooledSessionSlot();
  ~PooledSessionSlot();
  PooledSessionSlot(const PooledSessionSlot&) = delete;
  PooledSessionSlot& operator=(const PooledSessionSlot&) = delete;

 private:
  friend std::unique_ptr<RemoteSession> take_pooled_control_connection(
      const RemoteEndpointSpec& spec, bool compress);
  friend void prefetch_pooled_control_connection(const RemoteEndpointSpec& spec, bool enabled);

  Mutex mutex_;
  bool ready_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<RemoteSession> parked_ GUARDED_BY(mutex_);
};

// A ready control session from the pool (or the parked one), or nullptr.
std::unique_ptr<RemoteSession> take_pooled_control_connection(const RemoteEndpointSpec& spec,
                                                              bool compress);

// When `enabled`, takes a pooled control connection now (compress on) and
// parks the result, a session or nothing, marking the slot ready.
void prefetch_pooled_control_connection(const RemoteEndpointSpec& spec, bool enabled);

}  // namespace vez
