/*
 * Tests for CopyScheduler, which hands out whole files, queued byte ranges and file steps to
 * workers and keeps counters of what is queued, claimed and active. The tests fix the order in
 * which work leaves the scheduler and when a range is split, either on publish or by an idle
 * worker. They also fix when the copy counts as finished and how failure and stop affect
 * completion. Further tests cover small batches with chunk stealing, the file table's lazily built
 * copy-on-write records, and sampling, reserve workers and activation. The helpers unwrap work
 * items and read a range's bounds under its mutex.
 */
#include "copy/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/byte_units.h"
#include "base/mutex.h"
#include "platform/threads.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

ScheduledFileRecord file_of_size(uint64_t size) {
  ScheduledFileRecord r;
  r.size = size;
  return r;
}

// A wrong kind records a non-fatal failure and gives UINT64_MAX, so the test runs on.
uint64_t whole_file(const WorkItem& item) {
  auto* w = std::get_if<WholeFileItem>(&item);
  EXPECT_NE(w, nullptr) << "item index " << item.index();
  return w ? w->file : UINT64_MAX;
}

ActiveRangePtr range_of(const WorkItem& item) {
  auto* r = std::get_if<RangeItem>(&item);
  EXPECT_NE(r, nullptr) << "item index " << item.index();
  return r ? r->range : nullptr;
}

// next is the first byte not yet handed out; end may shrink when the range is split.
std::pair<uint64_t, uint64_t> bounds(const ActiveRangePtr& range) {
  MutexLock lock(range->mutex);
  return {range->next, range->end};
}

// The minimum split is the larger of two blocks and the given minimum: 8 MiB beats 1 MiB, and 32
// MiB beats 2 MiB.
TEST(SchedulerTest, MinimumSplitIsAtLeastTwoBlocks) {
  CopyScheduler s(4 * kMiB, 1 * kMiB);
  EXPECT_EQ(s.minimum_split(), 8 * kMiB);
  CopyScheduler t(1 * kMiB, 32 * kMiB);
  EXPECT_EQ(t.minimum_split(), 32 * kMiB);
}

// The index's 64 bits are reversed, so applying it twice gives the index back.
TEST(SchedulerTest, BitReversedKeys) {
  EXPECT_EQ(reverse_file_index(0), 0u);
  EXPECT_EQ(reverse_file_index(1), 1ull << 63);
  EXPECT_EQ(reverse_file_index(reverse_file_index(12345)), 12345u);
}

// Among equal sizes the greater reversed key leaves first. Indices 0..3 reverse to 0, 2^63, 2^62
// and 2^63+2^62, so the order is 3, 1, 2, 0.
TEST(SchedulerTest, EqualFilesLeaveInBitReversedOrderAndLargestFirst) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  for (int i = 0; i < 4; ++i) s.register_file(file_of_size(10), nullptr);
  s.register_file(file_of_size(11), nullptr);  // index 4: larger, leaves first
  s.mark_scan_done();
  std::vector<uint64_t> order;
  for (int i = 0; i < 5; ++i) order.push_back(whole_file(s.next_work()));
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 3, 1, 2, 0}));
}

// Index 1 reverses to 2^63 and index 0 to 0, so 1 leaves first.
TEST(SchedulerTest, TwoEqualFilesTakeIndexOneFirst) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  s.register_file(file_of_size(7), nullptr);
  s.register_file(file_of_size(7), nullptr);
  s.mark_scan_done();
  EXPECT_EQ(whole_file(s.next_work()), 1u);
  EXPECT_EQ(whole_file(s.next_work()), 0u);
}

