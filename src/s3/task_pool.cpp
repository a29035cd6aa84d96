#include "s3/task_pool.h"

namespace vez {

S3TaskPool::~S3TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void S3TaskPool::run(std::function<void()> work, std::function<void()> done) {
  std::lock_guard lock(mutex_);
  jobs_.push_back({std::move(work), std::move(done)});
  if (++outstanding_ > threads_.size()) threads_.emplace_back([this] { loop(); });
  ready_.notify_one();
}

size_t S3TaskPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void S3TaskPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.work();
    lock.lock();
    --outstanding_;
    lock.unlock();
    job.done();
    lock.lock();
  }
}

void S3PoolCall::start(S3TaskPool& pool, std::function<void()> work) {
  state_->started = true;
  pool.run(std::move(work), [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
    }
    state->changed.notify_all();
  });
}

void S3PoolCall::wait() {
  if (!state_->started) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->finished; });
}

}  // namespace vez
