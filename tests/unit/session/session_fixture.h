// Worker sessions under test: the same table of requests runs against the
// worker served in this process and against the real helper (vez --server)
// over pipes, through the one session interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/remote_session.h"
#include "testing/temp_dir.h"

namespace vez::testing {

// Where the sessions of one test are served.
class WorkerEndpoint {
 public:
  virtual ~WorkerEndpoint() = default;
  // A session that has completed its handshake in `role`.
  virtual std::unique_ptr<RemoteSession> open(WorkerRole role) = 0;
  virtual const char* name() const = 0;
};

std::unique_ptr<WorkerEndpoint> in_process_endpoint();
// Each session is a `vez --server` child over pipes.
std::unique_ptr<WorkerEndpoint> helper_endpoint();

// Registers `selectors` beneath `base` through `control` and returns the
// roots (an empty list after a test failure).
std::vector<RegisteredSourceRoot> register_roots(RemoteSession& control, const std::string& base,
                                                 const std::vector<std::string>& selectors);

// The reply's variant name, with the text of an Err or EndpointError.
std::string describe(const WireResponse& reply);

// `n` random bytes, as a file body no compression shrinks.
std::string random_text(size_t n);

}  // namespace vez::testing
