/*
 * Applies a batch of destination changes (directory, symlink and special-file creation, metadata
 * updates and repairs, removals) beneath a confined destination root, guarding each change with a
 * path precondition. The precondition is one of NoPrecondition, NewPath, ExistingPath or
 * UnchangedPath. It is checked before acting (check_precondition_before), against an opened handle
 * afterwards (check_precondition_after, check_path_matches_handle), and a mismatch fails with an
 * ErrorKind::kChanged error. apply_mutations sorts entries into three phases and each phase into
 * waves by creation depth, then runs each wave in parallel through apply_destination_entry. That
 * function builds a DestinationTarget from the session root or a container guard and dispatches on
 * the mutation type.
 */
#include "worker/destination_changes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "fsops/batch_pool.h"
#include "fsops/error_class.h"
#include "fsops/live_partial.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "fsops/publish.h"
#include "fsops/rooted_change.h"
#include "platform/fault_points.h"
#include "platform/fs.h"

namespace vez {
namespace {

using platform::retry_eintr;
using namespace metadata_flag;

// Rebuilds a struct stat from the fields PathStat carries so apply_metadata_to_descriptor can
// compare against the handle's current state; every field not copied here stays zero.
struct stat raw_stat_of(const PathStat& s) {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(s.dev);
  st.st_ino = static_cast<ino_t>(s.ino);
  st.st_mode = s.mode;
  st.st_uid = s.uid;
  st.st_gid = s.gid;
  st.st_mtim.tv_sec = s.mtime;
  st.st_mtim.tv_nsec = s.mtime_nsec;
  st.st_ctim.tv_sec = s.ctime;
  st.st_ctim.tv_nsec = s.ctime_nsec;
  st.st_size = static_cast<off_t>(s.size);
  st.st_nlink = s.nlink;
  return st;
}

bool is_new_path(const PathPrecondition& p) { return std::holds_alternative<NewPath>(p); }
// Device and inode of ExistingPath and UnchangedPath.
std::optional<std::pair<uint64_t, uint64_t>> expected_object(const PathPrecondition& p) {
  // Only ExistingPath and UnchangedPath name an object; NoPrecondition and NewPath give nullopt,
  // which callers use to skip identity checks.
  if (auto* e = std::get_if<ExistingPath>(&p)) return std::make_pair(e->dev, e->ino);
  if (auto* u = std::get_if<UnchangedPath>(&p)) return std::make_pair(u->dev, u->ino);
  return std::nullopt;
}

// Whether `stat` is the object the precondition names (ExistingPath,
// UnchangedPath only).
bool matches_object(const PathStat& stat, const PathPrecondition& p) {
  if (auto* e = std::get_if<ExistingPath>(&p)) return stat.dev == e->dev && stat.ino == e->ino;
  if (auto* u = std::get_if<UnchangedPath>(&p)) {
    // UnchangedPath also demands the same ctime, so any metadata or content change since
    // inspection counts as a different object even when device and inode still match.
    return stat.dev == u->dev && stat.ino == u->ino && stat.ctime == u->ctime &&
           stat.ctime_nsec == u->ctime_nsec;
  }
  return false;
}

bool already_exists(const Error& e) { return e.os_code() == EEXIST; }

// The object a handle was opened on must be the one seen at the path.
Status check_opened_identity(const PathStat& handle, const DestinationTarget& target, uint64_t dev,
                             uint64_t ino) {
  if (handle.dev == dev && handle.ino == ino) return {};
  return fail_changed(
      fmt::format("confined destination {} changed while opening it", utf8_lossy(target.display)));
}

// Under NoPrecondition and NewPath the object is first created without
// replacing anything: true when that made it; false when something is
// there and NoPrecondition lets the caller go on with it.
template <class Create>
Result<bool> create_without_replacing(const DestinationTarget& target, const PathPrecondition& pre,
                                      Create&& create) {
  // ExistingPath and UnchangedPath never try creation and return false at once, leaving the caller
  // to inspect and replace the named object.
  if (!is_any_precondition(pre) && !is_new_path(pre)) return false;
  Status created = create();
  if (created) return true;
  // Only EEXIST is absorbed; any other creation error is passed up unchanged.
  if (!already_exists(created.error())) return fail(std::move(created.error()));
  // NewPath promised nothing was there, so an existing object is refused as kAlreadyExists,
  // whereas NoPrecondition returns false and the caller deals with it.
  if (is_new_path(pre)) {
    return fail(Error(fmt::format("destination {} appeared before no-replace creation",
                                  utf8_lossy(target.display)),
                      ErrorKind::kAlreadyExists));
  }
  return false;
}

// Adds owner read, write and search bits to an existing object through a handle checked to be the
// object `seen` describes. Example: seen mode 0555 becomes 0755; set-id and sticky bits in 07777
// are kept.
Status chmod_owner_bits(const DestinationTarget& target, const PathStat& seen) {
  VEZ_TRY(platform::UniqueFd handle, open_confined_metadata_handle(*target.root, target.relative));
  VEZ_TRY(check_handle_identity(handle.get(), target, seen.dev, seen.ino));
  mode_t mode = static_cast<mode_t>((seen.mode & 07777) | 0700);
  if (retry_eintr([&] {
        // A fault injected for chmod makes the call report -1, taking the same error path as a
        // real failure.
        if (platform::injected_fault(platform::FsCall::kChmod)) return -1;
        return platform::chmod_handle(handle.get(), mode);
      }) != 0) {
    return fail_last_os();
  }
  return {};
}

// Reached when the path was missing at inspection. If creation then meets EEXIST, the path is
// stat'ed again; a directory found there only gets its owner bits ensured, and anything else
// returns the original EEXIST error.
Status create_missing_directory(const DestinationTarget& target, mode_t mode) {
  auto created = create_confined_directory(*target.root, target.relative, mode);
  if (created) return {};
  if (!already_exists(created.error())) return created;
  auto again = stat_confined_path_entry(*target.root, target.relative);
  if (!again || !again->is_directory()) return created;
  if ((again->mode & 0700) == 0700) return {};
  return chmod_owner_bits(target, *again);
}

Status create_directory(const mutation::CreateDirectory& entry, const DestinationTarget& target) {
  // The owner always gets rwx on a created directory. Example: a requested 0555 is created as
  // 0755, so entries can still be made inside it.
  mode_t mode = static_cast<mode_t>((entry.mode & 07777) | 0700);
  const auto& pre = entry.precondition;
  // The root cannot be created: NewPath fails because it exists, an expected object must match,
  // and the only change made is adding missing owner bits.
  if (target.relative.is_root()) {
    if (is_new_path(pre))
      return fail(fmt::format("destination root {} already exists", utf8_lossy(target.display)));
    VEZ_TRY(PathStat st, stat_confined_path_entry(*target.root, target.relative));
    if (expected_object(pre) && !matches_object(st, pre)) {
      return fail_changed(
          fmt::format("destination {} changed before metadata update", utf8_lossy(target.display)));
    }
    if ((st.mode & 0700) == 0700) return {};
    return chmod_owner_bits(target, st);
  }
  if (target.create_parents) VEZ_TRY(create_confined_parents(*target.root, target.relative, 0777));
  VEZ_TRY(bool created, create_without_replacing(target, pre, [&] {
            return create_confined_directory(*target.root, target.relative, mode);
          }));
  if (created) return {};
  // Here the precondition is NoPrecondition with something at the path at creation time, or
  // ExistingPath/UnchangedPath. For the latter two, check_precondition_before already fails on a
  // missing or different object, so a missing object at the next line means it vanished under
  // NoPrecondition.
  VEZ_TRY(std::optional<PathStat> existing, check_precondition_before(target, pre));
  if (!existing) return create_missing_directory(target, mode);
  // An existing non-directory is never replaced by a directory.
  if (!existing->is_directory()) {
    return fail(fmt::format("cannot replace non-directory {} with a directory",
                            utf8_lossy(target.display)));
  }
  // An existing directory is kept as it is, apart from adding missing owner bits; its other mode
  // bits are not changed here.
  if ((existing->mode & 0700) == 0700) return {};
  return chmod_owner_bits(target, *existing);
}

// CreateSymlink and CreateSpecial: `create` makes the object without
// replacing anything, `replace` through a sidecar, `swap` the checked
// exchange with the inspected object. That object may be a non-directory
// of any kind (a file becoming a symlink, a symlink a FIFO): the new object
// is made under a sidecar name and exchanged with exactly the object the
// precondition names. A directory never becomes a non-directory here.
template <class Create, class Replace, class Swap>
Status create_or_replace(const DestinationTarget& target, const PathPrecondition& pre,
                         Create&& create, Replace&& replace, Swap&& swap) {
  // For NewPath this either creates the object or fails, so only NoPrecondition (something was
  // there) and ExistingPath/UnchangedPath continue.
  VEZ_TRY(bool created, create_without_replacing(target, pre, create));
  if (created) return {};
  VEZ_TRY(std::optional<PathStat> existing, check_precondition_before(target, pre));
  // The object vanished after the failed creation under NoPrecondition; a second plain create runs
  // and its error, EEXIST included, is returned as is.
  if (!existing) return create();
  // NoPrecondition replaces whatever is there through a sidecar without naming which object it
  // expects.
  if (is_any_precondition(pre)) return replace();
  if (existing->is_directory()) {
    return fail_changed(fmt::format("destination {} cannot change type under a matched condition",
                                    utf8_lossy(target.display)));
  }
  // Exchanges the new object with exactly the inspected device and inode, so an object swapped in
  // meanwhile is not the one replaced.
  return swap(ObjectIdentity{existing->dev, existing->ino});
}

// Which metadata parts differ from the requested Meta and are allowed to be changed.
struct MetadataWork {
  bool owner = false;
  bool group = false;
  bool mode = false;
  bool times = false;
  bool any() const { return owner || group || mode || times; }
};

MetadataWork metadata_work(const PathStat& st, const Meta& meta, MetadataFlags flags) {
  MetadataWork w;
  // Ownership is changed only when running as root or when the request marks the owner as
  // required.
  bool owner_allowed = ::geteuid() == 0 || (flags & kOwnerRequired);
  w.owner = (flags & kOwner) && owner_allowed && st.uid != meta.uid;
  w.group = (flags & kGroup) && st.gid != meta.gid;
  // Symlinks are never given a mode; only the low 12 bits (07777) are compared.
  w.mode = (flags & (kPermissions | kReceiverMode)) && !st.is_symlink() &&
           (st.mode & 07777) != (meta.mode & 07777);
  // Only the modification time is compared; the access time is never part of the work.
  w.times = (flags & kTimes) && (st.mtime != meta.mtime || st.mtime_nsec != meta.mtime_nsec);
  return w;
}

Status set_path_mtime(const DestinationTarget& target, const Meta& meta) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is while the modification time is set to the requested
  // seconds and nanoseconds.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = meta.mtime;
  times[1].tv_nsec = meta.mtime_nsec;
  return set_confined_path_times(*target.root, target.relative, times);
}

// The handle part of a metadata update: identity, precondition, metadata
// without the time, the time by path, and the closing check.
Status update_through_handle(const DestinationTarget& target, const mutation::SetMetadata& entry,
                             const PathStat& seen, bool time_work) {
  // The handle's own stat is taken after opening, so identity, precondition and the final
  // comparison all refer to the object actually opened, not merely the earlier path lookup.
  VEZ_TRY(platform::UniqueFd handle, open_confined_metadata_handle(*target.root, target.relative));
  VEZ_TRY(PathStat hs, fstat_descriptor(handle.get()));
  VEZ_TRY(check_opened_identity(hs, target, seen.dev, seen.ino));
  VEZ_TRY(check_precondition_after(target, hs, entry.precondition));
  // kTimes is masked out here because the modification time is set by path on the next line, after
  // the other metadata.
  VEZ_TRY(apply_metadata_to_descriptor(handle.get(), file_metadata_of(entry.meta),
                                       static_cast<MetadataFlags>(entry.flags & ~kTimes),
                                       raw_stat_of(hs)));
  if (time_work) VEZ_TRY(set_path_mtime(target, entry.meta));
  // Confirms after every change that both the handle and the path still name the expected object.
  return check_path_matches_handle(target, hs, entry.precondition);
}

Status set_metadata(const mutation::SetMetadata& entry, const DestinationTarget& target) {
  const auto& pre = entry.precondition;
  // Fails when nothing is at the path, so a NewPath precondition below always finds an object and
  // is refused.
  VEZ_TRY(PathStat st, stat_confined_path_entry(*target.root, target.relative));
  if (is_new_path(pre)) {
    return fail(
        fmt::format("destination {} appeared before metadata update", utf8_lossy(target.display)));
  }
  if (expected_object(pre) && !matches_object(st, pre)) {
    return fail_changed(
        fmt::format("destination {} changed before metadata update", utf8_lossy(target.display)));
  }
  MetadataWork work = metadata_work(st, entry.meta, entry.flags);
  // The root is always updated through a handle, even with nothing to change, so its identity and
  // precondition checks still run.
  if (target.relative.is_root()) return update_through_handle(target, entry, st, work.times);
  if (!work.any()) return {};
  // Non-symlinks take the handle route; symlinks continue below and are changed by path, since
  // their mode is never set.
  if (!st.is_symlink()) return update_through_handle(target, entry, st, work.times);
  if (work.owner || work.group) {
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    if (work.owner) owner = entry.meta.uid;
    if (work.group) group = entry.meta.gid;
    auto chowned = chown_confined_path(*target.root, target.relative, owner, group);
    if (!chowned) {
      int code = chowned.error().os_code();
      bool group_only = !work.owner;
      bool refused = code == EPERM || code == EACCES;
      // A refused (EPERM or EACCES) group-only change is tolerated unless the group is required;
      // any owner failure or other error is returned. Example: group differs, owner unchanged,
      // EPERM, no kGroupRequired, so the time is still set.
      if (!(group_only && refused && !(entry.flags & kGroupRequired))) return chowned;
    }
  }
  if (work.times) VEZ_TRY(set_path_mtime(target, entry.meta));
  VEZ_TRY(PathStat after, stat_confined_path_entry(*target.root, target.relative));
  // Only device and inode are compared afterwards; ctime is not, since changing owner or time
  // updates ctime and would fail an UnchangedPath check.
  return check_metadata_precondition(target, after.dev, after.ino, pre);
}

Status repair_file_metadata(const mutation::RepairFileMetadata& entry,
                            const DestinationTarget& target) {
  VEZ_TRY(platform::UniqueFd handle, open_confined_metadata_handle(*target.root, target.relative));
  VEZ_TRY(PathStat hs, fstat_descriptor(handle.get()));
  // A repair is for regular files only; any other type at the path counts as changed.
  if (!hs.is_regular()) {
    return fail_changed(
        fmt::format("destination {} changed before metadata repair", utf8_lossy(target.display)));
  }
  VEZ_TRY(check_precondition_after(target, hs, entry.precondition));
  // Unlike update_through_handle, every requested flag, times included, is applied through the
  // descriptor.
  VEZ_TRY(apply_metadata_to_descriptor(handle.get(), file_metadata_of(entry.meta), entry.flags,
                                       raw_stat_of(hs)));
  return check_path_matches_handle(target, hs, entry.precondition);
}

// Removes the object at the target only when it is still the one that was
// inspected (remove_entry_aside): an object that appears between the
// inspection and the removal is never touched.
Status remove_checked(const DestinationTarget& target, const PathStat& seen, bool directory) {
  // Both the verb and the path are added as context to every failure from resolving the parent or
  // removing.
  std::string_view verb = directory ? "remove directory" : "unlink";
  auto context = [&](Error e) {
    return fail(std::move(e).context(
        fmt::format("{} confined path {}", verb, display_relative_path(target.relative))));
  };
  auto parent = resolve_confined_parent(*target.root, target.relative);
  if (!parent) return context(std::move(parent.error()));
  auto removed = remove_entry_aside(parent->fd(), parent->name(), seen, directory);
  if (!removed) return context(std::move(removed.error()));
  // Removed, or already gone meanwhile: both count as success.
  if (removed->outcome != AsideRemoval::Outcome::kChanged) return {};  // removed, or gone meanwhile
  // left_at is set when remove_entry_aside left the unexpected object somewhere other than the
  // target path; the message names that place.
  if (removed->left_at) {
    return fail_changed(
        fmt::format("destination {} changed before it could be removed; the object "
                    "found there was left at {}",
                    utf8_lossy(target.display), utf8_lossy(*removed->left_at)));
  }
  return fail_changed(fmt::format("destination {} changed before it could be removed",
                                  utf8_lossy(target.display)));
}

// RemoveDirectory and RemoveFile: nothing to do for a missing path; an
// object that does not match the precondition is refused.
Status remove_entry(const DestinationTarget& target, const PathPrecondition& pre, bool directory) {
  // The root itself is never removed.
  if (target.relative.is_root()) return fail(std::string(kDescendantRequired));
  VEZ_TRY(std::optional<PathStat> existing, stat_confined_path(*target.root, target.relative));
  // A path already missing makes the removal succeed, so repeating a removal is harmless.
  if (!existing) return {};
  // NewPath cannot hold for a path that exists; an ExistingPath or UnchangedPath that names
  // another object is refused before anything is touched.
  if (is_new_path(pre) || (expected_object(pre) && !matches_object(*existing, pre))) {
    return fail_changed(fmt::format("destination {} changed before it could be removed",
                                    utf8_lossy(target.display)));
  }
  // A file removal that finds a directory refuses instead of deleting it.
  if (!directory && existing->is_directory()) {
    return fail(fmt::format("{}: is now a directory; not deleting it", utf8_lossy(target.display)));
  }
  // A deletion never takes a partial file from a copy that still writes it.
  const std::string& name = target.relative.final_component();
  // Only file removals with an expected object and a partial or stream-temp name are checked. If
  // the file cannot be opened, the check is skipped and removal goes on.
  if (!directory && expected_object(pre) &&
      (is_partial_file_name(name) || is_stream_temp_file_name(name))) {
    auto opened = open_confined_regular_file(*target.root, target.relative, O_RDONLY);
    if (opened && partial_is_live(opened->get())) {
      return fail("a running copy is writing it");
    }
  }
  return remove_checked(target, *existing, directory);
}

// Every mutation alternative carries a `path` member, which this returns without copying.
const std::string& entry_path(const DestinationMutation& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
}

// The phase of an entry: 0 placement roots, 1 other creations and
// removals, 2 metadata.
int phase_of(const DestinationMutation& entry) {
  // Creations with a NewPath, ExistingPath or UnchangedPath precondition are placement roots
  // (phase 0). NoPrecondition creations and every removal, RemoveTree included, form phase 1;
  // metadata entries form phase 2.
  return std::visit(
      [](const auto& e) -> int {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mutation::SetMetadata> ||
                      std::is_same_v<T, mutation::RepairFileMetadata>) {
          return 2;
        } else if constexpr (std::is_same_v<T, mutation::CreateDirectory> ||
                             std::is_same_v<T, mutation::CreateSymlink> ||
                             std::is_same_v<T, mutation::CreateSpecial>) {
          return is_any_precondition(e.precondition) ? 1 : 0;
        } else {
          return 1;
        }
      },
      entry);
}

}  // namespace

