/*
 * Implements S3CancelState with one mutex guarding the flag, the socket set and the action map.
 * cancel_s3_requests runs the pending actions, marks the state and shuts down the registered
 * sockets under that lock, then wakes waiters after releasing it.
 */
#include "base/mutex.h"
#include "s3/cancel_state.h"

#include <sys/socket.h>

namespace vez {

bool S3CancelState::cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

bool S3CancelState::wait_cancelled_for(std::chrono::nanoseconds timeout) {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cancelled_) {
    // A timed-out wait returns the flag as it stands; the loop absorbs wakeups that came without a
    // cancellation.
    if (!changed_.wait_until(mutex_, deadline)) return cancelled_;
  }
  return true;
}

bool S3CancelState::register_socket(int fd) {
  MutexLock lock(mutex_);
  if (cancelled_) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  sockets_.insert(fd);
  return true;
}

void S3CancelState::unregister_socket(int fd) {
  MutexLock lock(mutex_);
  sockets_.erase(fd);
}

uint64_t S3CancelState::add_cancel_action(std::function<void()> action) {
  MutexLock lock(mutex_);
  // The id is consumed even when the action runs at once, so a later remove_cancel_action finds
  // nothing and changes nothing.
  const uint64_t id = next_action_++;
  if (cancelled_) {
    action();
  } else {
    actions_.emplace(id, std::move(action));
  }
  return id;
}

void S3CancelState::remove_cancel_action(uint64_t id) {
  MutexLock lock(mutex_);
  actions_.erase(id);
}

void cancel_s3_requests(S3CancelState& state) {
  {
    MutexLock lock(state.mutex_);
    // Actions run only on the first cancellation, and the map is emptied so none runs twice.
    if (!state.cancelled_) {
      for (auto& [id, action] : state.actions_) action();
      state.actions_.clear();
    }
    state.cancelled_ = true;
    // Shut down while holding the lock: a socket cannot be unregistered and
    // closed (and its number reused) in between.
    for (int fd : state.sockets_) ::shutdown(fd, SHUT_RDWR);
    state.sockets_.clear();
  }
  state.changed_.notify_all();
}

Error s3_cancelled_error() { return Error::io(ErrorKind::kInterrupted, "S3 copy cancelled"); }

}  // namespace vez
