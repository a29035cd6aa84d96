// How many workers a copy starts with once its files are planned.
//
// Small files only: enough workers for 128 files or 16 MiB each
// (small_file_worker_bound). Otherwise the count chosen before planning,
// except that an automatic copy into a fresh destination whose data goes
// over SSH starts no more workers than its files offer pieces
// (startup_work_units): every further SSH worker costs a connection set-up
// that would find nothing to do. The scheduler then keeps the full count as
// its reserve, and a copy of one file shares that file's ranges among the
// workers it starts.
//
// copy_worker_counts holds every worker count a copy decides, from the
// ceiling of the tune controller to the number of workers started.
//
// Pure decisions; no failure. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vez {

// max(ceil(files / files_per_worker), ceil(bytes / bytes_per_worker)), at
// least 1 and at most `limit`.
uint64_t small_file_worker_bound(uint64_t limit, uint64_t files, uint64_t bytes,
                                 uint64_t files_per_worker, uint64_t bytes_per_worker);

struct SshStartupInputs {
  uint64_t starting = 1;        // the count chosen before planning
  bool automatic = false;       // the worker count is tuned
  bool fresh = false;           // the destination held nothing before the copy
  bool tcp_ready = false;       // every remote side moves its data over TCP
  bool ssh_side = false;        // some side is a remote SSH endpoint
  std::vector<uint64_t> sizes;  // of the scheduled files
  uint64_t minimum_split = 1;   // the scheduler's; above 0
};

struct SshStartup {
  uint64_t workers = 1;          // start with this many
  bool limited = false;          // fewer than `starting`
  uint64_t reserve_workers = 0;  // the scheduler's reserve, 0 for none
  uint64_t split_budget = 0;     // the single file's split count, 0 for none
};

// The starting count of a copy that is not all small files.
SshStartup ssh_startup_sizing(const SshStartupInputs& in);

// What the planned copy offers its workers.
struct PlannedWorkLoad {
  uint64_t starting = 1;   // the tune history's choice, or the explicit count
  bool all_small = false;  // every file fits one request and is new at the destination
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t files_per_worker = 128;
  uint64_t bytes_per_worker = 16777216;
  bool fresh = false;           // the destination held nothing before the copy
  std::vector<uint64_t> sizes;  // of the scheduled files (not needed when all small)
  uint64_t minimum_split = 1;   // the scheduler's; above 0
};

struct CopyWorkerCountInputs {
  bool automatic = true;                   // no explicit --workers
  uint64_t count = 8;                      // the explicit count
  std::optional<uint64_t> limit;           // --resource-limits workers
  uint64_t processor_ceiling = 32;         // default_copy_worker_limit()
  bool ssh_side = false;                   // some side is a remote endpoint
  bool tcp_ready = false;                  // every remote side moves its data over TCP
  std::optional<PlannedWorkLoad> planned;  // none before planning
};

struct CopyWorkerCounts {
  uint64_t ceiling = 1;          // the most an automatic copy grows to
  uint64_t configured = 1;       // the count before the data transport is known
  uint64_t transport_start = 1;  // the count once it is (wider over TCP)
  uint64_t started = 1;          // workers started (with `planned`)
  SshStartup startup;            // the scheduler's reserve and split budget
};

// An explicit count is the ceiling and the start. An automatic one grows
// to the processors' ceiling (under the limit); with a host at one end it
// starts with at most 8 (each an SSH connection until TCP data is ready),
// and with TCP data ready with up to 16 (under the limit). Once planned,
// small files start small_file_worker_bound workers, other copies what
// ssh_startup_sizing allows and never more workers than files. Every count
// is at least 1.
CopyWorkerCounts copy_worker_counts(const CopyWorkerCountInputs& in);

}  // namespace vez
