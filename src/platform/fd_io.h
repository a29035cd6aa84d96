// Whole reads and writes on plain descriptors, retrying short transfers and
// interruptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::platform {

// Writes all of `bytes` to `fd`. Fails with the OS error, or with
// "failed to write whole buffer" (kWriteZero) when a write makes no progress.
Status write_all(int fd, std::string_view bytes);

// Reads `fd` to its end. Fails with the OS error of a failed read.
Result<std::string> read_to_end(int fd);

// Reads exactly `length` bytes of `fd`. Fails with the OS error of a failed
// read, or with "failed to fill whole buffer" (kUnexpectedEof) when `fd`
// ends first.
Result<std::string> read_exactly(int fd, size_t length);

// Copies the first `length` bytes of `in` to the same offsets of `out`
// inside the kernel (copy_file_range on Linux), without moving either
// descriptor's offset. Returns the bytes copied, fewer when `in` ended
// first; nullopt when the kernel cannot copy between these two files
// (nothing was copied then, the caller moves the bytes itself). Other
// failures are the OS error.
Result<std::optional<uint64_t>> copy_file_prefix_in_kernel(int in, int out, uint64_t length);

// The same for `length` bytes from `offset` of `in` to the same offset of
// `out`: the bytes copied (fewer when `in` ended first), nullopt when the
// kernel cannot copy between these files and nothing was copied, else the
// OS error. Several threads may copy disjoint ranges of one pair at once.
Result<std::optional<uint64_t>> copy_file_range_in_kernel(int in, int out, uint64_t offset,
                                                          uint64_t length);

// Asks the kernel to start writing the dirty pages of [offset, offset +
// length) of `fd` to its device now, without waiting for them
// (sync_file_range with SYNC_FILE_RANGE_WRITE on Linux). A hint: nothing
// is reported, and where it cannot be given nothing happens.
void start_writeback(int fd, uint64_t offset, uint64_t length);

// When `fd` is a pipe, asks for a buffer of `bytes` (F_SETPIPE_SZ on
// Linux). A hint: refused or not a pipe, nothing changes and nothing is
// reported.
void widen_pipe(int fd, size_t bytes);

}  // namespace vez::platform
