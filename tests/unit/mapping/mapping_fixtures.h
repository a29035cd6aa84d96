// Fixtures of the mapping tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace vez::mapping::testing {

// Whether anything (a dangling link too) is at `path`.
bool exists(const std::string& path);

// A temporary directory that is also $TMPDIR while the object lives, so
// brokers create their directories inside it.
class ScopedTmpdir {
 public:
  ScopedTmpdir();
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string join(const std::string& name) const { return dir_.join(name); }
  // Names in the directory that start with `prefix`, sorted.
  std::vector<std::string> entries(const std::string& prefix) const;

 private:
  vez::testing::TempDir dir_;
  std::optional<std::string> previous_;
};

// Opens `path` read-only and close-on-exec (O_DIRECTORY when asked); aborts
// the test binary when it cannot.
platform::UniqueFd open_or_die(const std::string& path, bool directory);

// Whether the descriptor number is open in this process.
bool fd_is_open(int fd);

// The inode of an open descriptor or of a path (0 when it cannot be read).
ino_t inode_of(int fd);
ino_t inode_of(const std::string& path);

// Opens the modes of `tmpdir`, the socket's directory and the socket as a
// leaked path would, so that another user can reach the socket.
void expose_socket_to_everyone(const std::string& tmpdir, const std::string& socket_path);

// Runs `body` in a forked child that acts as the unused user and group
// 65534, and returns the child's exit status: the body's result, or 100 when
// the child could not change user. Needs root.
int exit_status_as_another_user(const std::function<int()>& body);

// Waits (checking every millisecond, at most ten seconds) until `condition`
// holds; returns whether it did.
bool eventually(const std::function<bool()>& condition);

// How many threads of this process carry `name`.
int threads_named(const std::string& name);

}  // namespace vez::mapping::testing
