// The native removal engine: removes what a removal request selects on
// this machine, in the helper serving a NativeRemove request or in the
// local process for `vez rm` and `vez clean-partials`.
//
// Planning first pins one base directory (--root, --cwd or the working
// directory) and resolves every selector without following its final
// component; any planning error ends the request before anything is
// removed. Then a pool of worker threads walks the selected trees: every
// directory is listed through its own descriptor, every object is looked up
// again by device, inode and type immediately before it is unlinked (a
// changed object is refused, never removed), final symbolic links are never
// followed, and a directory that keeps gaining entries is listed again (at
// most four attempts). With the Partials selector kind only partial files
// are removed and every directory stays.
//
// Reporting: the trace sink gets the planning lines once (when there are
// any), then the batch sink gets the first outcome of every selector
// (Resolved or Missing), then batches of at most 200 work outcomes, at
// least every 100 ms while outcomes arrive and at least once a second
// (possibly empty) while the run lasts. A file's outcome comes before its
// directory's, a directory's after all of its entries, the selected
// directory last. Sinks are called on the calling thread only; a sink error
// stops the run (items not yet started are dropped) and is the result.
//
// Failures: per-object failures never end the run; each becomes a Failed
// outcome (class Conflict when the error carries no I/O class, such as a
// changed identity, else Io) and fails every enclosing directory up to the
// selection. Planning errors and "native removal worker panicked" are
// returned classified as a peer error (message, class and OS code kept),
// sink errors unchanged.
//
// Resources: any depth and width of tree is removed with a bounded stack
// and a bounded number of open descriptors: a directory waiting for its
// entries holds no descriptor; whoever needs it opens it again beneath its
// selected directory (no link followed) and checks its identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"

namespace vez {

struct NativeRemovalSinks {
  std::function<Status(std::vector<std::string>)> trace;
  std::function<Status(std::vector<NativeRemoveOutcome>)> batch;
};

Status run_native_removal(const req::NativeRemove& request, const NativeRemovalSinks& sinks);

enum class PinnedRemoval { kRemoved, kAlreadyAbsent };

// Removes `name` beneath `dir_fd` when it is still the object (device,
// inode, file type bits) expected, through remove_entry_aside (the object
// is moved aside before it is identified, so nothing that takes the name
// meanwhile is removed): kAlreadyAbsent when it is gone; "removal target
// changed identity (expected D:I, found D:I)" when it is another object,
// which stays in place; OS errors under "remove pinned object".
Result<PinnedRemoval> remove_pinned_entry(int dir_fd, std::string_view name, uint64_t dev,
                                          uint64_t ino, uint32_t type, bool directory);

}  // namespace vez
