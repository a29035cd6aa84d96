// Pruning decides from what is on the destination now, not from what a
// listing said before the copy: a local destination is walked after every
// object has been written, and each candidate keeps the device and inode
// the walk saw, so the deletion step can remove an entry only while its path
// still names that object. An entry the copy accounts for protects its
// identity, so a hard link of a kept file is kept under any name. For an S3
// destination the objects come from the destination listing the copy made
// (or a fresh listing); whether an object the tracker accounts for may still
// go depends on its stored kind, which only a HEAD of that object tells, so
// those few objects are looked up and every other object is decided from
// the tracker alone.
#include "s3/destination_pruning.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "fsops/partial_names.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/cancel_state.h"
#include "s3/listing.h"
#include "s3/object_requests.h"
#include "s3/s3_keys.h"

namespace vez {
namespace {

bool is_hidden_s3_partial(std::string_view name) {
  return name.starts_with(".vez-s3-") && name.ends_with(".partial");
}

bool is_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// Whether `key` lies in a scope: it equals the scope's key or lies below it
// after a "/"; the empty scope key covers every key.
bool in_scope(std::string_view scope, std::string_view key) {
  return scope.empty() || key == scope || (key.starts_with(scope) && key.size() > scope.size() && key[scope.size()] == '/');
}

bool not_found(const Error& e) { return e.os_code() == ENOENT || e.os_code() == ENOTDIR; }

// Status of `path` beneath the root without following a link; nothing when
// it (or a directory on the way) does not exist.
Result<std::optional<PathStat>> stat_confined_path_if_exists(const ConfinedRoot& root,
                                                            const RelativePath& path) {
  if (path.is_root()) {
    VEZ_TRY(PathStat st, stat_confined_path_entry(root, path));
    return std::optional<PathStat>(st);
  }
  auto found = stat_confined_path(root, path);
  if (!found) {
    if (not_found(found.error())) return std::optional<PathStat>();
    return fail(std::move(found.error()));
  }
  return *found;
}

using Identity = std::pair<uint64_t, uint64_t>;

struct Planner {
  S3CopyContext& context;
  S3PruneTracker& tracker;
  bool report_kept = true;
  std::set<Identity> protected_identities;
  std::set<std::string, std::less<>> visited;
  std::vector<S3PruneCandidate> candidates;

  Status check_cancelled() const {
    if (context.cancelled.load()) return fail(s3_cancelled_error());
    return {};
  }

  // Recovery entries and ignored entries stay, with everything below them.
  bool keep_special(std::string_view name, bool is_directory) {
    if (is_s3_recovery_entry(name)) {
      if (report_kept) report_kept_recovery_entry(context, name);
      s3_prune_tracker_add_key(tracker, name);
      return true;
    }
    if (s3_key_under_prefixes(tracker, name, is_directory, context.ignore_rules)) {
      s3_prune_tracker_add_key(tracker, name);
      return true;
    }
    return false;
  }

  Status protect_outside_scopes(const ConfinedRoot& root) {
    std::vector<std::string> names(tracker.retained_keys.begin(), tracker.retained_keys.end());
    names.insert(names.end(), tracker.source_keys.begin(), tracker.source_keys.end());
    for (const std::string& name : names) {
      bool covered = std::any_of(tracker.selections.begin(), tracker.selections.end(),
                                 [&](const auto& s) { return in_scope(s.first, name); });
      if (covered) continue;
      VEZ_TRY(RelativePath path, parse_relative_path(name));
      VEZ_TRY(std::optional<PathStat> st, stat_confined_path_if_exists(root, path));
      if (st) protected_identities.emplace(st->dev, st->ino);
    }
    return {};
  }

  Status walk_local(const ConfinedRoot& root, const std::string& scope) {
    std::vector<std::string> stack{scope};
    while (!stack.empty()) {
      VEZ_TRY(check_cancelled());
      std::string name = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(name).second) continue;
      VEZ_TRY(RelativePath path, parse_relative_path(name));
      VEZ_TRY(std::optional<PathStat> st, stat_confined_path_if_exists(root, path));
      if (!st) continue;
      if (s3_prune_tracker_contains(tracker, name)) protected_identities.emplace(st->dev, st->ino);
      if (s3_prune_is_kept(tracker, name)) continue;
      if (keep_special(name, st->is_directory())) continue;
      S3PruneCandidate c;
      c.identity = S3PruneIdentity{st->dev, st->ino, st->type()};
      c.name = name;
      if (st->is_directory()) {
        VEZ_TRY(std::vector<std::string> entries, read_confined_directory(root, path));
        for (const std::string& entry : entries) stack.push_back(name.empty() ? entry : name + "/" + entry);
        c.kind = "dir";
      } else {
        c.kind = st->is_symlink() ? "symlink" : "file";
      }
      candidates.push_back(std::move(c));
    }
    return {};
  }

  Status walk_s3(const std::string& scope) {
    if (!is_utf8(scope)) return fail("S3 destination key is not valid UTF-8");
    std::string prefix = scope.empty() ? std::string() : scope + "/";
    std::vector<std::pair<std::string, uint64_t>> objects;
    if (const auto* listing = context.destination_listing()) {
      for (auto it = listing->lower_bound(prefix); it != listing->end() && it->first.starts_with(prefix); ++it) {
        objects.emplace_back(it->first, it->second);
      }
    } else {
      std::set<std::string> ignored;
      auto listed = list_s3_prefix(*context.client, context.bucket, prefix, nullptr, context.listing_concurrency,
                                   ignored);
      if (!listed) return fail(std::move(listed.error()));
      for (S3ListedObject& o : listed->objects) objects.emplace_back(std::move(o.key), o.size);
    }
    for (auto& [key, size] : objects) {
      VEZ_TRY(check_cancelled());
      if (!key.starts_with(prefix)) return fail("S3 listing returned a key outside the requested prefix");
      if (!visited.insert(key).second) continue;
      bool marker = !key.empty() && size == 0 && key.ends_with("/");
      std::string name = marker ? key.substr(0, key.size() - 1) : key;
      if (keep_special(name, marker)) continue;
      VEZ_TRY(s3_key_from_relative_path(name));
      S3PruneCandidate c;
      c.name = std::move(name);
      c.key = key;
      c.kind = marker ? "dir" : "file";
      candidates.push_back(std::move(c));
    }
    return {};
  }

