// Deletion of destination-only entries after a copy (rsync --delete,
// cp --prune).
//
// Three steps, all on the copy driver's thread after every worker ended:
//  1. inspect_prune_aliases walks every prune root (a destination directory
//     the copy filled from a source directory) and collects what the copy
//     did not plan there. It keeps planned targets, objects a planned name
//     reaches under another spelling (resolve_prune_aliases), the partial
//     files of planned names (a partial of a name the source no longer has
//     is planned for deletion), swap sidecars, ignored paths (unless
//     --delete-excluded) and every directory still holding one of them
//     (one line on standard error per kept directory). The result is a
//     DeletionPlan.
//  2. run_planned_deletions applies --max-delete to the whole plan (all or
//     nothing), then removes non-directories, then directories deepest
//     first, in apply requests of at most 1000 items. Each removal carries
//     the device and inode the walk saw: an entry replaced since is kept
//     and reported as a failed deletion.
//  3. run_copy_deletions ties both to the copy's outcome: nothing is deleted
//     after copy errors, source scan errors or destination walk errors.
//
// Failures: per-entry failures are counted errors of the copy (the copy ends
// "partial"), never errors of these calls. A failed request (transport,
// protocol, an unexpected reply) is returned.
//
// Ownership: the calls borrow the session, the reporting targets and the
// plan for their duration. Threads: one caller at a time; the counters are
// atomics that a progress ticker may read meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"

