// Live partial files.
//
// A partial file outlives the run that wrote it only when that run was
// stopped, and it is worth keeping only as a basis for the next copy of
// its target. Whether a partial is still being written is told by a lock,
// not by its name or age: every writer holds a shared lock on the open
// file description of each partial it writes, which lasts as long as any
// duplicate of that descriptor and vanishes with the process. A partial
// that nobody holds locked is stale: another run may seed from it and
// removes it once its own copy of the target is in place.
//
// All functions are thread-safe and take no lock of their own.
#pragma once

#include "base/error.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"

namespace vez {

// Marks the partial open on `fd` (opened for reading, and for writing) as
// live. Best effort: a file system without such locks leaves it unmarked,
// and another live writer of the same file keeps its own mark.
void mark_partial_live(int fd);

// True when a writer other than `fd`'s own open holds the partial open on
// `fd` live. Where the file system keeps no such locks, writers cannot mark
// their partials either, and nothing counts as live.
bool partial_is_live(int fd);

// Removes the file at `path` beneath `root` when it is a stale partial: a
// regular file with one link, owned by the effective user, that no writer
// holds live, and still the same file at the path when it is unlinked. True
// when it was removed; false when it was gone, live or not private. An
// unreadable file of this user is made readable first (mode 0600). Only an
// unlink failure is an error. The caller checks the name's pattern.
Result<bool> remove_stale_partial(const ConfinedRoot& root, const RelativePath& path);

}  // namespace vez