  // Whether an S3 candidate the tracker accounts for may still go: only
  // when its stored kind says so (an object without the program's metadata
  // stays).
  Result<bool> s3_candidate_stays(const S3PruneCandidate& c) {
    if (!s3_prune_tracker_contains(tracker, c.name)) return true;
    // The rule for objects with metadata can only delete what the tracker
    // accounts for when the name is not kept and, for a marker, neither
    // retained nor a parent, or, for another object, not a source key.
    bool marker = c.kind == "dir";
    bool possible = !s3_prune_is_kept(tracker, c.name) &&
                    (marker ? !tracker.retained_keys.contains(c.name) &&
                                  !s3_prune_tracker_has_descendants(tracker, c.name)
                            : !tracker.source_keys.contains(c.name));
    if (!possible) return false;
    auto head = s3_stat_object(*context.client, context.bucket, *c.key);
    if (!head) return fail(std::move(head.error()));
    if (!*head) return false;
    std::optional<std::string_view> kind;
    if ((*head)->metadata) kind = s3_object_kind_name((*head)->metadata->kind);
    return s3_prune_deletion_candidate(tracker, c.name, kind);
  }
};

}  // namespace

bool is_s3_recovery_entry(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                     : slash - start);
    if (!component.empty() &&
        (is_partial_file_name(component) || is_swap_sidecar_name(component) || is_hidden_s3_partial(component))) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

Result<std::vector<S3PruneCandidate>> plan_s3_destination_pruning(S3CopyContext& context,
                                                                  S3PruneTracker& tracker,
                                                                  const ConfinedRoot* local_root,
                                                                  bool report_kept) {
  Planner p{context, tracker, report_kept, {}, {}, {}};
  if (local_root) VEZ_TRY(p.protect_outside_scopes(*local_root));
  std::vector<std::string> scopes;
  for (const auto& selection : tracker.selections) scopes.push_back(selection.first);
  for (const std::string& scope : scopes) {
    if (local_root) {
      VEZ_TRY(p.walk_local(*local_root, scope));
    } else {
      VEZ_TRY(p.walk_s3(scope));
    }
  }
  for (const S3PruneCandidate& c : p.candidates) {
    if (!c.identity || s3_prune_tracker_contains(tracker, c.name)) continue;
    if (p.protected_identities.contains({c.identity->dev, c.identity->ino})) s3_prune_tracker_add_key(tracker, c.name);
  }
  std::vector<S3PruneCandidate> out;
  for (S3PruneCandidate& c : p.candidates) {
    bool stays = false;
    if (local_root) {
      stays = !s3_prune_tracker_contains(tracker, c.name);
    } else {
      VEZ_TRY(p.check_cancelled());
      VEZ_TRY(stays, p.s3_candidate_stays(c));
    }
    if (stays) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const S3PruneCandidate& a, const S3PruneCandidate& b) {
    return a.name > b.name;
  });
  return out;
}

void report_kept_recovery_entry(const S3CopyContext& context, std::string_view path) {
  if (context.request->verbose >= 1 && is_s3_recovery_entry(path)) {
    print_human_line("keeping recovery entry " + utf8_lossy(path));
  }
}

void report_s3_destination_deletion(S3CopyContext& context, const S3PruneCandidate& candidate,
                                    const Error* error, std::string_view failure_class) {
  ProgressReporter& run = *context.run;
  ResultsStream* results = run.results();
  const S3CopyRequest& r = *context.request;
  if (error) {
    std::string line = "delete " + utf8_lossy(candidate.name) + ": " + error->to_string();
    print_stderr_line(line);
    run.errors += 1;
    write_results_error_record(results, line);
    if (!r.dry_run) write_s3_deletion_record(context, candidate, "failed", failure_class, line);
    return;
  }
  run.deletions_completed += 1;
  if (r.verbose >= 1) {
    print_human_line(std::string(r.dry_run ? "would delete " : "deleted ") + utf8_lossy(candidate.name));
  }
  write_s3_deletion_record(context, candidate, "succeeded");
}

void write_s3_deletion_record(S3CopyContext& context, const S3PruneCandidate& candidate,
                              std::string_view disposition, std::optional<std::string_view> failure_class,
                              std::optional<std::string_view> message, std::optional<std::string_view> reason) {
  ResultsStream* results = context.run->results();
  if (!results) return;
  std::string_view path = candidate.key ? std::string_view(*candidate.key) : std::string_view(candidate.name);
  if (context.request->dry_run) {
    if (disposition != "succeeded") return;
    ResultsTrace trace;
    trace.action = "delete";
    trace.dst = path;
    trace.kind = candidate.kind;
    trace.reason = "destination_only";
    write_results_trace_record(results, trace);
    return;
  }
  ResultsOperation op;
  op.action = "delete";
  op.dst = path;
  op.kind = candidate.kind;
  op.disposition = disposition;
  op.failure_class = failure_class;
  op.message = message;
  op.reason = reason;
  write_results_operation_result(results, op);
}

}  // namespace vez
