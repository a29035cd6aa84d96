/*
 * Checks that the process's open-file soft limit leaves room for a source set-up.
 * check_source_descriptor_budget reads RLIMIT_NOFILE, counts what is already open with
 * count_open_descriptors, and hands both to check_descriptor_requirement. That function computes
 * the need with overflow-checked arithmetic and fails with a message quoting every number.
 * Counting lists /proc/self/fd or /dev/fd and falls back to probing every descriptor number below
 * the limit.
 */
#include "fsops/descriptor_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace vez {
namespace {

// Entries of a listing of the process's descriptors, or -1 when the
// directory cannot be opened.
int64_t count_directory_entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  int64_t count = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    // "." and ".." are directory entries, not descriptors.
    if (name == "." || name == "..") continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool checked_add(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

Result<uint64_t> count_open_descriptors(uint64_t limit) {
  // The first listing that can be opened decides the count.
  for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
    int64_t n = count_directory_entries(dir);
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  // Probing casts each number to int, so a limit past INT_MAX cannot be walked.
  if (limit > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return fail(fmt::format(
        "cannot conservatively inspect {} possible open descriptors on this platform", limit));
  }
  uint64_t count = 0;
  for (uint64_t fd = 0; fd < limit; ++fd) {
    int r;
    do {
      r = ::fcntl(static_cast<int>(fd), F_GETFD);
    } while (r == -1 && errno == EINTR);
    // Only EBADF proves a number is free; any other failure counts as open, so the result errs
    // high rather than low.
    if (r != -1 || errno != EBADF) ++count;
  }
  return count;
}

Status check_descriptor_requirement(uint64_t soft_limit, uint64_t open, uint64_t roots,
                                    uint64_t shared_workers, uint64_t independent_workers) {
  // shared_workers + 2 below must not wrap; at max-1 the addition would overflow.
  if (shared_workers >= std::numeric_limits<uint64_t>::max() - 1) {
    return fail("source worker count overflow");
  }
  uint64_t per_root = 0, roots_total = 0, shared_total = 0, independent_total = 0, needed = 0;
  // Example: 3 roots, 4 shared, 2 independent, 10 open gives per_root 3·6 = 18, roots_total 36,
  // shared_total 88, independent_total 6, needed 10+36+88+6+32 = 172.
  bool ok = checked_mul(roots, shared_workers + 2, per_root) &&
            per_root <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
            checked_mul(per_root, 2, roots_total) &&
            checked_mul(shared_workers, 22, shared_total) &&
            checked_mul(independent_workers, 3, independent_total) &&
            checked_add(open, roots_total, needed) && checked_add(needed, shared_total, needed) &&
            checked_add(needed, independent_total, needed) && checked_add(needed, 32, needed);
  if (!ok) return fail("source descriptor requirement overflow");
  // A soft limit exactly equal to the need passes.
  if (soft_limit >= needed) return {};
  return fail(fmt::format(
      "source setup needs about {} open-file slots ({} currently open) for {} roots, {} shared "
      "workers, and {} independent workers, but this endpoint permits {}; reduce the number of "
      "source selectors or use a smaller performance-tuning workers value",
      needed, open, roots, shared_workers, independent_workers, soft_limit));
}

Status check_source_descriptor_budget(uint64_t roots, uint64_t shared_workers,
                                      uint64_t independent_workers) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail_last_os("read source endpoint file limit");
  }
  // With no limit any need fits, so the descriptors are not counted at all.
  if (limit.rlim_cur == RLIM_INFINITY) return {};
  // The soft limit doubles as the probing bound when no listing is available.
  VEZ_TRY(uint64_t open, count_open_descriptors(limit.rlim_cur));
  return check_descriptor_requirement(limit.rlim_cur, open, roots, shared_workers,
                                      independent_workers);
}

}  // namespace vez
