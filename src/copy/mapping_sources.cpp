// A manifest is planned without scanning: its lines are the source set.
// Each chunk of 4096 lines costs one stat request and becomes one planning
// batch, so a manifest of any length plans in bounded memory. The kind map
// and the set of implicit parents live across chunks: a later line sees
// every destination an earlier line planned, whether as itself or as a
// parent, so a destination is never both a directory and a non-directory,
// and a directory line that names an implicit parent takes it over (with
// the live directory's metadata) instead of planning it twice. A line's
// parents are planned only after all its checks passed, so a refused line
// leaves nothing behind.
#include "copy/mapping_sources.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "report/progress.h"
#include "copy/copy_records.h"
#include "copy/planner.h"
#include "copy/session_requests.h"
#include "fsops/path_text.h"
#include "mapping/mapping_manifest.h"
#include "session/remote_session.h"
#include "wire/validators.h"

namespace vez {
namespace {

constexpr size_t kChunkLines = 4096;

bool accepts(MappingKind declared, EntryKind kind) {
  switch (declared) {
    case MappingKind::kFile:
      return kind == EntryKind::kFile;
    case MappingKind::kDir:
      return kind == EntryKind::kDir;
    case MappingKind::kSymlink:
      return kind == EntryKind::kSymlink;
    case MappingKind::kSpecial:
      return kind == EntryKind::kFifo || kind == EntryKind::kSocket ||
             kind == EntryKind::kCharDev || kind == EntryKind::kBlockDev;
    default:
      return true;
  }
}

class MappingPlanner {
 public:
  explicit MappingPlanner(const MappingSources& m) : m_(m) {}

  Status run() {
    m_.planner->mark_mapping();
    VEZ_TRY(check_source_base());
    m_.progress->scanned.fetch_add(1);
    const auto& entries = m_.manifest->entries;
    for (size_t at = 0; at < entries.size(); at += kChunkLines) {
      VEZ_TRY(plan_chunk(at, std::min(entries.size(), at + kChunkLines)));
    }
    return {};
  }

 private:
  Status check_source_base() {
    VEZ_TRY(auto found, remote_stat_paths(*m_.source, {m_.source_text},
                                          std::vector<RegisteredPath>{m_.source_reference}, true));
    if (found.empty() || !found.front()) {
      return fail(fmt::format("--mapping: source base {} does not exist",
                              escape_path_for_display(m_.source_text)));
    }
    if (found.front()->kind != EntryKind::kDir) {
      return fail(fmt::format("--mapping: source base {} is not a directory",
                              escape_path_for_display(m_.source_text)));
    }
    return {};
  }

  Status plan_chunk(size_t at, size_t end) {
    const auto& entries = m_.manifest->entries;
    std::vector<RegisteredPath> requests;
    std::vector<std::string> paths;
    for (size_t i = at; i < end; ++i) {
      VEZ_TRY(RegisteredPath request,
              validate_registered_path_request(m_.source_reference, entries[i].src));
      requests.push_back(std::move(request));
      paths.push_back(join_path_text(m_.source_text, entries[i].src));
    }
    VEZ_TRY(auto found, remote_stat_paths(*m_.source, paths, requests, false));
    VEZ_TRY(auto links, find_refused_links(at, end, found));
    std::vector<Entry> batch;
    for (size_t i = at; i < end; ++i) {
      std::optional<Entry>& live = found[i - at];
      if (auto link = links.find(i); !live && link != links.end()) {
        refuse(entries[i],
               fmt::format("source {}: refusing symlink component {}",
                           escape_path_for_display(entries[i].src),
                           escape_path_for_display(link->second)),
               live);
        continue;
      }
      plan_line(entries[i], live, batch);
    }
    m_.progress->scanned.fetch_add(batch.size());
    if (batch.empty()) return {};
    PlannedSource source{m_.source_text, m_.source_reference};
    return m_.planner->plan_destination_batch(std::move(batch), source, "", m_.destination_base);
  }

  // A source is looked up without passing through any symbolic link below
  // the base, so a link to a directory on its path makes it look missing.
  // For each missing line of the chunk, the first ancestor that is a link
  // (one more stat request for all their ancestors, none when no line is
  // missing), by line index.
  Result<std::unordered_map<size_t, std::string>> find_refused_links(
      size_t at, size_t end, const std::vector<std::optional<Entry>>& found) {
    const auto& entries = m_.manifest->entries;
    std::vector<std::string_view> ancestors;
    std::unordered_set<std::string_view> asked;
    for (size_t i = at; i < end; ++i) {
      if (found[i - at]) continue;
      std::string_view src = entries[i].src;
      for (size_t slash = src.find('/'); slash != std::string_view::npos;
           slash = src.find('/', slash + 1)) {
        if (asked.insert(src.substr(0, slash)).second) ancestors.push_back(src.substr(0, slash));
      }
    }
    std::unordered_map<size_t, std::string> links;
    if (ancestors.empty()) return links;
    std::vector<RegisteredPath> requests;
    std::vector<std::string> paths;
    for (std::string_view ancestor : ancestors) {
      VEZ_TRY(RegisteredPath request,
              validate_registered_path_request(m_.source_reference, ancestor));
      requests.push_back(std::move(request));
      paths.push_back(join_path_text(m_.source_text, ancestor));
    }
    VEZ_TRY(auto kinds, remote_stat_paths(*m_.source, paths, requests, false));
    std::unordered_set<std::string_view> symlinks;
    for (size_t k = 0; k < ancestors.size(); ++k) {
      if (kinds[k] && kinds[k]->kind == EntryKind::kSymlink) symlinks.insert(ancestors[k]);
    }
    for (size_t i = at; i < end && !symlinks.empty(); ++i) {
      if (found[i - at]) continue;
      std::string_view src = entries[i].src;
      for (size_t slash = src.find('/'); slash != std::string_view::npos;
           slash = src.find('/', slash + 1)) {
        if (symlinks.contains(src.substr(0, slash))) {
          links.emplace(i, std::string(src.substr(0, slash)));
          break;
        }
      }
    }
    return links;
  }

