// Repair basis and block seeding: reusing destination blocks that are
// already right.
//
// When a destination file exists (an update) or an earlier copy of it was
// interrupted, most of its blocks may already hold the right bytes. The
// worker digests the blocks of the existing file (HoldBasis) and keeps it
// open as the session's retained basis; the client compares the digests
// with the source's and asks the worker to seed a new partial file
// (SeedBasis): the blocks that match are copied inside the destination file
// system from a basis (the partial's own earlier content, another copy
// run's partial of the same target, or the existing file), and only the
// remaining ranges cross the connection as WriteRange requests.
#pragma once

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

Result<resp::HeldHashes> hold_basis(WorkerSessionState& state, const req::HoldBasis& request);
Result<resp::SeededBasis> seed_basis(WorkerSessionState& state, const req::SeedBasis& request);

}  // namespace vez