// The range is cut at 34 and 67 MiB, which are 100/3 and 200/3 MiB rounded up to the 1 MiB block.
// The publisher keeps [0,34); the other two pieces are queued, and the whole budget is spent.
TEST(SchedulerTest, PublishSplitsASingleRangeByTheBudget) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  s.register_file(file_of_size(100 * kMiB), nullptr);
  s.mark_scan_done();
  uint64_t f = whole_file(s.next_work());
  s.set_split_budget(4);
  ActiveRangePtr first = s.publish_file_ranges(f, {{0, 100 * kMiB}});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bounds(first), std::make_pair(uint64_t{0}, 34 * kMiB));
  EXPECT_EQ(s.split_budget(), 0u);
  auto c = s.counters();
  EXPECT_EQ(c.queued_ranges, 2u);
  EXPECT_EQ(c.queued_range_bytes, 66 * kMiB);
  EXPECT_EQ(c.outstanding_files, 1u);
  EXPECT_EQ(c.claimed_files, 0u);
  // The two queued pieces are both 33 MiB long; the later one leaves first.
  EXPECT_EQ(bounds(range_of(s.next_work())), std::make_pair(67 * kMiB, 100 * kMiB));
  EXPECT_EQ(bounds(range_of(s.next_work())), std::make_pair(34 * kMiB, 67 * kMiB));
}

struct NoSplitCase {
  const char* name;
  uint64_t budget;
  uint64_t start;
  bool other_file_queued;
};

// No split happens with a budget of one, with a start off the block grid (512 with 1 MiB blocks),
// or while another whole file waits. Each case still zeroes the budget.
TEST(SchedulerTest, PublishSplitsNothingOutsideItsConditions) {
  for (const NoSplitCase& c :
       {NoSplitCase{"budget one", 1, 0, false}, NoSplitCase{"unaligned start", 4, 512, false},
        NoSplitCase{"whole files queued", 4, 0, true}}) {
    SCOPED_TRACE(c.name);
    CopyScheduler s(1 * kMiB, 32 * kMiB);
    s.register_file(file_of_size(100 * kMiB), nullptr);
    if (c.other_file_queued) s.register_file(file_of_size(1), nullptr);
    s.mark_scan_done();
    uint64_t f = whole_file(s.next_work());
    s.set_split_budget(c.budget);
    ActiveRangePtr first = s.publish_file_ranges(f, {{c.start, 100 * kMiB}});
    EXPECT_EQ(bounds(first), std::make_pair(c.start, 100 * kMiB));
    EXPECT_EQ(s.counters().queued_ranges, 0u);
    EXPECT_EQ(s.split_budget(), 0u);
  }
}

// A claimed empty file keeps the copy unfinished until its empty publish releases the claim.
TEST(SchedulerTest, PublishingNothingReleasesTheClaimAndConsumesTheBudget) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  s.register_file(file_of_size(0), nullptr);
  s.mark_scan_done();
  uint64_t f = whole_file(s.next_work());
  EXPECT_FALSE(s.is_finished());
  s.set_split_budget(3);
  EXPECT_EQ(s.publish_file_ranges(f, {}), nullptr);
  EXPECT_EQ(s.split_budget(), 0u);
  auto c = s.counters();
  EXPECT_EQ(c.claimed_files, 0u);
  EXPECT_EQ(c.queued_ranges, 0u);
  EXPECT_TRUE(s.is_finished());
  EXPECT_TRUE(std::holds_alternative<DoneItem>(s.next_work()));
}

