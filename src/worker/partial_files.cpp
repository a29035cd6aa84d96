/*
 * Prepares and fills destination files for a copy, either writing the target in place or writing a
 * partial file kept beside it. prepare_file resolves the confined destination and opens the target
 * or partial through open_target_in_place or open_or_replace_partial, then parks the descriptor in
 * the session's held set. write_range finds that descriptor by key, or reopens and rechecks the
 * file, and writes one range at its offset. query_partial_size reports what an existing partial
 * holds. A process-wide cache of partial names per directory, keyed by copy id, root identity and
 * directory, serves the search for seeding candidates and the removal of stale partials.
 */
#include "worker/partial_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "base/text.h"
#include "fsops/live_partial.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "fsops/rooted_change.h"
#include "platform/fs.h"
#include "worker/destination_changes.h"
#include "worker/destination_inspect.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

using platform::retry_eintr;

// Cap on partial names recorded from one directory listing; entries that are not partial names do
// not count toward it.
constexpr size_t kCandidateNames = 256;

// A partial is accepted only as a regular file with exactly one link, owned by the effective user;
// callers replace or ignore anything else.
bool is_private(const PathStat& st) {
  return st.is_regular() && st.nlink == 1 && st.uid == ::geteuid();
}

// The in-place preparation of the target itself.
Result<platform::UniqueFd> open_target_in_place(const DestinationTarget& target, uint64_t size,
                                                mode_t mode) {
  const ConfinedRoot& root = *target.root;
  // Each attempt stats again. A non-directory that is not a regular file is unlinked and retried.
  // A missing target is created exclusively, and EEXIST (someone created it meanwhile) retries. An
  // existing regular file is opened and checked against the stat. Running out of attempts fails as
  // a change.
  for (int attempt = 0; attempt < kDestinationOpenAttempts; ++attempt) {
    VEZ_TRY(std::optional<PathStat> st, stat_confined_path(root, target.relative));
    if (st && st->is_directory()) {
      return fail(fmt::format("destination {} is a directory", utf8_lossy(target.display)));
    }
    if (st && !st->is_regular()) {
      VEZ_TRY(unlink_confined_path(root, target.relative, 0, "unlink"));
      continue;
    }
    platform::UniqueFd fd;
    if (st) {
      VEZ_TRY(fd, open_confined_regular_file(root, target.relative, O_RDWR));
      // Catches a swap between the stat and the open, so the call fails instead of resizing a
      // different object.
      VEZ_TRY(check_handle_identity(fd.get(), target, st->dev, st->ino));
    } else {
      auto created = create_confined_file(root, target.relative, mode);
      if (!created) {
        if (created.error().os_code() == EEXIST) continue;
        return fail(std::move(created.error()));
      }
      fd = std::move(*created);
    }
    // Truncates or extends to the requested size; the descriptor is returned still open.
    VEZ_TRY(resize_file(fd.get(), size, utf8_lossy(target.display)));
    return fd;
  }
  return fail_changed(fmt::format("destination {} changed repeatedly while opening it",
                                  utf8_lossy(target.display)));
}

// Replaces a partial that could not be made usable; `failure` names what
// went wrong for the message of a failed replacement.
Status replace_partial(const ConfinedRoot& root, const PartialPath& path, const PathStat& seen,
                       std::string_view failure) {
  // The partial is unlinked only while it is still the object `seen`; a failure is wrapped as
  // "replace partial <display> <failure>".
  auto replaced =
      replace_stale_file(root, path.relative, seen.dev, seen.ino, utf8_lossy(path.display));
  if (replaced) return {};
  return fail(Error(fmt::format("replace partial {} {}", utf8_lossy(path.display), failure))
                  .wrap(std::move(replaced.error())));
}

}  // namespace

Status resize_file(int fd, uint64_t size, std::string_view shown_path) {
  // ftruncate takes a signed off_t, so a size such as 2^63 (with a 64-bit off_t) would turn
  // negative; it is refused with EINVAL first.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(Error::os(EINVAL).context(fmt::format("resize confined file {}", shown_path)));
  }
  if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
    return fail_last_os(fmt::format("resize confined file {}", shown_path));
  }
  return {};
}

Result<DestinationTarget> require_destination_target(const WorkerSessionState& state,
                                                     std::string_view path,
                                                     const std::optional<ContainerGuard>& guard) {
  VEZ_TRY(std::optional<DestinationTarget> target,
          resolve_destination_authority(state, path, guard));
  // With no confined target, every mutation is refused with kMutationBeforeRoot.
  if (!target) return fail(std::string(kMutationBeforeRoot));
  return std::move(*target);
}

