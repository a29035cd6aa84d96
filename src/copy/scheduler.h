// The work list of one copy.
//
// The destination planner registers every file that needs content work; the
// copy's worker threads take whole files, byte ranges of large files and
// per-file steps from it; the tune controller reads how much work is left.
// Work is handed out largest first: the longest queued range before any
// whole file, the largest whole file before smaller ones. A large file, once
// its destination is prepared, is published as ranges any worker can take;
// an idle worker splits the largest range being copied, or takes the unread
// tail of another worker's small-file batch, instead of waiting.
//
// Nothing is handed out before the scan is marked done. The copy is
// finished when the scan is done, no file is claimed and every queue is
// empty; `stop` ends it at any time and is final.
//
// Threads: every operation may be called from any thread. One scheduler
// lock guards the queues and counters, with two condition variables (idle
// workers; the tune controller). The file table has its own lock and is
// never taken inside the scheduler lock. An ActiveRange and a SmallBatchQueue
// have their own locks, which may be taken inside the scheduler lock, never
// the reverse. No lock is held across a session request.
//
// Failures: the scheduler reports none. A broken queue invariant (a range
// queued twice, a counter going below zero, an unknown file) is a
// programming error that stops the process with a message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/digest_input.h"
#include "base/mutex.h"
#include "tune/tune_scheduler.h"
#include "wire/records.h"

namespace vez {

class PackedFileTable;

// What a worker knows of one planned file. Records are shared and never
// changed in place: an update replaces the record (readers keep the version
// they hold), except the completion counter, which every version shares.
struct ScheduledFileRecord {
  // The source: its full path text (for messages) and its reference below
  // the registered source root.
  std::string source_path;
  RegisteredPath source;
  // The destination: the full path text the destination session serves,
  // the per-path key (the destination path relative to the destination
  // root, as results records and manifests name it) and the display text.
  std::string destination_path;
  std::string key;
  std::string display_name;
  std::optional<std::string> mapped_source;  // a --mapping copy's "src"

  // The source as planned (or as seen again before a retry).
  EntryKind kind = EntryKind::kFile;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;

  std::optional<DigestInput> expected_digest;
  // The identity the target must still have (the placement's exact object);
  // NoPrecondition when none was recorded.
  PathPrecondition expected_identity;
  std::optional<DirectoryAnchor> destination_anchor;
  uint32_t attempts = 0;  // 0 on the first attempt
  bool in_place = false;
  // Copied on its own, never in a small batch (its batch read failed).
  bool copy_alone = false;
  // Bytes of the file in place at the destination; a file is published
  // only when this equals `size`.
  std::shared_ptr<std::atomic<uint64_t>> completed = std::make_shared<std::atomic<uint64_t>>(0);

  bool has_expected_identity() const {
    return !std::holds_alternative<NoPrecondition>(expected_identity);
  }
};

// One byte range [next, end) of a file being copied. The owner advances
// `next`; an idle worker may lower `end` to split the range.
struct ActiveRange {
  ActiveRange(uint64_t file_index, uint64_t start, uint64_t stop)
      : file(file_index), next(start), end(stop) {}
  const uint64_t file;
  Mutex mutex;
  uint64_t next GUARDED_BY(mutex);
  uint64_t end GUARDED_BY(mutex);

  // end - next, or 0 once next has passed end. Takes the lock.
  uint64_t remaining() EXCLUDES(mutex);
};
using ActiveRangePtr = std::shared_ptr<ActiveRange>;

// The unread chunks of one small-file batch, open to other workers. The
// owner reads chunks from the front; idle workers take them from the back,
// clearing the owned flags of the chunk's files.
struct SmallBatchQueue {
  struct Chunk {
    size_t first = 0;  // positions in `files`
    size_t last = 0;
  };
  Mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> files;  // (size, file index), batch order
  std::deque<Chunk> chunks GUARDED_BY(mutex);
  std::vector<uint8_t> owned GUARDED_BY(mutex);  // 1: still the owner's
};
using SmallBatchQueuePtr = std::shared_ptr<SmallBatchQueue>;

// The published, not yet taken ranges of every file. The next range handed
// out is the greatest (length, file, offset).
class RangeQueue {
 public:
  struct Taken {
    uint64_t file = 0;
    uint64_t start = 0;
    uint64_t end = 0;
  };
  void insert_ranges(uint64_t file, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  Taken remove_range(uint64_t length, uint64_t file, uint64_t offset);
  // The greatest (length, file, offset), if any.
  std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> greatest() const;
  // The file's greatest (length, offset), if it has queued ranges.
  std::optional<std::pair<uint64_t, uint64_t>> greatest_of(uint64_t file) const;
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return count_ == 0; }
  void clear();

