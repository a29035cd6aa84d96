// The pools keep one FIFO of pending batches. A batch is pushed once with
// its chunk count; an idle thread takes the front batch's next unclaimed
// chunk (claiming is a counter under the pool's lock) and runs it outside
// the lock, so chunks of one batch spread over every idle thread while
// batches of other callers queue behind it. The caller sleeps on the
// batch's own condition until the last chunk reports back. Pool threads
// never exit: a pool lives as long as the process.
//
// Threads are started as the work shows it needs them. A batch starts as
// many as it has chunks, but no more than the processors this process may
// run on: file-system metadata work that the kernel answers from its
// caches gains nothing from more threads than processors, and each thread
// costs a stack, an allocator arena and their page faults. Chunks that
// wait (a slow disk, a network file system, an operation that blocks) are
// seen by the caller: every 5 ms that its batch is not done while chunks
// are still unclaimed and no thread is idle, it starts one more thread, up
// to the pool's size. A thread counts as idle from its start until it
// claims a chunk and again once the chunk is done. Nobody waits for a new
// thread to be scheduled.
#include "fsops/batch_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {
namespace {

// How long a caller waits for its batch before it looks for chunks that
// no thread has taken.
constexpr std::chrono::milliseconds kGrowthInterval{5};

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
      : kind_(kind),
        size_(size),
        eager_threads_(std::min(size, platform::usable_processors())),
        name_prefix_(name_prefix) {}

  // Makes sure at least min(wanted, size) threads have been started (not
  // that they already run). Fails only when no thread exists and none can
  // be started; threads started so far keep serving.
  Status grow(size_t wanted) EXCLUDES(start_mutex_) {
    wanted = wanted < size_ ? wanted : size_;
    if (started_.load(std::memory_order_acquire) >= wanted) return {};
    MutexLock lock(start_mutex_);
    return start_threads(wanted);
  }

  // Starts one more thread unless the pool is full. A failure to start it
  // is left to the threads that already serve.
  void grow_by_one() EXCLUDES(start_mutex_) {
    if (started_.load(std::memory_order_acquire) >= size_) return;
    MutexLock lock(start_mutex_);
    (void)start_threads(threads_.size() + 1 < size_ ? threads_.size() + 1 : size_);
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
    (void)grow(std::min(chunks, eager_threads_));
    work_.notify_all();
    MutexLock lock(mutex_);
    while (batch.finished != batch.chunks) {
      if (batch.done.wait_for(mutex_, kGrowthInterval)) continue;
      const bool waiting = batch.next < batch.chunks && idle_ <= 0;
      if (waiting && started_.load(std::memory_order_acquire) < size_) {
        lock.unlock();
        grow_by_one();
        work_.notify_all();
        lock.lock();
      }
    }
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

  Status start_threads(size_t wanted) REQUIRES(start_mutex_) {
    while (threads_.size() < wanted) {
      // Counted as ready for a chunk before it runs, so that no other
      // thread starts one more for the same chunk.
      add_idle(1);
      auto thread = platform::start_thread(name_prefix_ + std::to_string(threads_.size()),
                                           [this] { serve(); });
      if (!thread) {
        add_idle(-1);
        if (threads_.empty()) return fail(std::move(thread).error());
        break;
      }
      threads_.push_back(std::move(*thread));
      started_.store(threads_.size(), std::memory_order_release);
    }
    return {};
  }

  void add_idle(int change) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    idle_ += change;
  }

  const BatchPoolKind kind_;
  const size_t size_;
  const size_t eager_threads_;  // started at once for a batch
  const std::string name_prefix_;
  Mutex mutex_;
  CondVar work_;
  std::deque<Batch*> queue_ GUARDED_BY(mutex_);
  // Started threads not running a chunk (waiting, or about to run).
  ptrdiff_t idle_ GUARDED_BY(mutex_) = 0;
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
    --idle_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      batch->run(batch->context, chunk);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    ++idle_;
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
  // One thread to begin with; the pool adds more while chunks wait.
  auto pool = pool_for(kind, 1);
  if (pool) return (*pool)->run(chunks, context, chunk);
  // No pool: the work is done all the same, on this thread.
  for (size_t i = 0; i < chunks; ++i) chunk(context, i);
}

bool on_pool_thread(BatchPoolKind kind) {
  return current_pool != nullptr && current_pool->kind() == kind;
}

}  // namespace batch_detail
}  // namespace vez
