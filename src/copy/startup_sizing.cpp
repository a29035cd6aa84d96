/*
 * Decides how many copy workers a copy starts with. copy_worker_counts first derives a ceiling, a
 * configured count and a transport start from the options. Once a planned workload is present, it
 * either bounds an all-small copy with small_file_worker_bound or fills SshStartupInputs and lets
 * ssh_startup_sizing cut the start. Nothing is shared between calls.
 */
#include "copy/startup_sizing.h"

#include <algorithm>

#include "copy/scheduler.h"
#include "tune/transfer_tuning.h"

namespace vez {

uint64_t small_file_worker_bound(uint64_t limit, uint64_t files, uint64_t bytes,
                                 uint64_t files_per_worker, uint64_t bytes_per_worker) {
  // A per-worker share of zero becomes 1, so the divisions below never divide by zero.
  files_per_worker = std::max<uint64_t>(files_per_worker, 1);
  bytes_per_worker = std::max<uint64_t>(bytes_per_worker, 1);
  // Ceiling division. For example, 300 files at 128 per worker gives 2 + 1 = 3; 10 MiB at 16 MiB
  // per worker gives 0 + 1 = 1. The larger result, 3, is then held within 1 and `limit`.
  uint64_t f = files / files_per_worker + (files % files_per_worker != 0);
  uint64_t b = bytes / bytes_per_worker + (bytes % bytes_per_worker != 0);
  return std::clamp<uint64_t>(std::max(f, b), 1, std::max<uint64_t>(limit, 1));
}

SshStartup ssh_startup_sizing(const SshStartupInputs& in) {
  SshStartup out;
  out.workers = std::max<uint64_t>(in.starting, 1);
  // Any one failed condition keeps the pre-planning count unchanged.
  if (!in.automatic || !in.fresh || in.tcp_ready || !in.ssh_side || in.sizes.empty()) return out;
  uint64_t units = startup_work_units(out.workers, in.sizes, in.minimum_split);
  // Only a cut below the starting count changes anything; otherwise the result is returned as is.
  if (units >= out.workers) return out;
  out.reserve_workers = out.workers;
  out.workers = units;
  out.limited = true;
  // With one file, the number of workers started is also the number of ranges it is split into.
  if (in.sizes.size() == 1) out.split_budget = units;
  return out;
}

CopyWorkerCounts copy_worker_counts(const CopyWorkerCountInputs& in) {
  constexpr uint64_t kSshAutomaticWorkers = kDefaultWorkerCount;
  constexpr uint64_t kTcpAutomaticWorkers = 16;
  CopyWorkerCounts out;
  uint64_t limit = in.limit.value_or(UINT64_MAX);
  out.ceiling = std::max<uint64_t>(
      in.automatic ? std::min<uint64_t>(in.processor_ceiling, limit) : in.count, 1);
  out.configured = out.ceiling;
  if (in.automatic && in.ssh_side) {
    // With no limit set, the limit is UINT64_MAX, so the default count passes unchanged.
    out.configured = std::clamp<uint64_t>(kSshAutomaticWorkers, 1, std::max<uint64_t>(limit, 1));
  }
  out.transport_start = out.configured;
  if (in.automatic && in.tcp_ready) {
    out.transport_start =
        std::clamp<uint64_t>(in.limit.value_or(kTcpAutomaticWorkers), 1, kTcpAutomaticWorkers);
  }
  out.started = out.transport_start;
  if (!in.planned) return out;
  const PlannedWorkLoad& p = *in.planned;
  if (p.all_small) {
    out.started = small_file_worker_bound(p.starting, p.files, p.bytes, p.files_per_worker,
                                          p.bytes_per_worker);
    return out;
  }
  SshStartupInputs startup;
  startup.starting = p.starting;
  startup.automatic = in.automatic;
  startup.fresh = p.fresh;
  startup.tcp_ready = in.tcp_ready;
  startup.ssh_side = in.ssh_side;
  startup.sizes = p.sizes;
  startup.minimum_split = p.minimum_split;
  out.startup = ssh_startup_sizing(startup);
  // When not limited, the start is capped by the file count. For example, starting 8 with 3 files
  // starts 3.
  out.started = out.startup.limited ? out.startup.workers : std::min<uint64_t>(p.starting, p.files);
  return out;
}

}  // namespace vez