Status replace_stale_file(const ConfinedRoot& root, const RelativePath& path, uint64_t dev,
                          uint64_t ino, std::string_view shown_path) {
  // A failed stat or an absent path removes nothing and still succeeds.
  auto st = stat_confined_path(root, path);
  if (!st || !*st) return {};
  const PathStat& s = **st;
  // Anything other than the expected singly linked regular file is left in place, and the call
  // still succeeds.
  if (!s.is_regular() || s.nlink != 1 || s.dev != dev || s.ino != ino) return {};
  VEZ_TRY_CTX(unlink_confined_path(root, path, 0, "unlink"), fmt::format("replace {}", shown_path));
  return {};
}

Result<PartialOpening> open_or_replace_partial(WorkerSessionState& state,
                                               const DestinationTarget& target,
                                               const PartialPath& path, bool create, mode_t mode) {
  const ConfinedRoot& root = *target.root;
  // Takes any descriptor the session holds for this partial out of the held set before the file is
  // examined.
  take_held_descriptor(state, confined_file_key(target, path.relative));
  std::string display = utf8_lossy(path.display);
  // EEXIST becomes an empty optional so the caller falls through to reopening; a fresh file is
  // marked live at once.
  auto create_exclusive = [&]() -> Result<std::optional<platform::UniqueFd>> {
    auto created = create_confined_file(root, path.relative, mode);
    if (created) {
      mark_partial_live(created->get());
      return std::optional<platform::UniqueFd>(std::move(*created));
    }
    if (created.error().os_code() == EEXIST) return std::optional<platform::UniqueFd>();
    return fail(std::move(created.error()));
  };
  if (create) {
    VEZ_TRY(std::optional<platform::UniqueFd> fresh, create_exclusive());
    if (fresh) return PartialOpening(CreatedPartial{std::move(*fresh)});
  }
  bool repaired = false;
  // Per attempt: an absent path is created. A non-private object is unlinked. A private file is
  // opened read-write and verified. With create false, the first two cases instead return
  // AbsentPartial. Every retry restarts from a fresh stat.
  for (int attempt = 0; attempt < kDestinationOpenAttempts; ++attempt) {
    VEZ_TRY(std::optional<PathStat> st, stat_confined_path(root, path.relative));
    if (!st) {
      if (!create) return PartialOpening(AbsentPartial{});
      VEZ_TRY(std::optional<platform::UniqueFd> fresh, create_exclusive());
      if (fresh) return PartialOpening(CreatedPartial{std::move(*fresh)});
      continue;
    }
    if (!is_private(*st)) {
      if (!create) return PartialOpening(AbsentPartial{});
      VEZ_TRY(unlink_confined_path(root, path.relative, 0, "unlink"));
      continue;
    }
    auto opened = open_confined_regular_file(root, path.relative, O_RDWR);
    if (opened) {
      // Marked before the path is examined again, so that a run removing
      // stale partials either sees the mark or has already unlinked it.
      mark_partial_live(opened->get());
      VEZ_TRY(PathStat fs, fstat_descriptor(opened->get()));
      auto again = stat_confined_path(root, path.relative);
      // Trusted only when the opened file is private, the path still names that same private
      // object, and it is the object first stat saw; otherwise the loop starts over.
      bool trusted = is_private(fs) && again && *again && is_private(**again) &&
                     (*again)->same_object(fs) && fs.same_object(*st);
      if (!trusted) continue;
      // Partials are kept at mode 0600; if fchmod fails, the partial is replaced and the loop
      // retries.
      if ((fs.mode & 07777) != 0600) {
        if (retry_eintr([&] { return ::fchmod(opened->get(), 0600); }) != 0) {
          Error chmod_error = Error::last_os();
          VEZ_TRY(replace_partial(root, path, fs,
                                  fmt::format("after chmod failed: {}", chmod_error.to_string())));
          continue;
        }
      }
      // The reopened size tells the caller how much of the file already exists.
      return PartialOpening(ReopenedPartial{std::move(*opened), fs.size});
    }
    // Only EACCES leads to the permission repair below; any other open error ends the call.
    if (opened.error().os_code() != EACCES) return fail(std::move(opened.error()));
    // One chmod repair per call: a file that is still unreadable afterwards is replaced instead.
    if (repaired) {
      VEZ_TRY(replace_partial(root, path, *st, "after it remained unreadable"));
      continue;
    }
    repaired = true;
    // The metadata handle needs no read or write permission, so chmod can be applied to a file
    // whose mode denies opening it.
    auto handle = open_confined_metadata_handle(root, path.relative);
    if (!handle) {
      VEZ_TRY(replace_partial(
          root, path, *st,
          fmt::format("after permission repair failed: {}", handle.error().to_string())));
      continue;
    }
    VEZ_TRY(PathStat hs, fstat_descriptor(handle->get()));
    // A different object under the name fails the call instead of being changed.
    if (!hs.same_object(*st)) {
      return fail_changed(fmt::format("confined destination {} changed while opening it", display));
    }
    if (!is_private(hs)) continue;
    // Whether the chmod succeeds or the file is replaced, the next attempt reopens from a fresh
    // stat.
    if (retry_eintr([&] { return platform::chmod_handle(handle->get(), 0600); }) != 0) {
      Error chmod_error = Error::last_os();
      VEZ_TRY(replace_partial(root, path, hs,
                              fmt::format("after chmod failed: {}", chmod_error.to_string())));
    }
  }
  return fail_changed(fmt::format("partial {} changed repeatedly while opening it", display));
}