// Block 1 and minimum split 2. Each publisher keeps [50,60), so only the extra ranges are queued.
// The two 10-byte ranges leave first, file 5 ahead of file 2, and then file 1's 5-byte range.
TEST(SchedulerTest, LongestRangeFirstThenGreaterFileIndex) {
  CopyScheduler s(1, 2);
  for (int i = 0; i < 6; ++i) s.register_file(file_of_size(100), nullptr);
  s.mark_scan_done();
  std::vector<uint64_t> files;
  for (int i = 0; i < 6; ++i) files.push_back(whole_file(s.next_work()));
  // Files 2 and 5 publish one extra range of length 10; file 1 one of 5.
  for (uint64_t f : files) {
    if (f == 2 || f == 5) {
      s.publish_file_ranges(f, {{50, 60}, {0, 10}});
    } else if (f == 1) {
      s.publish_file_ranges(f, {{50, 60}, {0, 5}});
    } else {
      s.publish_file_ranges(f, {{50, 60}});
    }
  }
  auto a = range_of(s.next_work());
  EXPECT_EQ(a->file, 5u);
  auto b = range_of(s.next_work());
  EXPECT_EQ(b->file, 2u);
  auto c = range_of(s.next_work());
  EXPECT_EQ(c->file, 1u);
  EXPECT_EQ(bounds(c), std::make_pair(uint64_t{0}, uint64_t{5}));
}

TEST(SchedulerTest, WorkersWaitUntilTheScanIsDone) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(5), nullptr);
  // Before the scan is done nothing is handed out, even with a file registered.
  EXPECT_FALSE(s.try_next_work().has_value());
  vez::testing::TestTask taken([&] { return s.next_work(); });
  // The worker is parked until the scan is marked done.
  while (s.counters().waiting_workers == 0) platform::yield_thread();
  EXPECT_FALSE(taken.ready_within(std::chrono::milliseconds(20)));
  s.mark_scan_done();
  EXPECT_EQ(whole_file(taken.get()), 0u);
}

TEST(SchedulerTest, ARegistrationAfterTheScanWakesOneWorker) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(5), nullptr);
  s.mark_scan_done();
  // The claim keeps the copy unfinished, so the second next_work waits instead of returning
  // DoneItem. The empty publish at the end releases it.
  uint64_t f = whole_file(s.next_work());  // claimed: the copy is not finished
  vez::testing::TestTask taken([&] { return s.next_work(); });
  while (s.counters().waiting_workers == 0) platform::yield_thread();
  s.register_file(file_of_size(3), nullptr);
  EXPECT_EQ(whole_file(taken.get()), 1u);
  s.publish_file_ranges(f, {});
}

// With a 32 MiB minimum, an idle worker splits an active range only when 64 MiB or more are left,
// at the middle. 63 MiB stays whole; 64 MiB splits at 32 MiB.
TEST(SchedulerTest, IdleWorkersSplitOnlyRangesOfTwiceTheMinimumSplit) {
  for (uint64_t left : {63 * kMiB, 64 * kMiB}) {
    SCOPED_TRACE(left);
    CopyScheduler s(1 * kMiB, 32 * kMiB);
    s.register_file(file_of_size(left), nullptr);
    s.mark_scan_done();
    uint64_t f = whole_file(s.next_work());
    ActiveRangePtr mine = s.publish_file_ranges(f, {{0, left}});
    auto item = s.try_next_work();
    if (left < 64 * kMiB) {
      EXPECT_FALSE(item.has_value());
      EXPECT_EQ(bounds(mine), std::make_pair(uint64_t{0}, left));
    } else {
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(bounds(range_of(*item)), std::make_pair(32 * kMiB, 64 * kMiB));
      EXPECT_EQ(bounds(mine), std::make_pair(uint64_t{0}, 32 * kMiB));
    }
  }
}

TEST(SchedulerTest, SplitMiddleIsRoundedUpToABlock) {
  CopyScheduler s(10, 20);
  s.register_file(file_of_size(1000), nullptr);
  s.mark_scan_done();
  uint64_t f = whole_file(s.next_work());
  ActiveRangePtr mine = s.publish_file_ranges(f, {{0, 1000}});
  {
    MutexLock lock(mine->mutex);
    mine->next = 3;  // the owner read 3 bytes; middle 501.5 -> 501 -> 510
  }
  auto other = range_of(*s.try_next_work());
  EXPECT_EQ(bounds(other), std::make_pair(uint64_t{510}, uint64_t{1000}));
  EXPECT_EQ(bounds(mine), std::make_pair(uint64_t{3}, uint64_t{510}));
  // Retiring the first piece returns false while the other is outstanding; the last retire returns
  // true.
  EXPECT_FALSE(s.retire_active_range(mine));
  EXPECT_TRUE(s.retire_active_range(other));
}

