// Captures what the output layer writes to standard output and standard
// error by pointing it at two pipes for the life of the object. Tests that
// use it link the output layer (vez_output).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "output/output.h"

namespace vez::testing {

// Captures what the output layer writes by pointing it at two pipes.
class OutputCapture {
 public:
  explicit OutputCapture(int stdout_is_terminal) {
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_, O_CLOEXEC), 0);
    // Large enough that writers never block while the test reads afterwards.
    ::fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(err_[1], F_SETPIPE_SZ, 1 << 20);
    set_output_descriptors_for_testing(out_[1], err_[1], stdout_is_terminal);
  }
  ~OutputCapture() {
    set_output_descriptors_for_testing(1, 2, -1);
    for (int fd : {out_[0], out_[1], err_[0], err_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::string take_stdout() { return drain(out_[0]); }
  std::string take_stderr() { return drain(err_[0]); }
  void close_stdout_reader() {
    ::close(out_[0]);
    out_[0] = -1;
  }

 private:
  static std::string drain(int fd) {
    std::string out;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

}  // namespace vez::testing