namespace {

// The partial names of the destination directories a copy run looked at,
// shared by every session of the process: a run lists each directory once
// however many of its workers write there. Keyed by the run (its copy id),
// the root's identity and the directory; a listing is not refreshed, and a
// partial that appears later waits for the next run. Emptied whole when it
// holds kListedDirectories directories.
struct ListedDirectory {
  uint64_t root_dev = 0;
  uint64_t root_ino = 0;
  // Maps a target's file name to the partial names found for it.
  std::map<std::string, std::vector<std::string>, std::less<>> names_by_target;  // listing order
};

// find hands out a shared_ptr, so a listing stays usable after the map is cleared or forgets it.
class PartialListings {
 public:
  std::shared_ptr<const ListedDirectory> find(const std::string& key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = directories_.find(key);
    return it == directories_.end() ? nullptr : it->second;
  }
  void insert(const std::string& key, std::shared_ptr<const ListedDirectory> listed)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // When full, the map is cleared whole rather than evicting one entry: at 65536 entries, the
    // next insert leaves a single listing. emplace keeps an existing entry when two callers race
    // on one key.
    if (directories_.size() >= kListedDirectories) directories_.clear();
    directories_.emplace(key, std::move(listed));
  }
  // Drops the listings of every run under the root with this device and inode.
  void forget(uint64_t root_dev, uint64_t root_ino) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::erase_if(directories_, [&](const auto& entry) {
      return entry.second->root_dev == root_dev && entry.second->root_ino == root_ino;
    });
  }

 private:
  static constexpr size_t kListedDirectories = 65536;
  Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ListedDirectory>> directories_
      GUARDED_BY(mutex_);
};

PartialListings& partial_listings() {
  // Allocated once and never deleted, so it stays valid during static destruction.
  static PartialListings* listings = new PartialListings();
  return *listings;
}

std::shared_ptr<const ListedDirectory> list_directory_partials(const ConfinedRoot& root,
                                                               const RelativePath& directory) {
  auto listed = std::make_shared<ListedDirectory>();
  listed->root_dev = root.dev;
  listed->root_ino = root.ino;
  auto names = read_confined_directory(root, directory);
  // A failed listing still returns an empty listing, and the caller caches it, so that run does
  // not list the directory again.
  if (!names) return listed;
  size_t recorded = 0;
  for (const auto& entry : *names) {
    if (recorded >= kCandidateNames) break;
    if (!is_partial_file_name(entry) || entry.size() <= 26) continue;
    // The target name is the entry without its first character and last 25: a 30-character partial
    // name yields the 4 characters at positions 1 to 4. Names of 26 characters or fewer are
    // skipped.
    listed->names_by_target[entry.substr(1, entry.size() - 26)].push_back(entry);
    ++recorded;
  }
  return listed;
}

}  // namespace

void forget_partial_listings(const ConfinedRoot& root) {
  partial_listings().forget(root.dev, root.ino);
}

std::vector<RelativePath> list_partial_candidates(const DestinationTarget& target,
                                                  const CopyId& run) {
  // The root has no parent directory to search, so it has no candidates.
  if (target.relative.is_root()) return {};
  RelativePath directory = target.relative.parent();
  // The key is the raw copy id bytes, then ":dev:ino:", then the joined directory components, so
  // runs and roots never share a listing.
  std::string key(reinterpret_cast<const char*>(run.data()), run.size());
  key += fmt::format(":{}:{}:", target.root->dev, target.root->ino);
  key += join_path_components(directory);
  std::shared_ptr<const ListedDirectory> listed = partial_listings().find(key);
  if (!listed) {
    listed = list_directory_partials(*target.root, directory);
    partial_listings().insert(key, listed);
  }
  std::vector<RelativePath> out;
  auto found = listed->names_by_target.find(target.relative.final_component());
  if (found == listed->names_by_target.end()) return out;
  // Candidates are returned as paths inside the target's directory.
  for (const auto& entry : found->second) out.push_back(directory.child(entry));
  return out;
}

