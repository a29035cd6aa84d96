/*
 * Moves a staged file into its final name, or puts a new symlink or special file in place of an
 * existing entry, beneath a confined root, working only on (parent descriptor, name) pairs. Each
 * publication form first runs open_publication, which opens both parents and proves that the
 * staged name still holds the caller's singly-linked regular file. The checked forms compare
 * device and inode before one exchange, check both names again after it, and unlink the displaced
 * object only when both hold what was expected. Sidecars come from allocate_swap_sidecar; a failed
 * rename or exchange removes its sidecar again. remove_entry_aside moves an entry to a sidecar,
 * checks it there and only then unlinks it.
 */
#include "fsops/publish.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "fsops/partial_names.h"
#include "platform/fault_points.h"
#include "platform/fs.h"

namespace vez {
namespace publish_detail {

Error sidecar_create_error(int code) { return Error::os(code, "create replacement sidecar"); }
Error sidecar_exhausted_error() { return Error("could not allocate a replacement sidecar name"); }

}  // namespace publish_detail

namespace {

using platform::retry_eintr;

// Compares device and inode only; each caller checks file type and link count itself where they
// matter.
bool matches(const PathStat& st, ObjectIdentity id) { return st.dev == id.dev && st.ino == id.ino; }

// The link count must be exactly 1, so a staged file that kept a second name fails here: after
// publish_new_confined_path has linked the final name but failed to unlink the staged one, nlink
// is 2 and a retry is refused with kChanged.
Status check_staged_identity(const PathStat& st, ObjectIdentity staged, const RelativePath& path) {
  if (matches(st, staged) && st.is_regular() && st.nlink == 1) return {};
  return fail(fmt::format("confined staged path {} is not the expected singly-linked regular file",
                          display_relative_path(path)),
              ErrorKind::kChanged);
}

// kChanged lets callers tell an object that differs from what was inspected apart from an OS
// failure.
Error changed(std::string message) { return Error(std::move(message), ErrorKind::kChanged); }

// The two parents and the staged check shared by the publication forms.
struct Publication {
  // Parent of the staged path; opened first.
  ConfinedParent staged;
  // When both paths share a parent, this is built from staged's descriptor number, so both must be
  // used while staged is alive.
  ConfinedParent final_parent;
};

// Order matters: the staged parent is resolved before the final parent so the latter can reuse it,
// and the staged entry is checked last, through the descriptor actually used for the rename.
Result<Publication> open_publication(const ConfinedRoot& root, const RelativePath& staged,
                                     const RelativePath& final_path, ObjectIdentity identity) {
  VEZ_TRY(ConfinedParent staged_parent, resolve_confined_parent(root, staged));
  VEZ_TRY(ConfinedParent final_parent,
          resolve_second_confined_parent(root, staged, staged_parent, final_path));
  VEZ_TRY(PathStat st, stat_entry_at(staged_parent.fd(), staged_parent.name()));
  VEZ_TRY(check_staged_identity(st, identity, staged));
  return Publication{std::move(staged_parent), std::move(final_parent)};
}

// Used only for cleanup after another step failed; its result is ignored so the earlier error is
// the one reported.
void unlink_quietly(int dir_fd, const char* name) {
  retry_eintr([&] { return ::unlinkat(dir_fd, name, 0); });
}

// The plain replacement: a sidecar made by `create`, renamed over the name.
template <typename Create>
Status replace_through_sidecar(const ConfinedRoot& root, const RelativePath& path,
                               Create&& create) {
  // The entry must already exist: stat_entry_at fails on a missing name, so this form never
  // creates a new name.
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  VEZ_TRY(PathStat st, stat_entry_at(parent.fd(), parent.name()));
  if (st.is_directory()) {
    return fail(fmt::format("cannot replace directory {} with a non-directory",
                            display_relative_path(path)));
  }
  // The new object is built completely under a sidecar name first, so the later rename replaces
  // the old entry in one step and the name is never missing.
  VEZ_TRY(std::string sidecar, allocate_swap_sidecar(parent.fd(), create));
  if (retry_eintr([&] {
        if (platform::injected_fault(platform::FsCall::kRename)) return -1;
        return ::renameat(parent.fd(), sidecar.c_str(), parent.fd(), parent.name());
      }) != 0) {
    // errno is saved before unlink_quietly, which may overwrite it.
    int code = errno;
    unlink_quietly(parent.fd(), sidecar.c_str());
    return fail_os(code, fmt::format("publish replacement for {}", display_relative_path(path)));
  }
  return {};
}

// The checked replacement by a new object of type `type` (S_IFMT bits).
// The inspected object may be any non-directory: a symlink, special file
// or regular file changes kind the way it changes content, by one exchange
// with a sidecar that already holds the new object.
template <typename Create>
Status swap_replace_checked(const ConfinedRoot& root, const RelativePath& path, uint32_t type,
                            ObjectIdentity expected, Create&& create) {
  std::string shown = display_relative_path(path);
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  VEZ_TRY(PathStat before, stat_entry_at(parent.fd(), parent.name()));
  // Checked before anything is created, so a changed destination leaves no sidecar behind.
  if (!matches(before, expected)) {
    return fail(changed(fmt::format("confined destination {} changed before replacement", shown)));
  }
  if (before.is_directory()) {
    return fail(fmt::format("cannot replace directory {} with a non-directory", shown));
  }
  VEZ_TRY(std::string sidecar, allocate_swap_sidecar(parent.fd(), create));
  // The sidecar is inspected to learn the new object's identity and to prove it has the requested
  // type and a single link.
  auto made = stat_entry_at(parent.fd(), sidecar.c_str());
  if (!made) return fail(std::move(made.error()));
  if (made->type() != type || made->nlink != 1) {
    unlink_quietly(parent.fd(), sidecar.c_str());
    return fail(changed(fmt::format("confined replacement for {} is not safe", shown)));
  }
  // Kept so that after the exchange the final name can be proven to hold this new object.
  ObjectIdentity fresh{made->dev, made->ino};
  // The exchange keeps both names present: afterwards the final name holds the new object and the
  // sidecar holds the old one.
  auto swapped = rename_swap_at(parent.fd(), sidecar.c_str(), parent.fd(), parent.name());
  if (!swapped) {
    unlink_quietly(parent.fd(), sidecar.c_str());
    return fail(std::move(swapped.error())
                    .context(fmt::format("atomically replace confined path {}", shown)));
  }
  VEZ_TRY(PathStat at_final, stat_entry_at(parent.fd(), parent.name()));
  VEZ_TRY(PathStat at_sidecar, stat_entry_at(parent.fd(), sidecar.c_str()));
  // On any mismatch after the exchange, nothing more is removed; the sidecar keeps whatever it now
  // holds.
  if (!matches(at_final, fresh) || at_final.nlink != 1 || at_final.type() != type) {
    return fail(
        changed(fmt::format("confined replacement for {} changed during replacement", shown)));
  }
  // A matching device and inode with a different type than before means another object took that
  // inode number, so it is left alone.
  if (!matches(at_sidecar, expected) || at_sidecar.type() != before.type()) {
    return fail(changed(fmt::format("confined destination {} changed during replacement", shown)));
  }
  // Only reached once the sidecar is proven to hold exactly the inspected old object.
  VEZ_TRY_CTX(unlink_entry_at(parent.fd(), sidecar.c_str()),
              fmt::format("remove replaced confined path {}", shown));
  return {};
}

}  // namespace

Status publish_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                             const RelativePath& final_path, ObjectIdentity staged_identity) {
  VEZ_TRY(Publication p, open_publication(root, staged, final_path, staged_identity));
  // A plain renameat: any non-directory at the final name is replaced without an identity check of
  // the destination.
  if (retry_eintr([&] {
        if (platform::injected_fault(platform::FsCall::kRename)) return -1;
        return ::renameat(p.staged.fd(), p.staged.name(), p.final_parent.fd(),
                          p.final_parent.name());
      }) != 0) {
    return fail_last_os(fmt::format("publish confined path {}", display_relative_path(final_path)));
  }
  return {};
}

