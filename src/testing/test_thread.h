// A thread for tests, started from a callable and its arguments through
// platform::start_thread, so that a test thread is
// named, its exception is reported as a panic instead of ending the test
// binary, and a thread left running is joined by the destructor. A thread
// that cannot be started throws std::bad_expected_access, which fails the
// test that asked for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez::testing {

class TestThread {
 public:
  TestThread() = default;
  template <class F, class... Args>
  explicit TestThread(F&& body, Args&&... args)
      : thread_(platform::start_thread("vez-test", [body = std::forward<F>(body),
                                                    args = std::make_tuple(
                                                        std::forward<Args>(args)...)]() mutable {
                  std::apply(std::move(body), std::move(args));
                }).value()) {}

  bool joinable() const { return thread_.joinable(); }
  // True when the body returned, false when it panicked.
  bool join() { return thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  platform::Thread thread_;
};

// A value computed on a TestThread: ready_within() waits a bounded time for
// it, get() waits for the thread and hands the value over (once).
template <class T>
class TestTask {
 public:
  template <class F>
  explicit TestTask(F body) : state_(std::make_shared<State>()) {
    thread_ = TestThread([state = state_, body = std::move(body)]() mutable {
      T value = body();
      MutexLock lock(state->mutex);
      state->value.emplace(std::move(value));
      state->done.notify_all();
    });
  }

  template <class Rep, class Period>
  bool ready_within(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(state_->mutex);
    while (!state_->value) {
      if (!state_->done.wait_until(state_->mutex, deadline)) return state_->value.has_value();
    }
    return true;
  }
  T get() {
    thread_.join();
    MutexLock lock(state_->mutex);
    return std::move(state_->value).value();
  }

 private:
  struct State {
    Mutex mutex;
    CondVar done;
    std::optional<T> value GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
  TestThread thread_;
};

template <class F>
TestTask(F) -> TestTask<std::invoke_result_t<F&>>;

}  // namespace vez::testing
