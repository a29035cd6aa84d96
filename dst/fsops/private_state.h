// Private state: files readable and writable only by the account that owns
// them (a restricted receiver's records and keys, its configuration, the
// account's authorized_keys, the installed receiver executable).
//
// A private directory is owned by the effective user with permission bits
// exactly 0700. A private state file is a regular file in one; under the
// owner check it is owned by the effective user with bits exactly 0600.
// Every read has a size limit. A state file is always absent, the complete
// old version or the complete new version: new content goes to a temporary
// name in the same directory (".vez-write-{pid}-{random}" or
// ".vez-receiver-write-{pid}-{random}"), is flushed, renamed over the
// target, and the directory is flushed. Every path operation starts from an
// open directory or refuses to follow a link at its last component.
//
// Writers in different processes are ordered by write_private_state_locked
// (an exclusive flock on the directory); readers take no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez {

inline constexpr uint64_t kPrivateStateReadLimit = 16'777'216;

// The effective user's account: name (UTF-8) and home directory (bytes).
struct Account {
  std::string name;
  std::string home;
};

// Opens the directory read-only, no-follow: "open private directory {}".
Result<platform::UniqueFd> open_private_directory(std::string_view path);
// An exclusive flock on the directory, waiting as long as needed; held
// until the descriptor is closed. "lock private directory".
Status lock_private_directory(int dir_fd);
// Checks that `path` is a real directory owned by the effective user with
// bits exactly 0700: "open private directory {}", "private directory {}
// must be target-owned and not a symlink", "private directory {} must have
// mode 0700 (found {octal})", "inspect replay state directory {}".
Status open_private_dir_checked(std::string_view path);
// Makes sure a directory exists at `path` (created with `mode`, the umask
// applying; parents are not created). An existing directory is accepted
// as it is; anything else: "{} is not a real directory"; "inspect
// directory {}"; "create private directory {}".
Status create_private_directory_mode(std::string_view path, mode_t mode);
// Creates a chain of private directories (mode 0700) below `base`; an
// absolute component replaces the path. Returns the final path.
Result<std::string> create_private_directory(std::string_view base,
                                             std::span<const std::string_view> components);
// The effective user's account from the password database: "resolve
// current account", "current effective uid has no passwd entry", "current
// account name is not UTF-8".
Result<Account> resolve_current_account();

// Reads the state file `name` in `dir_fd`: nullopt when absent. Refusals:
// "invalid private state filename", "private state filename contains NUL",
// "open private state {quoted name}" (a link is not followed, a FIFO does
// not block), "state file must be a regular file", "private state file
// must be target-owned with mode 0600" (with `check_owner`), "private
// state file exceeds {limit} bytes".
Result<std::optional<std::string>> read_private_state_file(int dir_fd, std::string_view name,
                                                           uint64_t limit, bool check_owner);
// Replaces or creates `name` atomically with `bytes` and mode & 0600. The
// current file must read cleanly first (with the owner check when
// `check_existing`), else nothing changes. "generate atomic state
// filename", "create atomic private state file", "failed to write whole
// buffer", "publish atomic private state file"; a temporary is removed
// again when a later step fails.
Status write_atomic_private_state_file(int dir_fd, std::string_view name, std::string_view bytes,
                                       mode_t mode, bool check_existing);
// The complete checked write: directory private, locked, then
// write_atomic_private_state_file with check_existing.
Status write_private_state_locked(std::string_view dir_path, std::string_view name,
                                  std::string_view bytes, mode_t mode);
// Installs an executable atomically with mode exactly 0700: "generate
// atomic receiver filename", "create atomic restricted receiver",
// "publish restricted receiver".
Status write_atomic_receiver_file(int dir_fd, std::string_view name, std::string_view bytes);

}  // namespace vez