// After a stop, or once the file is failed, its last piece does not complete it, yet the file
// stops being outstanding. mark_file_failed returns true only the first time.
TEST(SchedulerTest, LastPieceOfAFailedFileOrAStoppedCopyIsNotComplete) {
  for (bool stop : {false, true}) {
    CopyScheduler s(1, 2);
    s.register_file(file_of_size(10), nullptr);
    s.mark_scan_done();
    uint64_t f = whole_file(s.next_work());
    ActiveRangePtr r = s.publish_file_ranges(f, {{0, 10}});
    if (stop) {
      s.stop();
    } else {
      EXPECT_TRUE(s.mark_file_failed(f));
      EXPECT_FALSE(s.mark_file_failed(f));
      EXPECT_TRUE(s.file_failed(f));
    }
    EXPECT_FALSE(s.retire_active_range(r));
    EXPECT_EQ(s.counters().outstanding_files, 0u);
  }
}

// Finished needs the scan done, no file claimed and no range active.
TEST(SchedulerTest, FinishedOnlyWithNothingClaimedOrActive) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(10), nullptr);
  EXPECT_FALSE(s.is_finished());
  s.mark_scan_done();
  EXPECT_FALSE(s.is_finished());
  uint64_t f = whole_file(s.next_work());
  EXPECT_FALSE(s.is_finished());  // claimed, queues empty
  ActiveRangePtr r = s.publish_file_ranges(f, {{0, 10}});
  EXPECT_FALSE(s.is_finished());  // a range is active
  EXPECT_TRUE(s.retire_active_range(r));
  EXPECT_TRUE(s.is_finished());
}

TEST(SchedulerTest, TailsAndGiveBacksReturnUnreadBytes) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(100), nullptr);
  s.mark_scan_done();
  uint64_t f = whole_file(s.next_work());
  ActiveRangePtr r = s.publish_file_ranges(f, {{0, 100}});
  {
    MutexLock lock(r->mutex);
    r->next = 40;
  }
  // requeue_range_tail sets the owner's end to its next and queues the rest as a new range.
  s.requeue_range_tail(r);
  EXPECT_EQ(bounds(r), std::make_pair(uint64_t{40}, uint64_t{40}));
  EXPECT_FALSE(s.retire_active_range(r));  // the tail is still outstanding
  ActiveRangePtr tail = range_of(s.next_work());
  EXPECT_EQ(bounds(tail), std::make_pair(uint64_t{40}, uint64_t{100}));
  // A session failed after 10 more bytes: copy again from 40.
  s.give_back_active_range(tail, 40);
  ActiveRangePtr again = range_of(s.next_work());
  EXPECT_EQ(bounds(again), std::make_pair(uint64_t{40}, uint64_t{100}));
  // Given back with nothing left: the piece is done and the publish step queued.
  s.give_back_active_range(again, 100);
  auto step = s.next_work();
  ASSERT_TRUE(std::holds_alternative<FileStepItem>(step));
  EXPECT_EQ(std::get<FileStepItem>(step).file, f);
  EXPECT_EQ(std::get<FileStepItem>(step).step, kPublishStep);
  EXPECT_TRUE(s.is_finished());
}

