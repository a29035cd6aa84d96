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
// Checks that the open directory `dir_fd` is owned by the effective user
// with permission bits exactly 0700 (set-id and sticky bits are not looked
// at); `path` is for messages: "inspect replay state directory {}",
// "private directory {} must be target-owned and not a symlink", "private
// directory {} must have mode 0700 (found {four octal digits})".
Status check_private_dir_fd(int dir_fd, std::string_view path);
// Opens `path` as a directory without following a link, checks it with
// check_private_dir_fd and closes it again: "open private directory {}".
Status open_private_dir_checked(std::string_view path);
// Reads a whole private file by path: never following a link at the last
// component, never blocking on a FIFO, and never holding more than
// `max_bytes` + 1 bytes. The file must be a regular file of the effective
// user with mode bits (set-id and sticky included) exactly 0600 and hold 1
// to `max_bytes` bytes. The display name is "{label} {path}". Errors: "open
// {label} {path}", "inspect {display}", "{display} must be a target-owned
// mode-0600 regular file", "{display} size is outside the supported range";
// a read error as it is.
Result<std::string> read_private_file_by_path(std::string_view path, std::string_view label,
                                              uint64_t max_bytes);
// Checks, following links, that `path` is a regular file with at least one
// execute bit: "inspect {label} {path}", "{label} {path} must be a regular
// executable file".
Status require_regular_executable(std::string_view path, std::string_view label);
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
