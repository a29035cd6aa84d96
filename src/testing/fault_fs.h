// A fault-injecting file layer for tests: while a FaultyFiles lives, the
// file layer's calls (platform/fault_points.h) are counted per kind, and
// the n-th call of a kind can fail with a chosen errno or be preceded by an
// action, such as swapping the object a path names between two checks.
//
// Counts start at 1 when the FaultyFiles is made and count the calls of the
// whole process. Actions run on the thread making the call, outside the
// layer's lock, and must change files with plain system calls (which the
// layer does not count). At most one FaultyFiles lives at a time (a second
// one fails the test); it removes its hook when it goes away.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "base/mutex.h"
#include "platform/fault_points.h"

namespace vez::testing {

using platform::FsCall;

class FaultyFiles {
 public:
  FaultyFiles();
  ~FaultyFiles();
  FaultyFiles(const FaultyFiles&) = delete;
  FaultyFiles& operator=(const FaultyFiles&) = delete;

  // The `nth` call of `call` (1 = the next one) fails with `code`.
  FaultyFiles& fail(FsCall call, int nth, int code);
  // Runs `action` just before the `nth` call of `call`; the call then goes
  // on (or fails, when also planned to).
  FaultyFiles& before(FsCall call, int nth, std::function<void()> action);
  // How many calls of `call` were made so far.
  int count(FsCall call) const;
  // Whether every planned fault and action was reached.
  bool all_reached() const;

 private:
  struct Plan {
    FsCall call;
    int nth;
    int code;  // 0: an action only
    std::function<void()> action;
    bool reached = false;
  };
  static int hook(FsCall call);
  int on_call(FsCall call);

  mutable Mutex mutex_;
  std::array<int, platform::kFsCallKinds> counts_ GUARDED_BY(mutex_){};
  std::vector<Plan> plans_ GUARDED_BY(mutex_);
  platform::FaultHook previous_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace vez::testing
