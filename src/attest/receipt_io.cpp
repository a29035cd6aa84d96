/*
 * Provides full-length reads on spool descriptors, directly or through SpoolReader's 64 KiB
 * buffer, and creates the anonymous spool file. Interrupted reads are retried, and end of file
 * mid-read becomes kUnexpectedEof.
 */
#include "attest/receipt_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vez::attest {

Status read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_last_os();
    // A zero-byte read here means the file ended before `n` bytes arrived.
    if (got == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Result<bool> SpoolReader::fill() {
  // Resetting both indices discards nothing, because fill is only called once the buffer is empty.
  start_ = 0;
  end_ = 0;
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.data(), buffer_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_last_os();
  end_ = static_cast<size_t>(got);
  return got > 0;
}

Status SpoolReader::read_exact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (start_ == end_) {
      VEZ_TRY(bool more, fill());
      if (!more) {
        return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
      }
    }
    const size_t take = std::min(n, end_ - start_);
    std::memcpy(p, buffer_.data() + start_, take);
    start_ += take;
    p += take;
    n -= take;
  }
  return {};
}

Result<bool> SpoolReader::at_end() {
  // Buffered bytes mean not at end. Otherwise one refill decides; any bytes it reads stay buffered
  // for the next read.
  if (start_ != end_) return false;
  VEZ_TRY(bool more, fill());
  return !more;
}

Result<int> create_anonymous_spool() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // Only these errors fall back, for file systems without O_TMPFILE. The name is unlinked
  // immediately, leaving just the descriptor.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail_last_os();
  // A file system without anonymous files: a private name, removed at once.
  std::string name = dir + "/.vez-receipt-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail_last_os();
  ::unlink(name.c_str());
  return fd;
}

}  // namespace vez::attest