Status publish_new_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                                 const RelativePath& final_path, ObjectIdentity staged_identity) {
  VEZ_TRY(Publication p, open_publication(root, staged, final_path, staged_identity));
  // One no-replace rename takes the free name; a file system that cannot
  // (EINVAL) goes by hard link, check and unlink of the staged name.
  if (retry_eintr([&] {
        if (platform::injected_fault(platform::FsCall::kRename)) return -1;
        return platform::rename_noreplace_at(p.staged.fd(), p.staged.name(), p.final_parent.fd(),
                                             p.final_parent.name());
      }) == 0) {
    return {};
  }
  // Only EINVAL falls back to linking; any other error, EEXIST included, is reported with the
  // staged file left under its staging name.
  if (errno != EINVAL) {
    return fail_last_os(fmt::format("publish new confined path {} as {}",
                                    display_relative_path(staged),
                                    display_relative_path(final_path)));
  }
  // linkat also fails with EEXIST on a taken name, so the fallback never replaces anything either.
  if (retry_eintr([&] {
        return ::linkat(p.staged.fd(), p.staged.name(), p.final_parent.fd(), p.final_parent.name(),
                        0);
      }) != 0) {
    return fail_last_os(fmt::format("publish new confined path {} as {}",
                                    display_relative_path(staged),
                                    display_relative_path(final_path)));
  }
  VEZ_TRY(PathStat st, stat_entry_at(p.final_parent.fd(), p.final_parent.name()));
  // Exactly two links are expected, the staging name and the new final name; any other count means
  // a link appeared or vanished meanwhile.
  if (!matches(st, staged_identity) || !st.is_regular() || st.nlink != 2) {
    return fail(changed(fmt::format("confined staged path {} changed during publication",
                                    display_relative_path(staged))));
  }
  // If this unlink fails the file keeps both names.
  VEZ_TRY_CTX(unlink_entry_at(p.staged.fd(), p.staged.name()),
              fmt::format("remove staged confined path {}", display_relative_path(staged)));
  return {};
}

