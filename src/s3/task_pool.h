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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

}  // namespace vez
