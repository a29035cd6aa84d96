// Operator path resolution.
//
// An operator path is one a person or the invoking program names directly
// (an operand, --cwd, --root, --files-from, --mapping, the results file, a
// directory to complete). It may be absolute or relative to the working
// directory, contain "." and "..", and pass through symbolic links when the
// policy allows. It is resolved one component at a time from a pinned base
// directory, holding a descriptor for every directory on the way and
// re-checking each object's device, inode and type after opening it, so
// that the descriptors returned belong to exactly the objects the path
// named while it was resolved. The operating system's own path walk is
// never used.
//
// Every descriptor opened here is close-on-exec; duplicates are made at 3
// or above. Every outcome owns its descriptors. A resolution runs on the
// calling thread and shares nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/path_records.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"

namespace vez {

// A pinned base directory.
struct OperatorBase {
  uint64_t dev = 0;
  uint64_t ino = 0;
  platform::UniqueFd fd;
  SymlinkPolicy policy = SymlinkPolicy::kRefuse;
  bool is_filesystem_root = false;  // the base is "/"
  bool confined = false;            // the walk may not leave the base
  bool requires_relative = false;   // handed over as a descriptor: no absolute path
};

// One entry picked as the result. `display_path` is relative to the base,
// nullopt when the walk left the base's subtree. `entry` holds the link
// itself for a selected link, a metadata handle for a regular file, device
// or socket, and nothing for a FIFO or a directory.
struct SelectedEntry {
  std::optional<std::string> display_path;
  std::string name;
  PathStat stat;  // as looked up
  platform::UniqueFd parent;
  platform::UniqueFd entry;
};

struct OperatorDirectory {
  std::optional<std::string> display_path;
  // The entry through which the directory was entered, when its parent is
  // known (absent for the base, "/" and a parent reached through "..").
  std::optional<SelectedEntry> entry;
  PathStat stat;
  platform::UniqueFd fd;  // search-only
};
struct OperatorLeaf {
  SelectedEntry entry;
};
struct OperatorMissing {
  std::deque<std::string> components;  // from the first missing one, in order
  platform::UniqueFd directory;        // the deepest existing directory
};
using OperatorResolution = std::variant<OperatorDirectory, OperatorLeaf, OperatorMissing>;

// A link followed during resolution: its component and target bytes.
struct FollowedSymlink {
  std::string component;
  std::string target;
};

struct OperatorFlags {
  bool select_entry = false;       // a final non-directory becomes a Leaf
  bool follow_final_link = false;  // with select_entry: follow a final link
  bool allow_missing = false;      // a missing name gives Missing
};

// At most 40 links per resolution; link targets of at most 2047 bytes.
inline constexpr int kOperatorSymlinkLimit = 40;

// Resolves `path` from "/" (absolute) or the working directory. Failures:
// the plain OS error when the base cannot be opened, "negative mtime
// nanoseconds"/"negative ctime nanoseconds", and those of
// resolve_operator_path. Links followed are appended to `followed`.
Result<OperatorResolution> pin_operator_path(std::string_view path, SymlinkPolicy policy,
                                             OperatorFlags flags,
                                             std::vector<FollowedSymlink>& followed);
// Pins a borrowed directory descriptor as a base ("duplicate operator path
// base"); paths beneath it must be relative.
Result<OperatorBase> pin_operator_base(int dir_fd, bool confined, SymlinkPolicy policy);
// Resolves `path` beneath `base` (whose descriptor is never closed here).
// Messages: "operator path contains NUL", "path beneath an opened operator
// base must be relative", "operator path resolves outside its confined
// root", "refusing symlink component {} in operator path; {advice}", "too
// many symlink levels in operator path", "refusing symlink component {}
// owned by uid {}; expected uid 0 or receiver uid {}", "operator path has
// an absolute symlink target outside its root", "{role} changed identity
// during resolution", and OS errors under "inspect operator path
// component", "open operator directory component", "resolve operator path
// parent", "pin operator symlink", "pin operator path leaf". A non-directory
// in the middle of the path fails with ENOTDIR.
Result<OperatorResolution> resolve_operator_path(const OperatorBase& base, std::string_view path,
                                                 OperatorFlags flags,
                                                 std::vector<FollowedSymlink>& followed);
// The target of a link through its own handle (platform::kOpenLinkHandle):
// "operator symlink target is too long" for 2048 bytes or more; failures
// under "read operator symlink".
Result<std::string> read_operator_symlink(int link_fd);
// Whether (dev, ino) is the directory "/".
Result<bool> is_filesystem_root(uint64_t dev, uint64_t ino);
// fstatat(dir, name, AT_SYMLINK_NOFOLLOW), repeated on EINTR: the plain OS
// error. `name` has no NUL.
Result<struct stat> stat_component_at(int dir_fd, const char* name);
// A search-only, no-follow open of one component: "operator path component
// contains NUL" or the plain OS error.
Result<platform::UniqueFd> open_operator_directory_component(int dir_fd, std::string_view name);

// The advice appended to a refused link.
inline constexpr std::string_view kFollowAdvice =
    "pass --follow-src for source paths, --follow-dst for destination paths, or --follow for all "
    "directly supplied filesystem paths";

}  // namespace vez