Status swap_publish_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                                  const RelativePath& final_path, ObjectIdentity staged_identity,
                                  ObjectIdentity expected_destination,
                                  std::optional<ChangeTime> expected_ctime) {
  VEZ_TRY(Publication p, open_publication(root, staged, final_path, staged_identity));
  std::string shown = display_relative_path(final_path);
  VEZ_TRY(PathStat before, stat_entry_at(p.final_parent.fd(), p.final_parent.name()));
  // Without an expected change time only identity counts; with one, seconds and nanoseconds must
  // both match, so an expected {10, 5} against a found {10, 6} is refused.
  bool same_time = !expected_ctime || (before.ctime == expected_ctime->sec &&
                                       before.ctime_nsec == expected_ctime->nsec);
  // A directory is refused here, since an exchange would otherwise move it under the staging name.
  if (!matches(before, expected_destination) || before.is_directory() || !same_time) {
    return fail(changed(fmt::format("confined destination {} changed before publication", shown)));
  }
  // After the exchange the staging name holds the old destination.
  VEZ_TRY_CTX(
      rename_swap_at(p.staged.fd(), p.staged.name(), p.final_parent.fd(), p.final_parent.name()),
      fmt::format("atomically publish confined path {}", shown));
  VEZ_TRY(PathStat at_final, stat_entry_at(p.final_parent.fd(), p.final_parent.name()));
  VEZ_TRY(PathStat at_staged, stat_entry_at(p.staged.fd(), p.staged.name()));
  if (!matches(at_final, staged_identity) || at_final.nlink != 1 || !at_final.is_regular()) {
    return fail(changed(fmt::format("confined staged path {} changed during publication",
                                    display_relative_path(staged))));
  }
  // The same type check as in swap_replace_checked guards against a reused inode number.
  if (!matches(at_staged, expected_destination) || at_staged.type() != before.type()) {
    return fail(changed(fmt::format("confined destination {} changed during publication", shown)));
  }
  VEZ_TRY_CTX(unlink_entry_at(p.staged.fd(), p.staged.name()),
              fmt::format("remove displaced confined path {}", shown));
  return {};
}