TEST(SchedulerTest, TakeFileRangeContinuesWithTheSameFile) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(100), nullptr);
  s.register_file(file_of_size(100), nullptr);
  s.mark_scan_done();
  uint64_t a = whole_file(s.next_work());
  uint64_t b = whole_file(s.next_work());
  s.publish_file_ranges(a, {{0, 10}, {10, 30}, {30, 40}});
  s.publish_file_ranges(b, {{0, 50}, {50, 100}});
  // take_file_range takes only ranges of the named file. a's queued ranges are [10,30) and
  // [30,40), since the publisher kept [0,10); b's ranges are never returned.
  auto [live, none] = s.take_file_range(a, true, 15);  // a's greatest is 20 > 15
  EXPECT_TRUE(live);
  EXPECT_EQ(none, nullptr);
  auto [live2, r] = s.take_file_range(a, true, 20);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(bounds(r), std::make_pair(uint64_t{10}, uint64_t{30}));
  EXPECT_EQ(s.take_file_range(a, false, 100).second, nullptr);
  s.mark_file_failed(a);
  // Once a is failed, the first value is false.
  EXPECT_FALSE(s.take_file_range(a, true, 100).first);
}

// Steps leave newest first: 8 was pushed after 7. Both leave before the whole file.
TEST(SchedulerTest, FileStepsAreTakenNewestFirstBeforeWholeFiles) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(9), nullptr);
  s.mark_scan_done();
  s.push_file_step(7, kPublishStep);
  s.push_file_step(8, kRetryStep);
  auto first = s.next_work();
  ASSERT_TRUE(std::holds_alternative<FileStepItem>(first));
  EXPECT_EQ(std::get<FileStepItem>(first).file, 8u);
  EXPECT_EQ(std::get<FileStepItem>(first).step, kRetryStep);
  EXPECT_EQ(std::get<FileStepItem>(s.next_work()).file, 7u);
  EXPECT_EQ(whole_file(s.next_work()), 0u);
}

TEST(SchedulerTest, SmallBatchCountersAndChunkSteal) {
  CopyScheduler s(1, 2);
  for (int i = 0; i < 6; ++i) s.register_file(file_of_size(10 + i), nullptr);
  s.mark_scan_done();
  // File 5 is the largest, at 15 bytes, and leaves first, leaving five files queued.
  uint64_t first = whole_file(s.next_work());  // file 5 (size 15)
  SmallBatchStart start = s.begin_small_batch();
  EXPECT_EQ(start.queued_files, 5u);
  EXPECT_EQ(start.batch_builders, 0u);
  // The size limit stops at the heap's top (14 > 13) though smaller files lie below.
  EXPECT_TRUE(s.take_small_batch_files(5, 13, 1000).empty());
  auto more = s.take_small_batch_files(3, 100, 30);  // 14 + 13 = 27; 27 + 12 > 30
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0], std::make_pair(uint64_t{14}, uint64_t{4}));
  EXPECT_EQ(more[1], std::make_pair(uint64_t{13}, uint64_t{3}));
  // The commit counts the starting file too, so three are claimed and batched.
  s.commit_small_batch(3);
  auto c = s.counters();
  EXPECT_EQ(c.claimed_files, 3u);
  EXPECT_EQ(c.batched_files, 3u);
  EXPECT_EQ(c.batch_builders, 1u);

  auto queue = std::make_shared<SmallBatchQueue>();
  queue->files = {{15, first}, {14, 4}, {13, 3}};
  {
    vez::MutexLock lock(queue->mutex);
    queue->owned = {1, 1, 1};
    queue->chunks.push_back({1, 3});
  }
  s.register_batch_queue(queue);
  // The three queued files go first, then the chunk is stolen.
  for (int i = 0; i < 3; ++i) s.publish_file_ranges(whole_file(s.next_work()), {});
  EXPECT_EQ(whole_file(s.next_work()), 4u);
  {
    vez::MutexLock lock(queue->mutex);
    EXPECT_EQ(queue->owned, (std::vector<uint8_t>{1, 0, 0}));
  }
  c = s.counters();
  EXPECT_EQ(c.batched_files, 1u);
  EXPECT_EQ(c.claimed_files, 2u);  // the owner's file and the thief's
  EXPECT_EQ(c.queued_files, 1u);   // file 3 went back to the heap
  EXPECT_EQ(whole_file(s.next_work()), 3u);
  s.publish_file_ranges(3, {});
  s.publish_file_ranges(4, {});
  s.remove_batch_queue(queue);
  // Only position 0 is still owned, so the owner ends with one kept file.
  s.end_small_batch(1);
  EXPECT_TRUE(s.is_finished());
}