// Errors made here carry kChanged, which tells callers the destination moved under them.
std::unexpected<Error> fail_changed(std::string message) {
  return std::unexpected(Error(std::move(message), ErrorKind::kChanged));
}

bool is_any_precondition(const PathPrecondition& p) {
  return std::holds_alternative<NoPrecondition>(p);
}

// Returns the path's stat, or nullopt when missing. NoPrecondition accepts either; NewPath
// requires absence (kAlreadyExists otherwise); ExistingPath/UnchangedPath require a present,
// matching object.
Result<std::optional<PathStat>> check_precondition_before(const DestinationTarget& target,
                                                          const PathPrecondition& precondition) {
  VEZ_TRY(std::optional<PathStat> st, stat_confined_path(*target.root, target.relative));
  if (is_any_precondition(precondition)) return st;
  if (is_new_path(precondition)) {
    if (st) {
      return fail(Error(fmt::format("destination {} appeared before no-replace creation",
                                    utf8_lossy(target.display)),
                        ErrorKind::kAlreadyExists));
    }
    return st;
  }
  if (!st || !matches_object(*st, precondition)) {
    return fail_changed(fmt::format("destination {} changed before it could be replaced",
                                    utf8_lossy(target.display)));
  }
  return st;
}

// Takes a stat of an already opened object, so NewPath always fails: something now exists where
// nothing was expected.
Status check_precondition_after(const DestinationTarget& target, const PathStat& stat,
                                const PathPrecondition& precondition) {
  if (is_any_precondition(precondition)) return {};
  if (is_new_path(precondition)) {
    return fail_changed(
        fmt::format("destination {} appeared after the new-path precondition was checked",
                    utf8_lossy(target.display)));
  }
  if (matches_object(stat, precondition)) return {};
  return fail_changed(
      fmt::format("destination {} changed after the existing-path precondition was checked",
                  utf8_lossy(target.display)));
}