platform::UniqueFd open_seeding_candidate(const DestinationTarget& target,
                                          const RelativePath& candidate) {
  auto fd = open_confined_regular_file(*target.root, candidate, O_RDONLY);
  if (!fd) return {};
  auto st = fstat_descriptor(fd->get());
  // Returns an invalid descriptor for any failure, a non-private or empty file, or a partial
  // marked live by a writer.
  if (!st || !is_private(*st) || st->size == 0 || partial_is_live(fd->get())) return {};
  return std::move(*fd);
}

void remove_stale_candidates(const DestinationTarget& target, const CopyId& run,
                             const std::optional<RelativePath>& own) {
  for (const RelativePath& candidate : list_partial_candidates(target, run)) {
    // Skips the caller's own partial; removal failures are ignored.
    if (own && candidate == *own) continue;
    (void)remove_stale_partial(*target.root, candidate);
  }
}

Result<resp::PartialSize> query_partial_size(WorkerSessionState& state,
                                             const req::QueryPartialSize& request) {
  PartialIdentity identity = partial_identity_of(request.copy_id);
  VEZ_TRY(std::optional<DestinationTarget> target,
          resolve_destination_authority(state, request.path, request.guard));
  std::optional<PathStat> st;
  if (target) {
    std::function<Result<std::optional<PathStat>>(const PartialPath&)> look =
        [&](const PartialPath& p) { return stat_confined_path(*target->root, p.relative); };
    // derive_partial_path tries the partial paths for this identity, using stat as its probe.
    VEZ_TRY(st, derive_partial_path(*target, identity, look));
  } else {
    VEZ_TRY(std::string partial,
            partial_path_for_destination_text(state, expand_home_path(request.path), identity));
    struct stat raw;
    // c_str would cut the path at an embedded NUL, so such text is refused as EINVAL.
    if (partial.find('\0') != std::string::npos)
      return fail_os(EINVAL, fmt::format("stat {}", utf8_lossy(partial)));
    // lstat does not follow a final link; ENOENT means no partial and leaves the size at its
    // default.
    if (::lstat(partial.c_str(), &raw) != 0) {
      if (errno != ENOENT) return fail_last_os(fmt::format("stat {}", utf8_lossy(partial)));
    } else {
      st = path_stat_from_stat_unchecked(raw);
    }
  }
  resp::PartialSize answer;
  // Only a private partial reports its size.
  if (st && is_private(*st)) answer.size = st->size;
  return answer;
}

Result<resp::Prepared> prepare_file(WorkerSessionState& state, const req::PrepareFile& request) {
  VEZ_TRY(DestinationTarget target, require_destination_target(state, request.path, request.guard));
  PartialIdentity identity = partial_identity_of(request.copy_id);
  resp::Prepared answer;
  // In place: the held descriptor for the target is dropped first. Any partial for this identity
  // is then unlinked (errors ignored), and the target is opened with the request's mode bits
  // limited to 07777.
  if (request.in_place) {
    platform::UniqueFd dropped =
        take_held_descriptor(state, confined_file_key(target, target.relative));
    dropped.reset();
    std::function<Result<bool>(const PartialPath&)> remove_partial =
        [&](const PartialPath& p) -> Result<bool> {
      VEZ_TRY(unlink_confined_path(*target.root, p.relative, 0, "unlink"));
      return true;
    };
    (void)derive_partial_path(target, identity, remove_partial);
    VEZ_TRY(platform::UniqueFd fd,
            open_target_in_place(target, request.size, static_cast<mode_t>(request.mode & 07777)));
    state.held.hold(HeldKey{confined_file_key(target, target.relative), request.file_tag, false},
                    std::move(fd));
    return answer;
  }
  // For a non-empty file, other partials that could seed it are reported through has_candidates,
  // and no partial of its own is opened yet.
  if (request.size != 0 && request.candidate_search) {
    auto own = content_detail::partial_path_with_limit(target, identity);
    auto candidates = list_partial_candidates(target, request.copy_id);
    bool others = std::any_of(candidates.begin(), candidates.end(), [&](const RelativePath& c) {
      return (!own || c != own->relative) && open_seeding_candidate(target, c).valid();
    });
    if (others) {
      answer.preparation.has_candidates = true;
      return answer;
    }
  }
  struct Opened {
    PartialOpening opening;
    PartialPath path;
  };
  std::function<Result<Opened>(const PartialPath&)> open =
      [&](const PartialPath& p) -> Result<Opened> {
    VEZ_TRY(PartialOpening opening, open_or_replace_partial(state, target, p, true, 0600));
    return Opened{std::move(opening), p};
  };
  VEZ_TRY(Opened opened, derive_partial_path(target, identity, open));
  platform::UniqueFd fd;
  std::string display = utf8_lossy(opened.path.display);
  // A new partial grows to the requested size, except for size 0. A reopened one is only ever
  // truncated down, and its previous size is reported as partial_size.
  if (auto* created = std::get_if<CreatedPartial>(&opened.opening)) {
    fd = std::move(created->fd);
    if (request.size != 0) VEZ_TRY(resize_file(fd.get(), request.size, display));
  } else if (auto* reopened = std::get_if<ReopenedPartial>(&opened.opening)) {
    fd = std::move(reopened->fd);
    if (reopened->size > request.size) VEZ_TRY(resize_file(fd.get(), request.size, display));
    answer.preparation.partial_size = reopened->size;
  } else {
    return answer;
  }
  state.held.hold(HeldKey{confined_file_key(target, opened.path.relative), request.file_tag, true},
                  std::move(fd));
  return answer;
}

