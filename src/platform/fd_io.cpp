/*
 * Loops around read, write and copy_file_range that retry EINTR and short transfers, and turn an
 * early end or a write with no progress into typed errors. Two Linux hints are included whose
 * failures are ignored. The copy helpers return nullopt only when the kernel refuses before any
 * byte moved, so the caller can copy the bytes itself.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vez::platform {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_to_end(int fd) {
  std::string out;
  // A regular file's size is known: one allocation of that size instead of
  // a doubling string that may end with twice the room the bytes need.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // Reserves only what lies past the current offset. A file that grows or shrinks meanwhile is
    // still read to its actual end.
    if (at >= 0 && st.st_size > at) out.reserve(static_cast<size_t>(st.st_size - at));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_exactly(int fd, size_t length) {
  // The length may come from the other side: the string grows with what
  // arrives, not with what was announced.
  std::string out;
  char buf[65536];
  while (out.size() < length) {
    // Each read asks for at most the remaining count, so no byte past `length` is consumed from
    // fd.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, length - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::optional<uint64_t>> copy_file_prefix_in_kernel(int in, int out, uint64_t length) {
  return copy_file_range_in_kernel(in, out, 0, length);
}

Result<std::optional<uint64_t>> copy_file_range_in_kernel(int in, int out, uint64_t offset,
                                                          uint64_t length) {
  // Each call asks for at most 1 GiB, so a 3 GiB range takes at least three calls.
  constexpr uint64_t kChunk = 1ULL << 30;
  // Explicit offsets leave both descriptors' own offsets untouched, which is what lets threads
  // copy disjoint ranges of one pair.
  loff_t in_offset = static_cast<loff_t>(offset);
  loff_t out_offset = static_cast<loff_t>(offset);
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min(length - done, kChunk));
    ssize_t n = ::copy_file_range(in, &in_offset, out, &out_offset, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      bool unsupported = e == ENOSYS || e == EXDEV || e == EOPNOTSUPP || e == EINVAL;
      // These errors mean the pair cannot be copied in the kernel. Once bytes have moved, a
      // partial copy cannot be reported as nullopt, so the error is returned instead.
      if (done == 0 && unsupported) return std::optional<uint64_t>();
      return fail(Error::os(e));
    }
    // Zero means `in` ended, and the count returned is then smaller than `length`.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return std::optional<uint64_t>(done);
}

void start_writeback(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

void widen_pipe(int fd, size_t bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // F_SETPIPE_SZ takes an int, so a larger request is dropped rather than truncated.
  if (bytes > static_cast<size_t>(INT32_MAX)) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

}  // namespace vez::platform
