// A file list is planned chunk by chunk so that a list of any length costs
// two stat requests per 4096 paths (ancestors, then the listed paths) and
// bounded planning memory. The stat caches and the kind map outlive the
// chunks: an ancestor shared by many paths is asked about once, and a later
// chunk sees what earlier chunks planned, so a directory is never planned
// twice and a path cannot be planned as a directory and as a file.
// Ancestors are stat'ed following symlinks (a symlink to a directory is a
// way into the tree, as the user wrote it); listed paths are not (a listed
// symlink is copied as a symlink).
#include "copy/file_list_sources.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "report/progress.h"
#include "copy/planner.h"
#include "copy/session_requests.h"
#include "fsops/path_text.h"
#include "output/output.h"
#include "session/remote_session.h"
#include "wire/validators.h"

namespace vez {
namespace {

// Bounds both the paths in one stat request and the paths planned per chunk.
constexpr size_t kChunkPaths = 4096;

// The prefixes of `path` before each "/", shortest first.
std::vector<std::string> path_ancestors(std::string_view path) {
  // Example: "a/b/c" gives "a", then "a/b"; a path without "/" has no ancestors.
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

class FileListPlanner {
 public:
  explicit FileListPlanner(FileListSources list) : list_(std::move(list)) {}

  // Example: 10000 paths are planned as chunks [0,4096), [4096,8192) and [8192,10000).
  Status run() {
    VEZ_TRY(check_source_directory());
    // Counts the source directory itself once as a scanned entry.
    list_.progress->scanned.fetch_add(1);
    for (size_t at = 0; at < list_.paths.size(); at += kChunkPaths) {
      size_t end = std::min(list_.paths.size(), at + kChunkPaths);
      VEZ_TRY(plan_chunk(at, end));
    }
    return {};
  }

 private:
  using Cache = std::unordered_map<std::string, std::optional<Entry>>;

  Status check_source_directory() {
    // Followed (true), so a source given as a symlink to a directory is accepted.
    VEZ_TRY(auto found, remote_stat_paths(*list_.source, {list_.source_text},
                                          std::vector<RegisteredPath>{list_.source_reference},
                                          true));
    // An empty reply or a null entry both mean the source is missing.
    if (found.empty() || !found.front()) {
      return fail(fmt::format("--files-from: source {} does not exist",
                              escape_path_for_display(list_.source_text)));
    }
    if (found.front()->kind != EntryKind::kDir) {
      return fail(fmt::format("--files-from: source {} is not a directory",
                              escape_path_for_display(list_.source_text)));
    }
    return {};
  }

  // Stats paths relative to the source directory and caches each result, a missing one as nullopt,
  // so no path is asked about twice.
  Status stat_into(const std::vector<std::string>& paths, bool follow, Cache& cache) {
    if (paths.empty()) return {};
    std::vector<std::string> shown_paths;
    std::vector<RegisteredPath> requests;
    shown_paths.reserve(paths.size());
    requests.reserve(paths.size());
    for (const std::string& path : paths) {
      shown_paths.push_back(join_path_text(list_.source_text, path));
      // A path refused as a request fails the whole run, not only that path.
      VEZ_TRY(RegisteredPath request,
              validate_registered_path_request(list_.source_reference, path));
      requests.push_back(std::move(request));
    }
    VEZ_TRY(auto found, remote_stat_paths(*list_.source, shown_paths, requests, follow));
    for (size_t i = 0; i < paths.size(); ++i) {
      // An index past the reply's end counts as missing.
      std::optional<Entry> entry = i < found.size() ? std::move(found[i]) : std::nullopt;
      // The cached entry carries the listed relative path, which planning and kinds_ key on.
      if (entry) entry->path = paths[i];
      cache[paths[i]] = std::move(entry);
    }
    return {};
  }

  // Counts the error and returns nothing, so plan_path drops the path and the copy goes on.
  void refuse(std::string line) { report_copy_error_message(*list_.progress, line); }

  Status plan_chunk(size_t at, size_t end) {
    std::vector<std::string> ancestors;
    std::unordered_set<std::string> queued_ancestors;
    std::vector<std::string> listed;
    std::unordered_set<std::string> queued_listed;
    for (size_t i = at; i < end; ++i) {
      const std::string& path = list_.paths[i];
      for (std::string& a : path_ancestors(path)) {
        // Skips ancestors cached by earlier chunks and repeats within this chunk.
        if (!ancestor_cache_.contains(a) && queued_ancestors.insert(a).second) {
          ancestors.push_back(std::move(a));
        }
      }
      if (!listed_cache_.contains(path) && queued_listed.insert(path).second) {
        listed.push_back(path);
      }
    }
    // Ancestors follow symlinks; listed paths do not.
    VEZ_TRY(stat_into(ancestors, true, ancestor_cache_));
    VEZ_TRY(stat_into(listed, false, listed_cache_));

    std::vector<Entry> batch;
    std::vector<std::string> to_scan;
    // Planned in list order, so an earlier listed path decides a kind first.
    for (size_t i = at; i < end; ++i) plan_path(list_.paths[i], batch, to_scan);
    if (!batch.empty()) {
      list_.progress->scanned.fetch_add(batch.size());
      VEZ_TRY(hand_over(std::move(batch)));
    }
    // Runs after hand_over, so a listed directory is planned before its contents.
    for (const std::string& directory : to_scan) VEZ_TRY(scan_directory(directory));
    return {};
  }

  // Checks every ancestor shortest first before recording anything. Ancestors not yet in kinds_
  // wait in pending and are planned only once the listed path itself is found, so a refused path
  // leaves no new ancestors planned.
  void plan_path(const std::string& path, std::vector<Entry>& batch,
                 std::vector<std::string>& to_scan) {
    std::string e = escape_path_for_display(path);
    std::vector<const Entry*> pending;
    for (const std::string& a : path_ancestors(path)) {
      auto cached = ancestor_cache_.find(a);
      if (cached == ancestor_cache_.end() || !cached->second) {
        return refuse(fmt::format("vez: --files-from: {}: no such file or directory", e));
      }
      // The stat followed symlinks, so a symlink to a directory passes here.
      if (cached->second->kind != EntryKind::kDir) {
        return refuse(fmt::format("vez: --files-from: {}: {} is not a directory", e,
                                  escape_path_for_display(a)));
      }
      auto known = kinds_.find(a);
      if (known != kinds_.end()) {
        if (known->second != EntryKind::kDir) {
          return refuse(fmt::format("vez: --files-from: {}: {} was listed as a non-directory", e,
                                    escape_path_for_display(a)));
        }
        // Already planned as a directory, so it is not planned again.
        continue;
      }
      // Pointers to unordered_map elements stay valid across later inserts.
      pending.push_back(&*cached->second);
    }
    auto own = listed_cache_.find(path);
    if (own == listed_cache_.end() || !own->second) {
      return refuse(fmt::format("vez: --files-from: {}: no such file or directory", e));
    }
    for (const Entry* parent : pending) {
      kinds_.emplace(parent->path, EntryKind::kDir);
      batch.push_back(*parent);
    }
    const Entry& entry = *own->second;
    auto known = kinds_.find(path);
    // A path listed twice with the same kind is planned only once.
    if (known == kinds_.end()) {
      kinds_.emplace(path, entry.kind);
      batch.push_back(entry);
    } else if (known->second != entry.kind) {
      return refuse(fmt::format(
          "vez: --files-from: {}: listed as a non-directory but already used as a directory", e));
    }
    // scanned_ keeps a directory listed twice from being scanned twice.
    if (list_.recurse && entry.kind == EntryKind::kDir && scanned_.insert(path).second) {
      to_scan.push_back(path);
    }
  }

  Status hand_over(std::vector<Entry> batch) {
    PlannedSource source{list_.source_text, list_.source_reference};
    // Paths are already relative to the source directory, so the relative prefix is empty.
    return list_.planner->plan_destination_batch(std::move(batch), source, "",
                                                 list_.destination_base);
  }

  Status scan_directory(const std::string& directory) {
    VEZ_TRY(RegisteredPath request,
            validate_registered_path_request(list_.source_reference, directory));
    bool errors = false;
    ScanSinks sinks;
    sinks.batch = [&](std::vector<Entry> entries) -> Status {
      std::vector<Entry> kept;
      for (Entry& entry : entries) {
        // The empty path is the scanned directory itself, which plan_path already planned.
        if (entry.path.empty()) continue;
        entry.path = join_path_text(directory, entry.path);
        // Entries already planned, by the list or by an earlier scan, are dropped.
        if (!kinds_.emplace(entry.path, entry.kind).second) continue;
        kept.push_back(std::move(entry));
      }
      if (kept.empty()) return {};
      list_.progress->scanned.fetch_add(kept.size());
      return hand_over(std::move(kept));
    };
    sinks.ignored = [&](std::vector<std::string> paths) -> Status {
      list_.progress->ignored.fetch_add(paths.size());
      return {};
    };
    sinks.warning = [&](std::string text) {
      // Skip notices are printed unless quiet; they are not counted and do not mark errors.
      if (text.starts_with("skipping ")) {
        if (!list_.quiet) print_stderr_line(fmt::format("vez: {}", text));
        return;
      }
      errors = true;
      report_copy_error_message(*list_.progress, fmt::format("vez: {}", text));
    };
    ScanTreeRequest scan;
    scan.root = join_path_text(list_.source_text, directory);
    scan.source = std::move(request);
    // Ignored paths are reported only in a dry run.
    scan.report_ignored = list_.dry_run;
    Status scanned = list_.source->scan_tree(scan, sinks);
    // Set even when the scan itself failed.
    if (errors && list_.scan_errors != nullptr) *list_.scan_errors = true;
    return scanned;
  }

  FileListSources list_;
  // Results of ancestor stats (symlinks followed), kept for the whole run.
  Cache ancestor_cache_;
  // Results of listed-path stats (symlinks not followed), kept for the whole run.
  Cache listed_cache_;
  // The kind each planned path was planned as; a path in it is never planned again.
  std::unordered_map<std::string, EntryKind> kinds_;
  // Listed directories already queued for a scan.
  std::unordered_set<std::string> scanned_;
};

}  // namespace

Status plan_files_from_sources(FileListSources list) {
  // Checked once here, so the planner dereferences these pointers unchecked.
  if (list.planner == nullptr || list.source == nullptr || list.progress == nullptr) {
    return fail("registered source reference was not initialized");
  }
  return FileListPlanner(std::move(list)).run();
}

}  // namespace vez