Status write_range(WorkerSessionState& state, const req::WriteRange& request,
                   std::span<const unsigned char> payload) {
  // With transfer integrity on, the payload digest is checked before any file is resolved or
  // touched.
  if (state.hash_policy.transfer_integrity &&
      digest_with_session_algorithm(state, payload) != request.digest) {
    return fail(fmt::format("block hash mismatch on receive @{}", request.offset));
  }
  VEZ_TRY(DestinationTarget target, require_destination_target(state, request.path, request.guard));
  bool partial = !request.in_place;
  // The held descriptor is found by its key. When it is missing, the file is opened and, for a
  // partial, marked live. It is then checked to be singly linked and still named by its path, and
  // inserted for later ranges.
  auto write_into = [&](const RelativePath& path, std::string_view display) -> Result<bool> {
    HeldKey key{confined_file_key(target, path), request.file_tag, partial};
    int fd = state.held.find(key);
    if (fd < 0) {
      VEZ_TRY(platform::UniqueFd opened,
              open_confined_regular_file(*target.root, path, partial ? O_RDWR : O_WRONLY));
      if (partial) {
        mark_partial_live(opened.get());
        VEZ_TRY(check_partial_singly_linked(opened.get(), utf8_lossy(display)));
        VEZ_TRY(PathStat fs, fstat_descriptor(opened.get()));
        VEZ_TRY(PathStat at_path, stat_confined_path_entry(*target.root, path));
        if (!at_path.same_object(fs)) {
          return fail_changed(
              fmt::format("partial {} changed while opening it", utf8_lossy(display)));
        }
      }
      fd = state.held.insert(std::move(key), std::move(opened));
    }
    {
      auto guard = observe_enter_operation(state.actor, ActorState::kDestinationWrite);
      VEZ_TRY_CTX(write_all_at(fd, payload, request.offset),
                  fmt::format("write {} @{}", utf8_lossy(display), request.offset));
    }
    // Bytes are counted only after the write succeeded and its operation scope ended.
    if (state.actor) state.actor->add_bytes(ActorState::kDestinationWrite, payload.size());
    return true;
  };
  if (!partial) {
    VEZ_TRY(write_into(target.relative, target.display));
    return {};
  }
  std::function<Result<bool>(const PartialPath&)> op = [&](const PartialPath& p) {
    return write_into(p.relative, p.display);
  };
  // The range goes to whichever partial path derive_partial_path settles on for this copy id.
  VEZ_TRY(derive_partial_path(target, partial_identity_of(request.copy_id), op));
  return {};
}

// The handle overloads route each request type to its implementation.
Result<resp::PartialSize> handle(WorkerSessionState& state, const req::QueryPartialSize& request) {
  return query_partial_size(state, request);
}

Result<resp::Prepared> handle(WorkerSessionState& state, const req::PrepareFile& request) {
  return prepare_file(state, request);
}

Status handle(WorkerSessionState& state, const req::WriteRange& request) {
  return write_range(state, request, request.data.bytes());
}

}  // namespace vez