namespace vez {

class RemoteSession;
class ResultsStream;

// One destination entry to remove.
struct PlannedDeletion {
  std::string path;     // full destination path, as the destination session names it
  std::string display;  // terminal-safe; a directory's ends in "/"
  std::string kind;     // "file", "dir", "symlink" or "special"
  uint64_t dev = 0;     // the object the walk found there
  uint64_t ino = 0;
};

// A destination directory the copy filled from a source directory.
struct PruneRoot {
  std::string path;     // as the destination session names it
  std::string display;  // base of the display texts of entries beneath it
  friend auto operator<=>(const PruneRoot&, const PruneRoot&) = default;
};

// Every destination path the copy's sources map to: true when planned as a
// directory.
using PlannedTargets = std::unordered_map<std::string, bool>;

struct DeletionPlan {
  std::vector<PlannedDeletion> files;  // non-directories, in walk order
  // Directories by the number of "/" in their path (deeper: larger key).
  std::map<uint64_t, std::vector<PlannedDeletion>> directories;
  bool walk_errors = false;  // the destination walk reported a warning
  uint64_t size() const;
};

// Where deletions report. The counters may be shared with a progress
// display; `report_error` counts one error of the copy, prints `line` on
// standard error (also when quiet) and records it ("error" record, with
// the class when one is given).
struct DeletionReporting {
  std::atomic<uint64_t>* planned = nullptr;
  std::atomic<uint64_t>* completed = nullptr;
  std::atomic<uint64_t>* blocked = nullptr;
  ResultsStream* results = nullptr;  // null: no --results
  std::function<void(std::string_view line, std::optional<std::string_view> failure_class)>
      report_error;
};

struct DeletionSettings {
  RemoteSession* session = nullptr;  // the destination's control session
  std::optional<ContainerGuard> guard;
  std::string destination_root;  // "dst" of results records is relative to it
  bool dry_run = false;
  bool verbose = false;
  bool delete_excluded = false;
  std::vector<std::string> ignore_patterns;
  std::optional<uint64_t> max_delete;
  bool max_delete_minus_one = false;  // named "-1" in messages, as the user wrote it
  // Mapping copies: the source text of a destination path relative to the
  // root (dry-run trace records); absent otherwise.
  std::function<std::string(std::string_view relative)> mapped_source;
};

// Device and inode of a destination object, mapped to whether the planned
// target that reaches it is a directory.
using AliasIdentities = std::map<std::pair<uint64_t, uint64_t>, bool>;

// Asks the destination what each unseen target name resolves to (guarded
// stat requests of at most 512 paths; up to 4 in flight on a remote
// session, 1 on an in-process one) and keeps the answers whose object is in
// `identities`. Failures: a read failure as it is; an Err reply under
// "inspect prune aliases"; "unexpected prune lookup response {}"; "stat
// reply count {} does not match request count {}". Before returning any
// failure but a read failure, the replies still owed are drained.
Result<AliasIdentities> resolve_prune_aliases(
    RemoteSession& session, const std::optional<ContainerGuard>& guard,
    const std::vector<std::string>& unseen,
    const std::set<std::pair<uint64_t, uint64_t>>& identities, const PlannedTargets& targets);

// Step 1: walks the roots and fills `plan`. A root that does not exist is
// skipped. A walk warning is reported ("vez: delete: {}", one counted
// error), sets plan.walk_errors and ends the inspection without error after
// that root's walk. The first failed request is returned.
Status inspect_prune_aliases(const DeletionSettings& settings, DeletionReporting& reporting,
                             std::vector<PruneRoot> roots, const PlannedTargets& targets,
                             DeletionPlan& plan);

// Step 2: the outcome of carrying out a plan.
struct DeletionRun {
  uint64_t completed = 0;  // in a dry run: the entries that would go
  bool refused = false;    // more than --max-delete were planned
};
// Takes the lists out of `plan`. A plan larger than --max-delete prints
// "vez: {} deletions planned, more than --max-delete {}; deleting nothing",
// writes one "blocked" record per entry (not in a dry run) and deletes
// nothing.
Result<DeletionRun> run_planned_deletions(const DeletionSettings& settings,
                                          DeletionReporting& reporting, DeletionPlan& plan);

// What became of the deletions of one copy.
struct DeletionOutcome {
  enum class State : unsigned char { kDisabled, kSkipped, kPlanned };
  State state = State::kDisabled;
  std::string reason;    // kSkipped
  uint64_t planned = 0;  // kPlanned
  uint64_t deleted = 0;
  bool refused = false;
};

// What the copy reports when its deletions are due.
struct CopyDeletionInputs {
  bool stopped = false;          // the copy was stopped: nothing, silently
  bool planning_failed = false;  // a planning error or a stopped planner: nothing, silently
  bool source_scan_errors = false;
  bool ancestry_unchecked = false;  // a source's ancestry could not be searched
  bool copy_errors = false;         // the copy counted errors
  // Re-checks the placement of the destination root; absent: nothing to
  // check.
  std::function<Status()> recheck_placement;
  std::vector<PruneRoot> roots;
  const PlannedTargets* targets = nullptr;
};

// Step 3: the deletions of a copy that asked for them. Skips print "vez:
// {} reported errors; skipping deletions" ("vez: source ancestry could not
// be checked; skipping deletions"); an inspection failure is the
// counted error "vez: delete: {}" and skips them too ("destination
// planning failed"). Errors of the last placement re-check and of the
// removal requests are returned.
Result<DeletionOutcome> run_copy_deletions(const DeletionSettings& settings,
                                           DeletionReporting& reporting, CopyDeletionInputs inputs);

// The deletion part of the summary line: "" when disabled, ", {} deleted",
// ", {} planned for deletion (blocked by --max-delete {})" or ", deletions
// skipped ({})". The limit is shown as "-1" when `minus_one` says the user
// wrote it so.
std::string format_deletion_summary(const DeletionOutcome& outcome,
                                    std::optional<uint64_t> max_delete, bool minus_one = false);
// The value of the dry-run summary's "deletions:" line: "disabled", "{}
// planned after a successful copy", "{} planned; blocked by --max-delete {}"
// or "skipped ({})".
std::string dry_run_deletion_text(const DeletionOutcome& outcome,
                                  std::optional<uint64_t> max_delete, bool minus_one = false);

}  // namespace vez
