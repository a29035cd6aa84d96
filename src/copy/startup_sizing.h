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
// Pure decisions; no failure. Any thread.
#pragma once

#include <cstdint>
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

}  // namespace vez
