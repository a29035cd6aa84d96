/*
 * Implements the mapping test helpers with plain POSIX calls. A helper that cannot proceed calls
 * std::abort, which ends the whole test binary instead of failing one test. ScopedTmpdir saves any
 * earlier TMPDIR, exports its own TempDir path, and on destruction restores the old value or
 * unsets the variable. The other helpers inspect descriptors, inodes, thread names and paths, fork
 * a child under another user, or poll a condition with a ten-second bound.
 */
#include "mapping_fixtures.h"
#include "platform/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace vez::mapping::testing {

ScopedTmpdir::ScopedTmpdir() {
  // dir_ is constructed before the body runs, so its path is ready to export.
  if (const char* old = std::getenv("TMPDIR")) previous_ = old;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (previous_) {
    ::setenv("TMPDIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

std::vector<std::string> ScopedTmpdir::entries(const std::string& prefix) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path().c_str());
  if (!dir) std::abort();
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // rfind at position 0 only matches at the start, making this a prefix test; "." and ".." are
    // kept only if they match.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  ::closedir(dir);
  // readdir order is unspecified, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

platform::UniqueFd open_or_die(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) std::abort();
  return platform::UniqueFd(fd);
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

ino_t inode_of(int fd) {
  struct stat st {};
  // 0 signals that fstat failed.
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void expose_socket_to_everyone(const std::string& tmpdir, const std::string& socket_path) {
  // The directory is the text before the last slash in socket_path.
  const std::string directory = socket_path.substr(0, socket_path.rfind('/'));
  // 0711 lets other users traverse the directories without listing them, and 0777 on the socket
  // lets anyone connect.
  if (::chmod(tmpdir.c_str(), 0711) != 0 || ::chmod(directory.c_str(), 0711) != 0 ||
      ::chmod(socket_path.c_str(), 0777) != 0) {
    std::abort();
  }
}

int exit_status_as_another_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const uid_t nobody = 65534;
    // The group is dropped before the user, because once the process is no longer root, setresgid
    // would be refused.
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  // Returns -1 when the child ended by signal rather than by exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& condition) {
  // Up to 10000 one-millisecond sleeps, then one final check, so a condition that becomes true at
  // the deadline still counts.
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    platform::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) std::abort();
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // Each comm file holds the thread name followed by a newline, which getline strips before the
    // comparison.
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vez::mapping::testing
