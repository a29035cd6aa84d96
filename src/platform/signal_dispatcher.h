// The one owner of SIGINT and SIGTERM in a vez process.
//
// Start-up: start_signal_dispatcher() runs in main() while the process still
// has one thread. It blocks SIGINT and SIGTERM in the calling thread, so that
// every thread created afterwards inherits the block, and starts the thread
// "vez-signals", which reads the two signals from a signalfd. Nothing else in
// the program installs a handler for them or unblocks them. A signal that was
// already ignored when the process started (a background job of a
// non-interactive shell) is left ignored and not taken over.
//
// When the first SIGINT or SIGTERM arrives, the dispatcher:
//  1. runs every kShutdown subscriber, newest first, on a thread of its own.
//     These wind down work in progress and may block while they do;
//  2. once they have all returned, or as soon as a second SIGINT or SIGTERM
//     arrives, runs every kCleanup subscriber, newest first, on the signal
//     thread. These remove what must not outlive the process (private
//     directories, sockets); they must be quick and must not wait for other
//     threads;
//  3. applies the default action of the first signal: its disposition is
//     reset, it is unblocked in the signal thread and raised again, so the
//     process ends by that signal, exactly as it would have without us.
// With no subscribers a signal ends the process at once.
//
// Children: a blocked signal mask survives fork and exec. A child made with
// fork() gets SIGINT and SIGTERM unblocked again automatically (an atfork
// handler does it); one made with posix_spawn must be given
// set_default_child_signals(), and code between fork and exec should call
// restore_default_signals_in_child(), which also gives SIGPIPE its default
// disposition back. The dispatcher never changes the dispositions of SIGINT
// and SIGTERM, so children inherit them as the process found them. A forked
// child has no dispatcher: subscriptions there fail.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace vez::platform {

// Start-up only, while the process has one thread. Idempotent. On failure
// the signals keep their ordinary effect and every later subscription fails
// with the same error.
Status start_signal_dispatcher();

enum class SignalPhase : unsigned char {
  kShutdown,  // may block while work winds down; runs first
  kCleanup,   // quick removal of leftovers; runs after every shutdown
};

// A live subscription. Destroying it (or reset()) removes the subscriber;
// when its callback is running at that moment, the destructor waits for it
// to return, so a callback never outlives what it refers to. A callback must
// therefore never destroy its own subscription.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  ~SignalSubscription() { reset(); }
  SignalSubscription(SignalSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void reset();
  bool active() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// Subscribes `on_signal` (called with SIGINT or SIGTERM) for the given
// phase. Any thread may subscribe. Fails when the dispatcher was not
// started in this process ("signal dispatcher is not running in this
// process") or could not start (its start error).
Result<SignalSubscription> subscribe_termination_signals(SignalPhase phase,
                                                         std::function<void(int signo)> on_signal);

// True once SIGINT or SIGTERM has come to this process: read by the signal
// thread, or still pending for it (sent, not yet read). A caller that sees
// its input end can so tell an end the signal caused, or that raced it,
// from a finished input, before the shutdown subscribers even ran. Signals
// the process ignores never count.
bool termination_signal_arrived();

// Ends this process as the first SIGTERM would (shutdown and clean-up
// subscribers, then the default action) once `fd` reaches its end or fails:
// a thread of its own reads it and drops what it reads. For a process whose
// input is held open by whoever it works for, so that their end, however it
// comes (SIGKILL included), is this process's end too. When SIGTERM was
// ignored at start, SIGINT is taken; when both were, the process exits at
// once with status 143. Fails when the thread cannot start.
Status end_process_at_end_of_input(int fd);

// Between fork and exec (async-signal-safe): unblocks every signal and gives
// SIGPIPE its default disposition.
void restore_default_signals_in_child();

// Makes a posix_spawn child start with an empty signal mask and SIGPIPE at
// its default disposition. Keeps the other flags already set on `attr`.
Status set_default_child_signals(posix_spawnattr_t& attr);

}  // namespace vez::platform
