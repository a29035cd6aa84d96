/*
 * Runs a list of deletions as consecutive slices on worker threads and hands each finished slice
 * to a single consumer. next() starts batches until max_in_flight_ are running or the list is used
 * up, then waits on done_ for any finished batch, joins its thread and returns its result. Workers
 * and consumer share only done_, under mu_; running_ and next_first_ are touched by the consumer
 * alone. The two factories fix the batch size from the context and supply an entry builder and a
 * stop check over borrowed spans.
 */
#include "s3/delete_stream.h"

#include <algorithm>
#include <utility>

#include "platform/threads.h"
#include "report/results_stream.h"
#include "s3/admission.h"

namespace vez {

// Zero sizes are raised to 1, so next() always advances next_first_ and can start at least one
// batch.
S3DeleteBatchStream::S3DeleteBatchStream(S3DeleteContext context, size_t entry_count, EntryAt entry_at,
                                         size_t batch_size, size_t max_in_flight, StopCheck stop)
    : context_(std::move(context)),
      entry_count_(entry_count),
      entry_at_(std::move(entry_at)),
      batch_size_(std::max<size_t>(batch_size, 1)),
      max_in_flight_(std::max<size_t>(max_in_flight, 1)),
      stop_(std::move(stop)) {}

// Joins every thread still recorded as running, so no worker outlives the members it uses.
S3DeleteBatchStream::~S3DeleteBatchStream() {
  for (auto& [first, thread] : running_) thread.join();
}

// Every path pushes exactly one result for the slice, whether it was stopped or sent.
void S3DeleteBatchStream::run_batch(size_t first, size_t count) {
  S3DeleteBatchResult result;
  result.first = first;
  result.count = count;
  {
    // The slot lives only in this block, so it is given up before the result is published; stop is
    // read after the slot is obtained, so a stop raised while waiting prevents sending.
    S3RequestSlot slot;
    if (context_.tuning) slot = context_.tuning->acquire_slot();
    if (auto stopped = stop_ ? stop_() : std::nullopt) {
      result.error = std::move(*stopped);
    } else {
      std::vector<S3DeleteEntry> entries;
      entries.reserve(count);
      // Entries are built on the worker thread, only once sending is decided.
      for (size_t i = first; i < first + count; ++i) entries.push_back(entry_at_(i));
      result.outcomes = delete_s3_batch(context_, entries);
    }
  }
  MutexLock lock(mu_);
  done_.push_back(std::move(result));
  done_cv_.notify_one();
}

std::optional<S3DeleteBatchResult> S3DeleteBatchStream::next() {
  // For example, 2500 entries with batch size 1000 give slices starting at 0, 1000 and 2000 with
  // counts 1000, 1000 and 500.
  while (running_.size() < max_in_flight_ && next_first_ < entry_count_) {
    size_t count = std::min(batch_size_, entry_count_ - next_first_);
    size_t first = next_first_;
    next_first_ += count;
    auto batch = [this, first, count] {
      // If run_reporting_panic reports failure, an error result is pushed for the slice so next()
      // still receives one item for it.
      if (!platform::run_reporting_panic("vez-s3-delete", [&] { run_batch(first, count); })) {
        // Answered all the same, so that next() does not wait for it.
        S3DeleteBatchResult result;
        result.first = first;
        result.count = count;
        result.error = "S3 deletion batch panicked";
        MutexLock lock(mu_);
        done_.push_back(std::move(result));
        done_cv_.notify_one();
      }
    };
    auto started = platform::start_thread("vez-s3-delete", batch);
    // When no thread can be started, the batch runs synchronously here and its result is already
    // in done_.
    if (!started) batch();  // runs here instead, one batch at a time
    running_.emplace(first, started ? std::move(*started) : platform::Thread());
  }
  // Nothing running and nothing left to start ends the stream.
  if (running_.empty()) return std::nullopt;
  S3DeleteBatchResult result;
  {
    MutexLock lock(mu_);
    while (done_.empty()) done_cv_.wait(mu_);
    result = std::move(done_.front());
    done_.erase(done_.begin());
  }
  // running_ is keyed by first index, unique per slice, so the result finds its own thread, which
  // is joined before its record is dropped.
  auto it = running_.find(result.first);
  it->second.join();
  running_.erase(it);
  return result;
}

size_t s3_delete_batch_size(const S3DeleteContext& context) {
  // A size of 1 in single-object mode makes delete_s3_batch take its one-entry DeleteObject path.
  return context.single_object ? 1 : kS3DeleteBatchSize;
}

std::vector<S3DeleteEntry> s3_delete_entries_from_removal(std::span<const S3RemovalEntry> entries) {
  std::vector<S3DeleteEntry> out;
  out.reserve(entries.size());
  for (const S3RemovalEntry& e : entries) out.push_back({e.key, e.version_id});
  return out;
}

std::unique_ptr<S3DeleteBatchStream> s3_removal_batch_stream(S3DeleteContext context,
                                                             std::span<const S3RemovalEntry> entries,
                                                             const std::atomic<bool>& stop,
                                                             const ResultsStream* results) {
  size_t batch = s3_delete_batch_size(context);
  return std::make_unique<S3DeleteBatchStream>(
      std::move(context), entries.size(),
      [entries](size_t i) { return S3DeleteEntry{entries[i].key, entries[i].version_id}; }, batch,
      kS3DeleteBatchesInFlight, [&stop, results]() -> std::optional<std::string> {
        // The stop flag is read before the results stream, so an interrupted run reports "S3
        // removal interrupted" even if the stream has also failed.
        if (stop.load()) return "S3 removal interrupted";
        if (results && results_stream_failed(results)) {
          return "S3 removal result stream became unavailable";
        }
        return std::nullopt;
      });
}

std::unique_ptr<S3DeleteBatchStream> s3_sync_deletion_batch_stream(S3DeleteContext context,
                                                                   std::span<const std::string> keys,
                                                                   std::function<bool()> cancelled) {
  size_t batch = s3_delete_batch_size(context);
  return std::make_unique<S3DeleteBatchStream>(
      std::move(context), keys.size(), [keys](size_t i) { return S3DeleteEntry{keys[i], std::nullopt}; },
      batch, kS3DeleteBatchesInFlight, [cancelled = std::move(cancelled)]() -> std::optional<std::string> {
        // A missing cancelled function never stops the stream.
        if (cancelled && cancelled()) return "S3 copy cancelled";
        return std::nullopt;
      });
}

}  // namespace vez
