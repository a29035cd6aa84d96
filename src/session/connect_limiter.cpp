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
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return in_flight_ < limit_; });
  ++in_flight_;
  return Slot(this);
}

unsigned ConnectLimiter::lower_after_failure() {
  std::lock_guard lock(mutex_);
  limit_ = std::max(limit_ / 2, 4u);
  return limit_;
}

unsigned ConnectLimiter::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

unsigned ConnectLimiter::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void ConnectLimiter::reset_for_testing(unsigned limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

void ConnectLimiter::release_one() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  room_.notify_one();
}

}  // namespace vez