Status replace_with_swap_sidecar(const ConfinedRoot& root, const RelativePath& path,
                                 std::string_view symlink_target) {
  VEZ_TRY(check_symlink_target(symlink_target));
  // Copied because symlinkat needs a NUL-terminated string and a string_view carries no
  // terminator; the NUL check above keeps the copy from being cut short.
  std::string target(symlink_target);
  return replace_through_sidecar(root, path, [&](int dir, const char* name) {
    return ::symlinkat(target.c_str(), dir, name);
  });
}

Status replace_node_with_swap_sidecar(const ConfinedRoot& root, const RelativePath& path,
                                      mode_t mode, dev_t device) {
  return replace_through_sidecar(
      root, path, [&](int dir, const char* name) { return ::mknodat(dir, name, mode, device); });
}

Status swap_replace_confined_node(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                                  dev_t device, ObjectIdentity expected) {
  // Only the type bits are compared with the sidecar, since mknodat applies the umask to the
  // permission bits.
  return swap_replace_checked(root, path, mode & S_IFMT, expected, [&](int dir, const char* name) {
    return ::mknodat(dir, name, mode, device);
  });
}

Status swap_replace_confined_symlink(const ConfinedRoot& root, const RelativePath& path,
                                     std::string_view symlink_target, ObjectIdentity expected) {
  VEZ_TRY(check_symlink_target(symlink_target));
  std::string target(symlink_target);
  return swap_replace_checked(root, path, S_IFLNK, expected, [&](int dir, const char* name) {
    return ::symlinkat(target.c_str(), dir, name);
  });
}

Result<AsideRemoval> remove_entry_aside(int dir_fd, const char* name, const PathStat& expected,
                                        bool directory) {
  // The create step renames `name` itself into each candidate sidecar without replacing, so EEXIST
  // on a taken sidecar name tries the next one, while an error about `name` (such as ENOENT) stops
  // at once.
  auto moved = allocate_swap_sidecar(dir_fd, [&](int dir, const char* sidecar) {
    return platform::rename_noreplace_at(dir, name, dir, sidecar);
  });
  if (!moved) {
    // A refused move is what the removal met (a directory without write
    // permission, say): the plain OS error.
    const int code = moved.error().os_code();
    // A missing name is an outcome, not an error.
    if (code == ENOENT) return AsideRemoval{AsideRemoval::Outcome::kAbsent};
    // Only the OS code is kept, dropping the "create replacement sidecar" context; a code of 0
    // means the names ran out and that error passes on as it is.
    if (code != 0) return std::unexpected(Error::os(code));
    return std::unexpected(std::move(moved.error()));
  }
  // Points into `moved`, which stays alive for the rest of the function.
  const char* sidecar = moved->c_str();
  // The move back also refuses to replace, so an object that took `name` meanwhile is never
  // overwritten; the caller then learns the sidecar from left_at.
  auto put_back = [&] {
    return retry_eintr([&] { return platform::rename_noreplace_at(dir_fd, sidecar, dir_fd, name); });
  };
  auto at_sidecar = stat_entry_at(dir_fd, sidecar);
  if (!at_sidecar || !at_sidecar->same_identity(expected)) {
    AsideRemoval kept{AsideRemoval::Outcome::kChanged};
    if (at_sidecar) kept.found = *at_sidecar;
    if (put_back() != 0) kept.left_at = std::move(*moved);
    return kept;
  }
  // AT_REMOVEDIR makes a directory that gained entries fail with ENOTEMPTY, and it is then moved
  // back.
  if (retry_eintr([&] {
        return platform::injected_fault(platform::FsCall::kUnlink)
                   ? -1
                   : ::unlinkat(dir_fd, sidecar, directory ? AT_REMOVEDIR : 0);
      }) != 0) {
    Error cause = Error::last_os();
    if (put_back() != 0) cause.context(fmt::format("the object was left at {}", utf8_lossy(*moved)));
    return std::unexpected(std::move(cause));
  }
  // The default outcome is kRemoved.
  return AsideRemoval{};
}

}  // namespace vez
