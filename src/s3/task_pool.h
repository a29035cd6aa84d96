// The threads that run the object tasks of one S3 copy phase. A task waits
// in a queue until a thread is free; a thread is added only while every
// thread has a task (running or queued), so the pool never holds more
// threads than the most tasks that were outstanding at once, and a copy of
// many objects reuses the same few threads instead of starting one per
// object.
//
// run(work, done) queues a task: `work` runs on a pool thread, then the
// thread counts itself free, then `done` runs on it. A caller that admits
// the next task from `done` therefore finds that thread free and adds none.
// An exception that escapes either function is reported as a panic of the
// task thread ("vez: vez-s3-task panicked: ...") and the thread goes on:
// the task still counts as finished and `done` still runs. When no thread
// can be started and none runs, the task runs on the caller's thread. The
// destructor waits for every queued task.
// run() may be called from any thread, including from `done`.
//
// S3PoolCall runs one function on a pool and waits for it when asked, or at
// the latest when the call is dropped, so the function may use the
// caller's locals.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {

class S3TaskPool {
 public:
  S3TaskPool() = default;
  ~S3TaskPool();
  S3TaskPool(const S3TaskPool&) = delete;
  S3TaskPool& operator=(const S3TaskPool&) = delete;

  void run(std::function<void()> work, std::function<void()> done) EXCLUDES(mutex_);
  // The threads started so far.
  size_t threads() EXCLUDES(mutex_);

 private:
  struct Job {
    std::function<void()> work, done;
  };
  void loop() EXCLUDES(mutex_);
  static void perform(Job& job, const std::function<void()>& count_free);

  Mutex mutex_;
  CondVar ready_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::vector<platform::Thread> threads_ GUARDED_BY(mutex_);
  size_t outstanding_ GUARDED_BY(mutex_) = 0;  // queued or running
  bool stopping_ GUARDED_BY(mutex_) = false;
};

class S3PoolCall {
 public:
  S3PoolCall() = default;
  ~S3PoolCall() { wait(); }
  S3PoolCall(const S3PoolCall&) = delete;
  S3PoolCall& operator=(const S3PoolCall&) = delete;

  // Starts `work` on `pool`; at most once per call object.
  void start(S3TaskPool& pool, std::function<void()> work);
  // Waits until the started function has returned; at once when none was
  // started.
  void wait();

 private:
  struct State {
    Mutex mutex;
    CondVar changed;
    bool started = false;  // the caller's thread only
    bool finished GUARDED_BY(mutex) = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vez
