// The shared state of one S3 copy: what every task of the copy reads
// (request, client, admission state, reporter) and the few members it
// changes (cancellation, the set-once destination listing, the pacing
// clock, the per-kind counters of the summary). Shared by the driver, the
// admission loop and every task; each changing member has its own
// synchronisation.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "s3/admission.h"
#include "s3/copy_request.h"
#include "s3/read_recovery.h"
#include "s3/s3_client.h"

namespace vez {

class ProgressReporter;
class S3IgnoreRules;
class S3TaskPool;

struct S3CopyContext {
  const S3CopyRequest* request = nullptr;
  std::shared_ptr<S3Client> client;
  std::shared_ptr<S3TuningState> tuning;
  std::shared_ptr<ProgressReporter> run;
  const S3IgnoreRules* ignore_rules = nullptr;
  std::string bucket;
  uint32_t retry_limit = 10;
  bool r2_mode = false;
  uint64_t listing_concurrency = 32;
  // The source bucket of an S3-to-S3 copy (`bucket` is then the
  // destination's); absent for uploads and downloads.
  std::optional<std::string> source_bucket;
  // Set once (never cleared) when the service answered HTTP 501 to a HEAD
  // asking for checksums, or to GetObjectTagging.
  std::atomic<bool> checksum_mode_unsupported{false};
  std::atomic<bool> tagging_unsupported{false};

  // Set once when the command is interrupted or terminated.
  std::atomic<bool> cancelled{false};
  Mutex cancel_mutex;
  CondVar cancel_notify;
  void cancel();
  // Waits up to `d`; true when cancelled.
  bool wait_cancelled_for(std::chrono::nanoseconds d);

  // The existing destination objects learned by one listing (set once).
  void set_destination_listing(std::map<std::string, uint64_t> listing);
  const std::map<std::string, uint64_t>* destination_listing() const;

  // Bandwidth pacing: the earliest moment the next paced transfer may start.
  Mutex pacing_mutex;
  std::optional<S3Instant> pacing_clock GUARDED_BY(pacing_mutex);

  // Slow-read recovery of the copy's ranged downloads.
  S3ReadRecovery read_recovery;

  // Threads for the short side requests of object tasks (made on first
  // use, kept for the copy): as many as such requests ran at once.
  S3TaskPool& helper_pool();

  // Summary counters.
  std::atomic<uint64_t> files_transferred{0};

  // Set when the sync deletions refused to delete anything because more
  // were planned than --max-delete allows (the command's status is 25).
  std::atomic<bool> deletions_refused{false};

 private:
  Mutex helper_mutex_;
  std::shared_ptr<S3TaskPool> helpers_ GUARDED_BY(helper_mutex_);
  mutable Mutex listing_mutex_;
  std::optional<std::map<std::string, uint64_t>> listing_ GUARDED_BY(listing_mutex_);
};

}  // namespace vez
