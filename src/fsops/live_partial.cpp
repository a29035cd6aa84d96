/*
 * Detects and removes stale partial files beneath a confined root. Liveness is a shared lock held
 * by writers. A partial is removed only if it is private (regular, one link, owned by the
 * effective user), no other open holds it locked, and the path still names the same object just
 * before unlinking.
 */
#include "fsops/live_partial.h"

#include <fcntl.h>
#include <unistd.h>

#include "fsops/rooted_change.h"
#include "platform/fs.h"

namespace vez {
namespace {

bool is_private(const PathStat& st) {
  return st.is_regular() && st.nlink == 1 && st.uid == ::geteuid();
}

// The partial open for reading, or nothing when it cannot be opened as the
// file `seen` describes.
std::optional<platform::UniqueFd> open_seen(const ConfinedRoot& root, const RelativePath& path,
                                            const PathStat& seen) {
  auto opened = open_confined_regular_file(root, path, O_RDONLY);
  // On EACCES the file is opened for metadata only and checked as private and the same object.
  // Only then is its mode set to 0600 and the read open retried.
  if (!opened && opened.error().os_code() == EACCES) {
    auto handle = open_confined_metadata_handle(root, path);
    if (!handle) return std::nullopt;
    auto st = fstat_descriptor(handle->get());
    if (!st || !st->same_object(seen) || !is_private(*st)) return std::nullopt;
    if (platform::retry_eintr([&] { return platform::chmod_handle(handle->get(), 0600); }) != 0) {
      return std::nullopt;
    }
    opened = open_confined_regular_file(root, path, O_RDONLY);
  }
  if (!opened) return std::nullopt;
  auto st = fstat_descriptor(opened->get());
  // Checked again after opening, in case the path was replaced between the stat and the open.
  if (!st || !st->same_object(seen) || !is_private(*st)) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

void mark_partial_live(int fd) { (void)platform::lock_file_shared(fd); }

// Only a result of 1 counts as live; 0 or an error counts as not live.
bool partial_is_live(int fd) { return platform::file_lock_held_elsewhere(fd) == 1; }

Result<bool> remove_stale_partial(const ConfinedRoot& root, const RelativePath& path) {
  auto seen = stat_confined_path(root, path);
  if (!seen || !*seen || !is_private(**seen)) return false;
  std::optional<platform::UniqueFd> fd = open_seen(root, path, **seen);
  if (!fd || partial_is_live(fd->get())) return false;
  // The file is checked again just before unlinking, so a file swapped in meanwhile is left alone.
  auto again = stat_confined_path(root, path);
  if (!again || !*again || !(*again)->same_object(**seen)) return false;
  VEZ_TRY(unlink_confined_path(root, path, 0, "unlink"));
  return true;
}

}  // namespace vez
