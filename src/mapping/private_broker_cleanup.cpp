/*
 * Wraps the platform's signal-time directory cleanup for private brokers: registration failures
 * get the broker context added, and unregistration is passed straight through with nothing to
 * report.
 */
#include "mapping/private_broker_cleanup.h"

#include "platform/private_temp_dir.h"

namespace vez::mapping {

Status register_private_broker_cleanup(std::string_view directory) {
  if (Status registered = platform::register_signal_cleanup_directory(directory); !registered) {
    return fail(std::move(registered.error()).context("register private broker signal cleanup"));
  }
  return {};
}

void unregister_private_broker_cleanup(std::string_view directory) {
  platform::unregister_signal_cleanup_directory(directory);
}

}  // namespace vez::mapping