 private:
  std::map<uint64_t, std::set<std::pair<uint64_t, uint64_t>>> files_;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> largest_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
};

// Work items of scheduler_next_work.
struct DoneItem {};
struct RangeItem {
  ActiveRangePtr range;
};
struct FileStepItem {
  uint64_t file = 0;
  uint8_t step = 0;  // kPublishStep or kRetryStep
};
struct WholeFileItem {
  uint64_t file = 0;
};
using WorkItem = std::variant<DoneItem, RangeItem, FileStepItem, WholeFileItem>;
inline constexpr uint8_t kPublishStep = 0;  // publish the finished file
inline constexpr uint8_t kRetryStep = 1;    // copy again after a source change

// The counters of the scheduler, read together (for tests and diagnostics).
struct SchedulerCounters {
  uint64_t queued_files = 0;
  uint64_t queued_file_bytes = 0;
  uint64_t queued_ranges = 0;
  uint64_t queued_range_bytes = 0;
  uint64_t active_ranges = 0;
  uint64_t file_steps = 0;
  uint64_t claimed_files = 0;
  uint64_t batched_files = 0;
  uint64_t batch_builders = 0;
  uint64_t waiting_workers = 0;
  uint64_t outstanding_files = 0;
  uint64_t largest_queued_range = 0;  // 0 when no range is queued
  uint64_t largest_queued_file = 0;   // 0 when no file is queued
  bool started = false;
  bool scan_done = false;
  bool stopped = false;
};

// The start of a small-file batch (scheduler_take_small_batch, first step).
struct SmallBatchStart {
  uint64_t queued_files = 0;    // Q
  uint64_t batch_builders = 0;  // B, before this batch
};

class CopyScheduler final : public TuneScheduler {
 public:
  // minimum_split becomes max(minimum_split, 2 * block_size). block_size > 0.
  CopyScheduler(uint64_t block_size, uint64_t minimum_split);
  ~CopyScheduler();
  CopyScheduler(const CopyScheduler&) = delete;
  CopyScheduler& operator=(const CopyScheduler&) = delete;

  uint64_t block_size() const { return block_size_; }
  uint64_t minimum_split() const { return minimum_split_; }

  // ---- The planner ----

  // Stores the record in the next file-table slot (its index is returned),
  // queues the file as a whole-file item and, once the scan is done, wakes
  // one waiting worker. `destination` is what the planner saw at the target.
  uint64_t register_file(ScheduledFileRecord record, std::shared_ptr<const Entry> destination);
  // A batch with a file that needs a partial file was planned: wakes every
  // worker waiting for work the first time.
  void activate();

  // ---- The driver ----

  void mark_scan_done();
  void stop() override;
  bool is_stopped() override;
  bool is_finished() override;
  // Empties the file table and every queue (flags and counters stay).
  void reset();
  // Start-up values, written before the scan is marked done.
  void set_reserve_workers(uint64_t n) { reserve_workers_.store(n); }
  uint64_t reserve_workers() const { return reserve_workers_.load(); }
  void set_split_budget(uint64_t n) { split_budget_.store(n); }
  uint64_t split_budget() const { return split_budget_.load(); }

  // ---- Workers ----

  // The next work item; waits while there is none and the copy is neither
  // finished nor stopped.
  WorkItem next_work();
  // The same without waiting: nullopt where next_work would wait.
  std::optional<WorkItem> try_next_work();

