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
// Neither function may throw. The destructor waits for every queued task.
// run() may be called from any thread, including from `done`.
//
// S3PoolCall runs one function on a pool and waits for it when asked, or at
// the latest when the call is dropped, so the function may use the
// caller's locals.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vez {

class S3TaskPool {
 public:
  S3TaskPool() = default;
  ~S3TaskPool();
  S3TaskPool(const S3TaskPool&) = delete;
  S3TaskPool& operator=(const S3TaskPool&) = delete;

  void run(std::function<void()> work, std::function<void()> done);
  // The threads started so far.
  size_t threads();

 private:
  struct Job {
    std::function<void()> work, done;
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t outstanding_ = 0;  // queued or running
  bool stopping_ = false;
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
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vez
