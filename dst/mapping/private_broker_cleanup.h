// Removal of private broker directories when the process is stopped by
// SIGINT or SIGTERM, when no destructor runs.
//
// The directories live in one process-wide set. The first registration
// subscribes a clean-up to the process's signal dispatcher
// (platform/signal_dispatcher.h), which on the first SIGINT or SIGTERM, after
// the shutdown subscribers have wound down, removes every registered
// directory recursively (errors ignored) before the signal ends the process.
// Any thread may register and unregister.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez::mapping {

// Adds `directory` (kept as given; register absolute paths) to the set;
// registering a directory twice records it once. When the clean-up could
// not be set up (no signal dispatcher runs in this process), this and every
// later registration fail with that error under the context "register
// private broker signal cleanup"; the set-up is never retried.
Status register_private_broker_cleanup(std::string_view directory);

// Removes `directory` from the set; an unknown directory is ignored. Never
// fails.
void unregister_private_broker_cleanup(std::string_view directory);

}  // namespace vez::mapping
