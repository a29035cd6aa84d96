/*
 * Answers the worker's read-only questions about the destination: capacity, free inodes and
 * emptiness of the selected directory or one child of it, stats of batches of destination paths,
 * the partial-file names a copy will write, and the combined plan of a batch. Each path goes
 * through one of three routes taken from the session state: the registered confined root, a
 * container guard's root, or the host filesystem (with the checked destination as the selected
 * directory). Batches run through parallel_batch_map, and each worker keeps its own cache
 * (ParentDirectoryCache or ParentLimitCache) for the run of paths it is given. The handle
 * overloads only wrap these results in their response types.
 */
#include "worker/destination_inspect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "fsops/batch_pool.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

// Rejects the empty name, "." and "..", and any text holding a slash or NUL, so a target can only
// name a direct child of the selected directory.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The directory an inspection looks at, opened for this inspection.
Result<platform::UniqueFd> inspected_directory(const WorkerSessionState& state,
                                               const std::optional<DirectoryAnchor>& target) {
  // With a target, the child is opened and then compared by device and inode with the anchor the
  // planner sent; an entry replaced in between fails with kChanged. The registered root takes
  // precedence over the checked destination.
  if (target) {
    if (!is_one_component(target->path)) {
      return fail("destination filesystem target is not one relative path component");
    }
    platform::UniqueFd fd;
    if (state.destination_root) {
      VEZ_TRY(RelativePath rel, parse_relative_path(target->path));
      VEZ_TRY(fd, open_confined_directory(*state.destination_root, rel));
    } else if (state.checked_destination) {
      VEZ_TRY(fd, open_operator_directory_component(state.checked_destination->directory.get(),
                                                    target->path));
    } else {
      return fail("destination directory has not been selected");
    }
    VEZ_TRY(PathStat st, fstat_descriptor(fd.get()));
    if (st.dev != target->dev || st.ino != target->ino) {
      return fail("destination filesystem target changed while inspecting capacity",
                  ErrorKind::kChanged);
    }
    return fd;
  }
  // Without a target the directory itself is inspected: the confined root opened at its empty
  // relative path, or a duplicate of the selected descriptor, so that the caller owns a descriptor
  // it may close.
  if (state.destination_root)
    return open_confined_directory(*state.destination_root, RelativePath());
  if (state.checked_destination) {
    VEZ_TRY_CTX(auto dup, platform::duplicate_cloexec(state.checked_destination->directory.get()),
                "duplicate selected destination directory");
    return dup;
  }
  return fail("destination directory has not been selected");
}

// Takes ownership of `dir`. Every field is filled from that one descriptor, so all answers
// describe the same object.
Result<DestinationFilesystemInfo> inspect_directory(platform::UniqueFd dir, bool check_empty) {
  DestinationFilesystemInfo info;
  VEZ_TRY(PathStat st, fstat_descriptor(dir.get()));
  info.device = st.dev;
  struct statvfs vfs;
  if (platform::retry_eintr([&] { return ::fstatvfs(dir.get(), &vfs); }) != 0) {
    return fail_last_os("inspect destination filesystem");
  }
  // The fragment size is the unit of f_bavail, with the block size used only when it is zero.
  // Example: f_bavail 1000 and f_frsize 4096 give 4096000 bytes; a product past 64 bits saturates
  // to the maximum instead of wrapping.
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), unit, &bytes)) {
    bytes = std::numeric_limits<uint64_t>::max();
  }
  info.available_bytes = bytes;
  // available_inodes stays unset when the filesystem reports no inode total, when the free count
  // exceeds the total, when the type name cannot be read, or when the type is exfat.
  if (vfs.f_files != 0 && vfs.f_favail <= vfs.f_files) {
    auto name = platform::filesystem_type_name_of(dir.get());
    if (name && *name != "exfat") info.available_inodes = static_cast<uint64_t>(vfs.f_favail);
  }
  // The emptiness check reads a duplicate and only when it is a directory; any failure here leaves
  // info.empty at its default instead of failing the inspection.
  if (check_empty) {
    auto dup = platform::duplicate_cloexec(dir.get());
    if (dup) {
      auto dup_stat = fstat_descriptor(dup->get());
      if (dup_stat && dup_stat->is_directory()) {
        auto names = open_readable_confined_directory(dup->get());
        if (names) info.empty = names->empty();
      }
    }
  }
  info.filesystem = filesystem_hint(dir.get());
  return info;
}

