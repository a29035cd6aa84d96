// The main of every unit-test binary: the process set-up vez itself does at
// start-up that tests rely on, then GoogleTest.
#include <signal.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // As in vez: a write to a closed pipe is an error value, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
