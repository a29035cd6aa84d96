// How an S3 command ends on SIGINT or SIGTERM. The first signal runs the
// command's stop action on the dispatcher's shutdown thread, which then
// waits until the command has printed everything and ends the process with
// the command's status (the dispatcher would otherwise end it by the
// signal). A gate is made once per process and never destroyed, since that
// thread may still wait on it while the process exits.
//
// Thread use: subscribe first, then, on the command's thread, close the
// gate once the work is done and finish it with the command's result.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/signal_dispatcher.h"

namespace vez {

struct S3SignalGate {
  Mutex mutex;
  CondVar changed;
  int signo GUARDED_BY(mutex) = 0;
  bool finished GUARDED_BY(mutex) = false;
  int status GUARDED_BY(mutex) = 1;
};

// Subscribes to the termination signals for `gate`; `stop` runs once, on
// the first signal, before the shutdown thread waits for the command.
Result<platform::SignalSubscription> guard_with_s3_signal_gate(S3SignalGate& gate,
                                                               std::function<void()> stop);

// After the command's work: the signal that came (0 for none); one already
// sent but not yet taken by the signal thread is waited for (a second at
// most), so a signal that came first always ends the command. Without one
// the gate closes and the subscription ends here; with one the subscription
// is kept for good, because its callback is waiting for the command and a
// subscription's destructor waits for its callback.
int close_s3_signal_gate(S3SignalGate& gate, platform::SignalSubscription subscription);

// The command's result. When a signal came, hands it to the waiting
// shutdown thread, which prints nothing more and ends the process: this
// then never returns.
Result<int> finish_s3_signal_gate(S3SignalGate& gate, Result<int> result);

}  // namespace vez
