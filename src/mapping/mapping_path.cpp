/*
 * Checks one mapping path against rules in a fixed order (empty, length, leading slash, NUL, then
 * each slash-separated component) and returns the first failure as an invalid-input error.
 */
#include "mapping/mapping_path.h"

#include <string>

#include "base/text.h"

namespace vez {

Status validate_mapping_path(std::string_view path, std::string_view label) {
  const std::string name(label);
  if (path.empty()) return fail(name + " path is empty", ErrorKind::kInvalidInput);
  if (path.size() > kMaxMappingPathBytes) {
    return fail(name + " path is longer than " + std::to_string(kMaxMappingPathBytes) + " bytes",
                ErrorKind::kInvalidInput);
  }
  if (path.front() == '/') {
    return fail(
        name + " path " + debug_quote(path) + " is absolute; mapping entries are root-relative",
        ErrorKind::kInvalidInput);
  }
  if (path.find('\0') != std::string_view::npos) {
    return fail(name + " path contains NUL", ErrorKind::kInvalidInput);
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // For the last component `slash` is npos, so the length overshoots and substr takes the rest;
    // "a/b" checks "a", then "b".
    const std::string_view component = path.substr(start, slash - start);
    // The leading slash is already refused, so an empty component here comes from "a//b" or a
    // trailing "a/".
    if (component.empty() || component == "." || component == "..") {
      return fail(
          name + " path " + debug_quote(path) + " contains an empty, `.`, or `..` component",
          ErrorKind::kInvalidInput);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace vez
