// Whole reads and writes on the descriptors of receipt spools.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace vez::attest {

// Reads exactly `n` bytes, repeating interrupted and short reads: the OS
// error, or "failed to fill whole buffer" (kUnexpectedEof) at end of file.
Status read_exact(int fd, void* buf, size_t n);
// An anonymous read-write file in $TMPDIR (or /tmp), reachable by no name
// and gone with its last descriptor.
Result<int> create_anonymous_spool();

}  // namespace vez::attest
