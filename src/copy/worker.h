// The copy worker: one thread's loop over the copy's CopyScheduler with its
// own pair of sessions, and the per-file steps it runs.
//
// A worker takes one item at a time: a whole small file (copied with other
// small files in one batch: read in one request, written in one request),
// a whole larger file (its destination prepared, then published to the
// scheduler as byte ranges), a range (read from the source and written into
// the file's partial file), or a per-file step (publish a finished file;
// copy a file again after its source changed). A file is published under
// its name only when every byte is in place and its source, stat'ed after
// its last byte was read, still has the size and modification time it was
// copied with; a changed source is copied again (three attempts in all)
// or reported, and its destination name keeps its old content.
//
// Failures: a failure of one file is reported once per copy ("vez: {}: {}")
// and the worker goes on; no_space and quota_exceeded stop the copy. A
// failure is fatal for the worker when a session failed or a source block
// broke the protocol (RangeReplyMismatch, which stops the copy); work it
// held goes back to the scheduler first.
//
// Threads: a context is used by its worker thread only; the scheduler, the
// progress counters and the options are shared with the other workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "copy/copy_options.h"
#include "copy/scheduler.h"
#include "observe/observations.h"

namespace vez {

class ProgressReporter;
class RemoteSession;
class WorkerTuner;

struct CopyWorkerContext {
  RemoteSession* source = nullptr;
  RemoteSession* destination = nullptr;
  uint64_t worker_index = 0;
  CopyScheduler* scheduler = nullptr;
  ProgressReporter* progress = nullptr;
  const CopyWorkerOptions* options = nullptr;
  WorkerStatistics statistics;
  uint64_t batch_file_ceiling = 2048;
  // The worker target of the tuner; a worker at or above it may not take
  // work. Absent: the copy runs with a fixed target.
  std::function<uint64_t()> worker_target;
  uint64_t fixed_worker_target = 1;
  // The copy's worker tuner (an automatic worker count): the worker's slot
  // is `worker_index`; a worker at or above the target waits for admission
  // instead of ending, and the target is the tuner's.
  std::shared_ptr<WorkerTuner> tuner;
  uint64_t session_setup_ns = 0;
  // The worker's observed actor, registered when the copy observes its
  // workers (--stats, VEZ_DEBUG); null otherwise.
  std::shared_ptr<ObservedActor> actor;
};

// Registers the worker's actor and observes both sessions when the copy's
// observation has started, configures hashing on both sessions, then runs the loop until the copy is
// finished or stopped. On a fatal error the copy is stopped unless one of
// the sessions failed (then only this worker ends).
Status run_copy_worker_session(CopyWorkerContext& context);

// The loop alone.
Status copy_worker_loop(CopyWorkerContext& context);

// The single failure policy of the workers: nothing when the failure of
// `file` was recorded (reported once per copy; no_space and quota_exceeded
// stop the copy), the error itself when it is fatal for the worker.
Status handle_file_failure(CopyWorkerContext& context, uint64_t file, Error error);

// The permission bits the destination file receives.
uint32_t destination_permission_bits(const CopyWorkerOptions& options,
                                     const ScheduledFileRecord& record, const Entry* destination);

// "source block range ({}, {}) does not match requested range ({}, {})" over
// the RangeReplyMismatch marker, unless the block covers exactly the range.
Status verify_source_block_range(uint64_t requested_offset, uint64_t requested_length,
                                 uint64_t block_offset, uint64_t block_length);

}  // namespace vez
