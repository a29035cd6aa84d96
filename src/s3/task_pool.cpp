/*
 * Runs object tasks on threads started on demand, all taking jobs from one mutex-guarded queue:
 * run() queues a job and starts a thread only when outstanding jobs outnumber threads, and each
 * thread's loop() works until stopping with an empty queue. S3PoolCall adds a finished flag to
 * wait on.
 */
#include "s3/task_pool.h"

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {

S3TaskPool::~S3TaskPool() {
  std::vector<platform::Thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // Threads are joined outside the lock because each loop() must take mutex_ to see stopping_
    // and drain the queue.
    threads = std::move(threads_);
  }
  ready_.notify_all();
  for (platform::Thread& t : threads) t.join();
}

void S3TaskPool::perform(Job& job, const std::function<void()>& count_free) {
  (void)platform::run_reporting_panic("vez-s3-task", job.work);
  count_free();
  (void)platform::run_reporting_panic("vez-s3-task", job.done);
}

void S3TaskPool::run(std::function<void()> work, std::function<void()> done) {
  Job job{std::move(work), std::move(done)};
  {
    MutexLock lock(mutex_);
    // With 2 threads and 2 outstanding, a third job makes 3 > 2 and starts a thread; if that fails
    // while threads exist, the job still queues.
    if (++outstanding_ > threads_.size()) {
      auto started = platform::start_thread("vez-s3-task", [this] { loop(); });
      if (started) {
        threads_.push_back(std::move(*started));
      } else if (threads_.empty()) {
        // No thread to hand it to: run it here, after letting go of the
        // lock (`done` may queue the next task).
        lock.unlock();
        perform(job, [this] {
          MutexLock relock(mutex_);
          --outstanding_;
        });
        return;
      }
    }
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

size_t S3TaskPool::threads() {
  MutexLock lock(mutex_);
  return threads_.size();
}

void S3TaskPool::loop() {
  for (;;) {
    Job job;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && jobs_.empty()) ready_.wait(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    perform(job, [this] {
      MutexLock lock(mutex_);
      --outstanding_;
    });
  }
}

void S3PoolCall::start(S3TaskPool& pool, std::function<void()> work) {
  state_->started = true;
  // The lambda holds its own shared_ptr, so State survives notify_all even when wait() returns and
  // the call object is destroyed first.
  pool.run(std::move(work), [state = state_] {
    {
      MutexLock lock(state->mutex);
      state->finished = true;
    }
    state->changed.notify_all();
  });
}

void S3PoolCall::wait() {
  if (!state_->started) return;
  MutexLock lock(state_->mutex);
  while (!state_->finished) state_->changed.wait(state_->mutex);
}

}  // namespace vez
