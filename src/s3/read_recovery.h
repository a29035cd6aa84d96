// Slow-read recovery of one S3 copy's ranged downloads: completed ranges
// leave samples of how long they waited for body data, and a range whose
// body runs far behind comparable peers may give up its response and fetch
// the rest of the range with a new request.
//
// A claim needs eight comparable peers that completed after the slow
// attempt started (same power-of-two size class), a wait above twice their
// 90th-percentile projected time (and above 1 s), no other claim
// outstanding in the copy, and eight units of a budget that grows by one
// per completed range (at most 64). The stall limit of the transport ends
// every attempt anyway; this only shortens the wait for a lagging body.
//
// Shared by every download task of a copy; one lock, held for short
// sections only. A claim is released when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/mutex.h"
#include "s3/diagnostics.h"

namespace vez {

class S3ReadRecovery;

class S3SlowReadClaim {
 public:
  explicit S3SlowReadClaim(S3ReadRecovery* owner) : owner_(owner) {}
  S3SlowReadClaim(S3SlowReadClaim&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  S3SlowReadClaim& operator=(S3SlowReadClaim&& other) noexcept;
  ~S3SlowReadClaim();

 private:
  S3ReadRecovery* owner_;
};

class S3ReadRecovery {
 public:
  // One completed range: the bytes its last attempt fetched and the time
  // that attempt waited for them. A sample of 0 bytes is ignored.
  void record(uint64_t bytes, std::chrono::nanoseconds network_wait, S3Instant completed_at);
  // A claim for a range of `length` bytes whose attempt started at `start`
  // and has waited `wait`, or nothing.
  std::optional<S3SlowReadClaim> claim(uint64_t length, S3Instant start, std::chrono::nanoseconds wait);

  // For tests.
  uint64_t budget() const;
  bool recovering() const;

 private:
  friend class S3SlowReadClaim;
  struct Sample {
    uint64_t bytes;
    std::chrono::nanoseconds wait;
    S3Instant completed_at;
  };
  void release();

  mutable Mutex mutex_;
  std::deque<Sample> samples_ GUARDED_BY(mutex_);
  uint64_t budget_ GUARDED_BY(mutex_) = 0;
  bool recovering_ GUARDED_BY(mutex_) = false;
};

// The smallest power of two not below n (1 for 0 and 1).
uint64_t s3_read_size_class(uint64_t n);

}  // namespace vez
