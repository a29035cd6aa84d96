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
// Threads: the planner runs on one thread at a time, one batch at a time:
// the copy driver's, or while a scan is collected its own planning thread
// (begin_planning_thread); it shares the scheduler and the progress counters
// with workers that may already copy earlier batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "copy/copy_options.h"
#include "copy/copy_records.h"
#include "copy/deletions.h"
#include "copy/scheduler.h"
#include "copy/sidecar_reservations.h"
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

// A leaf's source texts and its display name are made only when needed
// (a file that needs work, a message): most leaves of a re-sync need none.
struct PlannedLeaf {
  std::string destination_path;
  std::string relative;
  // The source path below the source root when a --mapping line renames
  // it; otherwise `source.path`.
  std::optional<std::string> mapped_source;
  Entry source;
  bool regular = false;
  bool claimed = false;  // another regular file claimed the same destination first
};

struct DestinationBatch {
  std::string base;
  std::shared_ptr<const PlannedSource> source;  // every leaf's source root
  std::vector<PlannedDirectory> directories;
  std::vector<PlannedLeaf> leaves;
  std::optional<std::vector<std::optional<Entry>>> directory_states;
  std::optional<std::vector<std::optional<Entry>>> leaf_states;  // one per leaf
};

// A leaf's name in messages (terminal-safe), its source path as typed and
// its registered source path.
std::string leaf_display(const DestinationBatch& batch, const PlannedLeaf& leaf);
std::string leaf_source_text(const DestinationBatch& batch, const PlannedLeaf& leaf);
RegisteredPath leaf_source_reference(const DestinationBatch& batch, const PlannedLeaf& leaf);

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

// What a copy into a fresh destination creates: objects (directories,
// files, links, specials) and the logical bytes of its regular files.
// `limits_exceeded` is set when a sum would pass 2^64 - 1.
struct FreshDestinationTotals {
  uint64_t required_bytes = 0;
  uint64_t required_objects = 0;
  bool root_already_created = false;  // the destination root exists: not counted
  bool limits_exceeded = false;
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
  // Present when the copy counts what it creates in a fresh destination.
  std::optional<FreshDestinationTotals> fresh_totals;
  // A fresh destination that existed (an empty directory): its root is
  // looked up, never counted as created.
  bool fresh_root_exists = false;
  bool explicit_list = false;   // --files-from or --mapping
  // -v names created directories below the destination root, as the copy
  // workers name files ("sub/", "./" for the root), the way rsync lists
  // them; otherwise by their destination path.
  bool relative_directory_lines = false;
  bool defer_planning = false;  // hold every batch until all are known
  // Keep every planned destination (for deletions and for refusing two
  // sources on one destination). A copy of one scanned source without
  // deletions needs none: the entries of one walk never share a path.
  bool track_claims = true;
  // A --mapping copy without deletions: no two of its lines share a
  // destination (the manifest and the mapping planner refuse that), so of
  // the claims only directories are kept, which an implicit parent and the
  // later line naming it share. One claim a file was most of the memory of
  // a manifest of millions of lines.
  bool claim_directories_only = false;
  bool use_batch_plan_request = true;
  bool socket_nodes = false;  // the destination can create socket nodes
  PlacementPrecondition precondition;
  std::optional<ContainerGuard> guard;
  // With deferred planning: creates the missing destination root once no
  // collision was refused, and answers its root text as requests name it.
  std::function<Result<std::string>()> create_deferred_root;
  // The copy made the missing destination root below a command-restricted
  // receiver, which makes what it creates private: the root's mode is asked
  // for at the end with the other directories'.
  bool confined_root_created = false;
};

