// Why a signal thread: a signal handler runs on whichever thread the kernel
// picks, at any instruction, and may call almost nothing. Winding down a copy
// or removing private directories needs locks, allocation and file-system
// calls. So SIGINT and SIGTERM are blocked in every thread and read as data
// from a signalfd by one ordinary thread, which may do anything. The price is
// that the block must be in place before the first other thread starts, and
// that children must get their masks back.
//
// Shutdown subscribers run on a thread of their own so that the signal thread
// keeps listening: a second signal stops waiting for them (a user pressing
// Ctrl-C twice), yet the clean-up still runs before the process ends.
#include "platform/signal_dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez::platform {
namespace {

using Callback = std::function<void(int)>;

struct Subscriber {
  uint64_t id;
  SignalPhase phase;
  std::shared_ptr<const Callback> callback;
};

struct Dispatcher {
  Mutex mu;
  CondVar callback_done;
  std::vector<Subscriber> subscribers GUARDED_BY(mu);  // oldest first
  std::vector<uint64_t> running GUARDED_BY(mu);        // ids whose callback runs now
  uint64_t next_id GUARDED_BY(mu) = 1;
  bool started GUARDED_BY(mu) = false;
  pid_t owner GUARDED_BY(mu) = 0;  // the process whose signal thread this is
  std::optional<Error> start_error GUARDED_BY(mu);
};

// Never destroyed: the signal thread may still use it while exit() runs the
// static destructors of a process that ends normally.
Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// Set by the signal thread when it reads the first signal.
std::atomic<bool> signal_read{false};

void unblock_termination_signals_in_child() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void run_subscribers(SignalPhase phase, int signo) {
  Dispatcher& d = dispatcher();
  std::vector<uint64_t> ids;
  {
    MutexLock lock(d.mu);
    for (auto it = d.subscribers.rbegin(); it != d.subscribers.rend(); ++it) {
      if (it->phase == phase) ids.push_back(it->id);
    }
  }
  for (uint64_t id : ids) {
    std::shared_ptr<const Callback> callback;
    {
      MutexLock lock(d.mu);
      auto it = std::find_if(d.subscribers.begin(), d.subscribers.end(),
                             [&](const Subscriber& s) { return s.id == id; });
      if (it == d.subscribers.end()) continue;  // unsubscribed meanwhile
      callback = it->callback;
      d.running.push_back(id);
    }
    // A failing subscriber must not keep the others from running.
    (void)run_reporting_panic("signal subscriber", [&] { (*callback)(signo); });
    {
      MutexLock lock(d.mu);
      d.running.erase(std::find(d.running.begin(), d.running.end(), id));
    }
    d.callback_done.notify_all();
  }
}

bool has_subscribers(SignalPhase phase) {
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mu);
  return std::any_of(d.subscribers.begin(), d.subscribers.end(),
                     [&](const Subscriber& s) { return s.phase == phase; });
}

[[noreturn]] void apply_default_action(int signo) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  // Not reached for SIGINT and SIGTERM; keep the shell's convention anyway.
  _exit(128 + signo);
}

// When the signalfd fails, the thread lets the kernel deliver the signals to
// it with their ordinary effect instead, so the process stays stoppable.
[[noreturn]] void deliver_plainly(const sigset_t& owned) {
  pthread_sigmask(SIG_UNBLOCK, &owned, nullptr);
  for (;;) pause();
}

// Starts the shutdown subscribers on their own thread, which writes to
// `wake_fd` when they have returned. False when there is nothing to wait for.
bool start_shutdown(int signo, int wake_fd) {
  if (!has_subscribers(SignalPhase::kShutdown)) return false;
  auto started = start_thread("vez-shutdown", [signo, wake_fd] {
    run_subscribers(SignalPhase::kShutdown, signo);
    uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  if (!started) return false;
  started->detach();
  return true;
}

void signal_thread(int signal_fd, int wake_fd, sigset_t owned) {
  int first = 0;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, first ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (first) break;
      deliver_plainly(owned);
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t got = ::read(signal_fd, &info, sizeof info);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got != static_cast<ssize_t>(sizeof info)) {
        if (first) break;
        deliver_plainly(owned);
      }
      if (first) break;  // a second signal: stop waiting for the shutdown
      first = static_cast<int>(info.ssi_signo);
      signal_read.store(true);
      if (!start_shutdown(first, wake_fd)) break;
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      if (first) break;
      deliver_plainly(owned);
    }
    if (first && (fds[1].revents & POLLIN)) break;
  }
  run_subscribers(SignalPhase::kCleanup, first);
  apply_default_action(first);
}

}  // namespace

