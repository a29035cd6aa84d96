// The auto-tuner's entry points for the copy driver: choosing the starting
// worker count of a copy (the legacy cache, then the tuning history, whose
// hint wins), starting the first workers and preparing the tune
// controller's policy, and remembering the tuned count when the copy ends.
//
// The driver keeps the threads: it runs run_tune_controller
// (tune/tune_controller.h) on a thread of its own with the policy that
// start_copy_tuning returns, joins it, and hands the returned policy to
// record_copy_tuning_result.
//
// Failure: none; tuning persistence is best effort. Lines are printed on
// standard error: the -vv starting-count line, and under VEZ_DEBUG the
// notice that the route changed during the transfer.
//
// Threads: the copy driver's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tune/tune_scheduler.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuning_policy.h"

namespace vez {

class WorkerTuner;

// "inplace={};compress={};bandwidth={};checksum={};hash={};integrity={};
// transfer_hash={}", the mode text runs must share to match. `hash` is the
// comparison hash's debug name ("Blake3", "Sha256", "Md5", "Xxh3");
// `transfer_hash` "None" or "Some(Blake3)".
std::string copy_tuning_mode_text(bool inplace, bool compress, uint64_t bandwidth, bool checksum,
                                  std::string_view hash, bool integrity,
                                  std::optional<std::string_view> transfer_hash);

// What the driver knows when it chooses the starting count.
struct CopyTuningStartInputs {
  bool automatic = true;             // the worker count is tuned automatically
  bool overrides = false;            // --performance-tuning overrides were given
  uint64_t starting_count = 1;       // the count chosen so far (configured, or the TCP default)
  uint64_t worker_cap = UINT64_MAX;  // the worker limit (128 at most for a restricted receiver)
  TuningEndpoint source;
  TuningEndpoint destination;
  bool remote_ssh_side = false;  // some side is a remote SSH endpoint (not a local receiver)
  std::optional<std::string> source_filesystem;       // identity of the common source file system
  std::optional<std::string> destination_filesystem;  // identity of the destination file system
  std::optional<std::string> source_filesystem_kind;
  std::optional<std::string> destination_filesystem_kind;
  std::string mode;        // copy_tuning_mode_text
  unsigned verbosity = 0;  // the -v count
};

struct CopyTuningStartDecision {
  uint64_t starting_count = 1;
  std::optional<std::string> legacy_key;    // the route's legacy cache key, kept for the end
  std::optional<uint64_t> legacy_workers;   // the remembered legacy count (after capping)
  std::optional<TuningStartHint> hint;      // the history's hint
  std::optional<TuningRouteContext> route;  // the route context recorded at the start
};

// Looks up the legacy cache and (with a history) the history, records the
// "context" and "starting_count" events, sets the tuner's target to the
// chosen count and, with -vv, prints where the count came from. `history`
// may be null.
CopyTuningStartDecision choose_copy_starting_workers(const std::shared_ptr<TuningHistory>& history,
                                                     WorkerTuner& tuner,
                                                     const CopyTuningStartInputs& inputs);

// Records "workers_start", sets the target, starts a worker for every slot
// that begins warming, and for an automatic count returns the policy for
// the tune controller (start N, minimum 1, maximum `ceiling`; no doubling
// when the hint asked to refine a count equal to N).
std::optional<WorkerTuningPolicy> start_copy_tuning(const std::shared_ptr<TuningHistory>& history,
                                                    bool automatic, WorkerTuner& tuner,
                                                    const WorkerSpawner& spawn, uint64_t count,
                                                    const std::optional<TuningStartHint>& hint,
                                                    uint64_t ceiling);

// What the driver knows when the copy has ended.
struct CopyTuningEndInputs {
  bool clean = false;  // no counted errors, not stopped, not a dry run, no planning error or
                       // stopped planner, and no worker limit given
  bool overrides = false;
  TuningEndpoint source;  // as the sessions move data now
  TuningEndpoint destination;
  std::optional<std::string> source_filesystem;
  std::optional<std::string> destination_filesystem;
  std::string mode;
};

// Remembers the controller's recommended count when the copy ended cleanly
// and the controller completed at least one comparison: in the history
// (with its discovery-complete flag, read back later as "refine") when the
// route is still the route of the start, and in the legacy cache when the
// key is unchanged.
void record_copy_tuning_result(const std::shared_ptr<TuningHistory>& history,
                               const CopyTuningStartDecision& start,
                               const WorkerTuningPolicy& policy, const CopyTuningEndInputs& inputs);

}  // namespace vez