// The partial path's final name must be a normal name.
Result<std::string> final_name(std::string_view path) {
  // Example: "a/b/c.part" gives "c.part", while "a/" or "a/.." is refused.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return fail("partial path has no final component");
  return std::string(name);
}

// The file-name limits of the parent directories one run of paths met
// beneath one root, so that paths of many directories in any order ask
// each directory once.
struct ParentLimitCache {
  // When the map reaches this many parents it is emptied whole, which bounds memory for a run over
  // very many directories.
  static constexpr size_t kMaxParents = 1024;
  const ConfinedRoot* root = nullptr;
  std::unordered_map<std::string, uint64_t> limits;  // by the parent's relative path
  // The working directory, asked once per run of plain local paths.
  std::optional<std::string> cwd;
};

Result<uint64_t> cached_parent_name_limit(ParentLimitCache& cache, const DestinationTarget& target,
                                          const std::string& parent) {
  // Relative paths of two roots are unrelated, so meeting a different root drops every cached
  // limit.
  if (cache.root != target.root.get()) {
    cache.root = target.root.get();
    cache.limits.clear();
  }
  if (auto found = cache.limits.find(parent); found != cache.limits.end()) return found->second;
  // An unguarded target at the root itself has no parent beneath the root and is refused before
  // any query.
  if (!target.guarded && target.relative.is_root()) return fail(std::string(kDescendantRequired));
  // The limit is queried through the target's own relative path and stored under its parent's
  // path, so later siblings in the run reuse it.
  VEZ_TRY(uint64_t limit, query_directory_component_limit(*target.root, target.relative));
  if (cache.limits.size() >= ParentLimitCache::kMaxParents) cache.limits.clear();
  cache.limits.emplace(parent, limit);
  return limit;
}

// The text of `path` up to and including its last "/" (empty without one).
std::string_view parent_prefix(std::string_view path) {
  // Example: "x/y/z" gives "x/y/" and "z" gives "".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The answer keeps the request's own parent text and replaces only the final name with the
// partial's, so the caller gets it back in the form it sent, whichever route built it.
Result<std::string> one_partial_path(const WorkerSessionState& state, ParentLimitCache& cache,
                                     std::string_view path, const PartialIdentity& identity,
                                     const std::optional<ContainerGuard>& guard) {
  VEZ_TRY(std::optional<DestinationTarget> target,
          resolve_destination_authority(state, path, guard));
  std::string partial;
  if (target) {
    if (target->relative.is_root()) return fail(std::string(kDescendantRequired));
    std::string parent = join_path_components(target->relative.parent());
    VEZ_TRY(uint64_t limit, cached_parent_name_limit(cache, *target, parent));
    VEZ_TRY(partial, build_partial_path(target->display, identity, limit));
  } else if (!state.destination_prefix) {
    // The working directory is read once per worker cache and reused for every later plain local
    // path in that run.
    if (!cache.cwd) cache.cwd = current_directory();
    VEZ_TRY(partial, local_partial_path(expand_home_path(path), identity, *cache.cwd));
  } else {
    VEZ_TRY(partial, partial_path_for_destination_text(state, expand_home_path(path), identity));
  }
  VEZ_TRY(std::string name, final_name(partial));
  return std::string(parent_prefix(path)) + name;
}

}  // namespace

Result<DestinationFilesystemInfo> inspect_destination_filesystem(
    const WorkerSessionState& state, const req::InspectDestinationFilesystem& request) {
  VEZ_TRY(platform::UniqueFd dir, inspected_directory(state, request.target));
  return inspect_directory(std::move(dir), request.want_empty);
}

Result<DestinationFilesystemInfo> inspect_selected_destination(const CheckedDestination& selected,
                                                               bool check_empty) {
  // The duplicate leaves the selected directory's own descriptor open after inspect_directory
  // closes its copy.
  VEZ_TRY_CTX(auto dup, platform::duplicate_cloexec(selected.directory.get()),
              "duplicate selected destination directory");
  return inspect_directory(std::move(dup), check_empty);
}

