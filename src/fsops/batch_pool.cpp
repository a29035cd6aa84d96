// The pools keep one FIFO of pending batches. A batch is pushed once with
// its chunk count; an idle thread takes the front batch's next unclaimed
// chunk (claiming is a counter under the pool's lock) and runs it outside
// the lock, so chunks of one batch spread over every idle thread while
// batches of other callers queue behind it. The caller sleeps on the
// batch's own condition until the last chunk reports back. Pool threads
// never exit: a pool lives as long as the process.
#include "fsops/batch_pool.h"

#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {
namespace {

struct Batch {
  size_t chunks = 0;
  size_t next = 0;      // first unclaimed chunk (pool lock)
  size_t finished = 0;  // chunks done (pool lock)
  void* context = nullptr;
  void (*run)(void*, size_t) = nullptr;
  std::exception_ptr failure;  // first exception of an operation (pool lock)
  CondVar done;
};

class Pool {
 public:
  explicit Pool(BatchPoolKind kind) : kind_(kind) {}

  // Starts the threads and returns once every one of them is named and
  // waiting for work. When one cannot start, the started ones are let go
  // and the error is returned.
  Status start(size_t count, const char* name_prefix) EXCLUDES(mutex_) {
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto thread = platform::start_thread(std::string(name_prefix) + std::to_string(i),
                                           [this] { serve(); });
      if (!thread) {
        abandon();
        return fail(std::move(thread).error());
      }
      threads_.push_back(std::move(*thread));
    }
    MutexLock lock(mutex_);
    while (ready_count_ != threads_.size()) ready_.wait(mutex_);
    return {};
  }

  void run(size_t chunks, void* context, void (*fn)(void*, size_t)) EXCLUDES(mutex_) {
    Batch batch;
    batch.chunks = chunks;
    batch.context = context;
    batch.run = fn;
    {
      MutexLock lock(mutex_);
      queue_.push_back(&batch);
    }
    work_.notify_all();
    MutexLock lock(mutex_);
    while (batch.finished != batch.chunks) batch.done.wait(mutex_);
    if (batch.failure) {
      std::exception_ptr failure = batch.failure;
      lock.unlock();
      // The operation's own exception, handed to its caller as if the
      // operation had run on the caller's thread.
      std::rethrow_exception(failure);
    }
  }

  BatchPoolKind kind() const { return kind_; }

 private:
  void serve() EXCLUDES(mutex_);

  // Lets the threads started so far end and joins them.
  void abandon() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const BatchPoolKind kind_;
  Mutex mutex_;
  CondVar work_;
  CondVar ready_;
  size_t ready_count_ GUARDED_BY(mutex_) = 0;  // threads serving
  std::deque<Batch*> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<platform::Thread> threads_;  // touched by start() only
};

thread_local const Pool* current_pool = nullptr;

void Pool::serve() {
  current_pool = this;
  MutexLock lock(mutex_);
  ++ready_count_;
  ready_.notify_all();
  for (;;) {
    while (!stopping_ && queue_.empty()) work_.wait(mutex_);
    if (stopping_) return;
    Batch* batch = queue_.front();
    size_t chunk = batch->next++;
    if (batch->next == batch->chunks) queue_.pop_front();
    lock.unlock();
    std::exception_ptr failure;
    try {
      batch->run(batch->context, chunk);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !batch->failure) batch->failure = failure;
    if (++batch->finished == batch->chunks) batch->done.notify_one();
  }
}

struct PoolSlot {
  Mutex mutex;
  std::unique_ptr<Pool> pool GUARDED_BY(mutex);  // never destroyed once built
};

// The slots are never destroyed: pool threads run until the process ends,
// also through static destruction at exit.
PoolSlot& slot(BatchPoolKind kind) {
  static PoolSlot* metadata = new PoolSlot;
  static PoolSlot* directory_stat = new PoolSlot;
  return kind == BatchPoolKind::kMetadata ? *metadata : *directory_stat;
}

Result<Pool*> pool_for(BatchPoolKind kind) {
  PoolSlot& s = slot(kind);
  MutexLock lock(s.mutex);
  if (s.pool) return s.pool.get();
  bool metadata = kind == BatchPoolKind::kMetadata;
  auto pool = std::make_unique<Pool>(kind);
  VEZ_TRY_CTX(pool->start(batch_pool_threads(kind), metadata ? "vez-metadata-" : "vez-scan-stat-"),
              metadata ? "metadata worker pool" : "directory stat worker pool");
  s.pool = std::move(pool);
  return s.pool.get();
}

}  // namespace

size_t batch_pool_threads(BatchPoolKind kind) {
  return kind == BatchPoolKind::kMetadata ? METADATA_POOL_THREADS : DIRECTORY_STAT_POOL_THREADS;
}

Status ensure_batch_pool(BatchPoolKind kind) {
  VEZ_TRY(pool_for(kind));
  return {};
}

BatchLayout batch_layout(size_t n, size_t threads) {
  if (n < PARALLEL_BATCH_MIN_ITEMS || threads == 0) return {n, n == 0 ? size_t{0} : size_t{1}, false};
  size_t length = (n + threads - 1) / threads;
  return {length, (n + length - 1) / length, true};
}

namespace batch_detail {

void run_chunks(BatchPoolKind kind, size_t chunks, void* context,
                void (*chunk)(void* context, size_t index)) {
  if (chunks == 0) return;
  auto pool = pool_for(kind);
  if (pool) return (*pool)->run(chunks, context, chunk);
  // No pool: the work is done all the same, on this thread.
  for (size_t i = 0; i < chunks; ++i) chunk(context, i);
}

bool on_pool_thread(BatchPoolKind kind) {
  return current_pool != nullptr && current_pool->kind() == kind;
}

}  // namespace batch_detail
}  // namespace vez
