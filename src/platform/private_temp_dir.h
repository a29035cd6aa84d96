// Private directories in the system temporary directory (SSH control
// directories, broker sockets): made with mkdtemp (mode 0700) and owned by
// the process that made them.
//
// Ownership is proved by a lock, not by a name: the owner holds an
// exclusive flock(2) on an open descriptor of the directory (close-on-exec,
// so no child inherits it) for as long as the directory lives. The kernel
// drops the lock when the owner ends in any way, SIGKILL included, so a
// directory whose lock can be taken has no owner left.
//
// Threads: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::platform {

// $TMPDIR when set and not empty, else /tmp.
std::string system_temp_directory();

// A locked private directory. Dropping it releases the lock only; removing
// the directory is its user's business (it may hold sockets of children).
struct PrivateTempDirectory {
  std::string path;
  UniqueFd lock;
};

// What the directories of one prefix hold: nothing, or one entry of a known
// name and kind. A socket (a broker's, a control master's) is left to the
// sweeper only once no one accepts connections on it; a private file of
// the owner's (a known_hosts file) goes with its directory.
enum class PrivateEntryKind : unsigned char { kSocket, kFile };

// Makes "BASE/PREFIXXXXXXX" (six random characters, mode 0700) and locks
// it. Before the first directory of a prefix in this process, the
// leftovers of that prefix are swept (sweep_stale_private_directories).
// Fails with the operating-system error of mkdtemp, open or flock; nothing
// is left behind then.
Result<PrivateTempDirectory> create_private_temp_directory(
    std::string_view base, std::string_view prefix, std::string_view entry_name,
    PrivateEntryKind entry_kind = PrivateEntryKind::kSocket);

// Test hook: runs right after mkdtemp made a new directory (nullptr: none).
void set_private_directory_made_hook_for_testing(void (*hook)(const std::string& path));

// Removes the directories "BASE/PREFIX??????" that are owned by the
// effective user and no longer owned by a process (their lock can be
// taken) and hold nothing but, at most, the entry `entry_name` of
// `entry_kind`: a socket that no one accepts connections on, or a regular
// file. Anything else is left alone. Returns how many were removed; errors
// only leave a directory in place.
size_t sweep_stale_private_directories(std::string_view base, std::string_view prefix,
                                       std::string_view entry_name,
                                       PrivateEntryKind entry_kind = PrivateEntryKind::kSocket);

// Removes the owner's own directory with its one entry `entry_name` (gone
// already is fine), while the lock is still held. Errors leave it for a
// later sweep.
void remove_private_temp_directory(const PrivateTempDirectory& directory,
                                   std::string_view entry_name);

// Directories removed, with everything in them, by the clean-up phase of
// SIGINT and SIGTERM (platform/signal_dispatcher.h). Registering fails when
// the dispatcher does not run in this process.
Status register_signal_cleanup_directory(std::string_view path);
void unregister_signal_cleanup_directory(std::string_view path);

// create_private_temp_directory and register_signal_cleanup_directory in
// one step under the clean-up's lock: a signal either finds the directory
// registered or came before it was made, so none is ever left behind.
// Fails as those two do, or with "private directory not made: the process
// is ending" (kInterrupted) once the clean-up has run.
Result<PrivateTempDirectory> create_signal_cleaned_temp_directory(std::string_view base,
                                                                  std::string_view prefix,
                                                                  std::string_view socket_name);

// Starts a child process that works in the registered directory `path` (an
// SSH master binding its control socket there) by calling `spawn`, which
// returns the child's pid, with the clean-up held off meanwhile. So the
// clean-up either came first, and then nothing is started ("private
// directory not used: the process is ending", kInterrupted), or finds the
// child: it stops the child, removes the directory, then kills the child,
// which thus never finds its directory gone and says so on the terminal.
// Safe against reused process ids (a pidfd is kept); the child is dropped
// with the directory's registration. `spawn`'s own error is returned.
Status spawn_signal_cleanup_child(std::string_view path, const std::function<Result<int>()>& spawn);

}  // namespace vez::platform
