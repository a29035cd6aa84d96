/*
 * Writes a whole buffer or reads a descriptor to end of file, looping over short transfers,
 * retrying calls a signal interrupted and turning other failures into the returned Status or
 * Result.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace vez::platform {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    // A write that returns zero would make this loop spin forever, so it is reported as kWriteZero
    // instead.
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    // A zero-byte read is end of file; everything appended so far is the result, possibly empty.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vez::platform
