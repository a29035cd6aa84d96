// `vez map`: prints, without copying, the mapping manifest that a later
// `vez cp --mapping` would follow: one line per selected object and per
// object beneath a selected directory.
//
//   {"src":{"encoding":"utf-8","value":"photos/a.jpg"},
//    "dst":{"encoding":"utf-8","value":"photos/a.jpg"},"kind":"file","size":3,"mtime":1700000000}
//
// "size" and "mtime" (whole seconds) appear for regular files only; kinds are
// "dir", "file", "symlink" and "special". Every object is pinned before its
// line is written and checked again beneath its pinned parent, so a line
// never names an object other than the one inspected. Directories are
// walked depth first with their entries in ascending byte order; symbolic
// links inside a tree are never followed.
//
// The first failure ends the run; the lines written before it stay written
// (a failed run prints a prefix of the full mapping). Refusals include "two
// selectors map to the same destination name {}" (before any line), "source
// {} resolves to the source base itself; select its contents instead",
// "name {} is not valid UTF-8; vez map emits UTF-8 mappings only", and
// write failures under "writing mapping to stdout".
//
// Runs on the calling thread and keeps no state between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "copy/copy_request.h"

namespace vez {

struct MapSelector {
  std::string path;                                        // raw bytes, as typed
  SourceSelectorKind kind = SourceSelectorKind::kAnyType;  // kContents for --srcs-in
};

struct MapRequest {
  std::vector<MapSelector> selectors;
  std::optional<std::string> cwd;   // the source base of relative selectors ("." without)
  std::optional<std::string> root;  // the source base; selectors stay confined beneath it
  std::optional<std::string> as;    // the destination name of the single named selector
  bool follow_sources = false;      // --follow-src / --follow
};

// Receives the output in pieces of at most 8192 bytes, whole lines or not.
using MapOutput = std::function<Status(std::string_view bytes)>;

// Writes the mapping of `request` to `out`.
Status run_map(const MapRequest& request, const MapOutput& out);

}  // namespace vez
