// Paths beneath a confined root.
//
// A RelativePath cannot leave its root by construction: it is relative and
// has no empty, "." or ".." component and no NUL byte. Every path that comes
// from outside (wire requests, manifests, S3 keys, grants) becomes a
// RelativePath through parse_relative_path before any file-system call, and
// the confined operations walk its components one directory descriptor at a
// time without following symbolic links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

class RelativePath {
 public:
  // The root itself.
  RelativePath() = default;

  const std::vector<std::string>& components() const { return components_; }
  bool is_root() const { return components_.empty(); }
  size_t size() const { return components_.size(); }
  // The final component; the path must not be the root.
  const std::string& final_component() const { return components_.back(); }
  // The parent directory; the path must not be the root.
  RelativePath parent() const;
  // This path with one more component. `name` must be a valid component
  // (non-empty, not "." or "..", no "/" or NUL).
  RelativePath child(std::string_view name) const;
  // True when both have the same number of components and all but the last
  // are equal.
  bool same_parent(const RelativePath& other) const;

  friend bool operator==(const RelativePath&, const RelativePath&) = default;
  friend auto operator<=>(const RelativePath&, const RelativePath&) = default;

 private:
  friend Result<RelativePath> parse_relative_path(std::string_view bytes);
  std::vector<std::string> components_;
};

// The only way to build a RelativePath from outside input. Empty input is
// the root. Refusals, first failing check wins: "confined path must be
// relative", "confined path contains NUL", "confined path contains an empty
// component", "confined path contains forbidden component".
Result<RelativePath> parse_relative_path(std::string_view bytes);

// "." for the root; otherwise the components decoded as UTF-8 (invalid
// sequences replaced by U+FFFD) and joined with "/".
std::string display_relative_path(const RelativePath& path);

// The path in host form relative to the root ("" for the root).
std::string join_path_components(const RelativePath& path);

// Checks one name read from a directory: an empty name, ".", ".." or a name
// containing "/" fails with "confined directory entry must be one non-dot
// component"; a NUL byte fails with context "confined directory entry
// contains NUL".
Result<std::string> validate_directory_entry_name(std::string_view name);

// True when the chain holds an operating-system error ENOENT, ENOTDIR or
// ELOOP (the first operating-system error that is one of them, scanning from
// the outermost): what a confined walk reports for a path that does not
// exist as the walk expects.
bool error_is_missing_path(const Error& error);

}  // namespace vez
