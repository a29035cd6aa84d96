// The paths a mapping names: root-relative, component by component.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez {

// The longest mapping path: far beyond any tree a copy can reach (a file's
// partial name must fit in 1023 bytes), and small enough that a line with
// a runaway path costs little memory and its refusal shows none of it.
inline constexpr size_t kMaxMappingPathBytes = 65'536;

// Checks one mapping path (raw bytes), naming it by `label` ("src", "dst",
// "--as"), first failing rule wins: "{label} path is empty", "{label} path
// is longer than 65536 bytes", "{label} path {path} is absolute; mapping
// entries are root-relative", "{label} path contains NUL", "{label} path
// {path} contains an empty, `.`, or `..` component" (an empty component
// comes from a doubled or trailing "/"). The path is shown in quoted debug
// form.
Status validate_mapping_path(std::string_view path, std::string_view label);

}  // namespace vez
