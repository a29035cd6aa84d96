// A writer waiting on a FIFO, to prove that code looking at the FIFO never
// opened it for reading: a reader that came and went would have released
// the writer, and its byte would not reach a later reader.
#pragma once

#include <sys/types.h>

#include <string>

namespace vez::testing {

class WaitingFifoWriter {
 public:
  // Forks a child that opens `fifo` for writing (blocking until a reader
  // appears), writes "x" and exits 0.
  explicit WaitingFifoWriter(std::string fifo);
  ~WaitingFifoWriter();
  WaitingFifoWriter(const WaitingFifoWriter&) = delete;
  WaitingFifoWriter& operator=(const WaitingFifoWriter&) = delete;

  // Waits (up to two seconds) until the child sleeps inside its open call.
  bool blocked_in_open();

  // Opens a reader, lets the child finish, and tells whether the child's
  // byte arrived at this reader and the child exited normally.
  bool released_into_new_reader();

 private:
  std::string fifo_;
  pid_t pid_ = -1;
};

}  // namespace vez::testing
