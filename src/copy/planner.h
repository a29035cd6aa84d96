// The destination planner: what every scanned source entry needs at the
// destination.
//
// Batch planning (plan_destination_batch) receives each batch of scanned
// entries of one source root. It keeps the entries the copy transfers,
// refuses two sources of different types on one destination, protects the
// partial-file sidecars of regular files (a source entry may not land on
// another target's sidecar, and two targets may not share one), wakes the
// workers on the first real work, and hands the batch to the destination
// planning proper. That one asks the destination about the batch's
// directories and leaves in batched requests and decides per entry:
// unchanged, a new directory, a metadata update, a content transfer, a
// replacement of another type, a skip or a refusal. In a real run it
// creates missing directories, sends symlink, special-file and metadata
// changes in apply batches, and registers every file that needs content
// work with the CopyScheduler; in a dry run it only explains and records.
// Directory metadata waits for the end of the copy (apply_destination_
// changes), applied deepest first.
//
// Refusals are reported (one counted error, one line "vez: ...") and leave
// the entry out; some stop planning altogether (stop_planning): no later
// batch of the copy is planned. A failed request is returned as the fatal
// error of the copy.
//
// Threads: the planner runs on the copy driver's thread only, one batch at
// a time; it shares the scheduler and the progress counters with workers
// that may already copy earlier batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "copy/copy_options.h"
#include "copy/copy_records.h"
#include "copy/deletions.h"
#include "copy/scheduler.h"
#include "wire/messages.h"

namespace vez {

class ProgressReporter;
class RemoteSession;

// How a source entry is planned.
enum class PlanningClass : unsigned char { kDirectory, kFile, kLinkOrSpecial, kNotCopied };

// A condition on the exact target recorded when the placement was decided.
struct PlacementPrecondition {
  enum class Kind : unsigned char {
    kNone = 0,
    kAbsent = 1,         // the exact target must not exist
    kPresentObject = 2,  // device and inode
    kSameObject = 3,     // device, inode and change time
  };
  Kind kind = Kind::kNone;
  std::string exact_path;  // full destination text
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime = 0;
  uint32_t ctime_nsec = 0;
};

// The registered source a batch comes from.
struct PlannedSource {
  std::string root_text;     // the source path as typed (for messages and records)
  RegisteredPath reference;  // the registered root and its selection
};

struct PlannedDirectory {
  std::string destination_path;  // full destination text
  std::string relative;          // below the destination root
  Entry source;
};

struct PlannedLeaf {
  std::string destination_path;
  std::string relative;
  std::string display;  // terminal-safe
  std::string source_text;
  RegisteredPath source_reference;
  Entry source;
  bool regular = false;
  bool claimed = false;  // another regular file claimed the same destination first
};

struct DestinationBatch {
  std::string base;
  std::vector<PlannedDirectory> directories;
  std::vector<PlannedLeaf> leaves;
  std::optional<std::vector<std::optional<Entry>>> directory_states;
  std::optional<std::unordered_map<std::string, std::optional<Entry>>> leaf_states;
};

// The dry run's counts of what a real run would change.
struct DryRunCounts {
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t symlinks = 0;
  uint64_t specials = 0;
  uint64_t metadata_only = 0;
  uint64_t type_replacements = 0;
};

// One deferred directory change: metadata applied after the copy.
struct DeferredChange {
  std::string path;
  Meta meta;
  MetadataFlags flags = 0;
  uint64_t depth = 0;
  PathPrecondition precondition;
};

struct PlannerSetup {
  const CopyWorkerOptions* options = nullptr;
  RemoteSession* destination = nullptr;
  CopyScheduler* scheduler = nullptr;
  ProgressReporter* progress = nullptr;
  // The destination root as requests name it (the destination session's
  // prefix), and as messages show it (the text the user typed).
  std::string destination_root;
  std::string destination_display_root;
  bool fresh_destination = false;
  // A fresh destination that existed (an empty directory): its root is
  // looked up, never counted as created.
  bool fresh_root_exists = false;
  bool explicit_list = false;   // --files-from or --mapping
  bool defer_planning = false;  // hold every batch until all are known
  bool use_batch_plan_request = true;
  bool socket_nodes = false;  // the destination can create socket nodes
  PlacementPrecondition precondition;
  std::optional<ContainerGuard> guard;
  // With deferred planning: creates the missing destination root once no
  // collision was refused, and answers its root text as requests name it.
  std::function<Result<std::string>()> create_deferred_root;
};

class DestinationPlanner {
 public:
  explicit DestinationPlanner(PlannerSetup setup);
  ~DestinationPlanner();
  DestinationPlanner(const DestinationPlanner&) = delete;
  DestinationPlanner& operator=(const DestinationPlanner&) = delete;

