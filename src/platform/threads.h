// Starting threads: the one way the program starts a thread of its own.
//
// start_thread() names the new thread after its role (shown by ps, top and
// debuggers) and runs the body there. An exception that escapes the body
// never crosses into the starter and is never dropped: the thread catches
// it, reports "vez: {role} panicked: {what}" as one line on standard error
// (through the panic reporter, below) and ends; join() then answers false.
// A thread that cannot be started is an error value, not an exception.
//
// A Thread is owned by whoever keeps it: destroying one that was neither
// joined nor detached joins it first. Any thread may start threads; one
// Thread object must not be used by two threads at once. The new thread
// inherits the starter's signal mask (the signal dispatcher relies on this).
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::platform {

// Names the calling thread. Linux keeps at most 15 bytes; a longer name is
// cut to fit. Never fails.
void set_current_thread_name(std::string_view name);

// The number of processors the calling thread may run on (its affinity
// mask), at least 1.
size_t usable_processors();

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  // Waits for the body to end: true when it returned, false when it
  // panicked (already reported). Not joinable afterwards.
  bool join();
  // Lets the thread run on alone; its panics are still reported.
  void detach();

 private:
  friend Result<Thread> start_thread(std::string role, std::move_only_function<void()> body);
  pthread_t handle_{};
  bool started_ = false;
};

// Starts `body` on a new thread named `role`. Fails with "start thread
// {role}: {OS error}" when the system cannot start one.
Result<Thread> start_thread(std::string role, std::move_only_function<void()> body);

// Starts `body` on a new thread named `role` that nobody joins: for a
// thread that ends on its own (a connection handler, a reader that outlives
// its owner). Its panics are reported like any other's. Fails as
// start_thread does.
Result<void> start_detached_thread(std::string role, std::move_only_function<void()> body);

// Runs `body` on `count` threads at once and waits for all of them: for a
// body that takes its share of the work from a common counter, so that
// fewer threads only take longer. The calling thread runs it too, as one
// of the `count`; threads that cannot be started are left out. False when
// any of them panicked (each panic already reported).
bool run_on_threads(std::string_view role, size_t count, const std::function<void()>& body);

// Suspends the calling thread for at least `duration`, again after a
// signal cuts the wait short.
void sleep_for(std::chrono::nanoseconds duration);

// Lets other runnable threads run before the calling one goes on.
void yield_thread();

// The system's number for the calling thread (its tid): distinct between
// live threads of the process.
int64_t current_thread_id();

// Runs `body` on the calling thread, reporting an exception that escapes
// it as a panic of `role`: for code that runs callbacks it does not own (a
// subscriber, a handler) and must go on after one of them fails. False when
// the body panicked.
bool run_reporting_panic(std::string_view role, const std::function<void()>& body);

// Where panic lines go: by default straight to descriptor 2. The program
// installs the output layer's line printer at start-up, so a panic line
// keeps the progress line intact. Start-up only.
void set_panic_reporter(void (*report)(std::string_view line));

}  // namespace vez::platform
