// One `vez cp` or `vez rsync` as the phases run_copy takes it through, in
// order, over one CopyRun:
//
//   open_copy_sides        option checks, the sides, the copy's settings, the
//                          control sessions, the registered source roots
//   try_small_copy         a few small files to a host in one request
//   select_copy_destination  the destination looked up, placed and resolved
//   check_copy_ancestry    no source holds the destination, no pruned
//                          destination holds a source
//   anchor_copy_destination  the root created or anchored, the data
//                          transport settled
//   plan_copy              the scan of every source planned at the
//                          destination, capacity and collisions checked
//   run_copy_workers       the worker count decided, the workers started and
//                          joined
//   delete_copy_extras     deletions of destination-only entries
//   finish_copy            deferred metadata, summary, status
//
// A phase that fails returns the error run_copy returns; the caller prints
// it and exits 1. Every phase runs on the calling thread; run_copy_workers
// starts and joins the worker threads. The unit tests run the phases one by
// one against sessions of this process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "copy/capacity.h"
#include "copy/copy_options.h"
#include "copy/copy_request.h"
#include "copy/data_transport.h"
#include "copy/deletions.h"
#include "copy/destination_selection.h"
#include "copy/planner.h"
#include "copy/remote_sides.h"
#include "copy/scheduler.h"
#include "copy/startup_sizing.h"
#include "copy/worker_launcher.h"
#include "report/progress.h"
#include "tune/copy_tuning.h"

namespace vez {

struct MappingManifest;
class TuningHistory;

struct CopyRun {
  CopyRun(const CopyRequest& request, std::shared_ptr<ProgressReporter> reporter);
  ~CopyRun();
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;

  const CopyRequest& r;
  std::shared_ptr<ProgressReporter> reporter;
  ProgressReporter& progress;

  // open_copy_sides
  std::vector<CopySource> sources;  // repeats dropped
  CopySides sides;
  bool list_copy = false;  // --files-from or --mapping
  std::shared_ptr<const MappingManifest> manifest;
  CopyWorkerOptions options;
  CopyWorkerCounts workers;  // before planning; run_copy_workers completes it
  std::chrono::steady_clock::time_point connect_started;
  uint64_t connect_start_ns = 0;
  std::unique_ptr<RemoteSession> source_control;
  std::unique_ptr<RemoteSession> destination_control;
  std::unique_ptr<CopyScheduler> scheduler;
  std::vector<RegisteredSourceRoot> roots;  // one per source

  // select_copy_destination
  CopyDataListeners data_listeners;
  std::string destination_path;
  std::optional<Entry> destination_entry;
  bool exists = false;
  bool is_directory = false;
  std::vector<std::optional<Entry>> source_entries;  // one per source
  bool into = false;                                 // the sources go into the destination
  std::string destination_text;                      // without trailing slashes
  std::string root_text;                             // the directory the copy writes into
  std::string destination_base;
  bool root_missing = false;
  std::optional<DirectoryAnchor> selected;
  std::optional<DestinationFilesystemInfo> filesystem;
  std::optional<DescriptorTicket> resolved_ticket;

  // check_copy_ancestry
  bool ancestry_unchecked = false;

  // anchor_copy_destination
  bool fresh = false;
  std::optional<FreshDestinationTotals> fresh_totals;
  uint64_t fresh_device = 0;
  std::optional<DestinationRootTicket> anchored;
  // A command-restricted receiver keeps the copy to its enrolled root and
  // guards every request itself: the root is neither selected nor anchored
  // there, and the workers carry no root ticket.
  bool root_confined = false;
  bool root_created = false;  // the missing root was made below such a receiver
  bool defer_planning = false;
  bool defer_root = false;
  std::string wire_root;
  std::string wire_base;
  bool tcp_data_ready = false;

  // plan_copy
  std::unique_ptr<ProgressTicker> ticker;
  std::unique_ptr<DestinationPlanner> planner;
  std::optional<Error> planning_error;
  bool scan_errors = false;
  std::vector<std::string> mappings;  // the dry run's "source -> destination" lines
  // Prune roots: below the destination root, and as messages show them.
  std::vector<std::pair<std::string, std::string>> prune_roots;
  std::optional<CapacityRecord> capacity;
  bool capacity_short = false;
  bool dry_run_short = false;  // a dry run reports the shortage below its summary

  // run_copy_workers
  std::shared_ptr<SharedWorkerStatistics> statistics;
  std::shared_ptr<TcpLifetimeLog> lifetimes;
  std::vector<RegisteredSourceRoot> local_sources;
  std::unique_ptr<CopyWorkerLauncher> launcher;
  std::optional<CopyTuningStartDecision> tuning_start;
  std::shared_ptr<TuningHistory> history;
  bool small_files_only = false;  // workers of a remote side then share its ssh master
  bool stopped = false;           // the copy was stopped (not by a panicked worker)

  // delete_copy_extras
  DeletionOutcome deletions;
};

Status open_copy_sides(CopyRun& run);
// The exit status when the small copy did the whole copy.
Result<std::optional<int>> try_small_copy(CopyRun& run);
Status select_copy_destination(CopyRun& run);
Status check_copy_ancestry(CopyRun& run);
Status anchor_copy_destination(CopyRun& run);
// Failures of the scan and the plan are kept in `planning_error`; only a
// failure to start planning is returned.
Status plan_copy(CopyRun& run);
// The counts of `run.workers` completed for the planned copy.
void decide_copy_workers(CopyRun& run, uint64_t starting);
Status run_copy_workers(CopyRun& run);
Status delete_copy_extras(CopyRun& run);
Result<int> finish_copy(CopyRun& run);

}  // namespace vez
