/*
 * Makes a copy-on-write clone of a local source file and publishes it under a target name, or
 * reports that the caller should copy the bytes instead. stage_local_clone first checks the source
 * and the target directory (attributes, an existing target, same device, a file system that can
 * clone, default ACLs) and then creates a private sidecar directory next to the target.
 * clone_local_file clones into that directory and renames the file into place without replacing
 * anything. remove_clone_staging then always removes the directory. Any unsuitable condition or
 * clone failure becomes kFallBack; an error is returned only when cleanup fails.
 */
#include "fsops/clone.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/publish.h"
#include "output/output.h"
#include "platform/fs.h"

namespace vez {
namespace {

using platform::retry_eintr;

constexpr const char* kCloneName = "data";

// What the staging needs while the private directory exists.
struct CloneContext {
  int parent_fd;
  const char* target_name;
  std::string private_name;
  int source_fd;
  uint64_t expected_size;
  // Stays empty until its owner and mode have been checked, so cleanup knows whether a staged file
  // may exist inside it.
  platform::UniqueFd private_dir;  // filled once the directory is proven private
};

Result<CloneOutcome> clone_local_file(CloneContext& ctx) {
  VEZ_TRY_CTX(platform::UniqueFd dir,
              open_directory_component(ctx.parent_fd, ctx.private_name.c_str()),
              "open private clone directory");
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return fail_last_os();
  // A directory owned by someone else is not treated as private.
  if (st.st_uid != ::geteuid()) return CloneOutcome::kFallBack;
  // The setgid bit is kept so that group inheritance in the directory stays as it was; everything
  // else becomes owner-only.
  mode_t bits = 0700 | (st.st_mode & S_ISGID);
  if (retry_eintr([&] { return platform::chmod_handle(dir.get(), bits); }) != 0) {
    return fail_last_os("set private clone directory permissions");
  }
  if (::fstat(dir.get(), &st) != 0) return fail_last_os();
  // The mode is read back because a file system may ignore or alter the chmod.
  if ((st.st_mode & 07777) != bits) return CloneOutcome::kFallBack;
  ctx.private_dir = std::move(dir);
  int dir_fd = ctx.private_dir.get();

  // O_EXCL and O_NOFOLLOW ensure that only a newly created regular file is cloned into, never an
  // existing entry or a symlink.
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, kCloneName,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  });
  if (fd < 0) return fail_last_os("clone local file");
  platform::UniqueFd clone(fd);
  if (platform::clone_file(clone.get(), ctx.source_fd) != 0)
    return fail_last_os("clone local file");
  VEZ_TRY_CTX(set_private_file_mode_at(dir_fd, kCloneName), "set private clone permissions");
  VEZ_TRY(bool usable, strip_clone_extended_attributes(clone.get()));
  if (!usable) return CloneOutcome::kFallBack;
  if (::fstat(clone.get(), &st) != 0) return fail_last_os();
  // A source that changed size since the caller measured it is not published as a clone.
  if (static_cast<uint64_t>(st.st_size) != ctx.expected_size) return CloneOutcome::kFallBack;
  VEZ_TRY(touch_descriptor_times(clone.get()));
  if (platform::rename_noreplace_at(dir_fd, kCloneName, ctx.parent_fd, ctx.target_name) == 0) {
    return CloneOutcome::kCloned;
  }
  // Taken meanwhile, or a file system without exclusive renames: copy bytes.
  if (errno == EEXIST || errno == EINVAL) return CloneOutcome::kFallBack;
  return fail_last_os("stage cloned local file");
}

Status remove_clone_staging(CloneContext& ctx, bool unpublished) {
  if (ctx.private_dir) {
    // After kCloned the staged file has been renamed away; ENOENT covers a staged file that was
    // never created.
    if (unpublished &&
        retry_eintr([&] { return ::unlinkat(ctx.private_dir.get(), kCloneName, 0); }) != 0 &&
        errno != ENOENT) {
      // errno is saved before the reset, because closing the descriptor may overwrite it.
      int code = errno;
      ctx.private_dir.reset();
      return fail_os(code, "remove unpublished clone");
    }
    ctx.private_dir.reset();
  }
  if (retry_eintr(
          [&] { return ::unlinkat(ctx.parent_fd, ctx.private_name.c_str(), AT_REMOVEDIR); }) != 0) {
    return fail_last_os("remove private clone directory");
  }
  return {};
}

}  // namespace

