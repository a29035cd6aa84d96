// Small files arrive whole, so each is written with one positional write
// loop straight from the request and made visible in one step: it is
// written into a partial file beside the target, given its final metadata
// there and published by rename or exchange, so the target's name shows the
// old file or the new one and never a mix. Only an explicit in-place write
// changes the target's own inode, as the client asked.
//
// The small copy first decides everything it can without changing the
// disk (limits, names, the kind of every destination entry, unchanged
// files, free space); only then does the session become a destination
// session and write. A file whose destination already matches keeps its
// inode and gets at most a metadata repair, checked against the identity
// seen when it was inspected.
#include "worker/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <variant>
#include <vector>

#include "base/text.h"
#include "fsops/error_class.h"
#include "fsops/metadata_apply.h"
#include "fsops/operator_path.h"
#include "fsops/rooted_change.h"
#include "platform/fs.h"
#include "worker/partial_files.h"
#include "worker/destination_changes.h"

namespace vez {
namespace {

using namespace metadata_flag;

std::string fmt_create(const DestinationTarget& target) {
  return "create " + utf8_lossy(target.display);
}

bool digest_matches(const DigestBuffer& computed, const Digest32& expected) {
  return std::equal(computed.begin(), computed.end(), expected.begin());
}

Status check_transfer_digest(SmallFileSession& session, std::span<const uint8_t> data,
                             const Digest32& expected) {
  auto computed = session.transfer_digest(data);
  if (computed && !digest_matches(*computed, expected)) {
    return fail("block hash mismatch on receive");
  }
  return {};
}

// A partial is created with the file's own permission bits when they show
// its bytes to nobody the final file would not show them to: no group
// change is pending, or the group may do no more than everyone else. Write
// permission for group and others is never given to a partial, lest its
// bytes change before publication; setuid, setgid and sticky bits come
// with the metadata. Anything else starts private. A file made with its
// final bits needs no mode change afterwards.
mode_t partial_creation_mode(uint32_t mode, MetadataFlags flags) {
  if (!(flags & (kPermissions | kReceiverMode))) return 0600;
  uint32_t group = (mode >> 3) & 07;
  uint32_t other = mode & 07;
  bool group_sees_no_more = (group & ~other) == 0;
  if ((flags & kGroup) && !group_sees_no_more) return 0600;
  return mode & 0755;
}

// The status of a partial this writer just created, kept for its metadata
// and its publication. The creation time stands in for the modification
// time, which the write that follows changes anyway: it is marked unknown
// so that the requested time is always set.
Status note_created_partial(OpenedPartial& partial, struct stat& current) {
  if (::fstat(partial.fd.get(), &current) == -1) return fail_os(errno);
  partial.created = path_stat_from_stat_unchecked(current);
  current.st_mtim.tv_nsec = -1;
  return {};
}

// Metadata for a partial: from the status taken at its creation when there
// is one, else from a fresh fstat.
Status apply_partial_metadata(const OpenedPartial& partial, const struct stat* created,
                              const FileMetadata& meta, MetadataFlags flags) {
  if (created && (flags & METADATA_APPLY_MASK)) {
    return apply_metadata_to_descriptor(partial.fd.get(), meta, flags, *created);
  }
  return apply_metadata_to_open_file(partial.fd.get(), meta, flags);
}

Status truncate_descriptor(int fd) {
  if (platform::retry_eintr([&] { return ::ftruncate(fd, 0); }) == -1) return fail_os(errno);
  return {};
}

Result<platform::UniqueFd> open_for_write(const DestinationTarget& target) {
  return open_confined_regular_file(*target.root, target.relative, O_WRONLY);
}

bool is_exact_precondition(const PathPrecondition& p) {
  return std::holds_alternative<ExistingPath>(p) || std::holds_alternative<UnchangedPath>(p);
}

// The in-place target for an item without a precondition: opened and
// truncated when it is a regular file, created when missing, replaced when
// it is anything else but a directory.
Result<platform::UniqueFd> open_in_place_any(SmallFileSession& session,
                                             const DestinationTarget& target, mode_t mode) {
  for (int attempt = 0; attempt < kDestinationOpenAttempts; ++attempt) {
    VEZ_TRY(std::optional<PathStat> found, stat_confined_path(*target.root, target.relative));
    if (!found) {
      auto created = create_confined_file(*target.root, target.relative, mode);
      if (created) return std::move(*created);
      if (created.error().os_code() == EEXIST) continue;
      return fail(std::move(created.error()).context(fmt_create(target)));
    }
    if (found->is_directory()) {
      return fail("destination " + utf8_lossy(target.display) + " is a directory");
    }
    if (found->is_regular()) {
      VEZ_TRY(platform::UniqueFd fd, open_for_write(target));
      VEZ_TRY(session.check_handle_identity(fd.get(), target, found->dev, found->ino));
      VEZ_TRY(truncate_descriptor(fd.get()));
      return fd;
    }
    VEZ_TRY(unlink_confined_path(*target.root, target.relative, 0, "unlink"));
  }
  return fail("destination " + utf8_lossy(target.display) + " changed repeatedly while opening it");
}

}  // namespace

namespace {

Status write_in_place(SmallFileSession& session, const DestinationTarget& target,
                      const SmallFileWrite& item) {
  if (target.guarded) return fail("guarded small-file updates require atomic publication");
  mode_t mode = item.meta.mode & 0777;
  platform::UniqueFd fd;
  const auto& precondition = item.precondition;
  if (std::holds_alternative<NewPath>(precondition)) {
    VEZ_TRY_CTX(auto created, create_confined_file(*target.root, target.relative, mode),
                fmt_create(target));
    fd = std::move(created);
  } else if (std::holds_alternative<NoPrecondition>(precondition)) {
    VEZ_TRY(fd, open_in_place_any(session, target, mode));
  } else {
    VEZ_TRY(fd, open_for_write(target));
    VEZ_TRY(session.check_precondition_on_descriptor(fd.get(), target, precondition));
    VEZ_TRY(truncate_descriptor(fd.get()));
  }
  VEZ_TRY_CTX(session.write_all_at_start(fd.get(), item.data),
              "write " + utf8_lossy(target.display));
  VEZ_TRY_CTX(apply_metadata_to_open_file(fd.get(), file_metadata_of(item.meta), item.flags),
              "set metadata " + utf8_lossy(target.display));
  if (is_exact_precondition(precondition)) {
    VEZ_TRY(session.check_descriptor_still_matches(fd.get(), target, precondition));
  }
  return {};
}

// The metadata a replacement of an existing file gets: what the item asks
// for, and for the rest (mode, group, owner where permitted) what the file
// it replaces had, so that an update keeps the attributes an in-place
// rewrite would have kept.
void inherit_unrequested(const PathStat& existing, FileMetadata& meta, MetadataFlags& flags) {
  if (!(flags & (kPermissions | kReceiverMode))) {
    meta.mode = existing.mode & 0777;
    flags |= kPermissions;
  }
  if (!(flags & kGroup)) {
    meta.gid = existing.gid;
    flags |= kGroup;
    flags &= static_cast<MetadataFlags>(~kGroupRequired);
  }
  if (!(flags & kOwner)) {
    meta.uid = existing.uid;
    flags |= kOwner;
    flags &= static_cast<MetadataFlags>(~kOwnerRequired);
  }
}

Status write_through_partial(SmallFileSession& session, const DestinationTarget& target,
                             const SmallFileWrite& item) {
  FileMetadata meta = file_metadata_of(item.meta);
  MetadataFlags flags = item.flags;
  mode_t creation_mode = partial_creation_mode(item.meta.mode, item.flags);
  if (!target.guarded && is_exact_precondition(item.precondition)) {
    VEZ_TRY(std::optional<PathStat> existing, stat_confined_path(*target.root, target.relative));
    if (existing) {
      inherit_unrequested(*existing, meta, flags);
      creation_mode = 0600;
    }
  }
  VEZ_TRY(std::optional<OpenedPartial> partial,
          session.open_or_replace_partial(target, partial_identity_of(item.copy_id),
                                          creation_mode));
  if (!partial) return fail("sidecar creation was requested");
  // A small file is written whole or not at all: a partial that is not
  // published holds nothing worth keeping and goes at once, while it is
  // still the file this writer opened.
  Status written = [&]() -> Status {
    struct stat created {};
    if (partial->reopened) {
      VEZ_TRY(truncate_descriptor(partial->fd.get()));
    } else {
      VEZ_TRY(note_created_partial(*partial, created));
    }
    VEZ_TRY_CTX(session.write_all_at_start(partial->fd.get(), item.data),
                "write " + utf8_lossy(partial->display));
    VEZ_TRY_CTX(
        apply_partial_metadata(*partial, partial->reopened ? nullptr : &created, meta, flags),
        "set metadata " + utf8_lossy(partial->display));
    return session.publish_partial_file(target, *partial, item.precondition);
  }();
  if (!written) {
    auto st = fstat_descriptor(partial->fd.get());
    if (st)
      (void)replace_stale_file(*target.root, partial->path, st->dev, st->ino, partial->display);
    return written;
  }
  session.remove_stale_partials(target, item.copy_id);
  return {};
}

}  // namespace

Status write_small_file(SmallFileSession& session, const SmallFileWrite& item) {
  VEZ_TRY(check_transfer_digest(session, item.data, item.hash));
  VEZ_TRY(std::optional<DestinationTarget> target,
          session.resolve_destination_authority(item.path, item.guard));
  if (!target) return fail("destination mutation before a destination root was registered");
  session.drop_held_descriptors(*target);
  if (item.in_place) return write_in_place(session, *target, item);
  return write_through_partial(session, *target, item);
}

namespace {

std::string_view parent_text(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

// The items are independent files, so they are written grouped by parent
// directory (in request order within a directory, so a name given twice
// still ends with its last item) and each parent is opened once for all of
// its files, in a parent-reuse scope of its own: a batch that spans more
// directories than one scope holds still walks to each of them once. The
// answers keep the request's order.
resp::Applied write_small_files(SmallFileSession& session, const req::WriteSmallFiles& request) {
  size_t n = request.files.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return parent_text(request.files[a].path) < parent_text(request.files[b].path);
  });
  resp::Applied applied;
  applied.results.resize(n);
  std::optional<ParentReuseScope> parents;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k];
    if (k == 0 ||
        parent_text(request.files[i].path) != parent_text(request.files[order[k - 1]].path)) {
      parents.reset();
      parents.emplace();
    }
    Status status = write_small_file(session, request.files[i]);
    if (!status) applied.results[i] = wire_error_of(status.error());
  }
  return applied;
}

