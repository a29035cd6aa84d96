// `vez persist destinations`: list the registered names with whether each
// responds, forget an offline name, or wait for a name to respond.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.h"
#include "destination/clock.h"

namespace vez::destination {

struct ListNames {};
struct ForgetName {
  std::string name;
};
struct WaitForName {
  std::string name;
  uint64_t timeout_seconds = 30;
};
using DestinationsRequest = std::variant<ListNames, ForgetName, WaitForName>;

// Carries out one request and returns the exit status (0), or the error the
// caller prints ("vez persist: {}") before exiting with 1.
// - list: creates the registry when missing, probes every name (with
//   NAME.json or NAME.owner) for 1 second in name order and writes
//   "@NAME\tonline" or "@NAME\toffline" per name on standard output.
// - forget: under the name's lock, removes NAME.json and NAME.owner and
//   writes "vez: forgot offline destination @NAME"; "destination @{} is
//   still registered; stop its receiver first" while a helper holds the
//   lock. NAME.lock stays.
// - wait: probes until the name responds or `timeout_seconds` (1 to 3600,
//   else "timeout must be between 1 and 3600 seconds") have passed on
//   `clock`, printing "vez: waiting for @NAME: {failure}" on standard error
//   at most every 5 seconds; at the deadline "timed out waiting for named
//   destination" over the last failure.
Result<int> manage_registered_destinations(const DestinationsRequest& request,
                                           const Clock& clock = system_clock());

}  // namespace vez::destination