Status check_precondition_on_descriptor(int fd, const DestinationTarget& target,
                                        const PathPrecondition& precondition) {
  if (is_any_precondition(precondition)) return {};
  // The empty PathStat is never examined, because check_precondition_after fails for NewPath
  // before reading it.
  if (is_new_path(precondition)) return check_precondition_after(target, PathStat{}, precondition);
  VEZ_TRY(PathStat st, fstat_descriptor(fd));
  return check_precondition_after(target, st, precondition);
}

Status check_metadata_precondition(const DestinationTarget& target, uint64_t dev, uint64_t ino,
                                   const PathPrecondition& precondition) {
  if (is_any_precondition(precondition)) return {};
  if (is_new_path(precondition)) {
    return fail(
        fmt::format("destination {} appeared before metadata update", utf8_lossy(target.display)));
  }
  // Only ExistingPath and UnchangedPath reach this line, so `expected` is always set.
  auto expected = expected_object(precondition);
  if (expected->first == dev && expected->second == ino) return {};
  return fail_changed(
      fmt::format("destination {} changed during metadata update", utf8_lossy(target.display)));
}

// Fetches the descriptor's stat and compares only device and inode.
Status check_handle_identity(int fd, const DestinationTarget& target, uint64_t dev, uint64_t ino) {
  VEZ_TRY(PathStat st, fstat_descriptor(fd));
  return check_opened_identity(st, target, dev, ino);
}

