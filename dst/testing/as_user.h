// Runs a piece of a test as another (unprivileged) user, for
// permission-denied cases: as root, permissions never fail.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vez::testing {

// The uid and gid of "nobody", which owns nothing the tests create.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Forks; the child drops every group and switches its real, effective and
// saved ids to `uid`/`gid`, runs `body` and sends back what it returned.
// Returns that text, or a description of how the child failed. By
// convention `body` returns "" for success or a description of what went
// wrong. Only the calling thread exists in the child: `body` must not wait
// for other threads.
std::string run_as_user(uid_t uid, gid_t gid, const std::function<std::string()>& body);

// run_as_user with nobody.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  return run_as_user(kNobodyUid, kNobodyGid, body);
}

}  // namespace vez::testing
