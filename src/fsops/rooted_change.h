// Confined creation, removal and attribute changes beneath a ConfinedRoot.
//
// Each operation resolves the parent of a RelativePath, makes one system
// call on (parent descriptor, final component) without following a
// symbolic link, and wraps a failure in a context naming the path's display
// text; the operating-system error stays the innermost cause so callers can
// tell EEXIST, ENOENT, ENOTDIR, ELOOP, EACCES, ENOSPC and EDQUOT apart.
// Calls are repeated on EINTR only. Unless stated otherwise the root path
// is refused with "operation requires a descendant path". Nothing an
// operation created is removed when a later step fails. Thread-safe as the
// operations of rooted.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"

namespace vez {

// Creates a new regular file (exclusive; mode & 0777) and returns it open
// for reading and writing, in blocking mode. An existing name (EEXIST) or a
// link, dangling or not, fails and nothing is created through it. Failure
// under "create confined file {}".
Result<platform::UniqueFd> create_confined_file(const ConfinedRoot& root, const RelativePath& path,
                                                mode_t mode);
// Opens an existing regular file with `access` (O_RDONLY, O_WRONLY or
// O_RDWR) without blocking on a FIFO or device, and returns it in blocking
// mode. A link fails with ELOOP; a non-regular object with "confined path
// {} is not a regular file". Failure under "open confined regular file {}".
Result<platform::UniqueFd> open_confined_regular_file(const ConfinedRoot& root,
                                                      const RelativePath& path, int access);
// mknodat with `mode` unchanged: "create confined node {}".
Status create_confined_node(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                            dev_t device);
// mkdirat with mode & 0777: "create confined directory {}".
Status create_confined_directory(const ConfinedRoot& root, const RelativePath& path, mode_t mode);
// symlinkat: "create confined symlink {}"; a NUL in the target fails under
// "symlink target contains NUL" before anything is touched.
Status create_confined_symlink(const ConfinedRoot& root, const RelativePath& path,
                               std::string_view target);
// unlinkat with `flags` (0 or AT_REMOVEDIR): "{verb} confined path {}".
// Callers pass "unlink" with 0 and "remove directory" with AT_REMOVEDIR.
Status unlink_confined_path(const ConfinedRoot& root, const RelativePath& path, int flags,
                            std::string_view verb);
// fchownat without following a link; nullopt leaves that id unchanged. The
// root path changes the root itself. Returns the plain OS error; when the
// parent cannot be resolved, an error whose one message is the resolution
// error's whole chain.
Status chown_confined_path(const ConfinedRoot& root, const RelativePath& path,
                           std::optional<uid_t> owner, std::optional<gid_t> group);
// utimensat without following a link (a link's own times change); `times`
// are access then modification, passed unchanged (UTIME_OMIT and UTIME_NOW
// work). The root path changes the root itself. "set times on confined
// path {}".
Status set_confined_path_times(const ConfinedRoot& root, const RelativePath& path,
                               const struct timespec times[2]);
// Creates the missing directories above the final component (never the
// final component itself) with mode & 0777, accepting directories created
// meanwhile by someone else. A link or non-directory on the way fails under
// "resolve confined parent for {}"; "create confined parent for {}",
// "open created confined parent for {}". Directories created stay when a
// later step fails. With `created`, adds the number of directories this
// call made (not those made meanwhile by someone else).
Status create_confined_parents(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                               uint64_t* created = nullptr);

// fstat: anything but a regular file fails with "confined path {} is not a
// regular file" (`shown` is the display text).
Status check_regular_file_descriptor(int fd, std::string_view shown);
// Clears O_NONBLOCK when set: the plain OS error.
Status clear_nonblocking_flag(int fd);

}  // namespace vez
