// A pipe for proving that descriptors were closed, including copies a test
// cannot name (received, lent or registered ones): its read end reports end
// of file only once every copy of the write end is closed.
#pragma once

#include "platform/unique_fd.h"

namespace vez::testing {

struct WatchedPipe {
  platform::UniqueFd read_end;  // non-blocking
  platform::UniqueFd write_end;

  WatchedPipe();
  // Closes our own write end and tells whether no copy of it is left open.
  bool all_copies_closed();
};

}  // namespace vez::testing
