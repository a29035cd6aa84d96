// The status of a persistence scope's endpoints: whether each SSH master is
// up, whether receiving through it is enabled and ready, and whether its
// session pool runs; printed as lines or as one compact JSON document whose
// object members are in byte order of their names.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez {

// Prints the status of `scope` with the label "global" or "ephemeral".
// Lines: "scope (LABEL): PATH", "Receiving configuration failed: {}" when
// the receiving profiles cannot be read, "connections: N", then per
// endpoint "  ENDPOINT  STATE" and its details (an inactive one ends with
// the command that reconnects it). With `json`, the document
// {"connections":[...],"enabled":..,"receiving_error":..,"scope":..}.
// Fails before printing anything when the scope or a record is invalid or,
// for JSON, when the switch cannot be read or the path is not UTF-8 ("path
// contains invalid UTF-8 characters").
Status report_persistence_status(std::string_view scope, std::string_view label, bool json);

}  // namespace vez
