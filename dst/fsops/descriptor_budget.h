// The open-file budget of a source set-up. A source session pins every
// registered root (a directory and, for a selected non-directory, the object
// itself) in every connection that serves it, and each worker connection
// holds descriptors of its own; before anything is opened, the serving
// side (and the copying side, before it opens its sessions) checks that the
// process's open-file limit leaves room for all of it.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vez {

// The number of descriptors the process has open now, as listed in
// /proc/self/fd (or /dev/fd); where neither can be listed, the descriptors
// 0 to limit-1 are probed one by one. The count may include the descriptor
// used for the listing, never fewer than are open. Failure: "cannot
// conservatively inspect {} possible open descriptors on this platform" for
// a probing limit above 2,147,483,647.
Result<uint64_t> count_open_descriptors(uint64_t limit);

// The budget check against the current soft RLIMIT_NOFILE ("read source
// endpoint file limit" when it cannot be read): an unlimited limit passes
// without counting.
Status check_source_descriptor_budget(uint64_t roots, uint64_t shared_workers,
                                      uint64_t independent_workers);

// The rule itself: with `open` descriptors open, the set-up needs
// open + 2·roots·(shared+2) + 22·shared + 3·independent + 32 slots, which
// `soft_limit` must reach. "source worker count overflow", "source
// descriptor requirement overflow", or "source setup needs about {} ...".
Status check_descriptor_requirement(uint64_t soft_limit, uint64_t open, uint64_t roots,
                                    uint64_t shared_workers, uint64_t independent_workers);

}  // namespace vez
