/*
 * Turns operator-supplied path text into open files. The text is made absolute and pinned through
 * pin_operator_path, following the final link. The selected leaf is then opened by name beneath
 * its pinned parent, and its identity is checked against the lookup both before and after the
 * open. Creation takes the resolver's missing result and makes exactly one new file in the pinned
 * directory.
 */
#include "fsops/operator_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fsops/path_text.h"
#include "fsops/rooted_change.h"
#include "platform/fs.h"

namespace vez {
namespace {

using platform::retry_eintr;

Status check_same(const PathStat& expected, const PathStat& actual) {
  if (expected.same_identity(actual)) return {};
  return fail("operator file changed identity during resolution", ErrorKind::kChanged);
}

}  // namespace

Result<ResolvedOperatorText> resolve_operator_path_text(std::string_view text, SymlinkPolicy policy,
                                                        bool allow_missing) {
  VEZ_TRY(std::string path, expand_to_absolute_path(text));
  // The expanded text is checked again for NUL, which would cut a C string short.
  if (path.find('\0') != std::string::npos) return fail("operator path contains NUL");
  std::vector<FollowedSymlink> followed;
  VEZ_TRY(OperatorResolution resolution,
          pin_operator_path(
              path, policy,
              OperatorFlags{
                  .select_entry = true, .follow_final_link = true, .allow_missing = allow_missing},
              followed));
  return ResolvedOperatorText{std::move(path), std::move(resolution)};
}

Result<platform::UniqueFd> open_operator_file_path(std::string_view text, SymlinkPolicy policy) {
  // A trailing slash can only name a directory, so it is refused before any resolution.
  if (!text.empty() && text.back() == '/') return fail("operator file path has a trailing slash");
  VEZ_TRY(ResolvedOperatorText resolved, resolve_operator_path_text(text, policy, false));
  if (std::holds_alternative<OperatorDirectory>(resolved.resolution)) {
    return fail("operator path selects a directory, not a regular file");
  }
  if (auto* leaf = std::get_if<OperatorLeaf>(&resolved.resolution)) {
    return open_selected_operator_file(std::move(leaf->entry));
  }
  // Any other resolution, a missing path, is reported as ENOENT.
  return fail_os(ENOENT);
}

Result<platform::UniqueFd> open_selected_operator_file(SelectedEntry entry) {
  uint32_t type = entry.stat.type();
  if (type == S_IFIFO) return fail(std::string(kFifoInputAdvice));
  if (type == S_IFDIR || type == S_IFLNK)
    return fail("operator path does not select a readable file");
  // The name is looked up again under the pinned parent, so a replacement between resolution and
  // this call fails with kChanged before anything is opened.
  VEZ_TRY(struct stat again, stat_component_at(entry.parent.get(), entry.name.c_str()));
  VEZ_TRY(check_same(entry.stat, path_stat_from_stat_unchecked(again)));
  // O_NONBLOCK keeps the open itself from waiting on a special file, and O_NOFOLLOW refuses a link
  // swapped in. The nonblocking flag is cleared once the descriptor has been checked.
  int fd = retry_eintr([&] {
    return ::openat(entry.parent.get(), entry.name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return fail_last_os("open selected operator file");
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_last_os();
  VEZ_TRY(PathStat opened, path_stat_from_stat(st));
  VEZ_TRY(check_same(entry.stat, opened));
  VEZ_TRY_CTX(clear_nonblocking_flag(file.get()), "normalize selected operator file flags");
  return file;
}

Result<platform::UniqueFd> create_selected_operator_file(OperatorMissing missing, mode_t mode) {
  // Only a single missing final component can be created; a deeper missing directory is reported
  // as ENOENT.
  if (missing.components.size() != 1) return fail_os(ENOENT);
  const std::string& name = missing.components.front();
  if (name.find('\0') != std::string::npos) return fail("operator path component contains NUL");
  // O_EXCL with O_NOFOLLOW fails if anything, a link included, now exists under the name. mode &
  // 0777 keeps only the permission bits.
  int fd = retry_eintr([&] {
    return ::openat(missing.directory.get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    mode & 0777);
  });
  if (fd < 0) return fail_last_os("create selected operator file");
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) return fail("created operator path is not a regular file");
  VEZ_TRY_CTX(clear_nonblocking_flag(file.get()), "normalize selected operator file flags");
  return file;
}

}  // namespace vez
