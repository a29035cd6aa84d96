#include "fsops/batch_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The names of this process's threads that begin with `prefix`.
std::multiset<std::string> thread_names(const std::string& prefix) {
  std::multiset<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) names.insert(name);
  }
  ::closedir(d);
  return names;
}

// Where each chunk of a batch started and how long it was.
struct Chunks {
  Mutex mutex;
  std::vector<std::pair<size_t, size_t>> ranges;  // first index, length
};

TEST(BatchLayoutTest, ChunkLengthsAndCounts) {
  struct Case {
    size_t n, threads, length, chunks;
    bool parallel;
  };
  const Case cases[] = {
      {0, 32, 0, 0, false},    {31, 32, 31, 1, false}, {32, 32, 1, 32, true},
      {33, 32, 2, 17, true},   {1000, 32, 32, 32, true}, {64, 32, 2, 32, true},
      {40, 8, 5, 8, true},     {31, 8, 31, 1, false},  {1001, 8, 126, 8, true},
  };
  for (const auto& c : cases) {
    BatchLayout layout = batch_layout(c.n, c.threads);
    EXPECT_EQ(layout.chunk_length, c.length) << c.n << "/" << c.threads;
    EXPECT_EQ(layout.chunks, c.chunks) << c.n << "/" << c.threads;
    EXPECT_EQ(layout.parallel, c.parallel) << c.n << "/" << c.threads;
  }
}

// Runs a batch of n items whose chunk states record their ranges and
// whose items record the thread they ran on.
struct RecordedRun {
  std::vector<size_t> results;
  std::vector<std::pair<size_t, size_t>> chunks;
  std::set<std::string> threads;
  std::set<int64_t> thread_ids;
};

RecordedRun run_recorded(size_t n, BatchPoolKind kind = BatchPoolKind::kMetadata) {
  RecordedRun run;
  Mutex mutex;
  struct State {
    std::optional<size_t> first;
    size_t count = 0;
    std::vector<std::pair<size_t, size_t>>* out;
    Mutex* mutex;
    ~State() {
      if (!first) return;
      MutexLock lock(*mutex);
      out->emplace_back(*first, count);
    }
  };
  {
    auto results = parallel_batch_map(
        n, [&] { return std::make_unique<State>(State{{}, 0, &run.chunks, &mutex}); },
        [&](std::unique_ptr<State>& state, size_t i) {
          if (!state->first) state->first = i;
          EXPECT_EQ(*state->first + state->count, i) << "items of a chunk run in order";
          ++state->count;
          MutexLock lock(mutex);
          run.threads.insert(current_thread_name());
          run.thread_ids.insert(platform::current_thread_id());
          return i * 3;
        },
        kind);
    run.results = std::move(results);
  }
  std::sort(run.chunks.begin(), run.chunks.end());
  return run;
}

void expect_in_order(const RecordedRun& run, size_t n) {
  ASSERT_EQ(run.results.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(run.results[i], i * 3) << i;
}

TEST(ParallelBatchMapTest, SmallBatchRunsOnTheCallingThreadWithOneState) {
  RecordedRun run = run_recorded(31);
  expect_in_order(run, 31);
  EXPECT_EQ(run.thread_ids, std::set<int64_t>{platform::current_thread_id()});
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_EQ(run.chunks[0], std::make_pair(size_t{0}, size_t{31}));
}

TEST(ParallelBatchMapTest, LargeBatchesAreCutIntoContiguousChunksOnThePool) {
  struct Case {
    size_t n, length, chunks, last;
  };
  for (const Case& c : {Case{32, 1, 32, 1}, Case{33, 2, 17, 1}, Case{1000, 32, 32, 8}}) {
    RecordedRun run = run_recorded(c.n);
    expect_in_order(run, c.n);
    ASSERT_EQ(run.chunks.size(), c.chunks) << c.n;
    for (size_t k = 0; k < c.chunks; ++k) {
      EXPECT_EQ(run.chunks[k].first, k * c.length) << c.n;
      EXPECT_EQ(run.chunks[k].second, k + 1 == c.chunks ? c.last : c.length) << c.n;
    }
    EXPECT_EQ(run.thread_ids.count(platform::current_thread_id()), 0u) << c.n;
    for (const auto& name : run.threads) EXPECT_TRUE(name.starts_with("vez-metadata-")) << name;
  }
}

// Runs a batch of n items in which every item waits (up to a deadline)
// until `threads` distinct threads run items at once; true when they did.
bool run_until_threads_meet(size_t n, size_t threads, BatchPoolKind kind) {
  Mutex mutex;
  CondVar cv;
  std::set<int64_t> inside;
  auto results = parallel_batch_map(
      n,
      [&](size_t) {
        MutexLock lock(mutex);
        inside.insert(platform::current_thread_id());
        cv.notify_all();
        bool met =
            cv.wait_for(mutex, std::chrono::seconds(30), [&] { return inside.size() >= threads; });
        return met ? 1 : 0;
      },
      kind);
  for (int met : results) {
    if (!met) return false;
  }
  return results.size() == n;
}

std::multiset<std::string> numbered_names(const std::string& prefix, int count) {
  std::multiset<std::string> names;
  for (int i = 0; i < count; ++i) names.insert(prefix + std::to_string(i));
  return names;
}

TEST(ParallelBatchMapTest, ChunksThatWaitForEachOtherGrowThePoolTo32NamedThreadsOnce) {
  // 32 chunks of one item, each waiting for all the others: only a pool
  // that grows to one thread per waiting chunk can finish.
  EXPECT_TRUE(run_until_threads_meet(32, 32, BatchPoolKind::kMetadata));
  EXPECT_EQ(thread_names("vez-metadata-"), numbered_names("vez-metadata-", 32));
  run_recorded(1000);
  EXPECT_TRUE(run_until_threads_meet(64, 32, BatchPoolKind::kMetadata));
  EXPECT_EQ(thread_names("vez-metadata-"), numbered_names("vez-metadata-", 32));
}

TEST(ParallelBatchMapTest, ShortChunksAreDrainedWithoutStartingThePoolsEveryThread) {
  // Stat-like work is bounded by the processors: no more threads than
  // those start for it (unless chunks wait a long time).
  if (platform::usable_processors() >= 32) GTEST_SKIP() << "32 or more processors";
  // In a process of its own, so that no earlier test has grown the pool.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int round = 0; round < 3; ++round) {
          auto results = parallel_batch_map(size_t{1000}, [](size_t i) { return i; });
          if (results.size() != 1000 || results.back() != 999) std::_Exit(100);
        }
        std::_Exit(static_cast<int>(thread_names("vez-metadata-").size()));
      },
      [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) < 32;
      },
      "");
}

