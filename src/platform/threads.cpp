/*
 * Starts named pthreads that run a move-only body, catch any exception escaping it, report it as a
 * panic through a replaceable reporter and mark the panic in the thread's return value.
 * start_thread puts the role and body in a heap Start record whose ownership passes to run_thread
 * through pthread_create. Thread keeps the pthread handle and a started_ flag; join, detach, moves
 * and the destructor each clear the flag, so one handle is joined or detached once. run_on_threads
 * and run_reporting_panic use the same catch rules on the calling thread.
 */
#include "platform/threads.h"

#include <cxxabi.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "platform/fd_io.h"

namespace vez::platform {
namespace {

// The default reporter: appending the newline first lets the whole line go to descriptor 2 in one
// write_all call, whose result is discarded.
void write_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)write_all(2, text);
}

// Atomic so that report_panic on any thread can load it while set_panic_reporter stores it; it is
// never null, because set_panic_reporter falls back to write_to_stderr.
std::atomic<void (*)(std::string_view)> g_panic_reporter{&write_to_stderr};

// Passed to run_thread as pthread_create's void* argument; from then on run_thread owns and
// deletes it.
struct Start {
  std::string role;
  std::move_only_function<void()> body;
};

void report_panic(std::string_view role, std::string_view what) {
  g_panic_reporter.load()("vez: " + std::string(role) + " panicked: " + std::string(what));
}

char g_panicked;  // its address is a panicked thread's result

// The thread's entry: a non-null result means the body panicked.
void* run_thread(void* raw) {
  // Takes ownership, so the Start is freed however run_thread leaves, including when cancellation
  // unwinds through it.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  set_current_thread_name(start->role);
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind through
  } catch (const std::exception& e) {
    report_panic(start->role, e.what());
    return &g_panicked;
  } catch (...) {
    report_panic(start->role, "unknown exception");
    return &g_panicked;
  }
  return nullptr;
}

// Copies at most 15 bytes plus a NUL into a 16-byte buffer: a 20-byte role keeps its first 15
// bytes. The setname result is discarded.
void name_thread(pthread_t thread, std::string_view name) {
  char buf[16];
  size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  (void)pthread_setname_np(thread, buf);
}

}  // namespace

void set_current_thread_name(std::string_view name) { name_thread(pthread_self(), name); }

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // An unreadable affinity mask counts as one processor.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

// The source loses started_, so its destructor neither joins nor detaches the handle that now
// belongs here.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread this object holds is joined before its handle is overwritten.
    if (started_) join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

bool Thread::join() {
  if (!started_) return true;
  // Cleared before pthread_join, so a second join returns true without touching the handle again.
  started_ = false;
  void* result = nullptr;
  (void)pthread_join(handle_, &result);
  // run_thread returns &g_panicked after a panic and nullptr otherwise; if pthread_join fails,
  // result stays null and the answer is true.
  return result == nullptr;
}

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  (void)pthread_detach(handle_);
}

Result<Thread> start_thread(std::string role, std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{role, std::move(body)});
  Thread thread;
  // start keeps ownership until pthread_create succeeds, so a failed create still frees the Start.
  const int code = pthread_create(&thread.handle_, nullptr, &run_thread, start.get());
  if (code != 0) return fail_os(code, "start thread " + role);
  start.release();  // the thread owns it now
  thread.started_ = true;
  // Named here too, so that the name shows from the moment this returns,
  // even before the new thread has run.
  name_thread(thread.handle_, role);
  return thread;
}

Result<void> start_detached_thread(std::string role, std::move_only_function<void()> body) {
  auto thread = start_thread(std::move(role), std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

// Starts count - 1 threads and runs the body on the caller as well: count 4 gives three started
// threads. Capturing body by reference holds because every started thread is joined before this
// returns.
bool run_on_threads(std::string_view role, size_t count, const std::function<void()>& body) {
  std::vector<Thread> threads;
  for (size_t i = 1; i < count; ++i) {
    auto started = start_thread(std::string(role), [&body] { body(); });
    if (!started) break;
    threads.push_back(std::move(*started));
  }
  // A count of 0 runs nothing and returns true.
  bool returned = count == 0 || run_reporting_panic(role, body);
  // join comes first in the && so that every thread is joined even after an earlier panic.
  for (Thread& t : threads) returned = t.join() && returned;
  return returned;
}

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // For 1.5 s: secs is 1, so left is {1, 500000000}.
  timespec left{static_cast<time_t>(secs.count()), static_cast<long>((duration - secs).count())};
  // nanosleep writes the time still left into left, so a retry after EINTR sleeps only the
  // remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void yield_thread() { (void)::sched_yield(); }

int64_t current_thread_id() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

bool run_reporting_panic(std::string_view role, const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report_panic(role, e.what());
    return false;
  } catch (...) {
    report_panic(role, "unknown exception");
    return false;
  }
  return true;
}

void set_panic_reporter(void (*report)(std::string_view line)) {
  // A null reporter restores the default.
  g_panic_reporter.store(report ? report : &write_to_stderr);
}

}  // namespace vez::platform