std::vector<std::optional<Entry>> stat_destination_batch(
    const std::shared_ptr<const ConfinedRoot>& root, const std::vector<std::string>& paths,
    bool follow, const std::optional<ContainerGuard>& guard,
    const std::optional<GrantedRoot>& granted) {
  using Slot = std::optional<Entry>;
  // Following links is not served beneath a root or a guard: every slot comes back absent, one per
  // requested path.
  if ((guard || root) && follow) return std::vector<Slot>(paths.size());
  if (guard) {
    // Paths beneath the granted root, which stays open for the whole copy,
    // reach each directory once per run as the registered root's do.
    return parallel_batch_map(
        paths.size(), [] { return ParentDirectoryCache{}; },
        [&](ParentDirectoryCache& cache, size_t i) -> Slot {
          // A path the guard does not admit becomes an absent slot, not an error.
          auto guarded = check_guarded_path(paths[i], *guard, granted);
          if (!guarded) return std::nullopt;
          // Only the granted root, which stays open, uses the per-worker directory cache; a
          // guard's other root gets a one-off stat of its relative path.
          if (granted && guarded->root == granted->root) {
            return inspect_confined_entry(*guarded->root, cache,
                                          join_path_components(guarded->relative));
          }
          auto st = stat_confined_path_entry(*guarded->root, guarded->relative);
          if (!st) return std::nullopt;
          auto entry =
              entry_from_confined_stat(*guarded->root, guarded->relative, std::string(), *st);
          if (!entry) return std::nullopt;
          return std::move(*entry);
        });
  }
  if (root) {
    return parallel_batch_map(
        paths.size(), [] { return ParentDirectoryCache{}; },
        [&](ParentDirectoryCache& cache, size_t i) -> Slot {
          return inspect_confined_entry(*root, cache, paths[i]);
        });
  }
  return parallel_batch_map(paths.size(), [&](size_t i) -> Slot {
    std::string expanded = expand_home_path(paths[i]);
    // A path with an embedded NUL would be cut short by c_str, so it is reported absent instead of
    // stat'ing a different path.
    if (expanded.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    int r = follow ? ::stat(expanded.c_str(), &st) : ::lstat(expanded.c_str(), &st);
    if (r != 0) return std::nullopt;
    Entry entry = entry_from_host_stat(expanded, st);
    // The path is cleared so entries of every route carry no path text.
    entry.path.clear();
    return entry;
  });
}

Result<std::vector<std::optional<Entry>>> stat_destination_paths(const WorkerSessionState& state,
                                                                 const req::StatGuarded& request) {
  using Slot = Result<std::optional<Entry>>;
  // Each path runs on its own; a missing path (ENOENT or ENOTDIR) becomes an absent slot, and any
  // other error gets the expanded path in its context.
  auto one = [&](size_t i) -> Slot {
    const std::string& path = request.paths[i];
    auto entry = [&]() -> Slot {
      VEZ_TRY(std::optional<DestinationTarget> target,
              resolve_destination_authority(state, path, request.guard));
      if (target) {
        VEZ_TRY(PathStat st, stat_confined_path_entry(*target->root, target->relative));
        VEZ_TRY(Entry e,
                entry_from_confined_stat(*target->root, target->relative, std::string(), st));
        return std::optional<Entry>(std::move(e));
      }
      VEZ_TRY(Entry e, lstat_local_path(expand_home_path(path)));
      e.path.clear();
      return std::optional<Entry>(std::move(e));
    }();
    if (entry) return entry;
    int code = entry.error().os_code();
    if (code == ENOENT || code == ENOTDIR) return std::optional<Entry>();
    return fail(std::move(entry.error())
                    .context(fmt::format("inspect destination for pruning: {}",
                                         utf8_lossy(expand_home_path(path)))));
  };
  std::vector<Slot> slots = parallel_batch_map(request.paths.size(), one);
  std::vector<std::optional<Entry>> entries;
  entries.reserve(slots.size());
  // All paths run to completion first; the earliest failing slot in request order then fails the
  // whole request.
  for (auto& slot : slots) {
    if (!slot) return fail(std::move(slot.error()));
    entries.push_back(std::move(*slot));
  }
  return entries;
}

std::vector<PathResult> resolve_partial_paths(const WorkerSessionState& state,
                                              const std::vector<std::string>& paths,
                                              const CopyId& copy_id,
                                              const std::optional<ContainerGuard>& guard) {
  // The identity is derived once per request and read by every worker.
  PartialIdentity identity = partial_identity_of(copy_id);
  return parallel_batch_map(
      paths.size(), [] { return ParentLimitCache{}; },
      [&](ParentLimitCache& cache, size_t i) -> PathResult {
        auto partial = one_partial_path(state, cache, paths[i], identity, guard);
        // A failing path becomes its own error text in its slot; the other paths still get
        // answers.
        if (!partial) return std::unexpected(partial.error().to_string());
        return std::move(*partial);
      });
}

resp::BatchPlan plan_batch(const WorkerSessionState& state, const req::PlanBatch& request) {
  resp::BatchPlan plan;
  plan.partial_paths =
      resolve_partial_paths(state, request.partial_paths, request.copy_id, request.guard);
  plan.directories = stat_destination_batch(state.destination_root, request.directory_paths, false,
                                            request.guard, state.granted_root);
  // The other paths are stat'd only when every directory exists, is a directory and has all owner
  // read, write and search bits (mode & 0700 == 0700); otherwise plan.others stays empty. An empty
  // directory list counts as usable.
  bool usable = std::all_of(plan.directories.begin(), plan.directories.end(), [](const auto& e) {
    return e && e->kind == EntryKind::kDir && (e->mode & 0700) == 0700;
  });
  if (usable) {
    plan.others = stat_destination_batch(state.destination_root, request.other_paths, false,
                                         request.guard, state.granted_root);
  }
  return plan;
}

// Returns the partial's path beside the target (the target's parent plus the partial's final name)
// and the partial's full display text; a root target uses the empty parent.
Result<std::pair<RelativePath, std::string>> confined_partial_path(const DestinationTarget& target,
                                                                   const PartialIdentity& identity,
                                                                   uint64_t name_limit) {
  VEZ_TRY(std::string partial, build_partial_path(target.display, identity, name_limit));
  VEZ_TRY(std::string name, final_name(partial));
  RelativePath parent = target.relative.is_root() ? RelativePath() : target.relative.parent();
  VEZ_TRY(RelativePath relative,
          parse_relative_path(join_path_text(join_path_components(parent), name)));
  return std::make_pair(std::move(relative), std::move(partial));
}

Result<std::string> partial_path_for_destination_text(const WorkerSessionState& state,
                                                      std::string_view text,
                                                      const PartialIdentity& identity) {
  // Without a destination prefix the partial is built as a local path; with one, the text must be
  // relative, is joined under the prefix, needs the retained root, and may not name the root
  // itself.
  if (!state.destination_prefix) return local_partial_path(text, identity);
  VEZ_TRY(RelativePath relative, parse_relative_path(text));
  std::string full = join_path_text(*state.destination_prefix, text);
  if (!state.destination_root) return fail("destination prefix has no retained root");
  if (relative.is_root()) return fail(std::string(kDescendantRequired));
  VEZ_TRY(uint64_t limit, query_directory_component_limit(*state.destination_root, relative));
  VEZ_TRY(std::string partial, build_partial_path(full, identity, limit));
  // The built partial is checked against the root before being returned.
  return check_destination_path_in_root(state, partial);
}

Result<resp::DestinationFilesystemInfo> handle(WorkerSessionState& state,
                                               const req::InspectDestinationFilesystem& request) {
  // Inspection failures propagate as the request's error.
  VEZ_TRY(DestinationFilesystemInfo info, inspect_destination_filesystem(state, request));
  return resp::DestinationFilesystemInfo{std::move(info)};
}

resp::PathResults handle(WorkerSessionState& state, const req::CheckPaths& request) {
  // Per-path failures stay inside their slots, so this request itself does not fail.
  return resp::PathResults{
      resolve_partial_paths(state, request.paths, request.copy_id, request.guard)};
}

resp::BatchPlan handle(WorkerSessionState& state, const req::PlanBatch& request) {
  return plan_batch(state, request);
}

Result<resp::Stats> handle(WorkerSessionState& state, const req::StatGuarded& request) {
  // A single non-missing stat failure fails the whole response.
  VEZ_TRY(std::vector<std::optional<Entry>> entries, stat_destination_paths(state, request));
  return resp::Stats{std::move(entries)};
}

}  // namespace vez
