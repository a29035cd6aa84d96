// Deletions decide late and remove carefully. The destination is walked only
// after the copy ended, so what the walk lists is what the copy left: every
// name the copy planned is a target and stays, and what remains is
// destination-only. A name the walk did not list may still exist under
// another spelling on a file system that folds case or normalisation; such
// targets are looked up by name and the object they reach is kept wherever
// the walk listed it. The partial files of planned names (kept for the
// copy that resumes them), swap sidecars and paths the ignore rules hide
// stay too, and so does every directory above them, with one line saying
// why; the partial of a name the source no longer has goes, unless a
// running copy still writes it (the removal refuses that one).
//
// The plan is carried out all or nothing against --max-delete, files first
// and then directories from the deepest level up, so a directory is empty
// by the time its turn comes. Every removal names the object the walk saw
// (device and inode): the file layer removes it only when the name still
// holds that object, so an entry replaced after the walk survives and is
// reported instead of silently destroyed.
#include "copy/deletions.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/text.h"
#include "copy/session_requests.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "session/range_drains.h"
#include "session/remote_session.h"
#include "wire/response_text.h"

namespace vez {
namespace {

constexpr size_t kRemovalChunk = 1000;
constexpr size_t kLookupChunk = 512;

// The --max-delete limit as the user wrote it: "-1" also allows none.
std::string max_delete_text(uint64_t limit, bool minus_one) {
  return minus_one ? "-1" : std::to_string(limit);
}
constexpr uint64_t kRemoteLookupDepth = 4;
constexpr std::string_view kLookupContext = "inspect prune aliases";

using Identity = std::pair<uint64_t, uint64_t>;

// `path` lies strictly beneath `root` ("/" boundary).
bool beneath(std::string_view path, std::string_view root) {
  if (path.size() <= root.size() || !path.starts_with(root)) return false;
  return root.ends_with('/') || path[root.size()] == '/';
}

// The proper ancestors of `path` that lie strictly beneath `root`, deepest
// first.
std::vector<std::string> ancestors_below(std::string_view path, std::string_view root) {
  std::vector<std::string> out;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > root.size();
       slash = path.rfind('/', slash - 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

// `path` itself, or one of its proper ancestors strictly beneath `root`, is
// in `set`.
bool path_or_ancestor_in(const std::set<std::string>& set, std::string_view path,
                         std::string_view root) {
  if (set.empty()) return false;
  if (set.contains(std::string(path))) return true;
  for (const std::string& a : ancestors_below(path, root)) {
    if (set.contains(a)) return true;
  }
  return false;
}

bool has_swap_sidecar_component(std::string_view relative) {
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    if (is_swap_sidecar_name(relative.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return false;
}

std::string_view kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::kDir:
      return "dir";
    case EntryKind::kSymlink:
      return "symlink";
    case EntryKind::kFifo:
    case EntryKind::kSocket:
    case EntryKind::kCharDev:
    case EntryKind::kBlockDev:
      return "special";
    default:
      return "file";
  }
}

// The planned targets beneath one root, found by filtering the whole table
// or, with many roots, by a binary search in a sorted index.
class TargetLookup {
 public:
  TargetLookup(const PlannedTargets& targets, bool indexed) : targets_(targets) {
    if (!indexed || targets.empty()) return;
    index_.reserve(targets.size());
    for (const auto& [path, directory] : targets) index_.push_back(path);
    std::sort(index_.begin(), index_.end());
    indexed_ = true;
  }

  std::set<std::string> beneath_root(const std::string& root) const {
    std::string prefix = root.ends_with('/') ? root : root + "/";
    std::set<std::string> out;
    if (!indexed_) {
      for (const auto& [path, directory] : targets_) {
        if (path.size() > prefix.size() && path.starts_with(prefix)) out.insert(path);
      }
      return out;
    }
    for (auto it = std::lower_bound(index_.begin(), index_.end(), prefix);
         it != index_.end() && it->starts_with(prefix); ++it) {
      if (it->size() > prefix.size()) out.insert(*it);
    }
    return out;
  }

 private:
  const PlannedTargets& targets_;
  std::vector<std::string> index_;
  bool indexed_ = false;
};

std::optional<std::string> relative_to_root(std::string_view path, std::string_view root) {
  if (path.size() <= root.size() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

void report(DeletionReporting& reporting, std::string_view line,
            std::optional<std::string_view> failure_class) {
  if (reporting.report_error) {
    reporting.report_error(line, failure_class);
  } else {
    print_stderr_line(line);
  }
}

void add(std::atomic<uint64_t>* counter, uint64_t n) {
  if (counter != nullptr) counter->fetch_add(n);
}

void store(std::atomic<uint64_t>* counter, uint64_t n) {
  if (counter != nullptr) counter->store(n);
}

// The removals of one list of entries that share a removal operation.
Status delete_destination_entries(const DeletionSettings& settings, DeletionReporting& reporting,
                                  const std::vector<PlannedDeletion>& entries, bool directories,
                                  uint64_t& completed) {
  for (size_t at = 0; at < entries.size(); at += kRemovalChunk) {
    size_t end = std::min(entries.size(), at + kRemovalChunk);
    if (settings.dry_run) {
      for (size_t i = at; i < end; ++i) {
        const PlannedDeletion& e = entries[i];
        ++completed;
        add(reporting.completed, 1);
        auto relative = relative_to_root(e.path, settings.destination_root);
        if (reporting.results != nullptr && relative) {
          std::optional<std::string> source;
          if (settings.mapped_source) source = settings.mapped_source(*relative);
          ResultsTrace trace;
          trace.action = "delete";
          trace.dst = *relative;
          trace.kind = e.kind;
          trace.reason = "destination_only";
          if (source) trace.src = *source;
          write_results_trace_record(reporting.results, trace);
        }
        if (settings.verbose) {
          print_human_line(fmt::format("delete {} (destination only)", e.display));
        }
      }
      continue;
    }
    std::vector<DestinationMutation> removals;
    removals.reserve(end - at);
    for (size_t i = at; i < end; ++i) {
      const PlannedDeletion& e = entries[i];
      PathPrecondition seen = ExistingPath{e.dev, e.ino};
      if (directories) {
        removals.push_back(mutation::RemoveDirectory{e.path, seen});
      } else {
        removals.push_back(mutation::RemoveFile{e.path, seen});
      }
    }
    VEZ_TRY(auto results,
            send_destination_changes(*settings.session, std::move(removals), settings.guard));
    size_t paired = std::min(results.size(), end - at);
    for (size_t k = 0; k < paired; ++k) {
      const PlannedDeletion& e = entries[at + k];
      const std::optional<WireError>& failure = results[k];
      if (!failure) {
        ++completed;
        add(reporting.completed, 1);
        if (settings.verbose) print_human_line(fmt::format("\tdeleting {}", e.display));
      } else {
        report(reporting, fmt::format("vez: delete {}: {}", e.display, failure->message), "io");
      }
      auto relative = relative_to_root(e.path, settings.destination_root);
      if (reporting.results != nullptr && relative) {
        ResultsOperation op;
        op.action = "delete";
        op.dst = *relative;
        op.kind = e.kind;
        op.disposition = failure ? "failed" : "succeeded";
        if (failure) {
          op.retryable = "unknown";
          op.failure_class = "io";
        }
        write_results_operation_result(reporting.results, op);
      }
    }
  }
  return {};
}

// What one prune root's walk found: the entries that may go, and the
// directories that must stay for what they hold.
struct PruneRootWalk {
  std::vector<Entry> collected;               // full destination paths
  std::set<std::string> unseen;               // planned targets the walk did not meet
  std::set<std::string> protected_subtrees;  // planned directories and aliased ones
  std::map<std::string, std::string> holds_partial;  // directory -> a partial file's display
  std::set<std::string> holds_recovery, holds_alias, holds_ignored;
};

Status walk_prune_root(const DeletionSettings& settings, DeletionReporting& reporting,
                       const PruneRoot& root, const std::set<std::string>& nested,
                       const PlannedTargets& targets, PruneRootWalk& walk, DeletionPlan& plan) {
  ScanSinks sinks;
  sinks.batch = [&](std::vector<Entry> batch) -> Status {
    for (Entry& entry : batch) {
      if (entry.path.empty()) continue;
      std::string full = join_path_text(root.path, entry.path);
      if (has_swap_sidecar_component(entry.path)) {
        for (std::string& a : ancestors_below(full, root.path)) {
          walk.holds_recovery.insert(std::move(a));
        }
        continue;
      }
      walk.unseen.erase(full);
      if (path_or_ancestor_in(nested, full, root.path)) continue;
      if (auto target = targets.find(full); target != targets.end()) {
        if (!target->second && entry.kind == EntryKind::kDir) walk.protected_subtrees.insert(full);
        continue;
      }
      entry.path = std::move(full);
      walk.collected.push_back(std::move(entry));
    }
    return {};
  };
  sinks.ignored = [&](std::vector<std::string> paths) -> Status {
    for (const std::string& relative : paths) {
      for (size_t slash = relative.find('/'); slash != std::string::npos;
           slash = relative.find('/', slash + 1)) {
        walk.holds_ignored.insert(join_path_text(root.path, relative.substr(0, slash)));
      }
    }
    return {};
  };
  sinks.warning = [&](std::string text) {
    plan.walk_errors = true;
    report(reporting, fmt::format("vez: delete: {}", text), std::nullopt);
  };
  ScanTreeRequest request;
  request.root = root.path;
  request.follow_root_symlink = false;
  if (!settings.delete_excluded) request.ignore_patterns = settings.ignore_patterns;
  request.report_ignored = true;
  return settings.session->scan_tree(request, sinks);
}

// Why a directory that would be deleted stays, as the line that says so;
// empty when nothing beneath it holds it.
std::string prune_directory_hold(const PruneRootWalk& walk, const PlannedDeletion& d) {
  if (auto p = walk.holds_partial.find(d.path); p != walk.holds_partial.end()) {
    return fmt::format(
        "vez: not deleting {}: it holds partial {}; use vez clean-partials after copies stop",
        d.display, p->second);
  }
  if (walk.holds_recovery.contains(d.path)) {
    return fmt::format("vez: not deleting {}: it holds replacement recovery data", d.display);
  }
  if (walk.holds_alias.contains(d.path)) {
    return fmt::format("vez: not deleting {}: it holds a possible filename alias", d.display);
  }
  if (walk.holds_ignored.contains(d.path)) {
    return fmt::format("vez: not deleting {}: it holds ignored paths", d.display);
  }
  return {};
}

// Whether the partial file at `path` (beneath `root`) stands for a name the
// copy planned. A name cut short to fit says too little: such a partial
// counts as planned when its directory is. The partial of a name the
// source no longer has is of no use to any later copy.
bool partial_of_planned_name(std::string_view path, std::string_view root,
                             const PlannedTargets& targets) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return true;
  const std::string parent(path.substr(0, slash));
  std::optional<std::string_view> target = partial_target_name(path.substr(slash + 1));
  if (target) return targets.contains(parent + "/" + std::string(*target));
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return parent == root || targets.contains(parent);
}

// Adds the walked entries of one root to the plan: files in walk order,
// directories deepest first, leaving out aliases, the partial files of
// planned names and the directories that hold what stays. (A partial that a
// running copy still writes is refused by the removal itself.)
void plan_prune_root(const DeletionSettings& settings, const PruneRoot& root,
                     const AliasIdentities& aliases, const PlannedTargets& targets,
                     PruneRootWalk& walk, DeletionPlan& plan) {
  std::vector<PlannedDeletion> files;
  std::map<uint64_t, std::vector<PlannedDeletion>> directories;
  for (Entry& e : walk.collected) {
    if (path_or_ancestor_in(walk.protected_subtrees, e.path, root.path)) continue;
    std::string relative = relative_to_root(e.path, root.path).value_or(e.path);
    std::string display = escape_path_for_display(join_path_text(root.display, relative));
    if (auto alias = aliases.find({e.dev, e.ino}); alias != aliases.end()) {
      for (std::string& a : ancestors_below(e.path, root.path)) {
        walk.holds_alias.insert(std::move(a));
      }
      if (e.kind == EntryKind::kDir && !alias->second) walk.protected_subtrees.insert(e.path);
      continue;
    }
    if (e.kind == EntryKind::kDir) {
      uint64_t key = path_depth(e.path);
      directories[key].push_back(PlannedDeletion{e.path, display + "/", "dir", e.dev, e.ino});
      continue;
    }
    if (e.kind == EntryKind::kFile && is_partial_file_name(last_path_component(e.path)) &&
        partial_of_planned_name(e.path, root.path, targets)) {
      if (settings.verbose) {
        print_stderr_line(fmt::format(
            "vez: not deleting {}: its name matches vez's partial-file format; use vez "
            "clean-partials after copies stop",
            display));
      }
      for (std::string& a : ancestors_below(e.path, root.path)) {
        walk.holds_partial.try_emplace(std::move(a), display);
      }
      continue;
    }
    files.push_back(
        PlannedDeletion{e.path, display, std::string(kind_text(e.kind)), e.dev, e.ino});
  }
  for (PlannedDeletion& f : files) plan.files.push_back(std::move(f));
  for (auto& [key, group] : directories) {
    for (PlannedDeletion& d : group) {
      std::string line = prune_directory_hold(walk, d);
      if (!line.empty()) {
        print_stderr_line(line);
        continue;
      }
      plan.directories[key].push_back(std::move(d));
    }
  }
}

}  // namespace

uint64_t DeletionPlan::size() const {
  uint64_t n = files.size();
  for (const auto& [depth, group] : directories) n += group.size();
  return n;
}

Result<AliasIdentities> resolve_prune_aliases(RemoteSession& session,
                                              const std::optional<ContainerGuard>& guard,
                                              const std::vector<std::string>& unseen,
                                              const std::set<Identity>& identities,
                                              const PlannedTargets& targets) {
  AliasIdentities aliases;
  const uint64_t depth = session.is_remote() ? kRemoteLookupDepth : 1;
  std::deque<std::vector<std::string>> in_flight;
  size_t next = 0;
  // Drains the replies still owed, then answers `first` unless the drain
  // itself failed.
  auto drained = [&](Error first, bool after_send) -> Result<AliasIdentities> {
    uint64_t owed = in_flight.size();
    if (owed > 0 && !(after_send && session.transport_failed())) {
      Status drain = drain_failed_range_transport(session, owed, kLookupContext);
      if (!drain) return fail(std::move(drain.error()));
    }
    return fail(std::move(first));
  };
  for (;;) {
    while (in_flight.size() < depth && next < unseen.size()) {
      size_t end = std::min(unseen.size(), next + kLookupChunk);
      std::vector<std::string> paths(unseen.begin() + static_cast<ptrdiff_t>(next),
                                     unseen.begin() + static_cast<ptrdiff_t>(end));
      next = end;
      Status sent = session.send_request(req::StatGuarded{paths, guard});
      if (!sent) return drained(std::move(sent.error()), true);
      in_flight.push_back(std::move(paths));
    }
    if (in_flight.empty()) return aliases;
    Result<WireResponse> reply = session.read_response();
    std::vector<std::string> paths = std::move(in_flight.front());
    in_flight.pop_front();
    if (!reply) return fail(std::move(reply.error()));
    auto answer = error_with_context_message(std::move(*reply), kLookupContext);
    if (!answer) return drained(std::move(answer.error()), false);
    auto* stats = std::get_if<resp::Stats>(&*answer);
    if (stats == nullptr) {
      return drained(
          Error(fmt::format("unexpected prune lookup response {}", response_text(*answer))), false);
    }
    if (stats->entries.size() != paths.size()) {
      return drained(Error(fmt::format("stat reply count {} does not match request count {}",
                                       stats->entries.size(), paths.size())),
                     false);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::optional<Entry>& found = stats->entries[i];
      if (!found) continue;
      Identity id{found->dev, found->ino};
      if (!identities.contains(id)) continue;
      auto target = targets.find(paths[i]);
      aliases[id] = target != targets.end() && target->second;
    }
  }
}

Status inspect_prune_aliases(const DeletionSettings& settings, DeletionReporting& reporting,
                             std::vector<PruneRoot> roots, const PlannedTargets& targets,
                             DeletionPlan& plan) {
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  TargetLookup lookup(targets, roots.size() >= 32);

  for (const PruneRoot& root : roots) {
    std::set<std::string> nested;
    for (const PruneRoot& other : roots) {
      if (beneath(other.path, root.path)) nested.insert(other.path);
    }
    VEZ_TRY(std::optional<Entry> present, stat_single_path(*settings.session, root.path, false));
    if (!present) continue;

    PruneRootWalk walk;
    walk.unseen = lookup.beneath_root(root.path);
    VEZ_TRY(walk_prune_root(settings, reporting, root, nested, targets, walk, plan));
    if (plan.walk_errors) return {};

    std::erase_if(walk.collected, [&](const Entry& e) {
      return path_or_ancestor_in(walk.protected_subtrees, e.path, root.path);
    });

    AliasIdentities aliases;
    if (!walk.unseen.empty()) {
      std::set<Identity> identities;
      for (const Entry& e : walk.collected) identities.emplace(e.dev, e.ino);
      std::vector<std::string> names(walk.unseen.begin(), walk.unseen.end());
      VEZ_TRY(aliases, resolve_prune_aliases(*settings.session, settings.guard, names, identities,
                                             targets));
    }
    plan_prune_root(settings, root, aliases, targets, walk, plan);
  }
  return {};
}

Result<DeletionRun> run_planned_deletions(const DeletionSettings& settings,
                                          DeletionReporting& reporting, DeletionPlan& plan) {
  std::vector<PlannedDeletion> files = std::move(plan.files);
  std::map<uint64_t, std::vector<PlannedDeletion>> directories = std::move(plan.directories);
  plan.files.clear();
  plan.directories.clear();
  uint64_t total = files.size();
  for (const auto& [key, group] : directories) total += group.size();
  store(reporting.planned, total);

  DeletionRun run;
  if (settings.max_delete && total > *settings.max_delete) {
    print_stderr_line(
        fmt::format("vez: {} deletions planned, more than --max-delete {}; deleting nothing", total,
                    max_delete_text(*settings.max_delete, settings.max_delete_minus_one)));
    if (reporting.results != nullptr && !settings.dry_run) {
      auto blocked = [&](const PlannedDeletion& e) {
        auto relative = relative_to_root(e.path, settings.destination_root);
        if (!relative) return;
        ResultsOperation op;
        op.action = "delete";
        op.dst = *relative;
        op.kind = e.kind;
        op.disposition = "blocked";
        op.failure_class = "safety_limit";
        write_results_operation_result(reporting.results, op);
      };
      for (const PlannedDeletion& e : files) blocked(e);
      for (const auto& [key, group] : directories) {
        for (const PlannedDeletion& e : group) blocked(e);
      }
    }
    store(reporting.blocked, total);
    run.refused = true;
    return run;
  }
  VEZ_TRY(delete_destination_entries(settings, reporting, files, false, run.completed));
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    VEZ_TRY(delete_destination_entries(settings, reporting, it->second, true, run.completed));
  }
  return run;
}

Result<DeletionOutcome> run_copy_deletions(const DeletionSettings& settings,
                                           DeletionReporting& reporting,
                                           CopyDeletionInputs inputs) {
  DeletionOutcome outcome;
  outcome.state = DeletionOutcome::State::kSkipped;
  outcome.reason = "the copy plan did not complete";
  if (inputs.stopped || inputs.planning_failed) return outcome;
  auto skip = [&](std::string_view line, std::string_view reason) {
    print_stderr_line(fmt::format("vez: {}; skipping deletions", line));
    outcome.reason = std::string(reason);
    return outcome;
  };
  if (inputs.source_scan_errors) return skip("source scan reported errors", "source scan errors");
  if (inputs.ancestry_unchecked) {
    return skip("source ancestry could not be checked", "source ancestry could not be checked");
  }
  if (inputs.copy_errors) return skip("copy reported errors", "copy errors");

  DeletionPlan plan;
  Status inspected = inputs.recheck_placement ? inputs.recheck_placement() : Status{};
  if (inspected) {
    static const PlannedTargets kNoTargets;
    inspected = inspect_prune_aliases(settings, reporting, std::move(inputs.roots),
                                      inputs.targets ? *inputs.targets : kNoTargets, plan);
  }
  if (!inspected) {
    report(reporting, fmt::format("vez: delete: {}", inspected.error().to_string()), std::nullopt);
    outcome.reason = "destination planning failed";
    return outcome;
  }
  if (plan.walk_errors) return skip("destination walk reported errors", "destination walk errors");

  outcome.state = DeletionOutcome::State::kPlanned;
  outcome.reason.clear();
  outcome.planned = plan.size();
  if (inputs.recheck_placement) VEZ_TRY(inputs.recheck_placement());
  VEZ_TRY(DeletionRun run, run_planned_deletions(settings, reporting, plan));
  outcome.deleted = run.completed;
  outcome.refused = run.refused;
  return outcome;
}

std::string format_deletion_summary(const DeletionOutcome& outcome,
                                    std::optional<uint64_t> max_delete, bool minus_one) {
  switch (outcome.state) {
    case DeletionOutcome::State::kDisabled:
      return "";
    case DeletionOutcome::State::kSkipped:
      return fmt::format(", deletions skipped ({})", outcome.reason);
    case DeletionOutcome::State::kPlanned:
      if (max_delete && outcome.planned > *max_delete) {
        return fmt::format(", {} planned for deletion (blocked by --max-delete {})",
                           format_count_grouped(outcome.planned),
                           max_delete_text(*max_delete, minus_one));
      }
      return fmt::format(", {} deleted", format_count_grouped(outcome.deleted));
  }
  return "";
}

std::string dry_run_deletion_text(const DeletionOutcome& outcome,
                                  std::optional<uint64_t> max_delete, bool minus_one) {
  switch (outcome.state) {
    case DeletionOutcome::State::kDisabled:
      return "disabled";
    case DeletionOutcome::State::kSkipped:
      return fmt::format("skipped ({})", outcome.reason);
    case DeletionOutcome::State::kPlanned: {
      std::string entries = fmt::format("{} {}", format_count_grouped(outcome.planned),
                                        outcome.planned == 1 ? "entry" : "entries");
      if (max_delete && outcome.planned > *max_delete) {
        return fmt::format("{} planned; blocked by --max-delete {}", entries,
                           max_delete_text(*max_delete, minus_one));
      }
      return fmt::format("{} planned after a successful copy", entries);
    }
  }
  return "disabled";
}

}  // namespace vez
