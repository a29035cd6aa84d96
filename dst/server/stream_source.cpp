/*
 * Resolves a stream-copy source through the operator path layer and reduces the resolution to a
 * StreamSourceEntry. The entry holds the looked-up status, the parent directory and the name. With
 * a root, the root is pinned first and must be a directory. The path is then resolved beneath a
 * confined base built from it.
 */
#include "server/stream_source.h"

#include <cerrno>
#include <variant>
#include <vector>

#include "fsops/operator_path.h"

namespace vez {
namespace {

StreamSourceEntry entry_of(SelectedEntry&& selected) {
  return StreamSourceEntry{selected.stat, std::move(selected.parent), std::move(selected.name)};
}

Result<StreamSourceEntry> entry_of(OperatorResolution&& resolution) {
  // A leaf carries its selected entry, which already holds the parent descriptor and name.
  if (auto* leaf = std::get_if<OperatorLeaf>(&resolution)) return entry_of(std::move(leaf->entry));
  if (auto* dir = std::get_if<OperatorDirectory>(&resolution)) {
    if (dir->entry) return entry_of(std::move(*dir->entry));
    // A directory without a selected entry keeps only its status; the parent stays empty (get() is
    // -1) and the name is empty.
    return StreamSourceEntry{dir->stat, platform::UniqueFd(), std::string()};
  }
  // Any other kind of resolution is reported as ENOENT.
  return fail_os(ENOENT);
}

}  // namespace

Result<StreamSourceEntry> open_stream_source_root(std::string_view path,
                                                  std::optional<std::string_view> root,
                                                  bool follow) {
  const SymlinkPolicy policy = follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  OperatorFlags flags;
  flags.select_entry = true;
  flags.follow_final_link = follow;
  std::vector<FollowedSymlink> followed;
  // Without a root the path is pinned directly under the symlink policy chosen from follow.
  if (!root) {
    VEZ_TRY(OperatorResolution resolution, pin_operator_path(path, policy, flags, followed));
    return entry_of(std::move(resolution));
  }
  OperatorFlags root_flags;
  root_flags.select_entry = true;
  root_flags.follow_final_link = follow;
  // The root is pinned under the same policy, and its followed links go into the same list as the
  // path's.
  VEZ_TRY(OperatorResolution pinned, pin_operator_path(*root, policy, root_flags, followed));
  auto* dir = std::get_if<OperatorDirectory>(&pinned);
  if (!dir) return fail("source root must be a directory", ErrorKind::kInvalidInput);
  // The base borrows dir->fd, which stays open inside pinned until resolve_operator_path below has
  // finished with it.
  VEZ_TRY(OperatorBase base, pin_operator_base(dir->fd.get(), /*confined=*/true, policy));
  VEZ_TRY(OperatorResolution resolution, resolve_operator_path(base, path, flags, followed));
  return entry_of(std::move(resolution));
}

}  // namespace vez