  // Small-file batches: `begin` reads Q and B and counts the batch's first
  // file; `take` pops up to `wanted` further files while the largest queued
  // file is at most `size_limit` and the batch's total stays within
  // `budget`; `commit` counts the files kept beyond the first; `end`
  // releases the batch's `length` files and wakes every worker.
  SmallBatchStart begin_small_batch();
  std::vector<std::pair<uint64_t, uint64_t>> take_small_batch_files(uint64_t wanted,
                                                                    uint64_t size_limit,
                                                                    uint64_t budget);
  void commit_small_batch(uint64_t length);
  void end_small_batch(uint64_t length);
  // Lists a batch's chunk queue where idle workers find it (and wakes them),
  // or withdraws it.
  void register_batch_queue(SmallBatchQueuePtr queue);
  void remove_batch_queue(const SmallBatchQueuePtr& queue);

  // Ends the whole-file claim on `file` and queues the ranges it still
  // needs; returns the range the caller copies at once (none when `ranges`
  // is empty). The split budget is consumed.
  ActiveRangePtr publish_file_ranges(uint64_t file,
                                     std::vector<std::pair<uint64_t, uint64_t>> ranges);
  // True when `range` was its file's last piece and the file may be
  // finished (never for a failed file or a stopped copy).
  bool retire_active_range(const ActiveRangePtr& range);
  // Gives the unread tail [next, end) of `range` back to the queue.
  void requeue_range_tail(const ActiveRangePtr& range);
  // After a failed session: the range from `offset` on goes back to the
  // queue (or, when nothing is left of it, the piece is finished and the
  // file's publish step queued once it was the last).
  void give_back_active_range(const ActiveRangePtr& range, uint64_t offset);
  // A further range of `file` for a worker that continues with it: (false,
  // none) when the file failed or the copy stopped.
  std::pair<bool, ActiveRangePtr> take_file_range(uint64_t file, bool allow, uint64_t limit);
  void push_file_step(uint64_t file, uint8_t step);
  // Puts a whole file back (its current planned size).
  void requeue_file(uint64_t file);
  bool mark_file_failed(uint64_t file);
  bool file_failed(uint64_t file);

  // The files whose partial this run may have begun at the destination: a
  // worker notes a file before it asks the destination to prepare it and
  // forgets it once the file is published or finished unchanged.
  void note_partial_begun(uint64_t file);
  void note_partial_ended(uint64_t file);
  std::vector<uint64_t> files_with_partials();
  // Stops the copy because the destination ran out of space or quota.
  void stop_for_space();
  bool stopped_for_space();

  // ---- The file table (its own lock) ----
  //
  // A registered file waits packed (see copy/packed_files.h); its full
  // record is built when a worker first asks for it and kept while the
  // file is in flight, so that every reader shares one completion counter
  // and sees the updates. `release_file` drops the built record and the
  // destination entry once the file is published or found unchanged.

  std::shared_ptr<const ScheduledFileRecord> file_record(uint64_t file);
  // The file's record for a reader that needs no shared completion
  // counter (a small batch, which puts a file whole): the built record
  // while one is in flight, else a fresh one that is not kept, so a batch
  // holds only the records of the chunk it is copying.
  std::shared_ptr<const ScheduledFileRecord> file_record_unkept(uint64_t file);
  std::shared_ptr<const Entry> destination_entry(uint64_t file);
  // Replaces the file's record by a changed copy (readers keep theirs).
  void update_file_record(uint64_t file, const std::function<void(ScheduledFileRecord&)>& change);
  void set_destination_entry(uint64_t file, Entry entry);
  // The file is done: a later file_record builds it again as planned and
  // destination_entry finds none.
  void release_file(uint64_t file);
  // The file's current planned size, without building its record.
  uint64_t file_size(uint64_t file);
  // Records built and kept for files in flight (for tests).
  uint64_t built_record_count();
  uint64_t planned_file_count();
  // The saturating sum of the sizes of files [0, count).
  uint64_t planned_files_total_size(uint64_t count);

  // ---- The tune controller ----

