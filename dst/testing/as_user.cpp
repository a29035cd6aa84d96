/*
 * Forks a child that drops to the given ids, runs the body and writes its text into a pipe. The
 * parent reads the pipe to end of file, then reaps the child.
 */
#include "testing/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vez::testing {

std::string run_as_user(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  int fds[2];
  // Both pipe ends are close-on-exec, so nothing the body runs inherits them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // Groups and gid are changed before the uid; once the uid is dropped the process could no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      result = "could not switch to the unprivileged user";
    } else {
      result = body();
    }
    const char* p = result.data();
    size_t left = result.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      // On a write error the child stops sending, and the parent returns whatever text arrived
      // before it.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end just above; with that copy open the read loop below would
  // never see end of file.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or exiting non-zero replaces any text that was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child died";
  return out;
}

}  // namespace vez::testing
