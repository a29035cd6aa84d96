// A helper that answers from a script, over a socket pair: each request the
// session sends is handed to the script, whose replies are written back in
// order. The script runs on the helper's own thread and may sleep to delay
// its answer.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/threads.h"
#include "session/remote_connection.h"
#include "testing/test_thread.h"

namespace vez::testing {

using HelperScript = std::function<std::vector<WireResponse>(const WireRequest&)>;

class FakeHelper {
 public:
  explicit FakeHelper(HelperScript script);
  ~FakeHelper();

  // The session's side of the pair, to hand to RemoteConnectionSession.
  RemoteConnection connection();
  // A session over connection(), after send_hello with `role` (the script
  // must answer Hello).
  std::unique_ptr<RemoteConnectionSession> start(WorkerRole role = ControlRole{});
  // Closes the helper's side: the session's reader sees the end of stream.
  void hang_up();

 private:
  int session_fd_ = -1;
  int helper_fd_ = -1;
  vez::testing::TestThread thread_;
};

// The answer a working helper gives to Hello.
WireResponse hello_ok(std::string identity = "v0.7.0");

}  // namespace vez::testing