Status check_path_matches_handle(const DestinationTarget& target, const PathStat& handle,
                                 const PathPrecondition& precondition) {
  // A metadata change on a path promised to be new is refused outright.
  if (is_new_path(precondition))
    return fail("new destination unexpectedly received metadata repair");
  // Under NoPrecondition the handle's own identity is the expectation, so the check reduces to the
  // path still naming the handle's object.
  auto expected = expected_object(precondition).value_or(std::make_pair(handle.dev, handle.ino));
  VEZ_TRY(PathStat path, stat_confined_path_entry(*target.root, target.relative));
  // Both the handle and a fresh no-follow stat of the path must equal the expected device and
  // inode.
  bool same = handle.dev == expected.first && handle.ino == expected.second &&
              path.dev == expected.first && path.ino == expected.second;
  if (same) return {};
  return fail_changed(
      fmt::format("destination {} changed during update", utf8_lossy(target.display)));
}

// fstats the descriptor, then applies check_path_matches_handle to that fresh stat.
Status check_descriptor_still_matches(int fd, const DestinationTarget& target,
                                      const PathPrecondition& precondition) {
  VEZ_TRY(PathStat st, fstat_descriptor(fd));
  return check_path_matches_handle(target, st, precondition);
}

Status apply_destination_mutation(const DestinationMutation& entry,
                                  const DestinationTarget& target) {
  const ConfinedRoot& root = *target.root;
  const RelativePath& rel = target.relative;
  return std::visit(
      [&](const auto& e) -> Status {
        using T = std::decay_t<decltype(e)>;
        // Each mutation type maps to its routine; for symlinks and special files the lambdas
        // supply the create, sidecar-replace and identity-swap steps used by create_or_replace.
        if constexpr (std::is_same_v<T, mutation::CreateDirectory>) {
          return create_directory(e, target);
        } else if constexpr (std::is_same_v<T, mutation::CreateSymlink>) {
          return create_or_replace(
              target, e.precondition, [&] { return create_confined_symlink(root, rel, e.target); },
              [&] { return replace_with_swap_sidecar(root, rel, e.target); },
              [&](ObjectIdentity id) {
                return swap_replace_confined_symlink(root, rel, e.target, id);
              });
        } else if constexpr (std::is_same_v<T, mutation::CreateSpecial>) {
          auto mode = static_cast<mode_t>(e.mode);
          auto dev = static_cast<dev_t>(e.rdev);
          return create_or_replace(
              target, e.precondition, [&] { return create_confined_node(root, rel, mode, dev); },
              [&] { return replace_node_with_swap_sidecar(root, rel, mode, dev); },
              [&](ObjectIdentity id) {
                return swap_replace_confined_node(root, rel, mode, dev, id);
              });
        } else if constexpr (std::is_same_v<T, mutation::SetMetadata>) {
          return set_metadata(e, target);
        } else if constexpr (std::is_same_v<T, mutation::RepairFileMetadata>) {
          return repair_file_metadata(e, target);
        } else if constexpr (std::is_same_v<T, mutation::RemoveTree>) {
          // A recursive removal is refused on a confined target.
          return fail("recursive remove cannot use a confined destination root");
        } else if constexpr (std::is_same_v<T, mutation::RemoveDirectory>) {
          return remove_entry(target, e.precondition, true);
        } else {
          // The remaining alternative is removed as a non-directory.
          return remove_entry(target, e.precondition, false);
        }
      },
      entry);
}