TEST(ParallelBatchMapTest, ChunksRunConcurrently) {
  // The first chunk waits until a chunk on another thread has started: with
  // chunks run one after another it would wait in vain until the deadline.
  Mutex mutex;
  CondVar cv;
  std::set<int64_t> started;
  bool met = false;
  auto results = parallel_batch_map(
      64,
      [&](size_t i) {
        MutexLock lock(mutex);
        started.insert(platform::current_thread_id());
        cv.notify_all();
        if (i == 0) {
          met = cv.wait_for(mutex, std::chrono::seconds(30), [&] { return started.size() > 1; });
        }
        return i;
      },
      BatchPoolKind::kMetadata);
  ASSERT_EQ(results.size(), 64u);
  EXPECT_TRUE(met) << "no second chunk ran while the first one waited";
}

TEST(ParallelBatchMapTest, DirectoryStatPoolHas8NamedThreadsAnd8Chunks) {
  RecordedRun run = run_recorded(40, BatchPoolKind::kDirectoryStat);
  expect_in_order(run, 40);
  ASSERT_EQ(run.chunks.size(), 8u);
  // Eight chunks that wait for each other need all eight threads, and no
  // more are ever started.
  EXPECT_TRUE(run_until_threads_meet(40, 8, BatchPoolKind::kDirectoryStat));
  EXPECT_EQ(thread_names("vez-scan-stat-"), numbered_names("vez-scan-stat-", 8));
  EXPECT_TRUE(run_until_threads_meet(48, 8, BatchPoolKind::kDirectoryStat));
  EXPECT_EQ(thread_names("vez-scan-stat-"), numbered_names("vez-scan-stat-", 8));
}

TEST(ParallelBatchMapTest, ResultsKeepOrderWhenTheFirstChunkIsSlowest) {
  // 32 chunks of one item on 32 threads all run at once; the first item
  // waits until every other item has finished.
  Mutex mutex;
  CondVar cv;
  size_t others_done = 0;
  std::vector<size_t> finish_order;
  auto results = parallel_batch_map(size_t{32}, [&](size_t i) {
    MutexLock lock(mutex);
    if (i == 0) {
      cv.wait(mutex, [&] { return others_done == 31; });
    } else {
      ++others_done;
      cv.notify_all();
    }
    finish_order.push_back(i);
    return std::to_string(i);
  });
  EXPECT_NE(finish_order.front(), 0u);
  EXPECT_EQ(finish_order.back(), 0u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

TEST(ParallelBatchMapTest, ApplyStyleBatchOf1000AnswersEveryItemInOrder) {
  // Every fifth item fails; the failures stay in their own slots.
  auto results = parallel_batch_map(size_t{1000}, [](size_t i) -> std::optional<std::string> {
    if (i % 5 == 0) return "item " + std::to_string(i) + " failed";
    return std::nullopt;
  });
  ASSERT_EQ(results.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(results[i], "item " + std::to_string(i) + " failed");
    } else {
      EXPECT_FALSE(results[i].has_value()) << i;
    }
  }
}

TEST(ParallelBatchMapTest, AnUnexpectedFailureReachesTheCallerAfterTheOtherChunks) {
  std::atomic<size_t> ran{0};
  EXPECT_THROW(
      {
        parallel_batch_map(size_t{64}, [&](size_t i) {
          ++ran;
          if (i == 3) throw std::logic_error("item 3 broke");
          return i;
        });
      },
      std::logic_error);
  // The chunk of item 3 (items 2 and 3) stops at the throw; every other
  // chunk ran to its end.
  EXPECT_EQ(ran.load(), 64u);
  // The pool still serves.
  auto again = parallel_batch_map(size_t{64}, [](size_t i) { return i; });
  EXPECT_EQ(again.back(), 63u);
}

TEST(ParallelBatchMapTest, NestedBatchOnAPoolThreadRunsThere) {
  auto outer = parallel_batch_map(size_t{32}, [](size_t i) {
    auto inner = parallel_batch_map(size_t{40}, [](size_t j) { return current_thread_name() + ":" + std::to_string(j); });
    std::string first = inner.front();
    bool same_thread = true;
    for (const auto& s : inner) same_thread &= s.substr(0, s.find(':')) == first.substr(0, first.find(':'));
    return same_thread && first.starts_with("vez-metadata-") ? i : size_t{999};
  });
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(outer[i], i);
}

}  // namespace
}  // namespace vez