// ---------------------------------------------------------------------------
// The one-request small copy.

bool small_copy_quick_check(const SmallCopyFile& file, const struct stat* destination,
                            MetadataFlags flags) {
  if (!destination || !S_ISREG(destination->st_mode) || !(flags & kTimes)) return false;
  if (static_cast<uint64_t>(destination->st_size) != file.data.size()) return false;
  if (destination->st_mtim.tv_sec != file.meta.mtime) return false;
  uint64_t nsec = static_cast<uint64_t>(destination->st_mtim.tv_nsec);
  if (nsec == 0) return true;
  uint64_t scale = 1;
  while (nsec % 10 == 0) {
    nsec /= 10;
    scale *= 10;
  }
  return file.meta.mtime_nsec / scale == nsec;
}

namespace {

// One file of the request and what was learned about it.
struct CopyItem {
  const SmallCopyFile* file = nullptr;
  std::string name;
  std::optional<struct stat> destination;  // a regular file, or absent
  bool unchanged = false;
  // A content-matched destination, still open.
  platform::UniqueFd matched;
  std::optional<DestinationTarget> matched_target;
  // A staged file.
  std::optional<OpenedPartial> staged;
  std::optional<DestinationTarget> staged_target;
};

// The prefix without its trailing slashes, but never shorter than its
// first character.
std::string_view trimmed_prefix(std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// The name beneath the destination directory of `path`, or the refusal.
Result<std::string> name_beneath_prefix(std::string_view prefix, std::string_view path) {
  std::string_view p = trimmed_prefix(prefix);
  if (path == p || !path.starts_with(p)) {
    return fail("small copy path is not beneath the request prefix");
  }
  std::string_view rest = path.substr(p.size());
  if (!p.empty() && p != "/") {
    if (!rest.starts_with('/')) return fail("small copy path is not beneath the request prefix");
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return fail("small copy path must name one entry beneath the destination directory");
  }
  return std::string(rest);
}

Status check_request(SmallCopySession& session, const SmallCopy& request,
                     std::vector<CopyItem>& items) {
  if (!session.is_fresh_control_session()) {
    return fail("small copy is valid only on a fresh control session");
  }
  size_t count = request.files.size();
  if (count < 1 || count > kSmallCopyMaxFiles) {
    return fail("small copy carries " + std::to_string(count) + " files; the limit is " +
                std::to_string(kSmallCopyMaxFiles));
  }
  uint64_t total = 0;
  std::set<std::string> names;
  for (const auto& file : request.files) {
    VEZ_TRY(check_transfer_digest(session, file.data, file.hash));
    if (file.data.size() > kSmallCopyMaxFileBytes) {
      return fail("small copy file exceeds " + std::to_string(kSmallCopyMaxFileBytes) + " bytes");
    }
    total += file.data.size();
    if (total > kSmallCopyMaxTotalBytes) return fail("small copy exceeds its total byte limit");
    VEZ_TRY(std::string name, name_beneath_prefix(request.prefix, file.path));
    if (!names.insert(name).second) return fail("small copy names one destination twice");
    CopyItem item;
    item.file = &file;
    item.name = std::move(name);
    items.push_back(std::move(item));
  }
  return {};
}

// Inspects every destination entry; false when one is not a regular file.
Result<bool> inspect_entries(int dir_fd, std::vector<CopyItem>& items) {
  for (auto& item : items) {
    auto st = stat_component_at(dir_fd, item.name.c_str());
    if (!st) {
      if (st.error().os_code() == ENOENT) continue;
      return fail(
          std::move(st.error()).context("inspect destination entry " + utf8_lossy(item.name)));
    }
    if (!S_ISREG(st->st_mode)) return false;
    item.destination = *st;
  }
  return true;
}

bool capacity_suffices(SmallCopySession& session, const CheckedDestination& selected,
                       const SmallCopy& request, const std::vector<CopyItem>& items) {
  bool exact_leaf = request.leaf.has_value();
  auto info = session.inspect_selected_destination(selected, !exact_leaf);
  if (!info) return true;
  bool applies = exact_leaf ? !items.front().destination.has_value() : info->empty == true;
  if (!applies) return true;
  uint64_t total = 0;
  for (const auto& item : items) total += item.file->data.size();
  if (total > info->available_bytes) return false;
  if (info->available_inodes && items.size() + 64 > *info->available_inodes) return false;
  return true;
}

Result<DestinationTarget> resolve_in_root(SmallCopySession& session, std::string_view path,
                                          std::string_view missing) {
  VEZ_TRY(std::string relative, session.check_destination_path_in_root(path));
  VEZ_TRY(std::optional<DestinationTarget> target,
          session.resolve_destination_authority(relative, std::nullopt));
  if (!target) return fail(std::string(missing));
  return std::move(*target);
}

// The destination's handle when it holds exactly the file's bytes.
Status match_destination_content(SmallCopySession& session, CopyItem& item) {
  VEZ_TRY(DestinationTarget target,
          resolve_in_root(session, item.file->path, "small copy requires a destination root"));
  VEZ_TRY(platform::UniqueFd fd,
          open_confined_regular_file(*target.root, target.relative, O_RDONLY));
  PathPrecondition seen = ExistingPath{static_cast<uint64_t>(item.destination->st_dev),
                                       static_cast<uint64_t>(item.destination->st_ino)};
  VEZ_TRY(session.check_precondition_on_descriptor(fd.get(), target, seen));
  const auto& data = item.file->data;
  std::vector<uint8_t> buffer(data.size() + 1);
  size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n == -1) {
      if (errno == EINTR) continue;
      return fail_os(errno, "read " + utf8_lossy(target.display));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled == data.size() && std::equal(data.begin(), data.end(), buffer.begin())) {
    item.unchanged = true;
    item.matched = std::move(fd);
    item.matched_target = std::move(target);
  }
  return {};
}

Status stage_file(SmallCopySession& session, const SmallCopy& request, CopyItem& item) {
  FileMetadata meta = file_metadata_of(item.file->meta);
  if (!(request.flags & kPermissions) && item.destination) {
    meta.mode = item.destination->st_mode & 07777;
  }
  VEZ_TRY(DestinationTarget target,
          resolve_in_root(session, item.file->path, "small copy requires the destination root"));
  session.drop_held_descriptors(target);
  VEZ_TRY(std::optional<OpenedPartial> partial,
          session.open_or_replace_partial(target, partial_identity_of(request.copy_id),
                                          partial_creation_mode(meta.mode, request.flags)));
  if (!partial) return fail("sidecar creation was requested");
  struct stat created {};
  if (partial->reopened) {
    VEZ_TRY(truncate_descriptor(partial->fd.get()));
  } else {
    VEZ_TRY(note_created_partial(*partial, created));
  }
  VEZ_TRY_CTX(session.write_all_at_start(partial->fd.get(), item.file->data),
              "write " + utf8_lossy(partial->display));
  VEZ_TRY_CTX(
      apply_partial_metadata(*partial, partial->reopened ? nullptr : &created, meta, request.flags),
      "set metadata " + utf8_lossy(partial->display));
  item.staged = std::move(partial);
  item.staged_target = std::move(target);
  return {};
}

// The repair bits of an unchanged file: what is requested and differs.
MetadataFlags repair_bits(const Meta& meta, const struct stat& destination, MetadataFlags flags) {
  MetadataFlags bits = 0;
  if ((flags & kPermissions) && (meta.mode & 07777) != (destination.st_mode & 07777)) {
    bits |= kPermissions;
  }
  if ((flags & kOwner) && meta.uid != destination.st_uid) bits |= kOwner;
  if ((flags & kGroup) && meta.gid != destination.st_gid) bits |= kGroup;
  return bits;
}

Status fstat_descriptor(int fd, struct stat& st) {
  if (::fstat(fd, &st) == -1) return fail_os(errno);
  return {};
}

Status finish_matched(SmallCopySession& session, const SmallCopy& request, CopyItem& item) {
  platform::UniqueFd fd = std::move(item.matched);
  const DestinationTarget& target = *item.matched_target;
  PathPrecondition seen = ExistingPath{static_cast<uint64_t>(item.destination->st_dev),
                                       static_cast<uint64_t>(item.destination->st_ino)};
  MetadataFlags bits = repair_bits(item.file->meta, *item.destination, request.flags);
  if (request.flags & kTimes) bits |= kTimes;
  struct stat st {};
  VEZ_TRY(fstat_descriptor(fd.get(), st));
  VEZ_TRY(session.check_path_matches_handle(target, st, seen));
  if (bits) {
    VEZ_TRY_CTX(apply_metadata_to_descriptor(fd.get(), file_metadata_of(item.file->meta), bits, st),
                "set metadata " + utf8_lossy(target.display));
  }
  VEZ_TRY(fstat_descriptor(fd.get(), st));
  return session.check_path_matches_handle(target, st, seen);
}

Status finish_quick_checked(SmallCopySession& session, const SmallCopy& request,
                            const CopyItem& item) {
  MetadataFlags bits = repair_bits(item.file->meta, *item.destination, request.flags);
  if (!bits) return {};
  VEZ_TRY(std::string relative, session.check_destination_path_in_root(item.file->path));
  mutation::RepairFileMetadata entry;
  entry.path = std::move(relative);
  entry.precondition = ExistingPath{static_cast<uint64_t>(item.destination->st_dev),
                                    static_cast<uint64_t>(item.destination->st_ino)};
  entry.meta = item.file->meta;
  entry.flags = bits;
  return session.apply_repair_metadata(entry);
}

SmallCopyFileResult finish_small_copy_file(SmallCopySession& session, const SmallCopy& request,
                                           CopyItem& item) {
  SmallCopyFileResult result;
  Status status;
  if (item.staged) {
    result.disposition = SmallCopyDisposition::kCopied;
    status = session.publish_partial_file(*item.staged_target, *item.staged, NoPrecondition{});
  } else if (item.matched) {
    result.disposition = SmallCopyDisposition::kContentMatched;
    status = finish_matched(session, request, item);
  } else {
    result.disposition = SmallCopyDisposition::kQuickChecked;
    status = finish_quick_checked(session, request, item);
  }
  if (!status) result.error = wire_error_of(status.error());
  return result;
}

resp::SmallFilesCopied reply(DirectoryAnchor anchor, SmallCopyOutcome outcome) {
  return resp::SmallFilesCopied{SmallCopyResponse{std::move(anchor), std::move(outcome)}};
}

}  // namespace

