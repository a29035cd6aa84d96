// TCP on 127.0.0.1 for tests: a listener on a free port and connections to
// it. Failures are reported as test failures and give invalid descriptors.
#pragma once

#include <netinet/in.h>

#include "platform/unique_fd.h"

namespace vez::testing {

struct LoopbackListener {
  platform::UniqueFd fd;
  in_port_t port = 0;  // network byte order
};

LoopbackListener listen_loopback();
platform::UniqueFd connect_loopback(in_port_t port);
// Accepts one connection (blocking).
platform::UniqueFd accept_loopback(const LoopbackListener& listener);

}  // namespace vez::testing
