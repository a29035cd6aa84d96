// Streams of deletion batches: a list of entries to delete is cut into
// consecutive batches (1000 entries, or 1 in single-object mode), at most 10
// batches run at once, each on its own thread holding one request slot of
// the run's S3TuningState while it deletes with delete_s3_batch, and every
// batch's result is handed to the consumer as soon as that batch completes
// (completion order, not list order; each item names the slice it covers).
//
// Stop conditions are read by a batch after it has obtained its slot and
// before it sends anything: once a stop holds, every batch not yet sent
// yields an error item ("S3 removal interrupted", "S3 removal result stream
// became unavailable", "S3 copy cancelled") and sends nothing; batches
// already sent complete and yield their outcomes. Failed deletions are never
// error items: they are the per-entry outcomes of delete_s3_batch.
//
// Use: make a stream with s3_removal_batch_stream or
// s3_sync_deletion_batch_stream and call next() until it returns nothing.
// The stream borrows the entries, the stop flags and the results stream;
// they must outlive it. Destroying the stream waits for the batches in
// flight to finish (their outcomes are discarded). One consumer thread;
// next() blocks while batches are running.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/threads.h"
#include "s3/delete_batch.h"

namespace vez {

class ResultsStream;

inline constexpr size_t kS3DeleteBatchSize = 1000;
inline constexpr size_t kS3DeleteBatchesInFlight = 10;

// One planned deletion of an S3 removal.
struct S3RemovalEntry {
  std::string key;
  std::optional<std::string> version_id;  // absent in current mode
  uint64_t selector = 0;                  // index of the selector that planned it
  bool delete_marker = false;

  friend bool operator==(const S3RemovalEntry&, const S3RemovalEntry&) = default;
};

// The result of one batch: entries [first, first + count) of the stream's
// list and their outcomes in that order, or (error set) a batch that was
// stopped before it was sent (outcomes empty).
struct S3DeleteBatchResult {
  size_t first = 0;
  size_t count = 0;
  std::vector<S3DeleteOutcome> outcomes;
  std::optional<std::string> error;
};

class S3DeleteBatchStream {
 public:
  // Builds the batch entry of list position i (called on the batch's thread
  // once it holds its slot).
  using EntryAt = std::function<S3DeleteEntry(size_t index)>;
  // The error text of a stop that holds, if one does.
  using StopCheck = std::function<std::optional<std::string>()>;

  S3DeleteBatchStream(S3DeleteContext context, size_t entry_count, EntryAt entry_at,
                      size_t batch_size, size_t max_in_flight, StopCheck stop);
  ~S3DeleteBatchStream();
  S3DeleteBatchStream(const S3DeleteBatchStream&) = delete;
  S3DeleteBatchStream& operator=(const S3DeleteBatchStream&) = delete;

  // The next completed batch; nothing once every batch has been yielded.
  std::optional<S3DeleteBatchResult> next();

 private:
  void run_batch(size_t first, size_t count);

  S3DeleteContext context_;
  size_t entry_count_;
  EntryAt entry_at_;
  size_t batch_size_;
  size_t max_in_flight_;
  StopCheck stop_;
  size_t next_first_ = 0;  // consumer thread only
  std::map<size_t, platform::Thread> running_;  // by first index; consumer thread only

  Mutex mu_;
  CondVar done_cv_;
  std::vector<S3DeleteBatchResult> done_ GUARDED_BY(mu_);
};

// The batch size of a context: 1 in single-object mode, else 1000.
size_t s3_delete_batch_size(const S3DeleteContext& context);

// The removal's batch entries: key and version ID of each entry.
std::vector<S3DeleteEntry> s3_delete_entries_from_removal(std::span<const S3RemovalEntry> entries);

// The batches of an S3 removal. A batch is not sent once `stop` is set
// ("S3 removal interrupted") or `results` has failed ("S3 removal result
// stream became unavailable"). `results` may be null.
std::unique_ptr<S3DeleteBatchStream> s3_removal_batch_stream(S3DeleteContext context,
                                                             std::span<const S3RemovalEntry> entries,
                                                             const std::atomic<bool>& stop,
                                                             const ResultsStream* results);

// The batches deleting the current versions of destination-only keys of a
// sync copy. A batch is not sent once `cancelled()` answers true ("S3 copy
// cancelled").
std::unique_ptr<S3DeleteBatchStream> s3_sync_deletion_batch_stream(S3DeleteContext context,
                                                                   std::span<const std::string> keys,
                                                                   std::function<bool()> cancelled);

}  // namespace vez