TEST(SchedulerTest, FileTableBlocksAndCopyOnWriteRecords) {
  CopyScheduler s(1, 2);
  for (uint64_t i = 0; i < 1025; ++i) {
    ScheduledFileRecord r = file_of_size(i);
    r.key = std::to_string(i);
    EXPECT_EQ(s.register_file(std::move(r), nullptr), i);
  }
  EXPECT_EQ(s.planned_file_count(), 1025u);
  EXPECT_EQ(s.file_record(1024)->key, "1024");
  // The sizes 0..1024 sum to 1024×1025/2.
  EXPECT_EQ(s.planned_files_total_size(1025), 1024u * 1025 / 2);

  auto before = s.file_record(7);
  // The update replaces the record: the pointer taken before still shows size 7.
  s.update_file_record(7, [](ScheduledFileRecord& r) {
    r.size = 99;
    r.attempts = 1;
  });
  EXPECT_EQ(before->size, 7u);
  EXPECT_EQ(s.file_record(7)->size, 99u);
  EXPECT_EQ(s.file_record(7)->attempts, 1u);
  // The completion counter is shared by every version.
  before->completed->store(5);
  EXPECT_EQ(s.file_record(7)->completed->load(), 5u);

  EXPECT_EQ(s.destination_entry(7), nullptr);
  Entry e;
  e.kind = EntryKind::kFile;
  e.mode = 0100600;
  s.set_destination_entry(7, e);
  EXPECT_EQ(s.destination_entry(7)->mode, 0100600u);

  // reset empties the table.
  s.reset();
  EXPECT_EQ(s.planned_file_count(), 0u);
}

TEST(SchedulerTest, ARecordIsBuiltWhileItsFileIsInFlight) {
  CopyScheduler s(1, 2);
  for (uint64_t i = 0; i < 3; ++i) {
    ScheduledFileRecord r = file_of_size(10 + i);
    r.destination_path = "/d/f" + std::to_string(i);
    Entry e;
    e.kind = EntryKind::kFile;
    e.size = 1;
    s.register_file(std::move(r), i == 1 ? std::make_shared<const Entry>(e) : nullptr);
  }
  // Sizes are read without building records.
  EXPECT_EQ(s.planned_files_total_size(3), 33u);
  EXPECT_EQ(s.file_size(2), 12u);
  EXPECT_EQ(s.built_record_count(), 0u);

  auto first = s.file_record(1);
  // The first file_record builds the record and keeps it; later calls return the same pointer.
  EXPECT_EQ(s.file_record(1), first);
  EXPECT_EQ(s.built_record_count(), 1u);
  s.update_file_record(1, [](ScheduledFileRecord& r) { r.size = 20; });
  EXPECT_EQ(s.file_size(1), 20u);
  // After the update, 10 + 20 + 12 = 42.
  EXPECT_EQ(s.planned_files_total_size(3), 42u);
  ASSERT_NE(s.destination_entry(1), nullptr);

  // Released: the record and destination entry go; the holder keeps its copy.
  s.release_file(1);
  EXPECT_EQ(s.built_record_count(), 0u);
  EXPECT_EQ(s.destination_entry(1), nullptr);
  EXPECT_EQ(first->destination_path, "/d/f1");
  // A record built after release comes from the registration again, so size 11 with a new
  // completion counter.
  EXPECT_EQ(s.file_record(1)->size, 11u);
  EXPECT_NE(s.file_record(1)->completed, first->completed);
}

