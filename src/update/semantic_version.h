// Semantic versions (major.minor.patch, an optional pre-release after "-"
// and optional build metadata after "+") and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when there is none
  std::string build;        // without the "+"; empty when there is none

  // The text form: major.minor.patch, then "-" and the pre-release and
  // "+" and the build metadata when present.
  std::string text() const;
};

// Parses `text` exactly (no white space, no leading "v"). Numeric parts and
// numeric pre-release identifiers have no leading zeros; identifiers are
// non-empty runs of ASCII letters, digits and "-".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch, then the pre-release (a version without
// one ranks above any with one; identifiers compare numerically when both
// are numbers, numbers rank below words, and a shorter list that is a
// prefix ranks lower), then the build metadata as the last tie-break (none
// ranks lowest; identifiers compared the same way).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace vez
