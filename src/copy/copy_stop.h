// A stop pulled from outside a running copy. A stream mapping runs its
// pathname lines as an ordinary copy inside its own run and owns SIGINT and
// SIGTERM itself; on a signal it pulls this switch, and the copy ends as a
// stopped copy (status 1): its workers finish the step they are in and
// return, and a phase not yet begun never begins.
//
// Threads: pull() may be called from any thread (the signal thread), also
// before the copy starts or after it ended; attach and detach are the
// copy driver's.
#pragma once

#include "base/mutex.h"

namespace vez {

class CopyScheduler;

class CopyStopSwitch {
 public:
  // Stops the attached scheduler now, and any scheduler attached later.
  void pull() EXCLUDES(mu_);
  bool pulled() const EXCLUDES(mu_);

  // The running copy's scheduler, stopped at once when the switch was
  // already pulled. Detached before the scheduler goes away.
  void attach(CopyScheduler* scheduler) EXCLUDES(mu_);
  void detach() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool pulled_ GUARDED_BY(mu_) = false;
  CopyScheduler* scheduler_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace vez