TEST(SchedulerTest, AnUnkeptRecordIsBuiltAfreshOrSharedWhileInFlight) {
  CopyScheduler s(1, 2);
  for (uint64_t i = 0; i < 2; ++i) {
    ScheduledFileRecord r = file_of_size(10 + i);
    r.destination_path = "/d/f" + std::to_string(i);
    s.register_file(std::move(r), nullptr);
  }
  // Not in flight: built as planned each time and never kept.
  auto a = s.file_record_unkept(0);
  auto b = s.file_record_unkept(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->destination_path, "/d/f0");
  EXPECT_EQ(b->size, 10u);
  EXPECT_EQ(s.built_record_count(), 0u);
  // In flight: the kept record, updates included.
  s.update_file_record(1, [](ScheduledFileRecord& r) { r.attempts = 1; });
  EXPECT_EQ(s.file_record_unkept(1), s.file_record(1));
  EXPECT_EQ(s.file_record_unkept(1)->attempts, 1u);
  EXPECT_EQ(s.built_record_count(), 1u);
  s.release_file(1);
  // After release the update is gone and the record is built from the registration again.
  EXPECT_EQ(s.file_record_unkept(1)->attempts, 0u);
  EXPECT_EQ(s.built_record_count(), 0u);
}

TEST(SchedulerTest, FilesWithPartialsAndAStopForSpace) {
  CopyScheduler s(1, 2);
  for (uint64_t f : {9u, 3u, 5u, 3u}) s.note_partial_begun(f);
  s.note_partial_ended(5);
  s.note_partial_ended(11);  // never begun: nothing to forget
  // The list is sorted ascending and holds each file once.
  EXPECT_EQ(s.files_with_partials(), (std::vector<uint64_t>{3, 9}));
  EXPECT_FALSE(s.stopped_for_space());
  s.stop();
  // A plain stop is not a stop for space; stop_for_space also sets is_stopped.
  EXPECT_FALSE(s.stopped_for_space()) << "a stop of another cause";
  s.stop_for_space();
  EXPECT_TRUE(s.stopped_for_space());
  EXPECT_TRUE(s.is_stopped());
}

TEST(SchedulerTest, TotalSizeSaturates) {
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(UINT64_MAX - 1), nullptr);
  s.register_file(file_of_size(5), nullptr);
  // (UINT64_MAX - 1) + 5 would wrap, so the sum clamps at UINT64_MAX.
  EXPECT_EQ(s.planned_files_total_size(2), UINT64_MAX);
}

TEST(SchedulerTest, StartupWorkUnits) {
  // 100 MiB holds three 32 MiB splits, and two workers cap that at 2. Three small files give three
  // units, and no file still gives one.
  EXPECT_EQ(startup_work_units(8, {100 * kMiB}, 32 * kMiB), 3u);
  EXPECT_EQ(startup_work_units(2, {100 * kMiB}, 32 * kMiB), 2u);
  EXPECT_EQ(startup_work_units(8, {1, 2, 3}, 32 * kMiB), 3u);
  EXPECT_EQ(startup_work_units(8, {}, 32 * kMiB), 1u);
}

// ---- Sampling, reserve workers and activation ----

TEST(SchedulerSampleTest, NothingBeforeTheScanIsDone) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  s.register_file(file_of_size(500 * kMiB), nullptr);
  // Before the scan is done the sample only repeats the figures passed in; counts and flags stay
  // zero or false.
  SchedulerSample sample = s.sample(4, 100, 524288);
  EXPECT_EQ(sample, (SchedulerSample{false, 0, 0, 0, 0, 4, 0, 100, false, false}));
}

