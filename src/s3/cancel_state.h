// The cancellation state of one S3 client: a flag that only ever goes from
// false to true, a registry of the client's open sockets, and a way to wait
// that a cancellation ends at once.
//
// Whoever builds an S3 client creates one S3CancelState and shares it with
// the client; cancel_s3_requests() sets the flag, wakes every waiter and
// shuts every registered socket down in both directions, so a request
// blocked in the network ends promptly. Sockets are only shut down, never
// closed here: their owner (the HTTP transport) closes them, and it
// unregisters a socket under the same lock before closing it, so a
// cancellation never touches a descriptor number that was reused.
//
// A copy run inside a larger command (a stream mapping's pathname phase)
// takes its caller's state instead of a signal subscription of its own:
// cancel actions tie the copy's own stop to it for as long as it runs.
//
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/mutex.h"

namespace vez {

class S3CancelState {
 public:
  bool cancelled() const;
  // Waits up to `timeout`; returns true at once (or as soon as it happens)
  // when the state is cancelled.
  bool wait_cancelled_for(std::chrono::nanoseconds timeout);

  // Adds an open socket. When the state is already cancelled the socket is
  // shut down at once and false is returned.
  bool register_socket(int fd);
  // Removes a socket before its owner closes it.
  void unregister_socket(int fd);

  // Adds an action run once on cancellation, under the state's lock (so it
  // must be quick and must not call back into the state); it runs at once,
  // here, when the state is already cancelled. The id removes it: after
  // remove_cancel_action returns, the action is not running and never runs.
  uint64_t add_cancel_action(std::function<void()> action);
  void remove_cancel_action(uint64_t id);

 private:
  friend void cancel_s3_requests(S3CancelState& state);
  mutable Mutex mutex_;
  CondVar changed_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::set<int> sockets_ GUARDED_BY(mutex_);
  std::map<uint64_t, std::function<void()>> actions_ GUARDED_BY(mutex_);
  uint64_t next_action_ GUARDED_BY(mutex_) = 1;
};

// Cancels every request of the client that shares `state`. Never fails.
void cancel_s3_requests(S3CancelState& state);

// The error of a cancelled request: "S3 copy cancelled", kind interrupted.
Error s3_cancelled_error();

}  // namespace vez
