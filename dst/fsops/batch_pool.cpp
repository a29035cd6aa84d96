// The pools keep one FIFO of pending batches. A batch is pushed once with
// its chunk count; an idle thread takes the front batch's next unclaimed
// chunk (claiming is a counter under the pool's lock) and runs it outside
// the lock, so chunks of one batch spread over every idle thread while
// batches of other callers queue behind it. The caller sleeps on the
// batch's own condition until the last chunk reports back. Pool threads
// never exit: a pool lives as long as the process.
#include "fsops/batch_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/threads.h"

namespace vez {
namespace {

struct Batch {
  size_t chunks = 0;
  size_t next = 0;      // first unclaimed chunk (pool lock)
  size_t finished = 0;  // chunks done (pool lock)
  void* context = nullptr;
  void (*run)(void*, size_t) = nullptr;
  std::exception_ptr failure;  // first exception (pool lock)
  std::condition_variable done;
};

class Pool {
 public:
  explicit Pool(BatchPoolKind kind) : kind_(kind) {}

  // Starts the threads and returns once every one of them is named and
  // waiting for work; throws std::system_error when one cannot start.
  void start(size_t count, const char* name_prefix) {
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::string name = std::string(name_prefix) + std::to_string(i);
      threads_.emplace_back([this, name = std::move(name)] { serve(name); });
    }
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ready_count_ == threads_.size(); });
  }

  // Used only when start() failed half-way: lets the started threads end.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void run(size_t chunks, void* context, void (*fn)(void*, size_t)) {
    Batch batch;
    batch.chunks = chunks;
    batch.context = context;
    batch.run = fn;
    std::unique_lock lock(mutex_);
    queue_.push_back(&batch);
    lock.unlock();
    work_.notify_all();
    lock.lock();
    batch.done.wait(lock, [&] { return batch.finished == batch.chunks; });
    if (batch.failure) std::rethrow_exception(batch.failure);
  }

  BatchPoolKind kind() const { return kind_; }

 private:
  void serve(const std::string& name);

  BatchPoolKind kind_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ready_;
  size_t ready_count_ = 0;  // threads named and serving (pool lock)
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

thread_local const Pool* current_pool = nullptr;

void Pool::serve(const std::string& name) {
  platform::set_current_thread_name(name);
  current_pool = this;
  std::unique_lock lock(mutex_);
  ++ready_count_;
  ready_.notify_all();
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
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
  std::mutex mutex;
  std::unique_ptr<Pool> pool;  // never destroyed once built
};

// The slots are never destroyed: pool threads run until the process ends,
// also through static destruction at exit.
PoolSlot& slot(BatchPoolKind kind) {
  static PoolSlot* metadata = new PoolSlot;
  static PoolSlot* directory_stat = new PoolSlot;
  return kind == BatchPoolKind::kMetadata ? *metadata : *directory_stat;
}

Pool& pool_for(BatchPoolKind kind) {
  PoolSlot& s = slot(kind);
  std::lock_guard lock(s.mutex);
  if (s.pool) return *s.pool;
  bool metadata = kind == BatchPoolKind::kMetadata;
  auto pool = std::make_unique<Pool>(kind);
  try {
    pool->start(batch_pool_threads(kind), metadata ? "vez-metadata-" : "vez-scan-stat-");
  } catch (const std::system_error& e) {
    pool->abandon();
    throw std::runtime_error(std::string(metadata ? "metadata worker pool: "
                                                  : "directory stat worker pool: ") +
                             e.what());
  }
  s.pool = std::move(pool);
  return *s.pool;
}

}  // namespace

size_t batch_pool_threads(BatchPoolKind kind) {
  return kind == BatchPoolKind::kMetadata ? METADATA_POOL_THREADS : DIRECTORY_STAT_POOL_THREADS;
}

void ensure_batch_pool(BatchPoolKind kind) { pool_for(kind); }

BatchLayout batch_layout(size_t n, size_t threads) {
  if (n < PARALLEL_BATCH_MIN_ITEMS || threads == 0) return {n, n == 0 ? size_t{0} : size_t{1}, false};
  size_t length = (n + threads - 1) / threads;
  return {length, (n + length - 1) / length, true};
}

namespace batch_detail {

void run_chunks(BatchPoolKind kind, size_t chunks, void* context,
                void (*chunk)(void* context, size_t index)) {
  if (chunks == 0) return;
  pool_for(kind).run(chunks, context, chunk);
}

bool on_pool_thread(BatchPoolKind kind) {
  return current_pool != nullptr && current_pool->kind() == kind;
}

}  // namespace batch_detail
}  // namespace vez