  // One counted error, its "error" record and a failed operation_result
  // for the line (class "io"/"not_found" for a missing source, else
  // "conflict").
  void refuse(const MappingEntry& e, std::string_view why, const std::optional<Entry>& live,
              bool missing = false) {
    std::string line = fmt::format("vez: --mapping line {}: {}", e.line, why);
    std::optional<std::string_view> failure_class = missing ? "io" : "conflict";
    std::optional<std::string_view> os_kind;
    if (missing) os_kind = "not_found";
    report_copy_error(*m_.progress, line, failure_class, os_kind);
    RecordKind kind = live ? record_kind_of(live->kind) : RecordKind::kFile;
    switch (e.kind) {
      case MappingKind::kFile:
        kind = RecordKind::kFile;
        break;
      case MappingKind::kDir:
        kind = RecordKind::kDirectory;
        break;
      case MappingKind::kSymlink:
        kind = RecordKind::kSymlink;
        break;
      case MappingKind::kSpecial:
        kind = RecordKind::kSpecial;
        break;
      default:
        break;
    }
    write_failed_operation_result(*m_.progress, m_.dry_run,
                                  FailedOperation{.dst = e.dst,
                                                  .src = e.src,
                                                  .kind = kind,
                                                  .retryable = missing ? "unknown" : "no",
                                                  .failure_class = failure_class,
                                                  .os_kind = os_kind,
                                                  .message = line});
  }

  void plan_line(const MappingEntry& e, std::optional<Entry>& live, std::vector<Entry>& batch) {
    if (!live)
      return refuse(e, fmt::format("source {} does not exist", escape_path_for_display(e.src)),
                    live, true);
    if (!accepts(e.kind, live->kind)) {
      return refuse(
          e,
          fmt::format("source {} is {}, not the declared {}", escape_path_for_display(e.src),
                      entry_kind_name(live->kind), mapping_kind_name(e.kind)),
          live);
    }
    if (e.metadata && e.metadata->mode && live->kind == EntryKind::kSymlink) {
      return refuse(e, "metadata.mode cannot be applied to a symlink", live);
    }
    std::vector<std::string_view> parents;
    std::string_view dst = e.dst;
    for (size_t slash = dst.find('/'); slash != std::string_view::npos;
         slash = dst.find('/', slash + 1)) {
      std::string_view prefix = dst.substr(0, slash);
      auto known = kinds_.find(prefix);
      if (known == kinds_.end()) {
        parents.push_back(prefix);
      } else if (!known->second) {
        return refuse(e,
                      fmt::format("destination ancestor {} was mapped as a non-directory",
                                  escape_path_for_display(prefix)),
                      live);
      }
    }
    auto known = kinds_.find(e.dst);
    if (known != kinds_.end()) {
      bool takes_over = live->kind == EntryKind::kDir && known->second &&
                        implicit_here_.contains(e.dst);
      if (!takes_over) {
        return refuse(e,
                      fmt::format("destination {} was already used as a directory",
                                  escape_path_for_display(e.dst)),
                      live);
      }
      implicit_here_.erase(e.dst);
      m_.planner->remove_implicit_parent(join_path_text(m_.destination_base, e.dst));
      for (auto it = batch.begin(); it != batch.end(); ++it) {
        if (it->path == e.dst && it->kind == EntryKind::kDir) {
          batch.erase(it);
          break;
        }
      }
    }
    for (std::string_view parent : parents) {
      m_.planner->add_implicit_parent(join_path_text(m_.destination_base, parent));
      kinds_.emplace(parent, true);
      implicit_here_.insert(parent);
      Entry directory;
      directory.path = std::string(parent);
      directory.kind = EntryKind::kDir;
      directory.mode = 0755;
      batch.push_back(std::move(directory));
    }
    kinds_[e.dst] = live->kind == EntryKind::kDir;
    if (e.dst != e.src) m_.planner->map_source(e.dst, e.src);
    live->path = e.dst;
    batch.push_back(std::move(*live));
  }

  const MappingSources& m_;
  // Keys view the manifest's destinations (immutable for the whole run), so
  // a line costs no second copy of its path here.
  std::unordered_map<std::string_view, bool> kinds_;  // destination -> is a directory
  std::unordered_set<std::string_view> implicit_here_;
};

}  // namespace

Status plan_mapping_sources(const MappingSources& mapping) {
  if (mapping.planner == nullptr || mapping.source == nullptr || mapping.manifest == nullptr) {
    return fail("registered source reference was not initialized");
  }
  return MappingPlanner(mapping).run();
}

}  // namespace vez
