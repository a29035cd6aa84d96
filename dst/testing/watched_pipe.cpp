/*
 * Builds a close-on-exec pipe and answers, without blocking, whether any copy of its write end is
 * still open.
 */
#include "testing/watched_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace vez::testing {

WatchedPipe::WatchedPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) std::abort();
}

bool WatchedPipe::all_copies_closed() {
  write_end.reset();
  char c;
  // With no writer left this gives 0 (end of file); an open copy gives -1 (EAGAIN), and a written
  // byte gives 1.
  return ::read(read_end.get(), &c, 1) == 0;
}

}  // namespace vez::testing
