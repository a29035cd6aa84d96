// Largest first, without scanning. Whole files wait in a max-heap keyed by
// (size, bit-reversed index): the reversed index spreads equal-size files
// of one directory over the hand-out order instead of feeding them in
// registration order. Ranges wait per file in an ordered set, and a second
// ordered set holds each file's greatest range, so the longest range of the
// copy is always the greatest element of that one set.
//
// A range being copied stays visible (its ActiveRange) so that an idle
// worker can split it at a block boundary rather than wait for the one
// worker that owns the file's last large range. `outstanding` counts a
// file's pieces (queued or active); the piece that brings it to zero tells
// its worker to publish the file.
#include "copy/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/mutex.h"
#include "base/saturating.h"
#include "copy/packed_files.h"

namespace vez {
namespace {

// Writes the message to stderr and aborts, so it never returns and callers may use it where a
// value would otherwise be needed. The `%.*s` form prints the string_view by length, since its
// text need not end in a null byte.
[[noreturn]] void invariant_failed(std::string_view what) {
  std::fprintf(stderr, "vez: internal error: copy scheduler: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Shifts bits out of `index` from the lowest up and into `out` from the top, so bit 0 lands in bit
// 63. Example: 1 becomes 2^63, 2 becomes 2^62, 3 becomes 2^63 + 2^62. Applying it twice gives the
// index back, which next_work_locked relies on to turn a heap key into a file index. For four
// equal-size files 0..3 the max-heap then hands out 3, 1, 2, 0.
uint64_t reverse_file_index(uint64_t index) {
  uint64_t out = 0;
  for (int i = 0; i < 64; ++i) {
    out = (out << 1) | (index & 1);
    index >>= 1;
  }
  return out;
}

// Example: sizes {10 MiB, 1 KiB} with a 4 MiB minimum split give 2 + 1 = 3 units, and a request
// for 8 yields 3. No sizes give 1, and a request of 0 also gives 1.
uint64_t startup_work_units(uint64_t requested, const std::vector<uint64_t>& sizes,
                            uint64_t minimum_split) {
  if (minimum_split == 0) invariant_failed("assertion failed: min_split > 0");
  uint64_t units = 0;
  for (uint64_t size : sizes) {
    uint64_t pieces = size / minimum_split;
    // A file smaller than the split still counts as one unit. The saturating add keeps a huge file
    // list from wrapping.
    units = saturating_add(units, std::max<uint64_t>(1, pieces));
  }
  units = std::max<uint64_t>(units, 1);
  return std::max<uint64_t>(1, std::min(units, requested));
}

// The lock is needed because the owner advances `next` while a splitting worker may lower `end`.
// The comparison returns 0 rather than wrapping when `next` has passed `end`.
uint64_t ActiveRange::remaining() {
  MutexLock lock(mutex);
  return next < end ? end - next : 0;
}

// ---------------------------------------------------------------------------
// RangeQueue

void RangeQueue::insert_ranges(uint64_t file,
                               const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  // The early return matters: `files_[file]` below would otherwise create an empty set and then
  // dereference its `rbegin()`.
  if (ranges.empty()) return;
  // `largest_` holds exactly one (length, file, offset) per file with queued ranges, namely that
  // file's greatest. The old greatest is read first so its entry can be replaced.
  auto before = greatest_of(file);
  auto& set = files_[file];
  for (auto [start, end] : ranges) {
    if (end <= start) invariant_failed("an empty range was queued");
    // The set is keyed by (length, start), so queuing the same start with the same length twice
    // aborts.
    if (!set.emplace(end - start, start).second) invariant_failed("a range was queued twice");
    bytes_ += end - start;
  }
  auto after = *set.rbegin();
  // Example: a file holding (4096, 0) gets (8192, 4096). Its entry in `largest_` changes from
  // (4096, file, 0) to (8192, file, 4096). When the greatest is unchanged, `largest_` is left
  // alone.
  if (!before || *before != after) {
    if (before) largest_.erase({before->first, file, before->second});
    largest_.emplace(after.first, file, after.second);
  }
  count_ += ranges.size();
}

// The caller names the range as greatest() or greatest_of() returned it. Only when it was the
// file's greatest does the file's entry in `largest_` move to the next greatest. The file's set is
// dropped once empty, so `files_` never holds an empty set.
RangeQueue::Taken RangeQueue::remove_range(uint64_t length, uint64_t file, uint64_t offset) {
  auto it = files_.find(file);
  if (it == files_.end()) invariant_failed("a range of a file without queued ranges was removed");
  auto& set = it->second;
  std::pair<uint64_t, uint64_t> pair{length, offset};
  if (*set.rbegin() == pair) {
    set.erase(std::prev(set.end()));
    largest_.erase({length, file, offset});
    if (!set.empty()) largest_.emplace(set.rbegin()->first, file, set.rbegin()->second);
  } else if (set.erase(pair) == 0) {
    invariant_failed("a range that is not queued was removed");
  }
  if (set.empty()) files_.erase(it);
  --count_;
  bytes_ -= length;
  // The queue stores (length, offset), and the taken range is rebuilt as [offset, offset +
  // length).
  return {file, offset, offset + length};
}

std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> RangeQueue::greatest() const {
  if (largest_.empty()) return std::nullopt;
  return *largest_.rbegin();
}

std::optional<std::pair<uint64_t, uint64_t>> RangeQueue::greatest_of(uint64_t file) const {
  auto it = files_.find(file);
  if (it == files_.end() || it->second.empty()) return std::nullopt;
  return *it->second.rbegin();
}

// Empties the queue without any checks; used by CopyScheduler::reset.
void RangeQueue::clear() {
  files_.clear();
  largest_.clear();
  count_ = 0;
  bytes_ = 0;
}

// ---------------------------------------------------------------------------
// CopyScheduler

CopyScheduler::CopyScheduler(uint64_t block_size, uint64_t minimum_split)
    : block_size_(block_size == 0 ? 1 : block_size),
      minimum_split_(std::max(minimum_split, saturating_mul(2, block_size == 0 ? 1 : block_size))) {
  // Every file-table lookup goes through `packed`; reset() replaces it with a fresh table.
  table_.packed = std::make_unique<PackedFileTable>();
}

CopyScheduler::~CopyScheduler() = default;

void CopyScheduler::check_planned_locked(uint64_t file) const {
  // Indices come from PackedFileTable::append, so any index at or above its count is a file that
  // was never registered.
  if (file >= table_.packed->count()) invariant_failed("a file index beyond the planned files");
}

// Builds the full record from the packed form once and keeps it in `built`. Every later reader
// then shares one record and its `completed` counter until release_file drops it.
std::shared_ptr<const ScheduledFileRecord> CopyScheduler::record_locked(uint64_t file) {
  auto it = table_.built.find(file);
  if (it != table_.built.end()) return it->second;
  check_planned_locked(file);
  auto record = std::make_shared<const ScheduledFileRecord>(table_.packed->unpack(file));
  table_.built.emplace(file, record);
  return record;
}

uint64_t CopyScheduler::register_file(ScheduledFileRecord record,
                                      std::shared_ptr<const Entry> destination) {
  uint64_t size = record.size;
  uint64_t index = 0;
  {
    MutexLock lock(table_mutex_);
    index = table_.packed->append(record);
    if (destination) table_.destinations.emplace(index, std::move(destination));
  }
  MutexLock lock(mutex_);
  push_queued_file_locked(index, size);
  // Before the scan is done nothing is handed out anyway; mark_scan_done then wakes every waiting
  // worker.
  if (scan_done_) work_available_.notify_one();
  return index;
}

void CopyScheduler::activate() {
  MutexLock lock(mutex_);
  if (started_) return;
  // Only the first call wakes the workers blocked in wait_until_activated.
  started_ = true;
  work_available_.notify_all();
}

void CopyScheduler::mark_scan_done() {
  MutexLock lock(mutex_);
  scan_done_ = true;
  work_available_.notify_all();
  tuner_wakeup_.notify_one();
}

void CopyScheduler::stop() {
  MutexLock lock(mutex_);
  // Nothing shown clears `stopped_`, so the stop is final. next_work_locked answers DoneItem from
  // then on, even with work still queued.
  stopped_ = true;
  work_available_.notify_all();
  tuner_wakeup_.notify_one();
}

bool CopyScheduler::is_stopped() {
  MutexLock lock(mutex_);
  return stopped_;
}

bool CopyScheduler::finished_locked() const {
  // Files sitting in a small batch need no separate check: take_small_batch_files raised
  // `claimed_files_` for them.
  return scan_done_ && claimed_files_ == 0 && active_ranges_.empty() && queued_files_.empty() &&
         range_queue_.empty() && file_steps_.empty();
}

bool CopyScheduler::is_finished() {
  MutexLock lock(mutex_);
  return finished_locked();
}

// Clears the file table and the queues. `started_`, `scan_done_`, `stopped_`, the claim and batch
// counters and `partial_files_` keep their values.
void CopyScheduler::reset() {
  {
    MutexLock lock(table_mutex_);
    table_ = FileTable{};
    table_.packed = std::make_unique<PackedFileTable>();
  }
  MutexLock lock(mutex_);
  queued_files_.clear();
  queued_file_bytes_ = 0;
  file_steps_.clear();
  active_ranges_.clear();
  batch_queues_.clear();
  range_queue_.clear();
  outstanding_.clear();
  failed_files_.clear();
}

void CopyScheduler::push_queued_file_locked(uint64_t file, uint64_t size) {
  // The heap orders by size, then by the reversed index, so its front is the largest file. The key
  // is decoded again when the file is handed out.
  queued_files_.push_back({size, reverse_file_index(file)});
  std::push_heap(queued_files_.begin(), queued_files_.end());
  queued_file_bytes_ = saturating_add(queued_file_bytes_, size);
}

void CopyScheduler::add_outstanding_locked(uint64_t file, uint32_t n) { outstanding_[file] += n; }

// Listing the range in `active_ranges_` lets idle workers split it and lets remaining_bytes_locked
// count its unread bytes. It stays listed until retire_active_range or give_back_active_range
// removes it.
ActiveRangePtr CopyScheduler::open_range_locked(uint64_t file, uint64_t start, uint64_t end) {
  auto range = std::make_shared<ActiveRange>(file, start, end);
  active_ranges_.push_back(range);
  return range;
}

void CopyScheduler::remove_active_locked(const ActiveRangePtr& range) {
  std::erase(active_ranges_, range);
}

WorkItem CopyScheduler::next_work() {
  MutexLock lock(mutex_);
  // The loop re-checks after every wakeup, because another worker may have taken the item or the
  // wakeup was spurious. `waiting_workers_` tells take_file_range how many workers are idle.
  for (;;) {
    if (auto item = next_work_locked()) return std::move(*item);
    ++waiting_workers_;
    work_available_.wait(mutex_);
    --waiting_workers_;
  }
}

std::optional<WorkItem> CopyScheduler::try_next_work() {
  MutexLock lock(mutex_);
  return next_work_locked();
}

std::optional<WorkItem> CopyScheduler::next_work_locked() {
  if (stopped_) {
    // The tuner is woken as well, so it sees the stop.
    tuner_wakeup_.notify_one();
    return DoneItem{};
  }
  if (!scan_done_) return std::nullopt;
  // The longest queued range.
  if (auto top = range_queue_.greatest()) {
    auto [length, file, offset] = *top;
    // The piece was already counted in `outstanding_` when it was queued, by publish_file_ranges,
    // requeue_range_tail or a split.
    auto taken = range_queue_.remove_range(length, file, offset);
    return RangeItem{open_range_locked(file, taken.start, taken.end)};
  }
  // The newest file step.
  if (!file_steps_.empty()) {
    // Steps are taken newest first.
    auto [file, step] = file_steps_.back();
    file_steps_.pop_back();
    return FileStepItem{file, step};
  }
  // The largest whole file.
  if (!queued_files_.empty()) {
    std::pop_heap(queued_files_.begin(), queued_files_.end());
    QueuedFile top = queued_files_.back();
    queued_files_.pop_back();
    // `queued_file_bytes_` saturates, so it is clamped at zero instead of wrapping.
    queued_file_bytes_ -= std::min(queued_file_bytes_, top.size);
    // The claim lasts until publish_file_ranges or end_small_batch releases it.
    ++claimed_files_;
    return WholeFileItem{reverse_file_index(top.key)};
  }
  // Half of the largest range being copied.
  ActiveRangePtr widest;
  uint64_t widest_remaining = 0;
  for (const auto& range : active_ranges_) {
    uint64_t remaining = range->remaining();
    if (remaining >= saturating_mul(2, minimum_split_) && remaining > widest_remaining) {
      widest = range;
      widest_remaining = remaining;
    }
  }
  if (widest) {
    MutexLock range_lock(widest->mutex);
    uint64_t next = widest->next;
    uint64_t end = widest->end;
    // The midpoint is rounded up to a block boundary. Example: 1 MiB blocks, next 1,000,000 and
    // end 9,000,000 give mid 5,000,000. Its remainder of 805,696 rounds it up to 5,242,880, so the
    // owner keeps [1,000,000, 5,242,880) and the new piece is [5,242,880, 9,000,000).
    uint64_t mid = next + (end - next) / 2;
    uint64_t rem = mid % block_size_;
    if (rem != 0) mid = saturating_add(mid, block_size_ - rem);
    // The owner may have advanced `next` since remaining() was read, or rounding may reach `end`.
    // If either happens, no split is made and the search falls through to batch chunks.
    if (next < mid && mid < end) {
      widest->end = mid;
      range_lock.unlock();
      // The new piece counts as outstanding, so the file is finished only after both halves
      // retire.
      add_outstanding_locked(widest->file, 1);
      return RangeItem{open_range_locked(widest->file, mid, end)};
    }
  }
  // The newest unread chunk of another worker's small batch.
  for (const auto& queue : batch_queues_) {
    MutexLock queue_lock(queue->mutex);
    if (queue->chunks.empty()) continue;
    // The owner reads chunks from the front, while thieves take them from the back.
    SmallBatchQueue::Chunk chunk = queue->chunks.back();
    queue->chunks.pop_back();
    if (chunk.first >= chunk.last || chunk.last > queue->files.size()) {
      invariant_failed("an empty or out-of-range small-batch chunk");
    }
    // Clearing the owned flags tells the batch owner these files are no longer its own.
    for (size_t i = chunk.first; i < chunk.last; ++i) queue->owned[i] = 0;
    // Of the n stolen files, the first stays claimed as a whole file and the other n - 1 go back
    // to the heap. Example with n = 4: `batched_files_` drops by 4 and `claimed_files_` by 3.
    uint64_t n = chunk.last - chunk.first;
    if (batched_files_ < n || claimed_files_ + 1 < n) {
      invariant_failed("a stolen chunk exceeds the batched or claimed files");
    }
    batched_files_ -= n;
    claimed_files_ = claimed_files_ + 1 - n;
    for (size_t i = chunk.first + 1; i < chunk.last; ++i) {
      // `files` holds (size, index) pairs, while push_queued_file_locked takes (index, size).
      push_queued_file_locked(queue->files[i].second, queue->files[i].first);
    }
    uint64_t first = queue->files[chunk.first].second;
    queue_lock.unlock();
    // The requeued files can feed other waiting workers, so all of them are woken.
    work_available_.notify_all();
    return WholeFileItem{first};
  }
  // Nothing is claimed or in flight, so no further work can appear.
  if (claimed_files_ == 0 && active_ranges_.empty()) {
    tuner_wakeup_.notify_one();
    return DoneItem{};
  }
  // Claimed files or active ranges may still produce ranges, steps or requeued files, so the
  // caller waits.
  return std::nullopt;
}

// Returns Q and B before this batch and counts the batch's first file in `batched_files_`. That
// first file's claim must already be in `claimed_files_`: end_small_batch releases `length` from
// both counters, while take_small_batch_files claims only the further files.
SmallBatchStart CopyScheduler::begin_small_batch() {
  MutexLock lock(mutex_);
  SmallBatchStart start{queued_files_.size(), batch_builders_};
  ++batch_builders_;
  ++batched_files_;
  return start;
}

std::vector<std::pair<uint64_t, uint64_t>> CopyScheduler::take_small_batch_files(
    uint64_t wanted, uint64_t size_limit, uint64_t budget) {
  MutexLock lock(mutex_);
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  uint64_t total = 0;
  // Only the heap's front is examined. The loop stops at the first front that is too large or
  // would exceed the budget, leaving every smaller file behind it queued. Example: a 1 MiB budget
  // with fronts of 600 KiB and 500 KiB takes only the 600 KiB file.
  while (taken.size() < wanted && !queued_files_.empty()) {
    uint64_t top = queued_files_.front().size;
    if (top > size_limit || saturating_add(total, top) > budget) break;
    std::pop_heap(queued_files_.begin(), queued_files_.end());
    QueuedFile file = queued_files_.back();
    queued_files_.pop_back();
    queued_file_bytes_ -= std::min(queued_file_bytes_, file.size);
    ++claimed_files_;
    total += top;
    taken.emplace_back(file.size, reverse_file_index(file.key));
  }
  return taken;
}

void CopyScheduler::commit_small_batch(uint64_t length) {
  MutexLock lock(mutex_);
  if (length == 0) invariant_failed("a small batch without files");
  // The first file was counted by begin_small_batch. Example: a length of 5 adds 4.
  batched_files_ += length - 1;
}

void CopyScheduler::end_small_batch(uint64_t length) {
  MutexLock lock(mutex_);
  // Both counters must still hold the batch's `length` files, and a builder must be open, before
  // they are released.
  if (claimed_files_ < length || batched_files_ < length || batch_builders_ == 0) {
    invariant_failed("a small batch released more files than it held");
  }
  claimed_files_ -= length;
  batched_files_ -= length;
  --batch_builders_;
  work_available_.notify_all();
}

void CopyScheduler::register_batch_queue(SmallBatchQueuePtr queue) {
  MutexLock lock(mutex_);
  batch_queues_.push_back(std::move(queue));
  work_available_.notify_all();
}

void CopyScheduler::remove_batch_queue(const SmallBatchQueuePtr& queue) {
  MutexLock lock(mutex_);
  std::erase(batch_queues_, queue);
}

// Ends the whole-file claim. `split_budget_` is swapped to zero, so only the first publish after
// set_split_budget can split.
ActiveRangePtr CopyScheduler::publish_file_ranges(
    uint64_t file, std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  MutexLock lock(mutex_);
  if (claimed_files_ == 0) invariant_failed("a file was published without a claim");
  --claimed_files_;
  uint64_t budget = split_budget_.exchange(0);
  // A split happens only when the budget allows at least two pieces, no whole file is waiting, and
  // the file needs one range that starts on a block boundary.
  if (budget > 1 && queued_files_.empty() && ranges.size() == 1 &&
      ranges[0].first % block_size_ == 0) {
    auto [start, end] = ranges[0];
    uint64_t blocks = (end - start) / block_size_;
    // `per` is the minimum split rounded up to whole blocks. Example: 1 MiB blocks, 4 MiB split
    // and [0, 41 MiB + 100) give 41 blocks and per = 4. With a budget of 3 that makes 3 pieces of
    // 14, 14 and 13 blocks, and the last piece takes the trailing 100 bytes.
    uint64_t per = (minimum_split_ + block_size_ - 1) / block_size_;
    uint64_t pieces = std::min(blocks / per, budget);
    if (pieces >= 2) {
      std::vector<std::pair<uint64_t, uint64_t>> split;
      uint64_t at = start;
      for (uint64_t i = 0; i < pieces; ++i) {
        uint64_t length = blocks / pieces + (i < blocks % pieces ? 1 : 0);
        uint64_t stop = i + 1 == pieces ? end : at + length * block_size_;
        split.emplace_back(at, stop);
        at = stop;
      }
      ranges = std::move(split);
    }
  }
  ActiveRangePtr first;
  if (!ranges.empty()) {
    // The count is assigned rather than added, and covers the piece returned plus the pieces
    // queued. An empty `ranges` creates no entry and returns null.
    outstanding_[file] = static_cast<uint32_t>(ranges.size());
    first = open_range_locked(file, ranges[0].first, ranges[0].second);
    ranges.erase(ranges.begin());
    range_queue_.insert_ranges(file, ranges);
  }
  work_available_.notify_all();
  return first;
}

bool CopyScheduler::retire_active_range(const ActiveRangePtr& range) {
  MutexLock lock(mutex_);
  remove_active_locked(range);
  uint64_t file = range->file;
  auto it = outstanding_.find(file);
  if (it == outstanding_.end() || it->second == 0) {
    invariant_failed("a range was retired for a file without outstanding pieces");
  }
  work_available_.notify_all();
  // True only for the file's last piece, and only when the file has not failed and the copy is not
  // stopped.
  if (--it->second != 0) return false;
  outstanding_.erase(it);
  return !stopped_ && !failed_files_.contains(file);
}

void CopyScheduler::requeue_range_tail(const ActiveRangePtr& range) {
  MutexLock lock(mutex_);
  MutexLock range_lock(range->mutex);
  // The owner's range is cut at `next`, so it stops there. The tail becomes a new outstanding
  // piece in the queue.
  if (range->next >= range->end) return;
  uint64_t old_end = range->end;
  range->end = range->next;
  add_outstanding_locked(range->file, 1);
  range_queue_.insert_ranges(range->file, {{range->next, old_end}});
  work_available_.notify_all();
}

void CopyScheduler::give_back_active_range(const ActiveRangePtr& range, uint64_t offset) {
  MutexLock lock(mutex_);
  remove_active_locked(range);
  MutexLock range_lock(range->mutex);
  uint64_t file = range->file;
  // `end` may have been lowered by a split, so only the range's current tail goes back. It returns
  // as the same piece, leaving the outstanding count unchanged.
  if (offset < range->end) {
    range_queue_.insert_ranges(file, {{offset, range->end}});
  } else {
    auto it = outstanding_.find(file);
    if (it == outstanding_.end() || it->second == 0) {
      invariant_failed("a range was given back for a file without outstanding pieces");
    }
    // Nothing was left, so this piece is finished. When it was the file's last piece, a publish
    // step is queued for some worker.
    if (--it->second == 0) {
      outstanding_.erase(it);
      file_steps_.emplace_back(file, kPublishStep);
    }
  }
  work_available_.notify_all();
}

std::pair<bool, ActiveRangePtr> CopyScheduler::take_file_range(uint64_t file, bool allow,
                                                               uint64_t limit) {
  MutexLock lock(mutex_);
  if (stopped_ || failed_files_.contains(file)) return {false, nullptr};
  // A continuing worker takes one of its file's ranges only when more ranges are queued than
  // workers are waiting, so idle workers are served first. It takes only the file's greatest
  // range, and only if that range is at most `limit` bytes long.
  if (allow && limit > 0 && range_queue_.count() > waiting_workers_) {
    if (auto top = range_queue_.greatest_of(file); top && top->first <= limit) {
      auto taken = range_queue_.remove_range(top->first, file, top->second);
      return {true, open_range_locked(file, taken.start, taken.end)};
    }
  }
  // True with no range means the worker may go on with the file, but nothing was taken.
  return {true, nullptr};
}

void CopyScheduler::push_file_step(uint64_t file, uint8_t step) {
  MutexLock lock(mutex_);
  file_steps_.emplace_back(file, step);
  work_available_.notify_one();
}

void CopyScheduler::requeue_file(uint64_t file) {
  // The size is read under the table lock before the scheduler lock is taken. It is the current
  // size, including any update_file_record change.
  uint64_t size = file_size(file);
  MutexLock lock(mutex_);
  push_queued_file_locked(file, size);
  work_available_.notify_one();
}

bool CopyScheduler::mark_file_failed(uint64_t file) {
  MutexLock lock(mutex_);
  // True only the first time a file is marked.
  return failed_files_.insert(file).second;
}

void CopyScheduler::note_partial_begun(uint64_t file) {
  MutexLock lock(mutex_);
  partial_files_.insert(file);
}

void CopyScheduler::note_partial_ended(uint64_t file) {
  MutexLock lock(mutex_);
  partial_files_.erase(file);
}

std::vector<uint64_t> CopyScheduler::files_with_partials() {
  MutexLock lock(mutex_);
  // The set is unordered, so the list is sorted to give a stable order.
  std::vector<uint64_t> files(partial_files_.begin(), partial_files_.end());
  std::sort(files.begin(), files.end());
  return files;
}

void CopyScheduler::stop_for_space() {
  {
    MutexLock lock(mutex_);
    // The flag is set under the scheduler lock before stop() runs, so any thread that sees the
    // stop also sees the cause.
    out_of_space_ = true;
  }
  stop();
}

bool CopyScheduler::stopped_for_space() {
  MutexLock lock(mutex_);
  return out_of_space_;
}

bool CopyScheduler::file_failed(uint64_t file) {
  MutexLock lock(mutex_);
  return failed_files_.contains(file);
}

std::shared_ptr<const ScheduledFileRecord> CopyScheduler::file_record(uint64_t file) {
  MutexLock lock(table_mutex_);
  return record_locked(file);
}

std::shared_ptr<const ScheduledFileRecord> CopyScheduler::file_record_unkept(uint64_t file) {
  MutexLock lock(table_mutex_);
  auto it = table_.built.find(file);
  if (it != table_.built.end()) return it->second;
  check_planned_locked(file);
  // The fresh record is not stored, so its `completed` counter belongs to this reader alone.
  return std::make_shared<const ScheduledFileRecord>(table_.packed->unpack(file));
}

std::shared_ptr<const Entry> CopyScheduler::destination_entry(uint64_t file) {
  MutexLock lock(table_mutex_);
  check_planned_locked(file);
  auto it = table_.destinations.find(file);
  // Null when the planner saw no entry or the file was released.
  return it == table_.destinations.end() ? nullptr : it->second;
}

void CopyScheduler::update_file_record(uint64_t file,
                                       const std::function<void(ScheduledFileRecord&)>& change) {
  MutexLock lock(table_mutex_);
  // The copy shares the `completed` pointer with the old record, while readers holding the old
  // shared_ptr keep the old fields.
  ScheduledFileRecord copy = *record_locked(file);
  change(copy);
  table_.built[file] = std::make_shared<const ScheduledFileRecord>(std::move(copy));
}

void CopyScheduler::set_destination_entry(uint64_t file, Entry entry) {
  MutexLock lock(table_mutex_);
  check_planned_locked(file);
  table_.destinations[file] = std::make_shared<const Entry>(std::move(entry));
}

void CopyScheduler::release_file(uint64_t file) {
  MutexLock lock(table_mutex_);
  check_planned_locked(file);
  // A later file_record rebuilds the record from the packed form, so changes made by
  // update_file_record are gone.
  table_.built.erase(file);
  table_.destinations.erase(file);
}

uint64_t CopyScheduler::file_size(uint64_t file) {
  MutexLock lock(table_mutex_);
  auto it = table_.built.find(file);
  // A built record may carry an updated size, so it takes precedence over the packed one.
  if (it != table_.built.end()) return it->second->size;
  check_planned_locked(file);
  return table_.packed->size_of(file);
}

uint64_t CopyScheduler::built_record_count() {
  MutexLock lock(table_mutex_);
  return table_.built.size();
}

uint64_t CopyScheduler::planned_file_count() {
  MutexLock lock(table_mutex_);
  return table_.packed->count();
}

uint64_t CopyScheduler::planned_files_total_size(uint64_t count) {
  MutexLock lock(table_mutex_);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto it = table_.built.find(i);
    uint64_t size = it != table_.built.end() ? it->second->size : table_.packed->size_of(i);
    total = saturating_add(total, size);
  }
  return total;
}

uint64_t CopyScheduler::remaining_bytes_locked() {
  // Each active range's lock is taken inside the scheduler lock to read its unread bytes.
  uint64_t total = saturating_add(queued_file_bytes_, range_queue_.bytes());
  for (const auto& range : active_ranges_) total = saturating_add(total, range->remaining());
  return total;
}

SchedulerSample CopyScheduler::sample(uint64_t workers, uint64_t minimum_activity,
                                      uint64_t file_credit) {
  MutexLock lock(mutex_);
  SchedulerCounts counts;
  counts.scan_done = scan_done_;
  counts.minimum_split = minimum_split_;
  // Before the scan is done, only the scan flag and the minimum split are reported; the other
  // counts stay zero.
  if (scan_done_) {
    counts.remaining_bytes = remaining_bytes_locked();
    counts.queued_files = queued_files_.size();
    counts.pending_entries = range_queue_.count();
    counts.worker_slots = active_ranges_.size();
  }
  return make_scheduler_sample(counts, workers, minimum_activity, file_credit);
}

void CopyScheduler::wait_for_event(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  // The check and the wait share the scheduler lock, so a notify issued under that lock is not
  // lost between them.
  if (reserve_request_.load() != 0 || stopped_ || finished_locked()) return;
  tuner_wakeup_.wait_for(mutex_, timeout);
}

bool CopyScheduler::has_pending_work() {
  MutexLock lock(mutex_);
  if (!queued_files_.empty() || !range_queue_.empty() || !file_steps_.empty() ||
      claimed_files_ > batched_files_) {
    return true;
  }
  for (const auto& queue : batch_queues_) {
    MutexLock queue_lock(queue->mutex);
    if (!queue->chunks.empty()) return true;
  }
  for (const auto& range : active_ranges_) {
    if (range->remaining() > 0) return true;
  }
  return false;
}

void CopyScheduler::request_reserve_workers() {
  uint64_t wanted = reserve_workers_.load();
  if (wanted == 0) return;
  MutexLock lock(mutex_);
  // Raises the pending request to `wanted` and never lowers it; take_reserve_request resets it to
  // zero. Holding `mutex_` keeps the raise and notify from slipping between wait_for_event's check
  // and its wait.
  uint64_t current = reserve_request_.load();
  while (current < wanted && !reserve_request_.compare_exchange_weak(current, wanted)) {
  }
  tuner_wakeup_.notify_one();
}

bool CopyScheduler::wait_until_activated() {
  MutexLock lock(mutex_);
  for (;;) {
    if (started_) return true;
    // Without activation, the scan ending or a stop ends the wait with false.
    if (scan_done_ || stopped_) return false;
    work_available_.wait(mutex_);
  }
}

SchedulerCounters CopyScheduler::counters() {
  // Every counter is read under one lock, so the values are consistent with each other.
  MutexLock lock(mutex_);
  SchedulerCounters c;
  c.queued_files = queued_files_.size();
  c.queued_file_bytes = queued_file_bytes_;
  c.queued_ranges = range_queue_.count();
  c.queued_range_bytes = range_queue_.bytes();
  c.active_ranges = active_ranges_.size();
  c.file_steps = file_steps_.size();
  c.claimed_files = claimed_files_;
  c.batched_files = batched_files_;
  c.batch_builders = batch_builders_;
  c.waiting_workers = waiting_workers_;
  c.outstanding_files = outstanding_.size();
  if (auto top = range_queue_.greatest()) c.largest_queued_range = std::get<0>(*top);
  if (!queued_files_.empty()) c.largest_queued_file = queued_files_.front().size;
  c.started = started_;
  c.scan_done = scan_done_;
  c.stopped = stopped_;
  return c;
}

}  // namespace vez
