#include "copy/startup_sizing.h"

#include <algorithm>

#include "copy/scheduler.h"

namespace vez {

uint64_t small_file_worker_bound(uint64_t limit, uint64_t files, uint64_t bytes,
                                 uint64_t files_per_worker, uint64_t bytes_per_worker) {
  files_per_worker = std::max<uint64_t>(files_per_worker, 1);
  bytes_per_worker = std::max<uint64_t>(bytes_per_worker, 1);
  uint64_t f = files / files_per_worker + (files % files_per_worker != 0);
  uint64_t b = bytes / bytes_per_worker + (bytes % bytes_per_worker != 0);
  return std::clamp<uint64_t>(std::max(f, b), 1, std::max<uint64_t>(limit, 1));
}

SshStartup ssh_startup_sizing(const SshStartupInputs& in) {
  SshStartup out;
  out.workers = std::max<uint64_t>(in.starting, 1);
  if (!in.automatic || !in.fresh || in.tcp_ready || !in.ssh_side || in.sizes.empty()) return out;
  uint64_t units = startup_work_units(out.workers, in.sizes, in.minimum_split);
  if (units >= out.workers) return out;
  out.reserve_workers = out.workers;
  out.workers = units;
  out.limited = true;
  if (in.sizes.size() == 1) out.split_budget = units;
  return out;
}

}  // namespace vez
