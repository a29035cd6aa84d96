// The paths a mapping names: root-relative, component by component.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez {

// Checks one mapping path (raw bytes), naming it by `label` ("src", "dst",
// "--as"), first failing rule wins: "{label} path is empty", "{label} path
// {path} is absolute; mapping entries are root-relative", "{label} path
// contains NUL", "{label} path {path} contains an empty, `.`, or `..`
// component" (an empty component comes from a doubled or trailing "/"). The
// path is shown in quoted debug form.
Status validate_mapping_path(std::string_view path, std::string_view label);

}  // namespace vez
