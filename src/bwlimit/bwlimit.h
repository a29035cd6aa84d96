// Bandwidth rates and the limiter that paces file data to one.
//
// A rate text ("100", "10kb", "1.5M", "2MiB") becomes bytes per second, 0
// meaning no limit. A BandwidthLimiter then keeps a virtual schedule: each
// reservation of n bytes occupies n / rate seconds of it, back to back, and
// a reservation never starts before the moment it is asked for, so an idle
// period builds up no credit. The limiter never splits or delays writes
// itself: a caller reserves before or after moving a run of bytes and waits
// until the instant it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace vez {

// Reads a rate. White space around the text is ignored; a trailing "+1" or
// "-1" adjusts the result by one byte per second; the number (an optional
// sign, digits, an optional decimal point) is followed by a unit, compared
// without regard to case: none (KiB/s), B, K, M, G, T, P (powers of 1024),
// KB, MB, GB, TB, PB (powers of 1000), KiB, MiB, GiB, TiB, PiB. Zero gives
// 0; any other result must be at least 512 and is rounded to the nearest
// multiple of 1024 (halves upward). Errors: "empty bandwidth rate",
// "bad bandwidth rate {}", "bad bandwidth suffix in {}",
// "bandwidth rate is too large: {}" (the trimmed text in quoted debug form),
// "bandwidth rate must be 0 or at least 512 bytes/s".
Result<uint64_t> parse_bandwidth_rate(std::string_view text);

// Where a limiter reads the time and how it waits. Instants are nanoseconds
// of the monotonic clock.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual uint64_t now_nanos() = 0;
  virtual void sleep_until(uint64_t deadline_nanos) = 0;
};

// The monotonic clock of the process and a real sleep.
PacingClock& system_pacing_clock();

// One paced data stream. Shared by reference (std::shared_ptr) among every
// thread and task that moves data under the same rate; any of them may call
// any member at any time. Only reserve() takes the lock, and never while
// waiting, so concurrent callers get consecutive slots in lock order.
class BandwidthLimiter {
 public:
  // `bytes_per_second` must be above zero: no limit means no limiter.
  explicit BandwidthLimiter(uint64_t bytes_per_second);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  uint64_t rate() const { return rate_; }

  // Reserves the slot of `bytes` and returns the instant it starts: the end
  // of the previous reservation, or `now_nanos` when that is not later.
  uint64_t reserve(uint64_t now_nanos, uint64_t bytes);

  // How long `bytes` occupy the schedule, rounded to whole nanoseconds.
  uint64_t slot_nanos(uint64_t bytes) const;

  // Reserves and sleeps until the end of the slot (data already moved).
  // Zero bytes return at once without touching the clock or the lock.
  void pace_after(uint64_t bytes, PacingClock& clock = system_pacing_clock());
  // Reserves and sleeps until the start of the slot (data about to move).
  void pace_before(uint64_t bytes, PacingClock& clock = system_pacing_clock());

 private:
  const uint64_t rate_;
  Mutex mutex_;
  std::optional<uint64_t> next_free_ GUARDED_BY(mutex_);
};

}  // namespace vez