class HeldBatches;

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

  // Planning on a thread of its own, so that the caller collects the next
  // batch of a scan while this one is planned. Between begin_planning_thread
  // and end_planning_thread, plan_destination_batch hands its batch over
  // and returns (it waits only while another batch already waits for the
  // planner), and in_planning_order runs `step` on the planning thread once
  // every batch handed over before it is planned: what the caller reports
  // between batches keeps its place among the planner's own lines. `source`
  // must outlive end_planning_thread. The first failed batch ends planning:
  // later batches and steps are dropped, and its error is returned by the
  // next hand-over and by end_planning_thread. The caller touches nothing
  // else of the planner in between. Without a thread (none could start),
  // everything runs on the caller's thread as before.
  void begin_planning_thread();
  void in_planning_order(std::function<void()> step);
  Status end_planning_thread();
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

  // Mapped and listed copies. A --mapping copy marks the planner, records
  // which source path each renamed destination comes from and which
  // directories exist only as parents of mapped destinations (full
  // destination texts); entry paths of list batches are destination paths.
  void mark_mapping() { mapping_ = true; }
  void map_source(const std::string& destination_relative, std::string source_relative);
  void add_implicit_parent(std::string full_destination);
  void remove_implicit_parent(const std::string& full_destination);
  bool is_implicit_parent(const std::string& full_destination) const;

  // Fresh-destination totals: what the copy would create below a
  // destination that held nothing before it.
  const std::optional<FreshDestinationTotals>& fresh_totals() const { return fresh_totals_; }
  // Fails with "target {} changed after the placement precondition was
  // checked" when the exact target no longer holds the object recorded at
  // placement (nothing to check without such a precondition).
  Status recheck_placement_precondition();
  // Every destination path a scanned source entry maps to, whether the copy
  // writes it or not, named as requests name them now (empty unless
  // track_claims was set).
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
  // The source a --mapping line names for `relative`, else `relative`.
  std::string_view source_text_of(const std::string& relative) const;
  // A regular file that may need a sidecar. When it became a leaf of the
  // batch, its texts are the leaf's (`leaf`); otherwise they are kept here.
  struct Candidate {
    size_t leaf = SIZE_MAX;
    std::string destination_path;
    std::string display;
  };

  // Batch planning.
  // A scanned entry with its path below the destination root and its
  // full destination text, each made once.
  struct PlacedEntry {
    Entry* entry;  // in the batch's entry list, moved out when it is planned
    std::string relative;
    std::string destination;
    size_t candidate = SIZE_MAX;  // index in the batch's candidates
  };
  // Turns placed entries into a batch; every candidate among them that
  // becomes a leaf learns its leaf index, the others keep their texts.
  std::optional<DestinationBatch> build_batch(std::vector<PlacedEntry> entries,
                                              const PlannedSource& source,
                                              std::string_view destination_base,
                                              std::vector<Candidate>* candidates);
  void place_entry(DestinationBatch& batch, PlacedEntry& placed, const PlannedSource& source);
  Status check_sidecars(DestinationBatch& batch, std::vector<Candidate>& candidates);
  Status reserve_sidecars(const DestinationBatch& batch, const std::vector<Candidate>& candidates,
                          const std::vector<size_t>& asked, std::vector<PathResult> results);
  Status hand_over(DestinationBatch batch);
  PlanningClass planning_class(const Entry& entry) const;
  void report_conflict(std::string_view line);

  // Destination planning proper.
  Status plan_destination_changes(DestinationBatch batch);
  Result<std::vector<std::optional<Entry>>> directory_states(const DestinationBatch& batch);
  Status plan_directories(DestinationBatch& batch, const std::vector<std::optional<Entry>>& states);
  std::vector<size_t> directories_to_plan(const DestinationBatch& batch,
                                          const std::vector<std::optional<Entry>>& states);
  void explain_dry_run_directories(const DestinationBatch& batch,
                                   const std::vector<std::optional<Entry>>& states,
                                   const std::vector<size_t>& kept);
  Status create_planned_directories(const DestinationBatch& batch,
                                    const std::vector<std::optional<Entry>>& states,
                                    const std::vector<size_t>& kept);
  Status plan_leaves(DestinationBatch& batch);
  struct LeafChanges;
  Result<std::vector<std::optional<Entry>>> leaf_states(DestinationBatch& batch);
  bool placement_precondition_holds(const std::string& path, const std::optional<Entry>& state);
  void plan_regular_leaf(const DestinationBatch& batch, const PlannedLeaf& leaf,
                         const std::optional<Entry>& state, bool skip_by_existence,
                         LeafChanges& files);
  void explain_planned_file(const PlannedLeaf& leaf, const std::optional<Entry>& state);
  void plan_link_leaf(const PlannedLeaf& leaf, const std::optional<Entry>& state,
                      bool skip_by_existence, LeafChanges& links);
  Result<bool> apply_batch(std::vector<DestinationMutation> mutations,
                           const std::vector<std::string>& shown, const std::vector<uint8_t>& kinds,
                           bool count_directories);
  void queue_directory_change(const PlannedDirectory& directory,
                              const std::optional<Entry>& observed);
  void publish_planned_file(const DestinationBatch& batch, const PlannedLeaf& leaf,
                            const std::optional<Entry>& destination);
  void explain(std::string_view line);
  // A -v line made only when it is shown: most runs show none, and a dry
  // run of a large tree would otherwise format one line per entry.
  template <class MakeLine>
    requires std::is_invocable_r_v<std::string, MakeLine&>
  void explain(MakeLine&& make_line) {
    if (options_.verbose) explain(std::string_view(make_line()));
  }
  // Moves a held-back batch from the typed root text `old_root` to `root`.
  void rebase(DestinationBatch& batch, const std::string& old_root,
              const std::string& root) const;
  // A destination text as messages show it.
  std::string display_of(std::string_view path) const;
  void refuse_type_change(std::string_view display, std::string_view relative,
                          EntryKind source_kind);
  // A destination change the destination refused: counted, reported with
  // class "io", and with a key a failed "operation_result".
  void report_change_failure(const WireError& failure, std::optional<std::string_view> relative,
                             RecordKind kind);

  Status plan_batch_now(std::vector<Entry> entries, const PlannedSource& source,
                        std::string_view placement_prefix, std::string_view destination_base);
  struct PlanningThread;
  std::unique_ptr<PlanningThread> planning_thread_;

  PlannerSetup setup_;
  std::string initial_root_;  // the root text the claims below are named under
  const CopyWorkerOptions& options_;
  RemoteSession& session_;
  CopyScheduler& scheduler_;
  ProgressReporter& progress_;

  bool stop_planning_ = false;
  uint64_t partial_name_count_ = 0;
  SidecarReservations reserved_sidecars_;
  std::unordered_map<std::string, std::string> partial_named_payloads_;
  std::unordered_set<std::string> sidecar_failures_;
  struct Claim {
    PlanningClass cls = PlanningClass::kNotCopied;
    uint64_t dev = 0;  // a regular file's source identity
    uint64_t ino = 0;
  };
  std::unordered_map<std::string, Claim> claims_;
  bool mapping_ = false;
  std::unordered_map<std::string, std::string> mapped_sources_;
  std::unordered_set<std::string> implicit_parents_;
  std::set<std::string> blocked_parents_;
  std::optional<FreshDestinationTotals> fresh_totals_;
  void count_fresh_object(const Entry& entry, const std::string& full);
  bool left_out_below_mapping_parent(const std::string& full, const std::string& relative,
                                     EntryKind kind);
  std::set<std::string> refused_directories_;
  std::set<std::string> skipped_subtrees_;
  std::set<std::string> planned_creations_;
  std::vector<DestinationBatch> late_batches_;
  std::unique_ptr<HeldBatches> pending_batches_;  // while planning is deferred
  std::vector<DeferredChange> deferred_;
  DryRunCounts dry_run_;
  std::vector<std::pair<std::string, std::string>> dry_run_directories_;
  std::vector<std::pair<std::string, std::string>> dry_run_directory_keys_;  // (key, reason)
};

// An implicit parent of mapped destinations, as the mapping planner makes
// it: a directory entry of no source object (device and inode 0).
inline bool is_synthetic_parent(const Entry& entry) {
  return entry.kind == EntryKind::kDir && entry.dev == 0 && entry.ino == 0;
}

// "directory", "regular file", "symlink", "FIFO", "socket", "character
// device", "block device" or "unsupported entry".
std::string_view entry_kind_name(EntryKind kind);

// The "sidecar slot" of a partial-file path: its directory part and its
// last 16 bytes.
std::string sidecar_key(std::string_view path);

// True when the destination state alone shows that the copy will write no
// partial file for this regular file: the quick check (size and
// modification time at the destination's precision) finds it unchanged and
// nothing asks for a content comparison (--checksum, an expected digest).
// Such a target needs no sidecar, so none is reserved for it: a sidecar
// that is never created cannot collide with anything.
bool sidecar_unneeded(const CopyWorkerOptions& options, std::string_view relative,
                      const Entry& source, const std::optional<Entry>& destination);

}  // namespace vez
