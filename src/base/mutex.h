// The project's mutex, its scoped lock and its condition variable, annotated
// so that clang's thread-safety analysis (scripts/build threads) checks
// every GUARDED_BY field and REQUIRES function against them. Use these
// instead of std::mutex in shared components.
//
//   class Queue {
//     void push(Item item) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       items_.push_back(std::move(item));
//       ready_.notify_one();
//     }
//     Item pop() EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       while (items_.empty()) ready_.wait(mu_);
//       ...
//     }
//     Mutex mu_;
//     CondVar ready_;
//     std::deque<Item> items_ GUARDED_BY(mu_);
//   };
//
// Waiting is written as a loop around wait(): the analysis sees the
// condition read under the lock, which it cannot see inside a predicate.
// Not recursive. Nothing here fails; misuse (unlocking a mutex not held)
// is undefined, as with std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace vez {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex (checked by nothing else).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock()/lock() let go and take it again in
// between (around I/O, for instance).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while waiting and holds it again on return, which may be
  // spurious: call it in a loop that tests the condition.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As wait(), giving up at `deadline`: false when it passed.
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // The same, returning once `ready()` holds (checked under the lock). The
  // analysis cannot see into the predicate: where it reads GUARDED_BY
  // fields, write the loop instead.
  template <class Ready>
  void wait(Mutex& mu, Ready ready) REQUIRES(mu) {
    while (!ready()) wait(mu);
  }
  // False when `deadline` passed with `ready()` still false.
  template <class Ready>
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline, Ready ready)
      REQUIRES(mu) {
    while (!ready()) {
      if (!wait_until(mu, deadline)) return ready();
    }
    return true;
  }
  template <class Rep, class Period, class Ready>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Ready ready) REQUIRES(mu) {
    return wait_until(mu,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                      std::move(ready));
  }

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vez
