// The process-wide limit on worker SSH session starts running at once.
//
// Every worker session start of every endpoint takes a slot first and holds
// it until the start succeeded or, after a transient failure, until its
// backoff sleep ended. The limit starts at 32 and is halved (never below 4)
// after each transient failure; nothing raises it again during the life of
// the process. Control sessions take no slot.
//
// Threads: any thread may take and release slots; waiters sleep on a
// condition variable and one is woken per released slot.
#pragma once

#include "base/mutex.h"

namespace vez {

class ConnectLimiter {
 public:
  explicit ConnectLimiter(unsigned limit = 32) : limit_(limit) {}
  ConnectLimiter(const ConnectLimiter&) = delete;
  ConnectLimiter& operator=(const ConnectLimiter&) = delete;

  // The one limiter of this process.
  static ConnectLimiter& process();

  // One unit of in-flight starts; released when dropped (or by release()).
  // A default-constructed slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(ConnectLimiter* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool held() const { return owner_ != nullptr; }
    void release();

   private:
    ConnectLimiter* owner_ = nullptr;
  };

  // Waits until fewer than `limit` starts are in flight, then takes a slot.
  Slot acquire();
  // Halves the limit (rounded down, at least 4) and returns the new limit.
  unsigned lower_after_failure();

  unsigned limit() const;
  unsigned in_flight() const;
  // Tests start from a known limit.
  void reset_for_testing(unsigned limit = 32);

 private:
  void release_one();

  mutable Mutex mutex_;
  CondVar room_;
  unsigned in_flight_ GUARDED_BY(mutex_) = 0;
  unsigned limit_ GUARDED_BY(mutex_);
};

}  // namespace vez