TEST(SchedulerSampleTest, ParallelWithFewUnitsNeedsEnoughBytes) {
  for (uint64_t size : {128 * kMiB - 3, 128 * kMiB}) {
    CopyScheduler s(1 * kMiB, 32 * kMiB);
    s.register_file(file_of_size(size), nullptr);
    s.register_file(file_of_size(1), nullptr);
    s.register_file(file_of_size(2), nullptr);
    s.mark_scan_done();
    SchedulerSample sample = s.sample(4, 0, 0);
    EXPECT_EQ(sample.work_units, 3u);
    // Remaining bytes add up all three files.
    EXPECT_EQ(sample.remaining_bytes, size + 3);
    EXPECT_EQ(sample.parallel, size + 3 >= 128 * kMiB);
  }
}

TEST(SchedulerSampleTest, ActivityWeighsQueuedFiles) {
  CopyScheduler s(1 * kMiB, 32 * kMiB);
  for (int i = 0; i < 10; ++i) s.register_file(file_of_size(1), nullptr);
  s.mark_scan_done();
  // Ten 1-byte files weighed at 524288 give 10 + 10×524288. sufficient holds while the second
  // argument is at most that, and fails one above it.
  SchedulerSample sample = s.sample(4, 10 + 10 * 524288, 524288);
  EXPECT_EQ(sample.activity, 10u + 10u * 524288);
  EXPECT_TRUE(sample.parallel);
  EXPECT_TRUE(sample.sufficient);
  EXPECT_FALSE(s.sample(4, 10 + 10 * 524288 + 1, 524288).sufficient);
}

TEST(SchedulerSampleTest, WaitForEventReturnsAtOnceWhenThereIsAReason) {
  using namespace std::chrono;
  CopyScheduler s(1, 2);
  s.register_file(file_of_size(1), nullptr);
  s.set_reserve_workers(6);
  s.request_reserve_workers();
  auto t0 = steady_clock::now();
  // A pending reserve request makes the wait return at once. take_reserve_request hands out the
  // reserve count once and 0 after.
  s.wait_for_event(seconds(30));
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  EXPECT_EQ(s.take_reserve_request(), 6u);
  EXPECT_EQ(s.take_reserve_request(), 0u);
  s.stop();
  t0 = steady_clock::now();
  // A stopped copy also ends the wait at once.
  s.wait_for_event(seconds(30));
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
}

TEST(SchedulerSampleTest, ReserveRequestWithoutReserveWorkersChangesNothing) {
  CopyScheduler s(1, 2);
  s.request_reserve_workers();
  // With no reserve workers set, a request yields 0.
  EXPECT_EQ(s.take_reserve_request(), 0u);
}

TEST(SchedulerSampleTest, PendingWorkWhileAFileIsClaimed) {
  CopyScheduler s(1, 2);
  EXPECT_FALSE(s.has_pending_work());
  s.register_file(file_of_size(5), nullptr);
  EXPECT_TRUE(s.has_pending_work());
  s.mark_scan_done();
  uint64_t f = whole_file(s.next_work());
  EXPECT_TRUE(s.has_pending_work());  // claimed, not yet published
  ActiveRangePtr r = s.publish_file_ranges(f, {{0, 5}});
  EXPECT_TRUE(s.has_pending_work());  // an active range with bytes left
  {
    MutexLock lock(r->mutex);
    r->next = 5;
  }
  // Once next reaches end no bytes are pending, though the range is not retired.
  EXPECT_FALSE(s.has_pending_work());
}

TEST(SchedulerSampleTest, ActivationWakesEarlyWorkers) {
  CopyScheduler s(1, 2);
  vez::testing::TestTask early([&] { return s.wait_until_activated(); });
  // activate wakes a waiter with true, and later waits return true at once.
  s.activate();
  EXPECT_TRUE(early.get());
  EXPECT_TRUE(s.wait_until_activated());

  CopyScheduler t(1, 2);
  vez::testing::TestTask never([&] { return t.wait_until_activated(); });
  // Marking the scan done without activation releases the waiter with false.
  t.mark_scan_done();
  EXPECT_FALSE(never.get());
}

}  // namespace
}  // namespace vez
