// Random schedules against the scheduler's promises: every byte of every
// published range is handed to exactly one worker, ranges and files leave
// largest first, counters never run below zero, the copy is finished only
// with every queue empty and nothing claimed, and every file that neither
// failed nor was stopped completes exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "base/mutex.h"
#include "copy/scheduler.h"
#include "platform/threads.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

// The test's own account of each file, indexed by the number register_file returned. published
// marks bytes offered as ranges, consumed marks bytes handed to a worker, and failed holds files
// the test marked failed.
struct Model {
  std::vector<uint64_t> sizes;
  std::vector<std::vector<uint8_t>> consumed;   // per file, per byte: times handed out
  std::vector<std::vector<uint8_t>> published;  // per file, per byte: 1 when published
  std::vector<int> completions;
  std::set<uint64_t> failed;
};

// Each byte in [start, end) must have been published and not yet handed out, so a byte given to
// two workers fails here.
void consume(Model& m, uint64_t file, uint64_t start, uint64_t end) {
  for (uint64_t i = start; i < end; ++i) {
    ASSERT_EQ(m.published[file][i], 1) << "file " << file << " byte " << i << " not published";
    ASSERT_EQ(m.consumed[file][i], 0) << "file " << file << " byte " << i << " handed out twice";
    m.consumed[file][i] = 1;
  }
}

// Bytes never published stand for blocks already in place and are skipped; every published byte
// must have been consumed before completion.
void complete(Model& m, uint64_t file) {
  ++m.completions[file];
  for (uint64_t i = 0; i < m.sizes[file]; ++i) {
    if (m.published[file][i]) {
      ASSERT_EQ(m.consumed[file][i], 1) << "file " << file << " completed without byte " << i;
    }
  }
}

// Idle takes the next item. Range reads its active range piece by piece. Batch finishes a small
// batch. Done follows a DoneItem and is final.
struct Worker {
  enum class State { kIdle, kRange, kBatch, kDone } state = State::kIdle;
  ActiveRangePtr range;
  std::vector<uint64_t> batch;  // file indices by position
  SmallBatchQueuePtr queue;
  // Positions 0..first_len-1 are never put in chunks, so no thief can take them.
  std::vector<size_t> first_chunk;  // positions the owner keeps
};

// A file is counted as batched only while claimed, and a finished scheduler must hold no claim,
// queue, active range or file step.
void check_counters(CopyScheduler& s) {
  SchedulerCounters c = s.counters();
  ASSERT_LE(c.batched_files, c.claimed_files);
  if (s.is_finished()) {
    ASSERT_EQ(c.claimed_files, 0u);
    ASSERT_EQ(c.queued_files, 0u);
    ASSERT_EQ(c.queued_ranges, 0u);
    ASSERT_EQ(c.active_ranges, 0u);
    ASSERT_EQ(c.file_steps, 0u);
  }
}

