// The main of every unit-test binary: the process set-up vez itself does at
// start-up that tests rely on, then GoogleTest.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "platform/signal_dispatcher.h"

int main(int argc, char** argv) {
  // As in vez: a write to a closed pipe is an error value, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  // As in vez: SIGINT and SIGTERM go to the signal thread, before any other
  // thread exists. Children spawned by tests must get their masks back (see
  // platform/signal_dispatcher.h).
  if (auto started = vez::platform::start_signal_dispatcher(); !started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
