// Effective destinations and directory relations.
//
// Before a worker creates or registers a destination root, the
// destination's operator path is resolved into a CheckedDestination: the
// deepest existing directory of the path, held open, and the components
// beneath it that do not exist yet. The relation of a source directory
// (handed over as a descriptor) to an effective destination, the checked
// destination extended by a relative suffix, is answered by walking ".."
// from descriptors and comparing device and inode, never by comparing
// texts. All functions run on the calling thread and leave no descriptor
// open after a failure.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path_records.h"
#include "fsops/operator_path.h"
#include "platform/unique_fd.h"

namespace vez {

struct CheckedDestination {
  std::string path;                 // "~" expanded, absolute
  std::deque<std::string> pending;  // missing components, nearest first
  platform::UniqueFd directory;     // the destination, or its deepest existing ancestor
};

struct ResolvedDestination {
  CheckedDestination destination;
  std::optional<DirectoryAnchor> anchor;  // only when nothing is pending
};

// Resolves a destination text (expanded, made absolute) so that every
// component must be a directory and links are followed under `policy`.
// "destination path contains NUL"; the resolver's errors; with
// `allow_missing` a missing tail becomes `pending`.
Result<ResolvedDestination> resolve_destination_directory_text(std::string_view text,
                                                               bool allow_missing,
                                                               SymlinkPolicy policy);
// Walks up from `dir` (consumed) looking for (dev, ino): 0 not on the way
// to "/", 1 `dir` is the target and `count_self_as_beneath` is off, 2 the
// target is a proper ancestor (or `dir` itself with the flag on).
// "inspect effective destination directory", "walk effective destination
// ancestry", "inspect effective destination parent".
Result<int> relate_directory_to_ancestor(platform::UniqueFd dir, uint64_t dev, uint64_t ino,
                                         bool count_self_as_beneath);
// The relation of `destination` extended by `suffix` to `source_dir`.
// "destination ancestry suffix must be relative", "destination ancestry
// suffix contains NUL", "inspect source directory capability",
// "destination ancestry source capability is not a directory",
// "duplicate retained destination directory", "open retained destination
// parent", "inspect effective destination component {}".
Result<DirectoryRelation> relate_source_directory(const CheckedDestination& destination,
                                                  int source_dir, std::string_view suffix);
// Checks that `directory` (expanded, relative to the working directory) is
// a directory reachable under `policy` and, with `root`, that its real path
// lies within the real path of `root`: "completion directory is outside
// the requested root".
Status check_completion_directory(std::string_view directory, std::optional<std::string_view> root,
                                  SymlinkPolicy policy);

}  // namespace vez
