// Ignore rules: gitignore-style patterns that leave paths out of a scan.
//
// The patterns are the lines of one gitignore file whose directory is the
// scan root: blank lines and lines starting with "#" add nothing; "!"
// negates a rule; a trailing "/" matches directories only; a pattern with a
// "/" before its end is anchored at the root, one without matches a name at
// any depth; "*", "?", "[...]" and "**" work as in gitignore. Matching is
// case-sensitive and byte-wise (paths need not be UTF-8). The last rule that
// matches a path decides; a negated last match means not ignored.
//
// A built matcher is immutable; any thread may use it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

class IgnoreMatcher {
 public:
  ~IgnoreMatcher();
  IgnoreMatcher(IgnoreMatcher&&) noexcept;
  IgnoreMatcher& operator=(IgnoreMatcher&&) noexcept;

  // Whether the rules ignore `path` (relative to the scan root, no leading
  // "/"), asked as a directory or not. Parents are not consulted.
  bool ignored(std::string_view path, bool is_directory) const;

 private:
  struct Rules;
  explicit IgnoreMatcher(std::unique_ptr<Rules> rules);
  friend Result<std::optional<IgnoreMatcher>> build_ignore_matcher(
      std::span<const std::string> patterns);
  std::unique_ptr<Rules> rules_;
};

// No matcher when every pattern is empty after trimming white space.
// Otherwise every pattern, untrimmed, is one line of the rules; the first
// line that does not compile fails with "bad ignore pattern {}: {}" (the
// pattern in its quoted debug form, then why).
Result<std::optional<IgnoreMatcher>> build_ignore_matcher(std::span<const std::string> patterns);

// True when the matcher ignores `path` itself (asked with `is_directory`)
// or any of its non-empty parents (each asked as a directory). An empty
// path, or no matcher, gives false.
bool ignore_rules_match_path_or_ancestor(const IgnoreMatcher* matcher, std::string_view path,
                                         bool is_directory);

// "bad ignore pattern {}: {}" with the pattern's quoted debug form.
Error bad_ignore_pattern_error(std::string_view pattern, std::string_view why);

}  // namespace vez
