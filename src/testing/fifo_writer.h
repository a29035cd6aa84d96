// A writer waiting on a FIFO, to prove that code looking at the FIFO never
// opened it for reading: a reader that came and went would have released
// the writer, and its byte would not reach a later reader.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "testing/test_thread.h"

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

// Runs `call` on a test thread and gives its result. A call that has not
// returned within 10 seconds is taken to be stuck opening `fifo` for
// reading (waiting for a writer, which never comes): a writer opens the FIFO
// to let it go, and the result is none.
template <class F>
std::optional<std::invoke_result_t<F&>> call_unless_stuck_on_fifo(const std::string& fifo, F call) {
  TestTask task(std::move(call));
  if (task.ready_within(std::chrono::seconds(10))) return task.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  (void)task.get();
  if (writer >= 0) ::close(writer);
  return std::nullopt;
}

}  // namespace vez::testing
