// Directories beneath one confined root, each walked once for a batch of
// look-ups.
//
// A batch that looks at many paths in few directories (the checks of one
// request, the final states of a receipt) would walk from the root to each
// path's parent again for every path. A ParentCache walks each directory
// once, one component at a time with the search-only, no-follow opens of
// every confined walk (rooted.h), and keeps it open for the paths that
// follow; a directory it holds is where the walk to the ones beneath it
// starts. Nothing here changes the tree.
//
// The cache belongs to one batch. A directory renamed or replaced after the
// cache opened it keeps being reached through the descriptor opened first,
// as it is for one operation between its walk and its call, until the
// cache is dropped; the next batch's cache walks again from the root, so a
// directory swapped for a symbolic link in between is refused then (ELOOP,
// as by every confined walk). A walk that fails is not remembered: a
// directory missing now is looked for again by the next path. At most
// `capacity` directories are held at once; the one used longest ago is
// closed to make room.
//
// The root must outlive the cache. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"

namespace vez {

class ParentCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  // `capacity` is raised to 2 when smaller (a walk needs the directory it
  // starts from while it opens the next one).
  explicit ParentCache(const ConfinedRoot& root, size_t capacity = kDefaultCapacity);
  ParentCache(const ParentCache&) = delete;
  ParentCache& operator=(const ParentCache&) = delete;

  const ConfinedRoot& root() const { return root_; }

  // As stat_confined_path: the status of `path` without following a final
  // link, nullopt when its final component is missing; a directory
  // missing on the way fails under "resolve confined parent for {}" and
  // any other failure of the stat under "stat confined path {}".
  Result<std::optional<PathStat>> stat(const RelativePath& path);
  // As read_confined_symlink: "read confined symlink {}".
  Result<std::string> read_symlink(const RelativePath& path);
  // As open_confined_beneath: openat(parent, final component, flags);
  // the plain OS error, or the walk's error under "resolve confined
  // parent for {}".
  Result<platform::UniqueFd> open(const RelativePath& path, int flags, mode_t mode = 0);

  // How many directories the cache opened so far (the walks it made).
  uint64_t opened() const { return opened_; }

 private:
  struct Held {
    std::string directory;  // components joined by '/'
    platform::UniqueFd fd;
    uint64_t used = 0;
  };

  // The parent of `path` (not the root): a descriptor that stays valid
  // until the next call, the root's own for a one-component path.
  Result<int> parent_of(const RelativePath& path);
  Held* find(std::string_view directory);
  Held& hold(std::string directory, platform::UniqueFd fd);

  const ConfinedRoot& root_;
  size_t capacity_;
  std::vector<Held> held_;
  uint64_t clock_ = 0;
  uint64_t opened_ = 0;
};

}  // namespace vez