// One random schedule of `workers` virtual workers, single-threaded.
void run_schedule(uint32_t seed) {
  // The seed makes each schedule repeatable. pick(n) gives 0..n-1, and 0 for n == 0 so that no
  // modulo by zero happens.
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  uint64_t block = 1 + pick(16);
  uint64_t min_split = pick(64);
  CopyScheduler s(block, min_split);
  Model m;
  uint64_t files = 1 + pick(40);
  for (uint64_t i = 0; i < files; ++i) {
    // One file in four is empty; the rest are 0..399 bytes.
    uint64_t size = pick(4) == 0 ? 0 : pick(400);
    m.sizes.push_back(size);
    m.consumed.emplace_back(size, 0);
    m.published.emplace_back(size, 0);
    m.completions.push_back(0);
    ScheduledFileRecord r;
    r.size = size;
    // Indices must run 0, 1, 2, … because every Model vector is indexed by them.
    ASSERT_EQ(s.register_file(std::move(r), nullptr), i);
  }
  // A split budget of 0..4, and the scan is done before any worker asks, so try_next_work can hand
  // out files at once.
  s.set_split_budget(pick(5));
  s.mark_scan_done();
  bool stopped = false;
  std::vector<Worker> workers(1 + pick(6));

  // The step cap keeps a stuck schedule from looping forever; the check after the loop reports it.
  for (int step = 0; step < 200000; ++step) {
    bool all_done = std::all_of(workers.begin(), workers.end(),
                                [](const Worker& w) { return w.state == Worker::State::kDone; });
    if (all_done) break;
    // About one step in 2000 stops the copy once; after that no completion counts are checked.
    if (!stopped && pick(2000) == 0) {
      s.stop();
      stopped = true;
    }
    // A random worker moves each step, which mixes the workers' actions in any order.
    Worker& w = workers[pick(workers.size())];
    switch (w.state) {
      case Worker::State::kDone:
        break;
      case Worker::State::kIdle: {
        // The snapshot is taken before the call, so the ordering checks compare with the queues as
        // they stood when the item was chosen.
        SchedulerCounters before = s.counters();
        std::optional<WorkItem> item = s.try_next_work();
        if (!item) break;
        if (std::holds_alternative<DoneItem>(*item)) {
          w.state = Worker::State::kDone;
        } else if (auto* r = std::get_if<RangeItem>(&*item)) {
          // The range handed out must have as many bytes left (end - next) as the longest queued
          // range.
          if (before.queued_ranges > 0) {
            MutexLock lock(r->range->mutex);
            ASSERT_EQ(r->range->end - r->range->next, before.largest_queued_range)
                << "a range that was not the longest";
          }
          w.state = Worker::State::kRange;
          w.range = r->range;
        } else if (auto* f = std::get_if<FileStepItem>(&*item)) {
          // The test pushes no steps itself, so only publish steps are expected; such a step
          // finishes the file.
          ASSERT_EQ(f->step, kPublishStep);
          complete(m, f->file);
        } else {
          uint64_t file = std::get<WholeFileItem>(*item).file;
          // Queued ranges and file steps leave ahead of whole files, so the largest-file rule is
          // checked only when neither is queued.
          if (before.queued_ranges == 0 && before.file_steps == 0 && before.queued_files > 0) {
            ASSERT_EQ(m.sizes[file], before.largest_queued_file) << "a file that was not largest";
          }
          // Choice 0 fails the file (1 in 10), 1..3 build a small batch (3 in 10), and the rest
          // publish ranges.
          uint64_t choice = pick(10);
          if (choice == 0) {
            m.failed.insert(file);
            s.mark_file_failed(file);
            // A failed file still publishes an empty set, which releases its claim.
            s.publish_file_ranges(file, {});
          } else if (choice < 4) {
            // A small batch.
            SmallBatchStart start = s.begin_small_batch();
            (void)start;
            // Each returned pair is (size, index), taken under random count, size and total
            // limits.
            auto more = s.take_small_batch_files(pick(6), pick(500), pick(1500));
            w.batch = {file};
            for (auto& [size, index] : more) w.batch.push_back(index);
            // The committed count includes the file that started the batch.
            s.commit_small_batch(w.batch.size());
            w.queue = std::make_shared<SmallBatchQueue>();
            for (uint64_t index : w.batch) w.queue->files.emplace_back(m.sizes[index], index);
            // The owner keeps 1..n leading positions; the rest are cut into consecutive chunks of
            // random length that thieves may take.
            size_t first_len = 1 + pick(w.batch.size());
            w.first_chunk.clear();
            for (size_t i = 0; i < first_len; ++i) w.first_chunk.push_back(i);
            bool stealable = false;
            {
              vez::MutexLock lock(w.queue->mutex);
              // A thief clears owned for each position it takes.
              w.queue->owned.assign(w.batch.size(), 1);
              for (size_t at = first_len; at < w.batch.size();) {
                size_t len = 1 + pick(w.batch.size() - at);
                w.queue->chunks.push_back({at, at + len});
                at += len;
              }
              stealable = !w.queue->chunks.empty();
            }
            // A queue with no chunks has nothing to steal and is not registered.
            if (stealable) s.register_batch_queue(w.queue);
            w.state = Worker::State::kBatch;
          } else {
            // Publish the ranges still needed: some blocks are already in place.
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            uint64_t size = m.sizes[file];
            // Pieces of 1..200 bytes, three in four published, with touching pieces merged. For
            // size 300, [0,120) and [120,200) published and [200,300) skipped give one range
            // [0,200).
            for (uint64_t at = 0; at < size;) {
              uint64_t len = std::min<uint64_t>(size - at, 1 + pick(200));
              if (pick(4) != 0) {
                if (!ranges.empty() && ranges.back().second == at) {
                  ranges.back().second = at + len;
                } else {
                  ranges.emplace_back(at, at + len);
                }
                for (uint64_t i = at; i < at + len; ++i) m.published[file][i] = 1;
              }
              at += len;
            }
            ActiveRangePtr first = s.publish_file_ranges(file, ranges);
            // With nothing published no byte is owed, so the file counts as complete at once.
            if (ranges.empty()) {
              complete(m, file);
            } else {
              ASSERT_NE(first, nullptr);
              w.state = Worker::State::kRange;
              w.range = first;
            }
          }
        }
        break;
      }
      case Worker::State::kRange: {
        ActiveRangePtr r = w.range;
        uint64_t choice = pick(20);
        // A failed session gives back from next; those bytes return to the scheduler to be handed
        // out again.
        if (choice == 0) {
          // The session failed: give back from where the worker stands.
          uint64_t at;
          {
            MutexLock lock(r->mutex);
            at = r->next;
          }
          s.give_back_active_range(r, at);
          w.state = Worker::State::kIdle;
          break;
        }
        // Requeueing the tail sets end to next, so the read below takes nothing and the range
        // finishes.
        if (choice == 1) s.requeue_range_tail(r);
        uint64_t start, end;
        {
          MutexLock lock(r->mutex);
          // k is 0 once the range is used up, as after a tail requeue or a split by an idle
          // worker. Bytes are consumed outside the lock, like a real copy.
          uint64_t k = std::min<uint64_t>(1 + pick(120), r->next < r->end ? r->end - r->next : 0);
          start = r->next;
          end = start + k;
          r->next = end;
        }
        consume(m, r->file, start, end);
        bool finished_range;
        {
          MutexLock lock(r->mutex);
          finished_range = r->next >= r->end;
        }
        if (finished_range) {
          // retire returns true only for the last outstanding piece of a file that neither failed
          // nor was stopped.
          if (s.retire_active_range(r)) complete(m, r->file);
          w.state = Worker::State::kIdle;
        }
        break;
      }
      case Worker::State::kBatch: {
        // Copy the kept chunk, then take chunks from the front.
        std::vector<size_t> copied = w.first_chunk;
        std::vector<size_t> untouched;
        {
          MutexLock lock(w.queue->mutex);
          while (!w.queue->chunks.empty() && pick(3) != 0) {
            auto chunk = w.queue->chunks.front();
            w.queue->chunks.pop_front();
            for (size_t i = chunk.first; i < chunk.last; ++i) copied.push_back(i);
          }
          // Chunks left unread by the owner go back as untouched files.
          while (!w.queue->chunks.empty()) {
            auto chunk = w.queue->chunks.front();
            w.queue->chunks.pop_front();
            for (size_t i = chunk.first; i < chunk.last; ++i) {
              if (w.queue->owned[i]) untouched.push_back(i);
            }
          }
        }
        s.remove_batch_queue(w.queue);
        for (size_t i : untouched) s.requeue_file(w.batch[i]);
        // kept counts every position no thief took, the requeued ones included, which is the
        // figure end_small_batch receives.
        uint64_t kept = 0;
        {
          MutexLock lock(w.queue->mutex);
          for (size_t i = 0; i < w.batch.size(); ++i) {
            if (!w.queue->owned[i]) continue;
            ++kept;
            // Only copied positions complete here; requeued ones complete when another worker
            // takes them.
            if (std::find(copied.begin(), copied.end(), i) != copied.end()) {
              complete(m, w.batch[i]);
            }
          }
        }
        s.end_small_batch(kept);
        w.state = Worker::State::kIdle;
        break;
      }
    }
    check_counters(s);
    // A failed ASSERT inside a helper returns only from that helper, so the schedule ends here.
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(std::all_of(workers.begin(), workers.end(), [](const Worker& w) {
    return w.state == Worker::State::kDone;
  })) << "the schedule did not end";
  if (stopped) return;
  EXPECT_TRUE(s.is_finished());
  for (uint64_t f = 0; f < files; ++f) {
    // A failed file may be completed at most once; every other file exactly once.
    if (m.failed.contains(f)) {
      EXPECT_LE(m.completions[f], 1) << "file " << f;
    } else {
      EXPECT_EQ(m.completions[f], 1) << "file " << f << " size " << m.sizes[f];
    }
  }
}

TEST(SchedulerPropertyTest, RandomSchedulesKeepEveryPromise) {
  // The first fatal failure ends the test, so the trace names its seed.
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    run_schedule(seed);
    if (HasFatalFailure()) return;
  }
}