Status start_signal_dispatcher() {
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mu);
  if (d.started && d.owner == ::getpid()) {
    if (d.start_error) return fail(*d.start_error);
    return {};
  }
  static std::once_flag atfork_once;
  std::call_once(atfork_once,
                 [] { pthread_atfork(nullptr, nullptr, unblock_termination_signals_in_child); });
  d.started = true;
  d.owner = ::getpid();
  d.start_error.reset();

  sigset_t owned;
  sigemptyset(&owned);
  bool any = false;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_IGN) {
      continue;  // ignored by whoever started us: stays ignored
    }
    sigaddset(&owned, sig);
    any = true;
  }
  if (!any) return {};

  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &owned, &previous);
  auto give_up = [&](Error error) REQUIRES(d.mu) -> Status {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    error.context("start signal dispatcher");
    d.start_error = error;
    return fail(std::move(error));
  };
  int signal_fd = ::signalfd(-1, &owned, SFD_CLOEXEC);
  if (signal_fd < 0) return give_up(Error::last_os("signalfd"));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    Error error = Error::last_os("eventfd");
    ::close(signal_fd);
    return give_up(std::move(error));
  }
  auto thread = start_thread("vez-signals", [signal_fd, wake_fd, owned] {
    signal_thread(signal_fd, wake_fd, owned);
  });
  if (!thread) {
    ::close(signal_fd);
    ::close(wake_fd);
    return give_up(std::move(thread).error());
  }
  thread->detach();
  return {};
}

bool termination_signal_arrived() {
  if (signal_read.load()) return true;
  // Sent but not read yet: blocked in every thread, the signal waits in the
  // process's pending set until the signal thread takes it.
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void SignalSubscription::reset() {
  if (id_ == 0) return;
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mu);
  std::erase_if(d.subscribers, [&](const Subscriber& s) { return s.id == id_; });
  while (std::find(d.running.begin(), d.running.end(), id_) != d.running.end()) {
    d.callback_done.wait(d.mu);
  }
  id_ = 0;
}

Result<SignalSubscription> subscribe_termination_signals(SignalPhase phase,
                                                         std::function<void(int)> on_signal) {
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mu);
  if (!d.started || d.owner != ::getpid()) {
    return fail("signal dispatcher is not running in this process");
  }
  if (d.start_error) return fail(*d.start_error);
  uint64_t id = d.next_id++;
  d.subscribers.push_back(
      Subscriber{id, phase, std::make_shared<const Callback>(std::move(on_signal))});
  return SignalSubscription(id);
}

Status end_process_at_end_of_input(int fd) {
  return start_detached_thread("vez-input-end", [fd] {
    char block[4096];
    for (;;) {
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    for (int signo : {SIGTERM, SIGINT}) {
      struct sigaction current {};
      if (sigaction(signo, nullptr, &current) != 0) continue;
      if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
      // Blocked in every thread: the dispatcher reads it from its signalfd.
      ::kill(::getpid(), signo);
      return;
    }
    _exit(128 + SIGTERM);
  });
}

void restore_default_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

Status set_default_child_signals(posix_spawnattr_t& attr) {
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(&attr, &flags); rc != 0)
    return fail_os(rc, "posix_spawnattr_getflags");
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) {
    return fail_os(rc, "posix_spawnattr_setsigmask");
  }
  if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults); rc != 0) {
    return fail_os(rc, "posix_spawnattr_setsigdefault");
  }
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(&attr, flags); rc != 0) {
    return fail_os(rc, "posix_spawnattr_setflags");
  }
  return {};
}

}  // namespace vez::platform
