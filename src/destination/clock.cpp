/*
 * Puts the Clock interface on the steady clock and on nanosleep, shared through one static
 * instance.
 */
#include "destination/clock.h"

#include <time.h>

#include <cerrno>

namespace vez::destination {
namespace {

class SystemClock final : public Clock {
 public:
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    // A zero or negative duration returns at once. For example, 25 ms becomes the timespec {0,
    // 25000000}.
    if (duration <= std::chrono::nanoseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>((duration - seconds).count())};
    // nanosleep writes the remaining time back into `left`, so each retry after EINTR sleeps only
    // what is left. Any other error ends the sleep early.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace vez::destination
