/*
 * Lets tests fail or intercept chosen file-layer calls. A single process-wide pointer names the
 * active FaultyFiles, and the static hook installed in the platform layer sends every counted call
 * to it. Each plan is kept under an absolute call number for its kind, and on_call marks a plan
 * reached when the count hits that number.
 */
#include "base/mutex.h"
#include "testing/fault_fs.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vez::testing {
namespace {

std::atomic<FaultyFiles*> active{nullptr};

}  // namespace

FaultyFiles::FaultyFiles() {
  FaultyFiles* none = nullptr;
  // The compare-exchange claims the active slot only when it is empty.
  EXPECT_TRUE(active.compare_exchange_strong(none, this)) << "a FaultyFiles is already active";
  previous_ = platform::exchange_fault_hook(&FaultyFiles::hook);
}

FaultyFiles::~FaultyFiles() {
  platform::exchange_fault_hook(previous_);
  FaultyFiles* self = this;
  // The active slot is cleared only if it still holds this instance, so an instance that failed to
  // claim it leaves the active one in place.
  active.compare_exchange_strong(self, nullptr);
}

FaultyFiles& FaultyFiles::fail(FsCall call, int nth, int code) {
  MutexLock lock(mutex_);
  // nth counts from the present: after 3 calls of a kind, nth 1 plans the 4th call.
  plans_.push_back(Plan{call, counts_[static_cast<size_t>(call)] + nth, code, nullptr});
  return *this;
}

FaultyFiles& FaultyFiles::before(FsCall call, int nth, std::function<void()> action) {
  MutexLock lock(mutex_);
  plans_.push_back(Plan{call, counts_[static_cast<size_t>(call)] + nth, 0, std::move(action)});
  return *this;
}

int FaultyFiles::count(FsCall call) const {
  MutexLock lock(mutex_);
  return counts_[static_cast<size_t>(call)];
}

bool FaultyFiles::all_reached() const {
  MutexLock lock(mutex_);
  for (const auto& p : plans_) {
    if (!p.reached) return false;
  }
  return true;
}

int FaultyFiles::hook(FsCall call) {
  FaultyFiles* self = active.load();
  // With no active instance, 0 lets the call proceed unchanged.
  return self ? self->on_call(call) : 0;
}

int FaultyFiles::on_call(FsCall call) {
  std::vector<std::function<void()>> actions;
  int code = 0;
  {
    MutexLock lock(mutex_);
    int n = ++counts_[static_cast<size_t>(call)];
    // Several plans can match one call: all of their actions run, and the last nonzero code is the
    // one returned.
    for (auto& p : plans_) {
      if (p.call != call || p.nth != n) continue;
      p.reached = true;
      if (p.action) actions.push_back(p.action);
      if (p.code != 0) code = p.code;
    }
  }
  // Actions run after the lock is released, so they may call count or add plans without
  // deadlocking.
  for (auto& action : actions) action();
  return code;
}

}  // namespace vez::testing
