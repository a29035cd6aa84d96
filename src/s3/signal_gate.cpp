/*
 * Coordinates a termination signal with the end of an S3 command through one mutex-guarded gate.
 * The signal callback records the signal, runs the stop action with the mutex released, then
 * blocks until the command thread marks the gate finished, and ends the process with the stored
 * status. On the command thread, close_s3_signal_gate reports whether a signal won the race, and
 * finish_s3_signal_gate either hands the result to the waiting callback and blocks for good, or
 * just marks the gate finished and returns.
 */
#include "s3/signal_gate.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"
#include "output/output.h"

namespace vez {

Result<platform::SignalSubscription> guard_with_s3_signal_gate(S3SignalGate& gate,
                                                               std::function<void()> stop) {
  return platform::subscribe_termination_signals(platform::SignalPhase::kShutdown,
                                                 [&gate, stop = std::move(stop)](int signo) {
                                                   MutexLock lock(gate.mutex);
                                                   // A gate already finished means the command closed
                                                   // without a signal, so a late signal is ignored
                                                   // here.
                                                   if (gate.finished) return;
                                                   gate.signo = signo;
                                                   gate.changed.notify_all();
                                                   // The mutex is released while `stop` runs so the
                                                   // command thread can keep taking the gate (for
                                                   // example in close or finish) while the stop action
                                                   // works.
                                                   lock.unlock();
                                                   stop();
                                                   lock.lock();
                                                   while (!gate.finished)
                                                     gate.changed.wait(gate.mutex);
                                                   int status = gate.status;
                                                   lock.unlock();
                                                   // _Exit skips destructors and atexit handlers, so
                                                   // nothing may rely on them after a signal.
                                                   std::_Exit(status);
                                                 });
}

int close_s3_signal_gate(S3SignalGate& gate, platform::SignalSubscription subscription) {
  int signo;
  {
    MutexLock lock(gate.mutex);
    // A signal sent before the work ended, not yet taken by the signal
    // thread, ends the command as a signal does: its callback comes at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The loop ends when a signal is recorded, when no signal is pending any more, or when
    // wait_until reports the one-second deadline has passed.
    while (gate.signo == 0 && platform::termination_signal_arrived() &&
           gate.changed.wait_until(gate.mutex, deadline)) {
    }
    // Setting finished only when no signal came makes any later callback return at once.
    if (gate.signo == 0) gate.finished = true;
    signo = gate.signo;
  }
  if (signo != 0) {
    // The heap copy is never deleted, so the subscription's destructor never runs while its
    // callback waits.
    new platform::SignalSubscription(std::move(subscription));
  } else {
    subscription.reset();
  }
  return signo;
}

Result<int> finish_s3_signal_gate(S3SignalGate& gate, Result<int> result) {
  MutexLock lock(gate.mutex);
  if (gate.signo != 0) {
    // The shutdown thread ends the process with this status, so what the
    // caller would print is printed here.
    if (!result) print_error_line("vez: ", result.error());
    gate.finished = true;
    // A failed result becomes exit status 1.
    gate.status = result ? *result : 1;
    gate.changed.notify_all();
    // The predicate is always false, so this waits until the shutdown thread ends the process.
    gate.changed.wait(gate.mutex, [] { return false; });
  }
  gate.finished = true;
  return result;
}

}  // namespace vez
