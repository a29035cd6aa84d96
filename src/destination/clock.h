// The monotonic clock that every named-destination deadline is measured on,
// and the sleep between polls, behind one interface so that tests can run
// the waits on a clock of their own.
#pragma once

#include <chrono>

namespace vez::destination {

using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime now() const = 0;
  // Sleeps for `duration` (the whole of it, whatever signals arrive).
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// CLOCK_MONOTONIC and nanosleep.
const Clock& system_clock();

}  // namespace vez::destination