// A session root gives a target that creates missing parents. A guard, checked with the granted
// root, gives a guarded target that replaces the root-based one when both are present. With
// neither, the entry fails with kMutationBeforeRoot.
Status apply_destination_entry(const DestinationMutation& entry,
                               const std::optional<ContainerGuard>& guard,
                               const std::shared_ptr<const ConfinedRoot>& root,
                               const std::optional<std::string>& prefix,
                               const std::optional<GrantedRoot>& granted) {
  const std::string& path = entry_path(entry);
  std::optional<DestinationTarget> target;
  if (root) {
    VEZ_TRY(RelativePath relative, parse_relative_path(path));
    target = DestinationTarget{std::move(relative), destination_display(prefix, path), root, true,
                               false};
  }
  if (guard) {
    VEZ_TRY(GuardedPath guarded, check_guarded_path(path, *guard, granted));
    target = DestinationTarget{std::move(guarded.relative), std::move(guarded.display),
                               std::move(guarded.root), false, true};
  }
  if (!target) return fail(std::string(kMutationBeforeRoot));
  return apply_destination_mutation(entry, *target);
}

namespace {

// Whether `path` is `placed` or lies beneath it, comparing whole
// components of the entries' path texts (the empty path is the root).
bool at_or_beneath(std::string_view path, std::string_view placed) {
  while (placed.size() > 1 && placed.back() == '/') placed.remove_suffix(1);
  // An empty placement root means the root path, which covers every entry.
  if (placed.empty()) return true;
  if (!path.starts_with(placed)) return false;
  // Matches whole components only. Example: placed "a/b" matches "a/b" and "a/b/c" but not "a/bc",
  // whose character after the prefix is 'c', not '/'.
  return path.size() == placed.size() || placed.back() == '/' || path[placed.size()] == '/';
}

// How deep a creation's path is, from 1; 0 for every other entry.
uint64_t creation_depth(const DestinationMutation& entry) {
  // The +1 keeps every creation at depth 1 or more, so entries that create nothing (depth 0) sort
  // ahead of all creations.
  return std::visit(
      [](const auto& e) -> uint64_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mutation::CreateDirectory> ||
                      std::is_same_v<T, mutation::CreateSymlink> ||
                      std::is_same_v<T, mutation::CreateSpecial>) {
          return path_depth(e.path) + 1;
        } else {
          return 0;
        }
      },
      entry);
}

