// The pools keep one FIFO of pending batches. A batch is pushed once with
// its chunk count; an idle thread takes the front batch's next unclaimed
// chunk (claiming is a counter under the pool's lock) and runs it outside
// the lock, so chunks of one batch spread over every idle thread while
// batches of other callers queue behind it. The caller sleeps on the
// batch's own condition until the last chunk reports back. Pool threads
// never exit: a pool lives as long as the process.
//
// Threads are started when a batch needs them (as many as its chunks, up to
// the pool's size) and nobody waits for a new thread to be scheduled: the
// batch is queued at once and whichever thread is free first takes a chunk.
// A short copy or a small tree thus never pays for threads it cannot use,
// and a loaded machine does not hold a batch back until every thread of the
// pool has run once.
#include "fsops/batch_pool.h"

#include <atomic>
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
  Pool(BatchPoolKind kind, size_t size, const char* name_prefix)
      : kind_(kind), size_(size), name_prefix_(name_prefix) {}

  // Makes sure at least min(wanted, size) threads have been started (not
  // that they already run). Fails only when no thread exists and none can
  // be started; threads started so far keep serving.
  Status grow(size_t wanted) EXCLUDES(start_mutex_) {
    wanted = wanted < size_ ? wanted : size_;
    if (started_.load(std::memory_order_acquire) >= wanted) return {};
    MutexLock lock(start_mutex_);
    while (threads_.size() < wanted) {
      auto thread = platform::start_thread(name_prefix_ + std::to_string(threads_.size()),
                                           [this] { serve(); });
      if (!thread) {
        if (threads_.empty()) return fail(std::move(thread).error());
        break;
      }
      threads_.push_back(std::move(*thread));
      started_.store(threads_.size(), std::memory_order_release);
    }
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

  const BatchPoolKind kind_;
  const size_t size_;
  const std::string name_prefix_;
  Mutex mutex_;
  CondVar work_;
  std::deque<Batch*> queue_ GUARDED_BY(mutex_);
  Mutex start_mutex_;
  std::vector<platform::Thread> threads_ GUARDED_BY(start_mutex_);
  std::atomic<size_t> started_{0};
};

thread_local const Pool* current_pool = nullptr;

void Pool::serve() {
  current_pool = this;
  MutexLock lock(mutex_);
  for (;;) {
    while (queue_.empty()) work_.wait(mutex_);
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

// The pool of `kind` with at least min(threads, its size) threads started.
Result<Pool*> pool_for(BatchPoolKind kind, size_t threads) {
  PoolSlot& s = slot(kind);
  Pool* pool = nullptr;
  {
    MutexLock lock(s.mutex);
    if (!s.pool) {
      bool metadata = kind == BatchPoolKind::kMetadata;
      s.pool = std::make_unique<Pool>(kind, batch_pool_threads(kind),
                                      metadata ? "vez-metadata-" : "vez-scan-stat-");
    }
    pool = s.pool.get();
  }
  VEZ_TRY_CTX(pool->grow(threads), kind == BatchPoolKind::kMetadata ? "metadata worker pool"
                                                                    : "directory stat worker pool");
  return pool;
}

}  // namespace

size_t batch_pool_threads(BatchPoolKind kind) {
  return kind == BatchPoolKind::kMetadata ? METADATA_POOL_THREADS : DIRECTORY_STAT_POOL_THREADS;
}

Status ensure_batch_pool(BatchPoolKind kind) {
  VEZ_TRY(pool_for(kind, batch_pool_threads(kind)));
  return {};
}

BatchLayout batch_layout(size_t n, size_t threads) {
  if (n < PARALLEL_BATCH_MIN_ITEMS || threads == 0)
    return {n, n == 0 ? size_t{0} : size_t{1}, false};
  size_t length = (n + threads - 1) / threads;
  return {length, (n + length - 1) / length, true};
}

namespace batch_detail {

void run_chunks(BatchPoolKind kind, size_t chunks, void* context,
                void (*chunk)(void* context, size_t index)) {
  if (chunks == 0) return;
  auto pool = pool_for(kind, chunks);
  if (pool) return (*pool)->run(chunks, context, chunk);
  // No pool: the work is done all the same, on this thread.
  for (size_t i = 0; i < chunks; ++i) chunk(context, i);
}

bool on_pool_thread(BatchPoolKind kind) {
  return current_pool != nullptr && current_pool->kind() == kind;
}

}  // namespace batch_detail
}  // namespace vez
