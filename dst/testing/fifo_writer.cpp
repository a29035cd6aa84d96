#include "testing/fifo_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vez::testing {

// Forks a child that blocks opening the FIFO for writing. blocked_in_open polls the child's
// current system call in /proc until it is openat. released_into_new_reader then opens a reader,
// reaps the child and checks that its byte arrived. Once that has run, pid_ is -1 and the
// destructor has no child to kill; otherwise the destructor kills and reaps it.
WaitingFifoWriter::WaitingFifoWriter(std::string fifo) : fifo_(std::move(fifo)) {
  pid_ = ::fork();
  // If fork fails, pid_ is negative and the destructor does nothing.
  if (pid_ == 0) {
    // In the child this open blocks until some reader opens the FIFO.
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 3);
  }
}

WaitingFifoWriter::~WaitingFifoWriter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool WaitingFifoWriter::blocked_in_open() {
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  // The file begins with the system call number followed by a space, so the prefix check matches
  // openat only.
  const std::string open_call = std::to_string(SYS_openat) + " ";
  // 2000 polls one millisecond apart give the two-second limit.
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) text = buf;
      std::fclose(f);
    }
    if (text.starts_with(open_call)) return true;
    ::usleep(1000);
  }
  return false;
}

bool WaitingFifoWriter::released_into_new_reader() {
  // O_NONBLOCK lets this read open return at once instead of waiting for a writer; its appearance
  // releases the child's open.
  int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, 0);
  int status = 0;
  const bool exited = ::waitpid(pid_, &status, 0) == pid_;
  // The child is reaped, so the destructor must not signal a pid that may since have been reused.
  pid_ = -1;
  char byte = 0;
  const bool got = ::read(fd, &byte, 1) == 1 && byte == 'x';
  ::close(fd);
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got;
}

}  // namespace vez::testing