// The entries of one phase in the order they may run: the entries of one
// wave run at once on the pool. Every entry that creates nothing comes
// first, then the creations in waves of increasing depth, so that a
// directory exists before a batch makes entries inside it (a guarded
// creation makes no missing parents).
std::vector<std::vector<size_t>> waves_of(const std::vector<DestinationMutation>& entries,
                                          const std::vector<size_t>& phase) {
  // Pairs each entry's depth with its index; the stable sort keeps request order among entries of
  // equal depth.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(phase.size());
  for (size_t i : phase) order.emplace_back(creation_depth(entries[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<size_t>> waves;
  for (size_t k = 0; k < order.size(); ++k) {
    // A new wave starts wherever the depth changes. Example: depths 0, 2, 1, 2 in request order
    // give waves {0}, {1}, {2, 2}.
    if (k == 0 || order[k].first != order[k - 1].first) waves.emplace_back();
    waves.back().push_back(order[k].second);
  }
  return waves;
}

}  // namespace

// Results hold one slot per entry in request order; an empty slot means success, a WireError the
// entry's failure.
resp::Applied apply_mutations(const WorkerSessionState& state, const req::ApplyMutations& request) {
  const auto& entries = request.mutations;
  std::array<std::vector<size_t>, 3> phases;
  // Each entry goes to the phase that phase_of gives, 0 to 2, so phase 0 runs before any others.
  for (size_t i = 0; i < entries.size(); ++i) phases[phase_of(entries[i])].push_back(i);
  resp::Applied answer;
  answer.results.resize(entries.size());
  // Placement roots that failed: the later entries at or beneath them are
  // not applied; every other entry of the batch is.
  std::vector<std::string_view> failed_roots;
  // Phases run in order and waves in increasing depth; a wave finishes before the next starts, so
  // parents exist before children are created.
  for (size_t p = 0; p < phases.size(); ++p) {
    for (const std::vector<size_t>& wave : waves_of(entries, phases[p])) {
      std::vector<size_t> indexes;
      for (size_t i : wave) {
        std::string_view path = entry_path(entries[i]);
        bool below_failure =
            std::any_of(failed_roots.begin(), failed_roots.end(),
                        [&](std::string_view root) { return at_or_beneath(path, root); });
        // Entries at or beneath a failed placement root are not run and answer this fixed error
        // instead.
        if (below_failure) {
          answer.results[i] =
              WireError{"operation skipped because the placement-root precondition failed",
                        std::nullopt, std::nullopt};
        } else {
          indexes.push_back(i);
        }
      }
      // Every kept entry of the wave is applied concurrently; each lambda writes only its own
      // result slot.
      auto results = parallel_batch_map(indexes.size(), [&](size_t k) -> std::optional<WireError> {
        auto applied =
            apply_destination_entry(entries[indexes[k]], request.guard, state.destination_root,
                                    state.destination_prefix, state.granted_root);
        if (applied) return std::nullopt;
        return wire_error_of(applied.error());
      });
      for (size_t k = 0; k < indexes.size(); ++k) {
        // Only phase-0 failures become placement roots, skipping later entries beneath them in
        // later waves and phases.
        if (p == 0 && results[k]) failed_roots.push_back(entry_path(entries[indexes[k]]));
        answer.results[indexes[k]] = std::move(results[k]);
      }
    }
  }
  return answer;
}

// The dispatcher's entry for ApplyMutations; it hands over to apply_mutations.
resp::Applied handle(WorkerSessionState& state, const req::ApplyMutations& request) {
  return apply_mutations(state, request);
}

}  // namespace vez
