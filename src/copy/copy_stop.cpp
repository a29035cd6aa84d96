/*
 * Pull and attach take one mutex, so a pull made before attach still stops the scheduler once
 * attach sees the flag.
 */
#include "copy/copy_stop.h"

#include "copy/scheduler.h"

namespace vez {

void CopyStopSwitch::pull() {
  MutexLock lock(mu_);
  pulled_ = true;
  if (scheduler_) scheduler_->stop();
}

bool CopyStopSwitch::pulled() const {
  MutexLock lock(mu_);
  return pulled_;
}

void CopyStopSwitch::attach(CopyScheduler* scheduler) {
  MutexLock lock(mu_);
  scheduler_ = scheduler;
  if (pulled_ && scheduler_) scheduler_->stop();
}

void CopyStopSwitch::detach() {
  MutexLock lock(mu_);
  scheduler_ = nullptr;
}

}  // namespace vez