  // One batch of scanned entries of `source` (paths relative to the scan
  // root), landing under `placement_prefix` below `destination_base`.
  Status plan_destination_batch(std::vector<Entry> entries, const PlannedSource& source,
                                std::string_view placement_prefix,
                                std::string_view destination_base);
  // After the scan: plans the held-back batches, then the late batches of
  // entries whose names look like partial files, and ends the pass.
  Status finish_destination_planning();
  // When planning was deferred (several sources): refuses every destination
  // that two or more source files would write ("vez: {}: {} sources map to
  // the same destination {} — refusing to clobber it"; planning stops and
  // nothing of the held-back batches is planned), else plans them all.
  Status refuse_destination_collisions();
  // After every worker ended: the deferred directory metadata, deepest
  // first, 1000 changes per request.
  Status apply_destination_changes();

  // Fails with "target {} changed after the placement precondition was
  // checked" when the exact target no longer holds the object recorded at
  // placement (nothing to check without such a precondition).
  Status recheck_placement_precondition();
  // Every destination path a scanned source entry maps to, whether the copy
  // writes it or not, named as requests name them now.
  PlannedTargets planned_targets() const;
  // The destination root as requests name it; it changes once when a
  // deferred root is created.
  const std::string& destination_root() const { return setup_.destination_root; }

  bool stopped() const { return stop_planning_; }
  uint64_t partial_name_count() const { return partial_name_count_; }
  const DryRunCounts& dry_run_counts() const { return dry_run_; }
  // The dry run's directories to create, with their reasons.
  const std::vector<std::pair<std::string, std::string>>& dry_run_directories() const {
    return dry_run_directories_;
  }
  // After a dry run: one "trace" record per directory it would create.
  void trace_planned_directory_creations();

 private:
  struct Candidate {
    std::string destination_path;
    std::string display;
  };

  // Batch planning.
  std::optional<DestinationBatch> build_batch(std::vector<Entry> entries,
                                              const PlannedSource& source,
                                              std::string_view placement_prefix,
                                              std::string_view destination_base);
  Status check_sidecars(DestinationBatch& batch, const std::vector<Candidate>& candidates);
  Status hand_over(DestinationBatch batch);
  PlanningClass planning_class(const Entry& entry) const;
  void report_conflict(std::string_view line);

  // Destination planning proper.
  Status plan_destination_changes(DestinationBatch batch);
  Result<std::vector<std::optional<Entry>>> directory_states(const DestinationBatch& batch);
  Status plan_directories(DestinationBatch& batch, const std::vector<std::optional<Entry>>& states);
  Status plan_leaves(DestinationBatch& batch);
  Result<bool> apply_batch(std::vector<DestinationMutation> mutations,
                           const std::vector<std::string>& shown, const std::vector<uint8_t>& kinds,
                           bool count_directories);
  void queue_directory_change(const PlannedDirectory& directory,
                              const std::optional<Entry>& observed);
  void publish_planned_file(const PlannedLeaf& leaf, const std::optional<Entry>& destination);
  void explain(std::string_view line);
  // Moves a held-back batch from the typed root text to `root`.
  void rebase(DestinationBatch& batch, const std::string& root) const;
  // A destination text as messages show it.
  std::string display_of(std::string_view path) const;
  void refuse_type_change(std::string_view display, std::string_view relative,
                          EntryKind source_kind);
  // A destination change the destination refused: counted, reported with
  // class "io", and with a key a failed "operation_result".
  void report_change_failure(const WireError& failure, std::optional<std::string_view> relative,
                             RecordKind kind);

  PlannerSetup setup_;
  std::string initial_root_;  // the root text the claims below are named under
  const CopyWorkerOptions& options_;
  RemoteSession& session_;
  CopyScheduler& scheduler_;
  ProgressReporter& progress_;

  bool stop_planning_ = false;
  uint64_t partial_name_count_ = 0;
  std::unordered_map<std::string, std::string> reserved_sidecars_;
  std::unordered_map<std::string, std::string> partial_named_payloads_;
  std::unordered_set<std::string> sidecar_failures_;
  struct Claim {
    PlanningClass cls = PlanningClass::kNotCopied;
    uint64_t dev = 0;  // a regular file's source identity
    uint64_t ino = 0;
  };
  std::unordered_map<std::string, Claim> claims_;
  std::set<std::string> refused_directories_;
  std::set<std::string> skipped_subtrees_;
  std::set<std::string> planned_creations_;
  std::vector<DestinationBatch> late_batches_;
  std::optional<std::vector<DestinationBatch>> pending_batches_;
  std::vector<DeferredChange> deferred_;
  DryRunCounts dry_run_;
  std::vector<std::pair<std::string, std::string>> dry_run_directories_;
  std::vector<std::pair<std::string, std::string>> dry_run_directory_keys_;  // (key, reason)
};

// The "sidecar slot" of a partial-file path: its directory part and its
// last 16 bytes.
std::string sidecar_key(std::string_view path);

}  // namespace vez