// Real threads: workers split each other's ranges while they copy; every
// byte is copied exactly once and every file completes once.
TEST(SchedulerPropertyTest, ThreadedWorkersCopyEveryByteOnce) {
  // Six real threads copy 30 files of 0..2999 bytes, with a counter for each byte.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    uint64_t block = 1 + rng() % 8;
    CopyScheduler s(block, 8 + rng() % 32);
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 30; ++i) sizes.push_back(rng() % 3000);
    std::vector<std::unique_ptr<std::atomic<uint8_t>[]>> bytes;
    for (uint64_t size : sizes) {
      // The array is value-initialized, so each byte counter starts at zero.
      bytes.push_back(std::make_unique<std::atomic<uint8_t>[]>(size));
      ScheduledFileRecord r;
      r.size = size;
      s.register_file(std::move(r), nullptr);
    }
    std::vector<std::atomic<int>> completions(sizes.size());
    s.set_split_budget(3);
    std::vector<vez::testing::TestThread> threads;
    std::atomic<uint64_t> steps{0};
    for (int t = 0; t < 6; ++t) {
      // Every thread has its own generator, seeded from the seed and t, so the threads never share
      // one.
      threads.emplace_back([&, t] {
        std::mt19937_64 local(seed * 100 + t);
        for (;;) {
          WorkItem item = s.next_work();
          if (std::holds_alternative<DoneItem>(item)) return;
          ActiveRangePtr r;
          if (auto* whole = std::get_if<WholeFileItem>(&item)) {
            uint64_t size = sizes[whole->file];
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            // Whole files are cut into 1..3 near-equal pieces, and empty pieces are dropped. Size
            // 10 in 3 pieces gives [0,3), [3,6) and [6,10).
            uint64_t pieces = 1 + local() % 3;
            for (uint64_t i = 0; i < pieces; ++i) {
              uint64_t a = size * i / pieces, b = size * (i + 1) / pieces;
              if (a < b) ranges.emplace_back(a, b);
            }
            r = s.publish_file_ranges(whole->file, ranges);
            // A null range means nothing was published, as for a size-0 file, so the file is
            // complete here.
            if (!r) {
              completions[whole->file]++;
              continue;
            }
          } else if (auto* range = std::get_if<RangeItem>(&item)) {
            r = range->range;
          } else {
            ADD_FAILURE() << "unexpected file step";
            return;
          }
          for (;;) {
            uint64_t start, end;
            {
              MutexLock lock(r->mutex);
              // next and end are read under the lock because an idle worker may shorten end by
              // splitting this range.
              if (r->next >= r->end) break;
              start = r->next;
              end = std::min(r->end, start + 1 + local() % 64);
              r->next = end;
            }
            // A byte handed out twice would leave its counter at 2.
            for (uint64_t i = start; i < end; ++i) bytes[r->file][i]++;
            steps++;
            if (local() % 8 == 0) platform::yield_thread();
          }
          if (s.retire_active_range(r)) completions[r->file]++;
        }
      });
    }
    // The scan is marked done after the threads start, so they first wait inside next_work.
    s.mark_scan_done();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(s.is_finished());
    for (size_t f = 0; f < sizes.size(); ++f) {
      EXPECT_EQ(completions[f].load(), 1) << "file " << f;
      for (uint64_t i = 0; i < sizes[f]; ++i) {
        ASSERT_EQ(bytes[f][i].load(), 1) << "file " << f << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vez