CloneOutcome report_clone_unavailable(const RelativePath& target, const Error& error) {
  if (debug_output_enabled()) {
    print_stderr_line(fmt::format("vez: clone {} unavailable; using byte copying: {}",
                                  display_relative_path(target), error.to_string()));
  }
  return CloneOutcome::kFallBack;
}

Result<bool> check_clone_acl_inheritance(int dir_fd) {
  int r = platform::directory_has_default_acl(dir_fd);
  // A result of 0 means no default ACL and the clone may proceed; 1 means it falls back.
  if (r == 0) return true;
  if (r == 1) return false;
  // A directory whose ACL cannot be read is treated as one that cannot take a clone, not as an
  // error.
  if (errno == EACCES) return false;
  return fail_last_os("inspect clone destination ACL");
}

Result<bool> strip_clone_extended_attributes(int fd) {
  VEZ_TRY_CTX(auto names, platform::list_extended_attributes(fd),
              "list cloned extended attributes");
  for (const auto& name : names) {
    // Only user-namespace attributes are removed; others carried by the clone are left in place.
    if (!platform::is_user_extended_attribute(name)) continue;
    if (platform::remove_extended_attribute(fd, name.c_str()) != 0) {
      return fail_last_os("remove cloned extended attribute");
    }
  }
  return true;
}

Result<CloneOutcome> stage_local_clone(const ConfinedRoot& root, const RelativePath& target,
                                       int source_fd, uint64_t expected_size) {
  auto attributes = platform::file_attributes(source_fd);
  if (!attributes) return report_clone_unavailable(target, attributes.error());
  // Sources with any of these flags always use byte copying.
  if (attributes->compressed || attributes->immutable || attributes->append_only) {
    return CloneOutcome::kFallBack;
  }
  struct stat source;
  if (::fstat(source_fd, &source) != 0) return report_clone_unavailable(target, Error::last_os());

  auto parent = resolve_confined_parent(root, target);
  if (!parent) return report_clone_unavailable(target, parent.error());
  auto existing = stat_entry_at(parent->fd(), parent->name());
  // The clone is published only under a new name, so an existing target always falls back.
  if (existing) return CloneOutcome::kFallBack;
  if (existing.error().os_code() != ENOENT)
    return report_clone_unavailable(target, existing.error());
  struct stat dir;
  if (::fstat(parent->fd(), &dir) != 0) return report_clone_unavailable(target, Error::last_os());
  // A clone can only be made within one device.
  if (dir.st_dev != source.st_dev) return CloneOutcome::kFallBack;
  auto fs = platform::filesystem_type_name_of(parent->fd());
  if (!fs) {
    return report_clone_unavailable(target,
                                    std::move(fs.error()).context("inspect clone filesystem"));
  }
  if (!platform::filesystem_can_clone(*fs)) return CloneOutcome::kFallBack;
  auto acl = check_clone_acl_inheritance(parent->fd());
  if (!acl) return report_clone_unavailable(target, acl.error());
  if (!*acl) return CloneOutcome::kFallBack;
  // The sidecar directory is created with mode 0700 under a name chosen by allocate_swap_sidecar.
  auto private_name = allocate_swap_sidecar(
      parent->fd(), [](int d, const char* name) { return ::mkdirat(d, name, 0700); });
  if (!private_name) {
    return report_clone_unavailable(
        target, std::move(private_name.error()).context("create private clone directory"));
  }

  CloneContext ctx{parent->fd(), parent->name(), std::move(*private_name),
                   source_fd,    expected_size,  platform::UniqueFd()};
  auto outcome = clone_local_file(ctx);
  // A clone_local_file error or fallback may leave a staged file behind, so cleanup unlinks it
  // first.
  bool unpublished = !outcome || *outcome == CloneOutcome::kFallBack;
  auto cleanup = remove_clone_staging(ctx, unpublished);
  if (!outcome && !cleanup) {
    // Both failures are reported together so that the leftover staging directory is not hidden.
    return fail(fmt::format("{}; additionally, clone cleanup failed: {}",
                            outcome.error().to_string(), cleanup.error().to_string()));
  }
  if (!outcome) return report_clone_unavailable(target, outcome.error());
  if (!cleanup) return fail(std::move(cleanup.error()));
  return outcome;
}

}  // namespace vez
