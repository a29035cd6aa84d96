// Process-wide pools of named worker threads for batches of file-system
// work: the metadata worker pool (32 threads "vez-metadata-{i}") that runs
// the batched stats, inspections and apply entries of worker requests, and
// the directory stat pool (8 threads "vez-scan-stat-{i}") of
// descriptor-rooted scans.
//
// parallel_batch_map runs one operation over the items of a batch and
// returns one result per item, in item order. A batch of fewer than 32
// items runs on the calling thread. A larger one is cut into contiguous
// chunks of ceil(n / threads) items (so never more chunks than the pool has
// threads); each chunk is handled by one pool thread, item by item in
// order, with an iteration state of its own made by `make_state` (an open
// parent directory, a name-limit cache: whatever the operation keeps from
// one item for the next). The caller blocks until every chunk is done.
// Chunks are taken from one shared queue, so batches of several
// connections share the threads and a thread that is done takes the next
// chunk not yet started.
//
// Every item gets a result; an item's failure is its result and stops
// nothing. The pools throw nothing of their own. An operation that throws
// is unexpected: the other chunks still finish, then the first exception
// reaches the caller, exactly as if the operation had run on the caller's
// thread. A pool's threads are started as the work shows it needs them: a
// batch starts as many as it has chunks but no more than the processors the
// process may run on, and a batch whose chunks wait unclaimed while every
// thread is busy (chunks that block) adds one more thread every few
// milliseconds, up to the pool's size (nobody waits for a new thread to be
// scheduled). Threads live until the process ends; when no thread of the pool can be started
// the batch runs on the calling thread instead and a later use tries
// again. A batch started on a thread
// of the pool it would use runs on that thread, so nested batches cannot
// deadlock.
//
// Operations run concurrently on different threads: they may read shared
// context (a root, a guard, flags) but must not change it; each result is
// written to its own slot.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vez {

inline constexpr size_t METADATA_POOL_THREADS = 32;
inline constexpr size_t DIRECTORY_STAT_POOL_THREADS = 8;
// Batches of fewer items never leave the calling thread.
inline constexpr size_t PARALLEL_BATCH_MIN_ITEMS = 32;

enum class BatchPoolKind : unsigned char {
  kMetadata,       // METADATA_POOL_THREADS, "vez-metadata-{}"
  kDirectoryStat,  // DIRECTORY_STAT_POOL_THREADS, "vez-scan-stat-{}"
};

size_t batch_pool_threads(BatchPoolKind kind);

// Starts every thread of the pool that is not started yet (concurrent calls
// start each once). Fails with "metadata worker pool: start thread {name}:
// {OS error}" (or "directory stat worker pool: ...") when the pool has no
// thread and none can start.
Status ensure_batch_pool(BatchPoolKind kind);

// How a batch of `n` items is cut on a pool of `threads` threads: the chunk
// length and the number of chunks. Batches below PARALLEL_BATCH_MIN_ITEMS
// are one sequential run (chunk length n, one chunk).
struct BatchLayout {
  size_t chunk_length = 0;
  size_t chunks = 0;
  bool parallel = false;
};
BatchLayout batch_layout(size_t n, size_t threads);

namespace batch_detail {
// Runs chunk(context, i) for every i in [0, chunks) on the pool (on this
// thread when there is none) and waits for all of them; rethrows the first
// exception a chunk threw.
void run_chunks(BatchPoolKind kind, size_t chunks, void* context,
                void (*chunk)(void* context, size_t index));
// True when the calling thread belongs to the pool.
bool on_pool_thread(BatchPoolKind kind);
}  // namespace batch_detail

// `op(state, index)` for every index in [0, n), with `make_state()` called
// once per chunk (once for a sequential batch). Returns the results in
// index order.
template <class MakeState, class Op>
auto parallel_batch_map(size_t n, MakeState&& make_state, Op&& op,
                        BatchPoolKind kind = BatchPoolKind::kMetadata) {
  using State = std::invoke_result_t<MakeState&>;
  using R = std::invoke_result_t<Op&, State&, size_t>;
  std::vector<R> results;
  BatchLayout layout = batch_layout(n, batch_pool_threads(kind));
  if (!layout.parallel || batch_detail::on_pool_thread(kind)) {
    results.reserve(n);
    State state = make_state();
    for (size_t i = 0; i < n; ++i) results.push_back(op(state, i));
    return results;
  }
  if constexpr (std::is_default_constructible_v<R> && std::is_move_assignable_v<R> &&
                !std::is_same_v<R, bool>) {
    // Each chunk fills its own slots of the caller's vector: no buffer per
    // pool thread and no second copy of the results.
    results.resize(n);
    struct Slots {
      MakeState& make_state;
      Op& op;
      size_t n;
      size_t chunk_length;
      R* out;
    } slots{make_state, op, n, layout.chunk_length, results.data()};
    batch_detail::run_chunks(kind, layout.chunks, &slots, [](void* raw, size_t chunk) {
      auto& c = *static_cast<Slots*>(raw);
      size_t begin = chunk * c.chunk_length;
      size_t end = begin + c.chunk_length < c.n ? begin + c.chunk_length : c.n;
      State state = c.make_state();
      for (size_t i = begin; i < end; ++i) c.out[i] = c.op(state, i);
    });
    return results;
  }
  struct Context {
    MakeState& make_state;
    Op& op;
    size_t n;
    size_t chunk_length;
    std::vector<std::vector<R>> parts;
  } context{make_state, op, n, layout.chunk_length, {}};
  context.parts.resize(layout.chunks);
  batch_detail::run_chunks(kind, layout.chunks, &context, [](void* raw, size_t chunk) {
    auto& c = *static_cast<Context*>(raw);
    size_t begin = chunk * c.chunk_length;
    size_t end = begin + c.chunk_length < c.n ? begin + c.chunk_length : c.n;
    auto& out = c.parts[chunk];
    out.reserve(end - begin);
    State state = c.make_state();
    for (size_t i = begin; i < end; ++i) out.push_back(c.op(state, i));
  });
  results.reserve(n);
  for (auto& part : context.parts) {
    for (auto& r : part) results.push_back(std::move(r));
  }
  return results;
}

// The same without an iteration state: `op(index)`.
template <class Op>
auto parallel_batch_map(size_t n, Op&& op, BatchPoolKind kind = BatchPoolKind::kMetadata) {
  struct NoState {};
  return parallel_batch_map(
      n, [] { return NoState{}; }, [&op](NoState&, size_t i) { return op(i); }, kind);
}

// One pool chunk per item, for coarse items (a whole directory read):
// `op(index)` for every index in [0, n), results in index order. One item,
// or a call from a thread of the pool, runs on the calling thread.
template <class Op>
auto parallel_item_map(size_t n, Op&& op, BatchPoolKind kind) {
  using R = std::invoke_result_t<Op&, size_t>;
  std::vector<std::optional<R>> slots(n);
  if (n < 2 || batch_detail::on_pool_thread(kind)) {
    for (size_t i = 0; i < n; ++i) slots[i].emplace(op(i));
  } else {
    struct Context {
      Op& op;
      std::vector<std::optional<R>>& slots;
    } context{op, slots};
    batch_detail::run_chunks(kind, n, &context, [](void* raw, size_t i) {
      auto& c = *static_cast<Context*>(raw);
      c.slots[i].emplace(c.op(i));
    });
  }
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace vez
