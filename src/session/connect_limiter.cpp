/*
 * Implements the process-wide limiter. acquire blocks on room_ while in_flight_ has reached
 * limit_, then counts one start and returns a Slot bound to it. Dropping that Slot, calling
 * release() on it or move-assigning over it calls release_one once, which lowers the count and
 * wakes one waiter after unlocking.
 */
#include "base/mutex.h"
#include "session/connect_limiter.h"

#include <algorithm>

namespace vez {

ConnectLimiter& ConnectLimiter::process() {
  // Never destroyed: worker threads may still release slots while the
  // process exits.
  static ConnectLimiter* limiter = new ConnectLimiter();
  return *limiter;
}

ConnectLimiter::Slot& ConnectLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void ConnectLimiter::Slot::release() {
  if (owner_) {
    owner_->release_one();
    owner_ = nullptr;
  }
}

ConnectLimiter::Slot ConnectLimiter::acquire() {
  MutexLock lock(mutex_);
  while (in_flight_ >= limit_) room_.wait(mutex_);
  ++in_flight_;
  return Slot(this);
}

unsigned ConnectLimiter::lower_after_failure() {
  MutexLock lock(mutex_);
  // For example, 32 becomes 16, then 8, then 4, then stays 4. Slots already held are not revoked,
  // so acquire waits until in_flight_ falls below the new limit.
  limit_ = std::max(limit_ / 2, 4u);
  return limit_;
}

unsigned ConnectLimiter::limit() const {
  MutexLock lock(mutex_);
  return limit_;
}

unsigned ConnectLimiter::in_flight() const {
  MutexLock lock(mutex_);
  return in_flight_;
}

void ConnectLimiter::reset_for_testing(unsigned limit) {
  MutexLock lock(mutex_);
  limit_ = limit;
}

void ConnectLimiter::release_one() {
  {
    MutexLock lock(mutex_);
    --in_flight_;
  }
  room_.notify_one();
}

}  // namespace vez