Result<resp::SmallFilesCopied> copy_small_files(SmallCopySession& session,
                                                const SmallCopy& request) {
  std::vector<CopyItem> items;
  items.reserve(request.files.size());
  VEZ_TRY(check_request(session, request, items));

  VEZ_TRY(ResolvedDestination resolved,
          resolve_destination_directory_text(request.directory, false, request.mode));
  if (!resolved.anchor) return fail("destination directory is missing");
  DirectoryAnchor anchor = *resolved.anchor;
  CheckedDestination& selected = resolved.destination;

  VEZ_TRY(bool supported, inspect_entries(selected.directory.get(), items));
  if (!supported) return reply(std::move(anchor), SmallCopyUnsupportedTarget{});
  for (auto& item : items) {
    item.unchanged = small_copy_quick_check(*item.file, item.destination ? &*item.destination
                                                                         : nullptr,
                                            request.flags);
  }
  if (!capacity_suffices(session, selected, request, items)) {
    return reply(std::move(anchor), SmallCopyCapacityShort{});
  }
  // The root is installed under the prefix the names were checked against,
  // so that every accepted path maps into it.
  std::string_view prefix = trimmed_prefix(request.prefix);
  VEZ_TRY(session.install_small_copy_root(
      std::move(selected), prefix.empty() ? std::nullopt : std::optional(prefix)));

  for (auto& item : items) {
    if (item.unchanged || !item.destination ||
        static_cast<uint64_t>(item.destination->st_size) != item.file->data.size()) {
      continue;
    }
    Status matched = match_destination_content(session, item);
    if (!matched) {
      return reply(std::move(anchor), SmallCopyStagingFailed{wire_error_of(matched.error())});
    }
  }
  for (auto& item : items) {
    if (item.unchanged) continue;
    Status staged = stage_file(session, request, item);
    if (!staged) {
      return reply(std::move(anchor), SmallCopyStagingFailed{wire_error_of(staged.error())});
    }
  }
  SmallCopyPublished published;
  published.results.reserve(items.size());
  for (auto& item : items) published.results.push_back(finish_small_copy_file(session, request, item));
  return reply(std::move(anchor), std::move(published));
}

}  // namespace vez
