// Clone staging: placing a copy-on-write clone of a source file under a
// target's partial-file name instead of copying bytes.
//
// A clone must behave exactly like a freshly written partial file: owned by
// the copying user, mode 0600, no user extended attributes, new times, the
// expected size, and a name that did not exist before. It is made (FICLONE
// into a new exclusive 0600 file) in a private 0700 directory beside the
// target, normalised there, and moved to the target name by an exclusive
// rename only when every step succeeded. Otherwise the answer is FallBack
// (copy the bytes) and nothing is left behind. File systems that cannot
// share extents (ext4, tmpfs, ...) answer FallBack before anything is
// created. Unexpected failures fall back too, after one line on standard
// error when VEZ_DEBUG is set; only a failing cleanup makes the copy fail.
// Several threads may stage clones in one directory at once: each uses its
// own private directory (a fresh swap sidecar name).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"

namespace vez {

enum class CloneOutcome : unsigned char {
  kCloned,    // the clone now holds the target name
  kFallBack,  // nothing was placed; copy the bytes
};

// Stages a clone of `source_fd` (a regular file open for reading) at
// `target` (the partial-file path) beneath `root`. `expected_size` is the
// size the copy is going to transfer.
Result<CloneOutcome> stage_local_clone(const ConfinedRoot& root, const RelativePath& target,
                                       int source_fd, uint64_t expected_size);

// Whether a clone may be placed in the directory `dir_fd`: false when it
// carries a default ACL (new entries inherit it and a clone would not) or
// when the ACL cannot be read for lack of permission. Other failures:
// "inspect clone destination ACL".
Result<bool> check_clone_acl_inheritance(int dir_fd);

// Removes every "user." extended attribute of `fd`: "list cloned extended
// attributes", "remove cloned extended attribute". True when usable.
Result<bool> strip_clone_extended_attributes(int fd);

// With VEZ_DEBUG set, writes "vez: clone {target} unavailable; using byte
// copying: {error}" to standard error. Always answers FallBack.
CloneOutcome report_clone_unavailable(const RelativePath& target, const Error& error);

}  // namespace vez