  // The remaining work for `workers` workers: queued files, queued ranges
  // (pending entries) and active ranges (worker slots).
  SchedulerSample sample(uint64_t workers, uint64_t minimum_activity,
                         uint64_t file_credit) override;
  // Returns when woken or after `timeout`; at once when a reserve request is
  // pending or the copy is stopped or finished.
  void wait_for_event(std::chrono::milliseconds timeout) override;
  bool has_pending_work() override;
  // A worker preparing a large file asks for the reserve workers.
  void request_reserve_workers();
  uint64_t take_reserve_request() { return reserve_request_.exchange(0); }
  // The tuner's name for the reserve request.
  uint64_t take_userspace_worker_requests() override { return take_reserve_request(); }
  // For workers started before the plan made work: true once work exists,
  // false when the scan ended or the copy stopped first.
  bool wait_until_activated();

  SchedulerCounters counters();

 private:
  struct QueuedFile {
    uint64_t size = 0;
    uint64_t key = 0;  // the file index with its bits reversed
    friend bool operator<(const QueuedFile& a, const QueuedFile& b) {
      return a.size != b.size ? a.size < b.size : a.key < b.key;
    }
  };

  bool finished_locked() const REQUIRES(mutex_);
  std::optional<WorkItem> next_work_locked() REQUIRES(mutex_);
  ActiveRangePtr open_range_locked(uint64_t file, uint64_t start, uint64_t end) REQUIRES(mutex_);
  void remove_active_locked(const ActiveRangePtr& range) REQUIRES(mutex_);
  void push_queued_file_locked(uint64_t file, uint64_t size) REQUIRES(mutex_);
  void add_outstanding_locked(uint64_t file, uint32_t n) REQUIRES(mutex_);
  uint64_t remaining_bytes_locked() REQUIRES(mutex_);

  struct FileTable {
    std::unique_ptr<PackedFileTable> packed;
    // The built records of files in flight.
    std::unordered_map<uint64_t, std::shared_ptr<const ScheduledFileRecord>> built;
    // The destination entries the planner saw, for the files that had one.
    std::unordered_map<uint64_t, std::shared_ptr<const Entry>> destinations;
  };
  std::shared_ptr<const ScheduledFileRecord> record_locked(uint64_t file) REQUIRES(table_mutex_);
  void check_planned_locked(uint64_t file) const REQUIRES(table_mutex_);

  const uint64_t block_size_;
  const uint64_t minimum_split_;

  Mutex table_mutex_;  // never taken with mutex_ held
  FileTable table_ GUARDED_BY(table_mutex_);

  Mutex mutex_;
  CondVar work_available_;
  CondVar tuner_wakeup_;
  std::vector<QueuedFile> queued_files_ GUARDED_BY(mutex_);  // a max-heap
  uint64_t queued_file_bytes_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<uint64_t, uint8_t>> file_steps_ GUARDED_BY(mutex_);  // newest last
  std::vector<ActiveRangePtr> active_ranges_ GUARDED_BY(mutex_);
  std::vector<SmallBatchQueuePtr> batch_queues_ GUARDED_BY(mutex_);
  RangeQueue range_queue_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, uint32_t> outstanding_ GUARDED_BY(mutex_);
  std::unordered_set<uint64_t> failed_files_ GUARDED_BY(mutex_);
  std::unordered_set<uint64_t> partial_files_ GUARDED_BY(mutex_);
  bool out_of_space_ GUARDED_BY(mutex_) = false;
  uint64_t claimed_files_ GUARDED_BY(mutex_) = 0;
  uint64_t waiting_workers_ GUARDED_BY(mutex_) = 0;
  uint64_t batched_files_ GUARDED_BY(mutex_) = 0;
  uint64_t batch_builders_ GUARDED_BY(mutex_) = 0;
  bool started_ GUARDED_BY(mutex_) = false;
  bool scan_done_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;

  std::atomic<uint64_t> reserve_workers_{0};
  std::atomic<uint64_t> split_budget_{0};
  std::atomic<uint64_t> reserve_request_{0};
};

// The file index with its 64 bits reversed (bit 0 becomes bit 63).
uint64_t reverse_file_index(uint64_t index);

// The work units the planned files offer: the sum over files of
// max(1, size / minimum_split), at least 1 and at most `requested`. A zero
// minimum split is a programming error that stops the process.
uint64_t startup_work_units(uint64_t requested, const std::vector<uint64_t>& sizes,
                            uint64_t minimum_split);

}  // namespace vez
