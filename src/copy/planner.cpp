// Destination planning works batch by batch so that the copy's workers can
// start on the first files while the scan goes on: one request per batch
// learns the partial-file paths of its regular files (and, where allowed,
// the destination state of every entry of the batch), one more learns what
// the destination holds, and one apply request carries the batch's
// directory creations. Decisions that must hold across batches (a refused
// directory, a skipped subtree, a reserved sidecar, the first claim of a
// destination) live in the planner's tables, which only grow during the
// scan, so a later batch meets every earlier decision.
//
// Entries whose own names look like partial files are planned last, in
// late batches: by then every regular file of the copy has reserved its
// sidecar, so a payload that would land on another target's sidecar is
// always noticed, whichever order the scan produced them in.
#include "copy/planner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "base/mutex.h"
#include "base/text.h"
#include "copy/copy_records.h"
#include "copy/held_batches.h"
#include "copy/session_requests.h"
#include "fsops/batch_pool.h"
#include "fsops/error_class.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "session/remote_session.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// Deferred metadata changes go to the destination in sends of at most this many mutations; for
// example 2,500 queued changes make three sends of 1,000, 1,000 and 500.
constexpr size_t kApplyChunk = 1000;

// Tests each '/'-separated component of the path with is_partial_file_name, left to right, and
// stops at the first match. For "a/b/c" it tests "a", then "b", then "c". An empty path tests
// nothing and gives false. A leading '/' makes the first component tested the empty text.
bool any_component_is_partial(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    // When no slash is left, substr(0, npos) is the whole remaining text, so the last component is
    // tested before the loop breaks.
    if (is_partial_file_name(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Gives the escaped path with a trailing '/' so directory lines read as directories: "dir" becomes
// "dir/", "dir/" stays as it is, and an empty escaped text becomes "/".
std::string shown_directory(std::string_view path) {
  std::string text = escape_path_for_display(path);
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// True when `path`, or one of its ancestors longer than `root`, is in `set`.
bool path_or_ancestor_in_set(const std::set<std::string>& set, std::string_view path,
                             std::string_view root) {
  // An empty set needs no walk, which saves building a std::string for each ancestor when nothing
  // has been refused or skipped.
  if (set.empty()) return false;
  if (set.contains(std::string(path))) return true;
  // Walks the ancestors from the longest to the shortest by searching back from the previous
  // slash, and stops once a slash lies at or before root.size(). The root itself is therefore
  // never tested as an ancestor. With root "/d" and path "/d/a/b", it tests "/d/a" (slash at 4),
  // and the next slash, at 2, ends the walk. The slash == 0 case ends the walk instead of
  // computing slash - 1, which would wrap around.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > root.size();
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    if (set.contains(std::string(path.substr(0, slash)))) return true;
  }
  return false;
}

// Copies the wanted mode, owner, group and modification time, in that order, into the Meta that
// the metadata mutations carry.
Meta meta_of(const WantedMetadata& w) { return Meta{w.mode, w.uid, w.gid, w.mtime, w.mtime_nsec}; }

// Running out of space or quota is treated apart from every other per-path error. Each apply step
// that checks for it fails the whole step with it instead of only reporting that path and going
// on, since later paths would meet the same condition.
bool capacity_failure(const WireError& e) {
  return e.io_kind &&
         (*e.io_kind == ErrorClass::kNoSpace || *e.io_kind == ErrorClass::kQuotaExceeded);
}

}  // namespace

// Gives the kind's name for messages such as "destination is symlink". kOther and any kind not
// listed are named "unsupported entry".
std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::kDir:
      return "directory";
    case EntryKind::kFile:
      return "regular file";
    case EntryKind::kSymlink:
      return "symlink";
    case EntryKind::kFifo:
      return "FIFO";
    case EntryKind::kSocket:
      return "socket";
    case EntryKind::kCharDev:
      return "character device";
    case EntryKind::kBlockDev:
      return "block device";
    default:
      return "unsupported entry";
  }
}

// The key under which sidecar reservations and partial-named payloads are matched. Both tables are
// filled with keys made here, so a payload and a sidecar meet only when their keys are equal.
std::string sidecar_key(std::string_view path) { return partial_name_key(path); }

namespace {
// A mapped source text, when there is one, replaces the entry's own path, so the source path and
// the source reference of a mapped leaf both point at the mapped file.
std::string_view leaf_source_path(const PlannedLeaf& leaf) {
  return leaf.mapped_source ? std::string_view(*leaf.mapped_source)
                            : std::string_view(leaf.source.path);
}
}  // namespace

// An empty relative path means the leaf is the source root itself, so it is shown by the last
// component of the root text. Every other leaf is shown by its relative path.
std::string leaf_display(const DestinationBatch& batch, const PlannedLeaf& leaf) {
  return leaf.relative.empty()
             ? escape_path_for_display(last_path_component(batch.source->root_text))
             : escape_path_for_display(leaf.relative);
}

// Full source path: the source's root text joined with the leaf's own or mapped source path.
std::string leaf_source_text(const DestinationBatch& batch, const PlannedLeaf& leaf) {
  return join_path_text(batch.source->root_text, leaf_source_path(leaf));
}

// Same location as leaf_source_text, but expressed against the registered root's reference instead
// of the root text.
RegisteredPath leaf_source_reference(const DestinationBatch& batch, const PlannedLeaf& leaf) {
  return RegisteredPath{batch.source->reference.root,
                        join_path_text(batch.source->reference.relative, leaf_source_path(leaf))};
}

// Batches and steps handed to the planning thread, in order.
struct DestinationPlanner::PlanningThread {
  // One queued unit of work. A job carrying entries is a batch for plan_batch_now, and the other
  // fields give its source and texts. A job without entries runs `step`. The source is held by
  // pointer, so the caller's PlannedSource must outlive the queued batch.
  struct Job {
    std::optional<std::vector<Entry>> entries;  // a batch, or else `step`
    const PlannedSource* source = nullptr;
    std::string placement_prefix;
    std::string destination_base;
    std::function<void()> step;
  };

  // Guards the queue, the counters and the failure. The planning itself runs with this mutex
  // released.
  Mutex mutex;
  // Signalled whenever a job is queued or taken, and when closing begins. Both the planning thread
  // and a caller waiting to hand over a batch wait on it.
  CondVar changed;
  std::deque<Job> jobs GUARDED_BY(mutex);
  // Number of batch jobs queued but not yet taken; steps are not counted. plan_destination_batch
  // waits until it is zero, so at most one batch waits behind the one being planned.
  size_t batches_waiting GUARDED_BY(mutex) = 0;
  // Set by end_planning_thread. The thread still drains every queued job before it returns.
  bool closing GUARDED_BY(mutex) = false;
  // The first failing job's error. Once it is set, later jobs are taken off the queue but never
  // run, so no later error can replace it.
  std::optional<Error> failure GUARDED_BY(mutex);
  std::optional<platform::Thread> thread;

  // The thread's loop: it waits for a job or for closing, takes the front job and runs it outside
  // the lock, then records a failure under the lock.
  void run(DestinationPlanner& planner) {
    MutexLock lock(mutex);
    for (;;) {
      while (jobs.empty() && !closing) changed.wait(mutex);
      // The queue is empty only when closing is set here, so the thread ends only after every
      // queued job has been taken.
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      // Taking a batch frees the one waiting slot, and the notify wakes a caller blocked in
      // plan_destination_batch.
      if (job.entries) --batches_waiting;
      changed.notify_all();
      // After a failure, queued jobs are dropped without running. Their batches are lost, and the
      // caller learns of the failure on its next hand-over or from end_planning_thread.
      if (failure) continue;
      // Released while planning, so the caller can queue the next batch (and wait for its turn)
      // while this batch is planned.
      lock.unlock();
      Status done;
      try {
        // A batch job moves its entries into plan_batch_now. Any other job runs its step, whose
        // outcome is not recorded as a failure.
        if (job.entries) {
          done = planner.plan_batch_now(std::move(*job.entries), *job.source,
                                        job.placement_prefix, job.destination_base);
        } else {
          job.step();
        }
      } catch (...) {
        // The caller may be waiting to hand over its next batch: it must
        // hear that planning ended.
        done = fail("planning thread panicked");
      }
      // Destroys the job's entries and step closure before the mutex is taken again, so that work
      // is not done while holding it.
      job = {};
      lock.lock();
      // Only a failed Status is stored; a step job leaves `done` at its default value.
      if (!done) failure = std::move(done.error());
    }
  }
};

// Keeps the setup and binds references to the options, session, scheduler and progress it names;
// each of those must outlive the planner.
DestinationPlanner::DestinationPlanner(PlannerSetup setup)
    : setup_(std::move(setup)),
      options_(*setup_.options),
      session_(*setup_.destination),
      scheduler_(*setup_.scheduler),
      progress_(*setup_.progress) {
  // With deferred planning, built batches are held here until refuse_destination_collisions has
  // looked for duplicate destinations. Without it, each batch is planned against the destination
  // as soon as it is built.
  if (setup_.defer_planning) pending_batches_ = std::make_unique<HeldBatches>();
  fresh_totals_ = setup_.fresh_totals;
  // The root as first given. planned_targets maps claims made under it onto the current root if
  // create_deferred_root later replaces it.
  initial_root_ = setup_.destination_root;
  // A confined root that was just created, in a copy that does not preserve permissions, gets a
  // queued receiver-mode change with mode 0755 so that it is handled like the directories the copy
  // creates.
  if (setup_.confined_root_created &&
      !(metadata_preserve_mask_for_path(options_, "") & metadata_flag::kPermissions)) {
    DeferredChange root;
    root.path = setup_.destination_root;
    root.meta.mode = S_IFDIR | 0755;
    root.flags = metadata_flag::kReceiverMode;
    // The depth orders this change among the others when apply_destination_changes sorts them
    // deepest first.
    root.depth = path_depth(root.path);
    deferred_.push_back(std::move(root));
  }
}

// Lists every claimed destination and whether it is a directory, moved onto the current root. With
// initial root "/t/x" and current root "/t/y", the claim "/t/x/a" becomes "/t/y/a" and "/t/x"
// becomes "/t/y". A claim outside the initial root, such as "/t/xa", is left out.
PlannedTargets DestinationPlanner::planned_targets() const {
  PlannedTargets targets;
  // Reserving space for every claim is an upper bound, since claims outside the initial root are
  // dropped.
  targets.reserve(claims_.size());
  const std::string& root = setup_.destination_root;
  for (const auto& [path, claim] : claims_) {
    bool directory = claim.cls == PlanningClass::kDirectory;
    // When the root was never replaced, every claim is listed as it stands.
    if (root == initial_root_) {
      targets.emplace(path, directory);
    } else if (path == initial_root_) {
      targets.emplace(root, directory);
    } else if (path.size() > initial_root_.size() && path.starts_with(initial_root_) &&
               path[initial_root_.size()] == '/') {
      targets.emplace(join_path_text(root, std::string_view(path).substr(initial_root_.size() + 1)),
                      directory);
    }
  }
  return targets;
}

// Records the source text that a destination takes under the mapping. place_entry looks it up by
// the entry's path, and source_text_of by the relative path.
void DestinationPlanner::map_source(const std::string& destination_relative,
                                    std::string source_relative) {
  mapped_sources_[destination_relative] = std::move(source_relative);
}

// Implicit parents are full destination paths that exist as parents of mapped destinations. If a
// non-directory blocks one, directories_to_plan moves it to blocked_parents_ instead of refusing
// it.
void DestinationPlanner::add_implicit_parent(std::string full_destination) {
  implicit_parents_.insert(std::move(full_destination));
}

void DestinationPlanner::remove_implicit_parent(const std::string& full_destination) {
  implicit_parents_.erase(full_destination);
}

bool DestinationPlanner::is_implicit_parent(const std::string& full_destination) const {
  return implicit_parents_.contains(full_destination);
}

// Adds one entry to the totals for a fresh destination, in objects and in bytes for regular files.
// Files outside the size limits are not counted, and neither is the root directory when it was
// already created. Each total saturates instead of wrapping: with required_bytes at UINT64_MAX -
// 10, a 20-byte file sets limits_exceeded and leaves the bytes unchanged.
void DestinationPlanner::count_fresh_object(const Entry& entry, const std::string& full) {
  if (!fresh_totals_) return;
  FreshDestinationTotals& t = *fresh_totals_;
  if (entry.kind == EntryKind::kFile && ((options_.max_size && entry.size > *options_.max_size) ||
                                         (options_.min_size && entry.size < *options_.min_size))) {
    return;
  }
  if (entry.kind == EntryKind::kDir && t.root_already_created && full == setup_.destination_root) {
    return;
  }
  // Once required_objects reaches UINT64_MAX, it stops growing and only the limits flag records
  // the extra object.
  if (t.required_objects == UINT64_MAX) {
    t.limits_exceeded = true;
  } else {
    ++t.required_objects;
  }
  if (entry.kind == EntryKind::kFile) {
    if (entry.size > UINT64_MAX - t.required_bytes) {
      t.limits_exceeded = true;
    } else {
      t.required_bytes += entry.size;
    }
  }
}

// Below a directory that was refused, nothing is planned; below an implicit
// parent of a mapped destination that an existing file or symlink blocks,
// every entry is refused once (the blocked parent itself silently).
bool DestinationPlanner::left_out_below_mapping_parent(const std::string& full,
                                                       const std::string& relative,
                                                       EntryKind kind) {
  // Checked in order: anything at or below a refused directory is dropped without a word, and
  // anything outside every blocked parent is kept.
  const std::string& root = setup_.destination_root;
  if (path_or_ancestor_in_set(refused_directories_, full, root)) return true;
  if (!path_or_ancestor_in_set(blocked_parents_, full, root)) return false;
  // The blocked implicit parent is itself dropped silently, since its blocking was already noted
  // when blocked_parents_ got it.
  if (implicit_parents_.contains(full)) return true;
  // Any other entry below a blocked parent is reported as a conflict, with a failed-operation
  // record whose retryable value is "unknown", and is left out.
  std::string line = fmt::format("vez: {}: a file or symlink blocks an implicit mapping parent",
                                 escape_path_for_display(display_of(full)));
  report_conflict(line);
  write_failed_operation_result(progress_, options_.dry_run,
                                FailedOperation{.dst = relative,
                                                .src = source_text_of(relative),
                                                .kind = record_kind_of(kind),
                                                .retryable = "unknown",
                                                .failure_class = "conflict",
                                                .message = line});
  return true;
}

// The thread's error is discarded here; a caller that needs it calls end_planning_thread first,
// after which this call does nothing.
DestinationPlanner::~DestinationPlanner() { (void)end_planning_thread(); }

// Gives the mapped source text recorded for this relative path, or the path itself when there is
// none.
std::string_view DestinationPlanner::source_text_of(const std::string& relative) const {
  auto mapped = mapped_sources_.find(relative);
  return mapped != mapped_sources_.end() ? std::string_view(mapped->second)
                                         : std::string_view(relative);
}

// Moves every destination text of a batch from old_root to root with the same prefix rule
// planned_targets uses: the root itself, or a path that continues with '/' after it. Other paths
// are left as they are.
void DestinationPlanner::rebase(DestinationBatch& batch, const std::string& old_root,
                                const std::string& root) const {
  auto move = [&](std::string& path) {
    if (path == old_root) {
      path = root;
    } else if (path.size() > old_root.size() && path.starts_with(old_root) &&
               path[old_root.size()] == '/') {
      path = join_path_text(root, std::string_view(path).substr(old_root.size() + 1));
    }
  };
  move(batch.base);
  for (PlannedDirectory& d : batch.directories) move(d.destination_path);
  for (PlannedLeaf& l : batch.leaves) move(l.destination_path);
}

// Turns an internal destination path into the one users are shown. With no display root, or one
// equal to the root, the path is returned as it is. Otherwise, with root "/" and display root
// "dest", "/a" becomes "dest" joined with "a". With root "/r", "/r/a" becomes the display root
// joined with "a", while "/rx" is returned unchanged.
std::string DestinationPlanner::display_of(std::string_view path) const {
  const std::string& root = setup_.destination_root;
  if (setup_.destination_display_root.empty() || root == setup_.destination_display_root) {
    return std::string(path);
  }
  if (path == root) return setup_.destination_display_root;
  if (path.size() > root.size() && path.starts_with(root) &&
      (root.back() == '/' || path[root.size()] == '/')) {
    return join_path_text(setup_.destination_display_root,
                          path.substr(root.size() + (root.back() == '/' ? 0 : 1)));
  }
  return std::string(path);
}

// Printed only with verbose output; a dry run's reasons reach the user through these lines.
void DestinationPlanner::explain(std::string_view line) {
  if (options_.verbose) print_human_line(line);
}

void DestinationPlanner::report_conflict(std::string_view line) {
  report_copy_error(progress_, line, "conflict", std::nullopt);
}

// Reports that an existing destination cannot be turned into the source's kind. The wording
// depends on whether the source is a directory. The failed-operation record carries no source, and
// its retryable value is "no".
void DestinationPlanner::refuse_type_change(std::string_view display, std::string_view relative,
                                            EntryKind source_kind) {
  bool source_is_directory = source_kind == EntryKind::kDir;
  std::string line = source_is_directory
                         ? fmt::format("vez: cannot replace non-directory {} with a directory",
                                       escape_path_for_display(display))
                         : fmt::format("vez: cannot replace directory {} with a non-directory",
                                       escape_path_for_display(display));
  report_conflict(line);
  write_failed_operation_result(progress_, options_.dry_run,
                                FailedOperation{.dst = relative,
                                                .kind = record_kind_of(source_kind),
                                                .retryable = "no",
                                                .failure_class = "conflict",
                                                .message = line});
}

// Every destination-side failure is reported as an "io" error with its classified OS kind. A
// failed-operation record is written only when the caller names the relative path.
void DestinationPlanner::report_change_failure(const WireError& failure,
                                               std::optional<std::string_view> relative,
                                               RecordKind kind) {
  Error error = error_from_wire(failure);
  std::optional<std::string_view> os_kind = classify_error_for_results(error);
  report_copy_error(progress_, fmt::format("vez: {}", failure.message), "io", os_kind);
  if (!relative) return;
  write_failed_operation_result(progress_, options_.dry_run,
                                FailedOperation{.dst = *relative,
                                                .kind = kind,
                                                .retryable = "unknown",
                                                .failure_class = "io",
                                                .os_kind = os_kind,
                                                .message = failure.message});
}

// Writes the dry run's gathered directory creations as trace records, in the order they were
// planned, then empties the list so a later call does not write them again.
void DestinationPlanner::trace_planned_directory_creations() {
  for (const auto& [relative, reason] : dry_run_directory_keys_) {
    if (relative.empty()) continue;  // the destination root itself
    write_planner_trace(progress_, RecordKind::kDirectory, relative, std::nullopt, reason);
  }
  dry_run_directory_keys_.clear();
}

// Symlinks are copied only with links on. FIFOs and device nodes need specials. Sockets also need
// the setup's socket_nodes. Directories and regular files are always kept here, and any other kind
// is not copied.
PlanningClass DestinationPlanner::planning_class(const Entry& entry) const {
  switch (entry.kind) {
    case EntryKind::kDir:
      return PlanningClass::kDirectory;
    case EntryKind::kFile:
      return PlanningClass::kFile;
    case EntryKind::kSymlink:
      return options_.links ? PlanningClass::kLinkOrSpecial : PlanningClass::kNotCopied;
    case EntryKind::kFifo:
    case EntryKind::kCharDev:
    case EntryKind::kBlockDev:
      return options_.specials ? PlanningClass::kLinkOrSpecial : PlanningClass::kNotCopied;
    case EntryKind::kSocket:
      return options_.specials && setup_.socket_nodes ? PlanningClass::kLinkOrSpecial
                                                      : PlanningClass::kNotCopied;
    default:
      return PlanningClass::kNotCopied;
  }
}

// ---------------------------------------------------------------------------
// The planning thread

void DestinationPlanner::begin_planning_thread() {
  // A second call keeps the thread that is already running.
  if (planning_thread_) return;
  auto state = std::make_unique<PlanningThread>();
  PlanningThread* raw = state.get();
  // The thread reaches its state only through `raw`, which stays valid once the state is moved
  // into planning_thread_.
  auto started = platform::start_thread("vez-plan", [this, raw] { raw->run(*this); });
  // Without a thread of its own planning stays on the caller's thread.
  if (!started) return;
  state->thread = std::move(*started);
  planning_thread_ = std::move(state);
}

// Runs the step after every batch handed over before it, so the step sees their decisions. Without
// a thread it runs at once. Once the thread has failed, the step is dropped without running.
void DestinationPlanner::in_planning_order(std::function<void()> step) {
  if (!planning_thread_) {
    step();
    return;
  }
  PlanningThread& t = *planning_thread_;
  MutexLock lock(t.mutex);
  if (t.failure) return;
  t.jobs.push_back(PlanningThread::Job{.step = std::move(step)});
  t.changed.notify_all();
}

// Closes the queue, waits for the thread to finish every queued job, and returns its first
// failure. Because planning_thread_ is moved out first, any later call, the destructor's included,
// returns at once.
Status DestinationPlanner::end_planning_thread() {
  if (!planning_thread_) return {};
  std::unique_ptr<PlanningThread> t = std::move(planning_thread_);
  {
    MutexLock lock(t->mutex);
    t->closing = true;
    t->changed.notify_all();
  }
  t->thread->join();
  MutexLock lock(t->mutex);
  if (t->failure) return fail(std::move(*t->failure));
  return {};
}

// Hands a batch to the planning thread, or plans it at once when there is none. The caller blocks
// while a previous batch is still waiting, which bounds the batches held in memory to about two.
Status DestinationPlanner::plan_destination_batch(std::vector<Entry> entries,
                                                  const PlannedSource& source,
                                                  std::string_view placement_prefix,
                                                  std::string_view destination_base) {
  if (!planning_thread_) {
    return plan_batch_now(std::move(entries), source, placement_prefix, destination_base);
  }
  PlanningThread& t = *planning_thread_;
  MutexLock lock(t.mutex);
  while (t.batches_waiting > 0 && !t.failure) t.changed.wait(t.mutex);
  // The error is copied rather than moved, so end_planning_thread can still return it.
  if (t.failure) return fail(*t.failure);
  t.jobs.push_back(PlanningThread::Job{.entries = std::move(entries),
                                       .source = &source,
                                       .placement_prefix = std::string(placement_prefix),
                                       .destination_base = std::string(destination_base)});
  ++t.batches_waiting;
  t.changed.notify_all();
  return {};
}

// ---------------------------------------------------------------------------
// Batch planning

Status DestinationPlanner::plan_batch_now(std::vector<Entry> entries, const PlannedSource& source,
                                          std::string_view placement_prefix,
                                          std::string_view destination_base) {
  // Once a conflict has stopped planning, every later batch is dropped without work.
  if (stop_planning_) return {};
  std::vector<Candidate> candidates;
  std::vector<PlacedEntry> main_list;
  std::vector<PlacedEntry> late_list;
  main_list.reserve(entries.size());
  // Each entry's texts depend on that entry alone: they are made on the
  // metadata pool, and everything that consults or changes the planner's
  // tables follows in the batch's order.
  struct Texts {
    std::string relative;
    std::string destination;
    bool late = false;
    bool partial_name = false;      // the entry's own name looks like a partial file
    bool partial_landing = false;   // so does its destination's last component
  };
  // The per-worker state is an unused int; each worker's result depends on its own entry only, so
  // the texts can be made in any order.
  std::vector<Texts> texts = parallel_batch_map(
      entries.size(), [] { return 0; },
      [&](int&, size_t i) {
        const Entry& entry = entries[i];
        Texts t;
        t.relative = join_path_text(placement_prefix, entry.path);
        t.destination = join_path_text(destination_base, t.relative);
        std::string_view landing = last_path_component(t.destination);
        t.partial_landing = is_partial_file_name(landing);
        // An entry is late when any component of its relative path looks like a partial file. The
        // source root itself (empty path) is also late when it is not a directory and its
        // destination's last component looks like one.
        t.late = any_component_is_partial(t.relative) ||
                 (entry.path.empty() && entry.kind != EntryKind::kDir && t.partial_landing);
        // The entry's own name is the source root's last component when the entry is the root
        // itself.
        t.partial_name = is_partial_file_name(entry.path.empty()
                                                  ? last_path_component(source.root_text)
                                                  : last_path_component(entry.path));
        return t;
      });
  for (size_t at = 0; at < entries.size(); ++at) {
    Entry& entry = entries[at];
    Texts& t = texts[at];
    bool considered = false;
    // Whether the options copy this kind at all: regular files always, directories only when
    // recursive or listed explicitly, symlinks with links, kOther never, and the other special
    // kinds with specials.
    switch (entry.kind) {
      case EntryKind::kFile:
        considered = true;
        break;
      case EntryKind::kDir:
        considered = options_.recursive || setup_.explicit_list;
        break;
      case EntryKind::kSymlink:
        considered = options_.links;
        break;
      case EntryKind::kOther:
        break;
      default:
        considered = options_.specials;
        break;
    }
    // The texts are moved out here; from now on the placed entry owns them.
    std::string relative = std::move(t.relative);
    std::string destination = std::move(t.destination);
    bool late = t.late;
    size_t candidate = SIZE_MAX;
    if (considered) {
      // Counted only for entries the options copy.
      if (t.partial_name) ++partial_name_count_;
      auto display = [&] {
        return relative.empty() ? escape_path_for_display(last_path_component(source.root_text))
                                : escape_path_for_display(relative);
      };
      // A payload whose destination name looks like a partial file may land on a sidecar another
      // file reserved in an earlier batch. That case is caught here, while reserve_sidecars
      // catches the reverse order, and either stops planning.
      if (t.partial_landing) {
        std::string key = sidecar_key(destination);
        if (auto owner = reserved_sidecars_.owner(key)) {
          report_conflict(
              fmt::format("vez: source payload {} maps to {}, which is the reserved "
                          "sidecar for {}",
                          display(), escape_path_for_display(display_of(destination)), *owner));
          stop_planning_ = true;
        }
        // Only the first payload at a key is remembered, with its display, for reserve_sidecars to
        // name.
        if (!partial_named_payloads_.contains(key)) partial_named_payloads_.emplace(key, display());
      }
      // Only regular files written outside in-place mode need a sidecar, so only they become
      // sidecar candidates.
      if (entry.kind == EntryKind::kFile && !options_.inplace) {
        candidate = candidates.size();
        candidates.emplace_back();
        // A late entry never becomes a leaf of this batch: its texts stay here.
        if (late) candidates.back() = Candidate{SIZE_MAX, destination, display()};
      }
    }
    (late ? late_list : main_list)
        .push_back({&entry, std::move(relative), std::move(destination), candidate});
  }
  // Called only when this batch has at least one file that may need a sidecar.
  if (!candidates.empty()) scheduler_.activate();
  // A sidecar conflict found above drops the whole batch before anything is built or asked of the
  // destination.
  if (stop_planning_) return {};

  // Only the main list carries candidates; build_batch records where each candidate's leaf ended
  // up.
  std::optional<DestinationBatch> batch =
      build_batch(std::move(main_list), source, destination_base, &candidates);
  // Sidecars are checked only when the main batch is not empty, and before the batch is handed
  // over, so a file is never planned before its sidecar is reserved.
  if (batch && !candidates.empty()) VEZ_TRY(check_sidecars(*batch, candidates));
  if (stop_planning_) return {};
  // Late entries wait in their own batch until finish_destination_planning, after every regular
  // file of the copy has reserved its sidecar.
  if (!late_list.empty()) {
    if (auto late = build_batch(std::move(late_list), source, destination_base, nullptr)) {
      late_batches_.push_back(std::move(*late));
    }
  }
  if (batch) return hand_over(std::move(*batch));
  return {};
}

// Places each entry into a new batch that shares a copy of the source. For each candidate it
// records either the index of its leaf or, when place_entry left the file out, its own texts. A
// batch with neither directories nor leaves is not returned.
std::optional<DestinationBatch> DestinationPlanner::build_batch(
    std::vector<PlacedEntry> entries, const PlannedSource& source,
    std::string_view destination_base, std::vector<Candidate>* candidates) {
  DestinationBatch batch;
  batch.base = std::string(destination_base);
  batch.source = std::make_shared<const PlannedSource>(source);
  batch.leaves.reserve(entries.size());
  for (PlacedEntry& placed : entries) {
    size_t leaves_before = batch.leaves.size();
    place_entry(batch, placed, source);
    // Entries that are not candidates, and every entry of a late batch, need no bookkeeping after
    // placing.
    if (candidates == nullptr || placed.candidate == SIZE_MAX) continue;
    Candidate& c = (*candidates)[placed.candidate];
    // A leaf appended during this call belongs to this entry, since place_entry appends at most
    // one.
    if (batch.leaves.size() > leaves_before) {
      c.leaf = leaves_before;
    } else {
      // Left out of the batch: its texts were not moved away.
      c.destination_path = placed.destination;
      c.display = placed.relative.empty()
                      ? escape_path_for_display(last_path_component(source.root_text))
                      : escape_path_for_display(placed.relative);
    }
  }
  // An empty batch yields nothing, so callers skip sidecar checks and hand-over for it.
  if (batch.directories.empty() && batch.leaves.empty()) return std::nullopt;
  return batch;
}

void DestinationPlanner::place_entry(DestinationBatch& batch, PlacedEntry& placed,
                                     const PlannedSource& source) {
  Entry& entry = *placed.entry;
  // Directories of a copy that is neither recursive nor an explicit list are dropped without a
  // word.
  if (entry.kind == EntryKind::kDir && !options_.recursive && !setup_.explicit_list) return;
  std::string& relative = placed.relative;
  std::string& full = placed.destination;
  auto display = [&] {
    return relative.empty() ? escape_path_for_display(last_path_component(source.root_text))
                            : escape_path_for_display(relative);
  };
  // A non-file entry with an expected-digest record is refused as a conflict, unless its path is
  // an implicit parent of the mapping.
  if (entry.kind != EntryKind::kFile && !options_.expected_hashes.empty() &&
      lookup_path_record(options_, relative) != nullptr && !implicit_parents_.contains(full)) {
    report_copy_error_message(progress_, "expected digest requires a regular file");
    write_failed_operation_result(
        progress_, options_.dry_run,
        FailedOperation{.dst = relative,
                        .src = source_text_of(relative),
                        .kind = RecordKind::kFile,
                        .retryable = "no",
                        .failure_class = "conflict",
                        .message = "expected digest requires a regular file"});
    return;
  }
  PlanningClass cls = planning_class(entry);
  bool claimed = false;
  // Without tracked claims every destination is claimed once.
  Claim* claim = nullptr;
  bool first_claim = true;
  // Claims record the first entry that targets each destination. With claim_directories_only, only
  // directories are claimed. try_emplace keeps the existing claim, so a later entry sees the first
  // one's class and identity.
  if (setup_.track_claims &&
      (!setup_.claim_directories_only || cls == PlanningClass::kDirectory)) {
    auto [slot, inserted] = claims_.try_emplace(full, Claim{cls, entry.dev, entry.ino});
    claim = &slot->second;
    first_claim = inserted;
  }
  // A destination is counted once: by its first claim, or by the first
  // kept entry after claims that are not copied.
  bool counted =
      first_claim || (claim->cls == PlanningClass::kNotCopied && cls != PlanningClass::kNotCopied);
  // Rules for a second entry at a claimed destination. An uncopied claim is taken over. Two
  // directories merge. Two regular files are marked `claimed` for the duplicate-destination check.
  // Any other pair, such as a symlink and then a file, is a conflict that stops planning.
  if (!first_claim && cls != PlanningClass::kNotCopied) {
    PlanningClass stored = claim->cls;
    bool conflict = false;
    if (stored == PlanningClass::kNotCopied) {
      *claim = Claim{cls, entry.dev, entry.ino};
    } else if (cls == PlanningClass::kDirectory) {
      conflict = stored != PlanningClass::kDirectory;
    } else if (cls == PlanningClass::kFile) {
      if (stored == PlanningClass::kFile) {
        claimed = true;
      } else {
        conflict = true;
      }
    } else {
      conflict = true;
    }
    if (conflict) {
      report_conflict(fmt::format(
          "vez: {}: two sources map to the same destination {} with conflicting types — "
          "refusing to clobber it",
          display(), escape_path_for_display(display_of(full))));
      stop_planning_ = true;
      return;
    }
  }
  // Uncopied entries are counted as excluded. A socket with specials on is named, since here it is
  // refused only because socket nodes cannot be made. Other kinds are named only when verbose, and
  // kOther never.
  if (cls == PlanningClass::kNotCopied) {
    progress_.files_excluded.fetch_add(1);
    if (entry.kind == EntryKind::kSocket && options_.specials) {
      print_stderr_line(fmt::format(
          "vez: skipping socket \"{}\": this system cannot create socket nodes through a "
          "confined destination",
          display()));
    } else if (entry.kind != EntryKind::kOther && options_.verbose) {
      print_stderr_line(fmt::format("skipping non-regular file \"{}\"", display()));
    }
    return;
  }
  // With a mapping, entries below a refused directory or a blocked implicit parent go no further.
  if (mapping_ && left_out_below_mapping_parent(full, relative, entry.kind)) return;
  if (counted) count_fresh_object(entry, full);
  // Directories take the texts and the entry itself by move; the entry must not be read after
  // this.
  if (cls == PlanningClass::kDirectory) {
    batch.directories.push_back({std::move(full), std::move(relative), std::move(entry)});
    return;
  }
  PlannedLeaf leaf;
  leaf.destination_path = std::move(full);
  // A mapped source, looked up by the entry's own path, replaces the source path this leaf is
  // copied from.
  if (!mapped_sources_.empty()) {
    if (auto mapped = mapped_sources_.find(entry.path); mapped != mapped_sources_.end()) {
      leaf.mapped_source = mapped->second;
    }
  }
  leaf.relative = std::move(relative);
  leaf.regular = entry.kind == EntryKind::kFile;
  // A claimed leaf is a second regular file at the same destination; plan_regular_leaf or
  // refuse_destination_collisions decides on it.
  leaf.claimed = claimed;
  leaf.source = std::move(entry);
  batch.leaves.push_back(std::move(leaf));
}

// True when the copy will not rewrite the file: the destination exists, no checksum comparison was
// asked for, size and modification time say it is unchanged, and no expected-digest record names
// it. These are the same tests that make plan_regular_leaf leave a file alone.
bool sidecar_unneeded(const CopyWorkerOptions& options, std::string_view relative,
                      const Entry& source, const std::optional<Entry>& destination) {
  return destination && !options.checksum &&
         entry_unchanged_by_size_and_mtime(options, relative, source, *destination) &&
         lookup_path_record(options, relative) == nullptr;
}

// With the combined request the batch's destination states come first and
// sidecars are asked for afterwards, only for the files the copy may write:
// in a re-sync most files are unchanged and need none. Every other way of
// planning asks for the sidecars of all candidates at once.
Status DestinationPlanner::check_sidecars(DestinationBatch& batch,
                                          std::vector<Candidate>& candidates) {
  // A candidate placed as a leaf takes its path from the batch; a late or left-out candidate keeps
  // its own.
  auto path_of = [&](const Candidate& c) -> const std::string& {
    return c.leaf == SIZE_MAX ? c.destination_path : batch.leaves[c.leaf].destination_path;
  };
  std::vector<size_t> asked;
  asked.reserve(candidates.size());
  // The combined request is used only when the setup allows it and planning is not deferred, not a
  // dry run, not a fresh destination and not guarded.
  bool combined = setup_.use_batch_plan_request && !pending_batches_ && !options_.dry_run &&
                  !setup_.fresh_destination && !setup_.guard;
  if (combined) {
    // One request asks for the states of every directory and leaf of the batch.
    req::PlanBatch request;
    request.copy_id = options_.partial_identity;
    request.directory_paths.reserve(batch.directories.size());
    for (const auto& d : batch.directories) request.directory_paths.push_back(d.destination_path);
    request.other_paths.reserve(batch.leaves.size());
    for (const auto& l : batch.leaves) request.other_paths.push_back(l.destination_path);
    auto reply = session_.round_trip(std::move(request));
    if (!reply) return fail(std::move(reply.error()).context("plan destination batch"));
    auto answer = error_with_context_message(std::move(*reply), "plan destination batch");
    if (!answer) return fail(std::move(answer.error()));
    auto* plan = std::get_if<resp::BatchPlan>(&*answer);
    // The answer must bring no sidecar paths, since those are asked for separately below, one
    // state per directory and, when present, one per leaf. Anything else fails planning as an
    // unexpected response.
    if (plan == nullptr || !plan->partial_paths.empty() ||
        plan->directories.size() != batch.directories.size() ||
        (plan->others && plan->others->size() != batch.leaves.size())) {
      return fail(unexpected_response(*answer));
    }
    // Stored on the batch so directory_states and leaf_states reuse them instead of asking again.
    batch.directory_states = std::move(plan->directories);
    if (plan->others) batch.leaf_states = std::move(*plan->others);
    // Candidates with a known destination state that the copy will not rewrite are left out. Late
    // and left-out candidates have no state here and are always asked for.
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (c.leaf != SIZE_MAX && batch.leaf_states) {
        const PlannedLeaf& leaf = batch.leaves[c.leaf];
        if (sidecar_unneeded(options_, leaf.relative, leaf.source, (*batch.leaf_states)[c.leaf])) {
          continue;
        }
      }
      asked.push_back(i);
    }
    // When every file is unchanged, no second request is sent at all.
    if (asked.empty()) return {};
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) asked.push_back(i);
  }
  std::vector<std::string> paths;
  paths.reserve(asked.size());
  for (size_t i : asked) paths.push_back(path_of(candidates[i]));
  // One path result per asked candidate, either the sidecar path or the reason none could be made;
  // results match `asked` by position.
  auto reply = session_.round_trip(
      req::CheckPaths{std::move(paths), options_.partial_identity, std::nullopt});
  if (!reply) return fail(std::move(reply.error()).context("compute sidecar paths"));
  auto answer = error_with_context_message(std::move(*reply), "compute sidecar paths");
  if (!answer) return fail(std::move(answer.error()));
  auto* path_results = std::get_if<resp::PathResults>(&*answer);
  if (path_results == nullptr || path_results->results.size() != asked.size()) {
    return fail(unexpected_response(*answer));
  }
  return reserve_sidecars(batch, candidates, asked, std::move(path_results->results));
}

// The texts and slot keys of the batch are made on the metadata pool (each
// depends on its own file only), and the table takes the batch's
// reservations shard by shard on the pool too (each slot lives in one
// shard, taken in the batch's order); then the conflicts are reported in the
// batch's order, exactly as a one-by-one pass would report them.
Status DestinationPlanner::reserve_sidecars(const DestinationBatch& batch,
                                            const std::vector<Candidate>& candidates,
                                            const std::vector<size_t>& asked,
                                            std::vector<PathResult> results) {
  struct Prepared {
    std::string display;
    std::string key;
    SidecarReservations::Key slot;
  };
  std::vector<Prepared> prepared = parallel_batch_map(
      asked.size(), [] { return 0; },
      [&](int&, size_t k) {
        const Candidate& c = candidates[asked[k]];
        Prepared p;
        p.display = c.leaf == SIZE_MAX ? c.display : leaf_display(batch, batch.leaves[c.leaf]);
        // Keys and slots exist only for candidates whose sidecar path was found.
        if (results[k]) {
          p.key = sidecar_key(*results[k]);
          p.slot = SidecarReservations::key_of(p.key);
        }
        return p;
      });
  // Only successful results are reserved, so earlier_owners has one entry per success, in order;
  // `reserved` walks it below.
  std::vector<SidecarReservations::Key> slots;
  std::vector<std::string_view> owners;
  slots.reserve(asked.size());
  // These views point into `prepared`, which lives until this method returns.
  owners.reserve(asked.size());
  for (size_t k = 0; k < asked.size(); ++k) {
    if (!results[k]) continue;
    slots.push_back(prepared[k].slot);
    owners.push_back(prepared[k].display);
  }
  std::vector<std::optional<std::string>> earlier_owners =
      reserved_sidecars_.reserve_batch(slots, owners);
  size_t reserved = 0;
  for (size_t k = 0; k < asked.size(); ++k) {
    const Candidate& c = candidates[asked[k]];
    const std::string& path =
        c.leaf == SIZE_MAX ? c.destination_path : batch.leaves[c.leaf].destination_path;
    const std::string& display = prepared[k].display;
    // A file with no usable sidecar is reported and remembered in sidecar_failures_, so
    // plan_regular_leaf skips it, but planning goes on.
    if (!results[k]) {
      report_conflict(fmt::format("vez: {}: cannot create a safe sidecar beside {}: {}", display,
                                  escape_path_for_display(display_of(path)), results[k].error()));
      sidecar_failures_.insert(path);
      continue;
    }
    const std::string& sidecar = *results[k];
    const std::string& key = prepared[k].key;
    // A payload that named this sidecar in an earlier pass lands on a sidecar now reserved, so
    // planning stops.
    if (auto it = partial_named_payloads_.find(key); it != partial_named_payloads_.end()) {
      report_conflict(
          fmt::format("vez: source payload {} maps to {}, which is the reserved sidecar for {}",
                      it->second, escape_path_for_display(display_of(sidecar)), display));
      stop_planning_ = true;
    }
    // Advanced only for successful results, in step with the order the slots were reserved in. A
    // sidecar already held by another file is a conflict that stops planning.
    if (const std::optional<std::string>& earlier = earlier_owners[reserved++]) {
      report_conflict(fmt::format("vez: {} and {} require the same sidecar {}", *earlier, display,
                                  escape_path_for_display(display_of(sidecar))));
      stop_planning_ = true;
    }
  }
  return {};
}

// Deferred planning keeps the batch until refuse_destination_collisions; otherwise it is planned
// against the destination now.
Status DestinationPlanner::hand_over(DestinationBatch batch) {
  if (stop_planning_) return {};
  if (pending_batches_) {
    pending_batches_->push(std::move(batch));
    return {};
  }
  return plan_destination_changes(std::move(batch));
}

// Every regular file has reserved its sidecar by now, so the reservation and payload tables are
// emptied before the late batches are planned or held. Held late batches still pass through
// refuse_destination_collisions.
Status DestinationPlanner::finish_destination_planning() {
  reserved_sidecars_.clear();
  partial_named_payloads_.clear();
  std::vector<DestinationBatch> late = std::move(late_batches_);
  late_batches_.clear();
  for (DestinationBatch& batch : late) {
    if (pending_batches_) {
      pending_batches_->push(std::move(batch));
    } else {
      VEZ_TRY(plan_destination_changes(std::move(batch)));
    }
  }
  return {};
}

// Runs only in deferred mode. It groups the held leaves by destination, refuses every destination
// that two or more sources would overwrite, and only then plans all held batches one at a time,
// after creating a deferred root if the setup asks for one.
Status DestinationPlanner::refuse_destination_collisions() {
  if (!pending_batches_) return {};
  // Taking the held batches clears pending_batches_, so plan_regular_leaf no longer treats claimed
  // leaves as deferred.
  std::unique_ptr<HeldBatches> held = std::move(pending_batches_);
  struct Group {
    std::string display;
    std::vector<std::pair<uint64_t, uint64_t>> identities;
  };
  std::map<std::string, Group> groups;  // ascending byte order of the destination
  for (size_t i = 0; i < held->count(); ++i) {
    // Batches without a claimed leaf are not unpacked for this pass.
    if (!held->has_claimed(i)) continue;
    DestinationBatch batch = held->unpack(i);
    for (const PlannedLeaf& leaf : batch.leaves) {
      if (!leaf.claimed) continue;
      auto [group, created] = groups.try_emplace(leaf.destination_path);
      if (created) {
        group->second.display = leaf_display(batch, leaf);
        // The first claimant is not itself marked claimed, so its identity comes from the claim
        // table, and only when that first claim was a regular file.
        auto first = claims_.find(leaf.destination_path);
        if (first != claims_.end() && first->second.cls == PlanningClass::kFile) {
          group->second.identities.emplace_back(first->second.dev, first->second.ino);
        }
      }
      group->second.identities.emplace_back(leaf.source.dev, leaf.source.ino);
    }
  }
  if (!groups.empty()) {
    std::vector<std::string> paths;
    for (const auto& [path, group] : groups) paths.push_back(path);
    // The answers come in the order of `paths`, which is the map's ascending order, so `i` matches
    // each group as the map is walked again.
    VEZ_TRY(auto found, remote_stat_paths(session_, paths, std::nullopt, false));
    size_t i = 0;
    for (const auto& [path, group] : groups) {
      const std::optional<Entry>& existing = found[i++];
      size_t collected = group.identities.size();
      size_t remaining = collected;
      // On the same machine, sources that are the very object already at the destination do not
      // count. With two sources that both have the existing file's device and inode, nothing
      // remains and no error is raised; the message still names the count collected.
      if (existing && options_.same_machine) {
        remaining =
            std::count_if(group.identities.begin(), group.identities.end(), [&](const auto& id) {
              return id.first != existing->dev || id.second != existing->ino;
            });
      }
      if (remaining == 0) continue;
      report_copy_error_message(
          progress_,
          fmt::format("vez: {}: {} sources map to the same destination {} — refusing "
                      "to clobber it",
                      group.display, collected, escape_path_for_display(display_of(path))));
      stop_planning_ = true;
    }
  }
  // Any duplicate destination stops planning before a single held batch is planned.
  if (stop_planning_) return {};
  std::optional<std::string> typed_root;
  // The typed root is replaced by the one just created, and each batch is rebased onto it; the
  // callback is cleared so it runs once.
  if (setup_.create_deferred_root) {
    VEZ_TRY(std::string root, setup_.create_deferred_root());
    typed_root = setup_.destination_root;
    setup_.destination_root = std::move(root);
    setup_.create_deferred_root = nullptr;
  }
  // One batch unpacked at a time: the plan never holds the tree twice.
  for (size_t i = 0; i < held->count(); ++i) {
    DestinationBatch batch = held->unpack(i);
    // Released right after unpacking, so the held form and the unpacked form of a batch are not
    // both kept.
    held->release(i);
    if (typed_root) rebase(batch, *typed_root, setup_.destination_root);
    // Collisions were settled above. Cleared, since plan_regular_leaf would otherwise refuse these
    // leaves now that pending_batches_ is null.
    for (PlannedLeaf& leaf : batch.leaves) leaf.claimed = false;
    VEZ_TRY(plan_destination_changes(std::move(batch)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Destination planning proper

Status DestinationPlanner::recheck_placement_precondition() {
  const PlacementPrecondition& p = setup_.precondition;
  if (p.kind != PlacementPrecondition::Kind::kPresentObject &&
      p.kind != PlacementPrecondition::Kind::kSameObject) {
    return {};
  }
  VEZ_TRY(std::optional<Entry> entry, stat_single_path(session_, p.exact_path, false));
  if (!entry || entry->dev != p.dev || entry->ino != p.ino) {
    return fail(fmt::format("target {} changed after the placement precondition was checked",
                            escape_path_for_display(display_of(p.exact_path))));
  }
  return {};
}

// Directories go first, so leaves meet the refusals and skips they cause. A conflict found while
// planning directories drops the batch's leaves.
Status DestinationPlanner::plan_destination_changes(DestinationBatch batch) {
  if (stop_planning_) return {};
  VEZ_TRY(recheck_placement_precondition());
  if (!batch.directories.empty()) {
    VEZ_TRY(std::vector<std::optional<Entry>> states, directory_states(batch));
    VEZ_TRY(plan_directories(batch, states));
  }
  if (stop_planning_) return {};
  return plan_leaves(batch);
}

// A fresh destination holds nothing, so every state is absent except the root's, which is statted
// when it already exists. States from the combined request are reused next. A real run stats every
// directory at once, while a dry run asks level by level.
Result<std::vector<std::optional<Entry>>> DestinationPlanner::directory_states(
    const DestinationBatch& batch) {
  size_t n = batch.directories.size();
  if (setup_.fresh_destination) {
    std::vector<std::optional<Entry>> states(n);
    if (!setup_.fresh_root_exists) return states;
    for (size_t i = 0; i < n; ++i) {
      if (batch.directories[i].destination_path != setup_.destination_root) continue;
      VEZ_TRY(auto found,
              remote_stat_paths(session_, {setup_.destination_root}, std::nullopt, false));
      if (!found.empty()) states[i] = std::move(found.front());
    }
    return states;
  }
  if (batch.directory_states) return *batch.directory_states;
  if (!options_.dry_run) {
    std::vector<std::string> paths;
    for (const auto& d : batch.directories) paths.push_back(d.destination_path);
    return remote_stat_paths(session_, paths, std::nullopt, false);
  }
  // A dry run asks level by level: nothing below a directory that is
  // refused, skipped or to be created exists.
  std::vector<std::optional<Entry>> states(n);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Stable sort by depth, so each level is asked after its parents' states and planned creations
  // are known, and the batch's order is kept within a level.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return path_depth(batch.directories[a].relative) < path_depth(batch.directories[b].relative);
  });
  std::set<std::string> absent_here;
  for (size_t at = 0; at < n;) {
    uint64_t depth = path_depth(batch.directories[order[at]].relative);
    std::vector<size_t> ask;
    std::vector<std::string> paths;
    size_t end = at;
    for (; end < n && path_depth(batch.directories[order[end]].relative) == depth; ++end) {
      const std::string& path = batch.directories[order[end]].destination_path;
      // The parent is the text before the last '/'; a path without one has the empty text as its
      // parent.
      std::string parent(
          path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')));
      // A directory below a refusal or skip, or under a parent that is to be created or found
      // absent, cannot exist in a dry run; it is not asked for and is itself marked absent for its
      // own children.
      bool below = path_or_ancestor_in_set(refused_directories_, path, setup_.destination_root) ||
                   path_or_ancestor_in_set(skipped_subtrees_, path, setup_.destination_root) ||
                   path_or_ancestor_in_set(planned_creations_, parent, setup_.destination_root) ||
                   absent_here.contains(parent);
      if (below) {
        absent_here.insert(path);
        continue;
      }
      ask.push_back(order[end]);
      paths.push_back(path);
    }
    if (!paths.empty()) {
      VEZ_TRY(auto found, remote_stat_paths(session_, paths, std::nullopt, false));
      for (size_t i = 0; i < ask.size(); ++i) {
        states[ask[i]] = std::move(found[i]);
        // A missing or non-directory answer marks the path absent, so none of its descendants is
        // asked for; "a" found missing leaves "a/b" unasked and read as missing.
        if (!states[ask[i]] || states[ask[i]]->kind != EntryKind::kDir) {
          absent_here.insert(paths[i]);
        }
      }
    }
    at = end;
  }
  return states;
}

// The batch's directories that planning goes on with: those under a refused
// or skipped directory, left out by the mapping, or meeting a non-directory
// are set aside here (and reported where the user must hear of it).
std::vector<size_t> DestinationPlanner::directories_to_plan(
    const DestinationBatch& batch, const std::vector<std::optional<Entry>>& states) {
  const std::string& root = setup_.destination_root;
  std::vector<size_t> kept;
  for (size_t i = 0; i < batch.directories.size(); ++i) {
    const PlannedDirectory& d = batch.directories[i];
    const std::optional<Entry>& state = states[i];
    const std::string& path = d.destination_path;
    if (path_or_ancestor_in_set(refused_directories_, path, root)) continue;
    if (mapping_ && left_out_below_mapping_parent(path, d.relative, EntryKind::kDir)) continue;
    bool present_dir = state && state->kind == EntryKind::kDir;
    // With only_new, an existing non-directory is kept and the whole directory mapped onto it is
    // skipped, with a notice unless quiet.
    if (options_.only_new && state && !present_dir) {
      if (!options_.quiet) {
        print_stderr_line(
            fmt::format("vez: keeping existing {}; skipping the directory mapped onto it",
                        escape_path_for_display(display_of(path))));
      }
      skipped_subtrees_.insert(path);
      continue;
    }
    // With only_existing, a directory that is missing or not a directory is skipped silently, with
    // everything below it.
    if (options_.only_existing && !present_dir) {
      skipped_subtrees_.insert(path);
      continue;
    }
    // Descendants of a skipped directory are skipped too and recorded themselves, so later lookups
    // find them directly.
    if ((options_.only_new || options_.only_existing) &&
        path_or_ancestor_in_set(skipped_subtrees_, path, root)) {
      skipped_subtrees_.insert(path);
      continue;
    }
    // A non-directory on an implicit mapping parent is not refused here; entries below it are
    // reported one by one by left_out_below_mapping_parent.
    if (state && !present_dir && implicit_parents_.contains(path)) {
      blocked_parents_.insert(path);
      continue;
    }
    // Any other non-directory in the way is refused as a type change, and nothing below it is
    // planned.
    if (state && !present_dir) {
      refuse_type_change(display_of(path), d.relative, EntryKind::kDir);
      refused_directories_.insert(path);
      continue;
    }
    kept.push_back(i);
  }
  return kept;
}

// A dry run changes nothing: a missing directory is counted and traced once per path, and an
// existing one whose requested metadata differs is counted as a metadata-only update.
void DestinationPlanner::explain_dry_run_directories(
    const DestinationBatch& batch, const std::vector<std::optional<Entry>>& states,
    const std::vector<size_t>& kept) {
  for (size_t i : kept) {
    const PlannedDirectory& d = batch.directories[i];
    const std::optional<Entry>& state = states[i];
    const std::string& path = d.destination_path;
    if (!state) {
      // planned_creations_ also lets directory_states treat children of this path as absent in
      // later levels.
      if (planned_creations_.insert(path).second) {
        dry_run_directories_.emplace_back(display_of(path), "destination_missing");
        dry_run_directory_keys_.emplace_back(d.relative, "destination_missing");
        ++dry_run_.directories;
        explain([&] { return fmt::format("create directory {} (destination missing)",
                            shown_directory(display_of(path))); });
      }
    } else if (metadata_difference_bits(options_, d.relative, d.source, *state) != 0) {
      ++dry_run_.metadata_only;
      write_planner_trace(progress_, RecordKind::kDirectory, d.relative, std::nullopt,
                          "metadata_differs");
      explain([&] { return fmt::format("update metadata {} (requested directory metadata differs)",
                          shown_directory(display_of(path))); });
    }
  }
}

// Creates the kept directories in one send, then reports each result. A directory is sent when it
// is missing, when its owner bits lack rwx (0555 & 0700 gives 0500), or when it is the placement's
// exact path that must be absent. Each kept directory that is not synthetic queues its metadata
// change.
Status DestinationPlanner::create_planned_directories(
    const DestinationBatch& batch, const std::vector<std::optional<Entry>>& states,
    const std::vector<size_t>& kept) {
  std::vector<DestinationMutation> creations;
  std::vector<std::string> shown_paths;
  std::vector<std::string> relatives;
  std::vector<uint8_t> existed;
  const PlacementPrecondition& p = setup_.precondition;
  for (size_t i : kept) {
    const PlannedDirectory& d = batch.directories[i];
    const std::optional<Entry>& state = states[i];
    const std::string& path = d.destination_path;
    // A directory another source already planned is created and given its
    // metadata once; a mapped directory line that takes over an implicit
    // parent planned in an earlier batch gives it its own metadata.
    bool synthetic = is_synthetic_parent(d.source);
    // A path already planned in this or an earlier batch is not created again; only a mapped
    // directory line that is not synthetic queues its own metadata change.
    if (!planned_creations_.insert(path).second) {
      if (mapping_ && !synthetic) queue_directory_change(d, state);
      continue;
    }
    bool absent = !state;
    // Only a placement with a precondition marks its exact path.
    bool exact = path == p.exact_path && p.kind != PlacementPrecondition::Kind::kNone;
    bool owner_bits_missing = !absent && (state->mode & 0700) != 0700;
    if (absent || owner_bits_missing || (exact && p.kind == PlacementPrecondition::Kind::kAbsent)) {
      PathPrecondition pre = NoPrecondition{};
      // NewPath makes the creation fail if something appeared at the exact path since it was
      // checked.
      if (exact && p.kind == PlacementPrecondition::Kind::kAbsent) pre = NewPath{};
      // Only permission bits, set-id and sticky bits are sent; the file-type bits are masked off.
      creations.push_back(mutation::CreateDirectory{path, d.source.mode & 07777, pre});
      shown_paths.push_back(path);
      relatives.push_back(d.relative);
      // An existing directory's successful result is not counted as created.
      existed.push_back(absent ? 0 : 1);
    }
    // A directory that exists only as the parent of mapped destinations has
    // no source whose metadata it could take.
    if (!synthetic) queue_directory_change(d, state);
  }
  if (creations.empty()) return {};
  VEZ_TRY(auto results, send_destination_changes(session_, std::move(creations), setup_.guard));
  // A capacity failure on any creation fails the whole batch before any other result is reported.
  for (const auto& r : results) {
    if (r && capacity_failure(*r)) {
      return fail(error_from_wire(*r).context("apply destination changes"));
    }
  }
  // Results line up with `creations`, and with the shown paths, relatives and existed flags built
  // alongside it.
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      if (existed[i]) continue;
      progress_.directories_created.fetch_add(1);
      write_succeeded_operation_result(progress_, relatives[i], RecordKind::kDirectory);
      // The line shows either the relative path, with "./" for the root, or the displayed
      // destination.
      explain(setup_.relative_directory_lines
                  ? (relatives[i].empty() ? std::string("./") : shown_directory(relatives[i]))
                  : shown_directory(display_of(shown_paths[i])));
      continue;
    }
    report_change_failure(*results[i], relatives[i], RecordKind::kDirectory);
    // A failure to create the placement's exact path stops planning, since nothing planned under
    // it can go on.
    if (shown_paths[i] == p.exact_path && p.kind != PlacementPrecondition::Kind::kNone) {
      stop_planning_ = true;
    }
  }
  return {};
}

// A dry run only explains what would be created or updated; a real run creates and queues changes.
Status DestinationPlanner::plan_directories(DestinationBatch& batch,
                                            const std::vector<std::optional<Entry>>& states) {
  std::vector<size_t> kept = directories_to_plan(batch, states);
  if (options_.dry_run) {
    explain_dry_run_directories(batch, states, kept);
    return {};
  }
  return create_planned_directories(batch, states, kept);
}

// Queues the metadata a directory should end with. With permissions preserved, the mask is used as
// it is. A grant-confined receiver adds receiver mode. An existing directory keeps its own mode,
// which is sent back with the permission flag. A signed mapping asks only for receiver mode unless
// a manifest line sets owner, group or time.
void DestinationPlanner::queue_directory_change(const PlannedDirectory& directory,
                                                const std::optional<Entry>& observed) {
  WantedMetadata wanted =
      metadata_overrides_for_path(options_, directory.relative, directory.source);
  MetadataFlags mask = metadata_preserve_mask_for_path(options_, directory.relative);
  DeferredChange change;
  change.path = directory.destination_path;
  change.meta = meta_of(wanted);
  change.depth = path_depth(directory.destination_path);
  if (mask & metadata_flag::kPermissions) {
    change.flags = mask;
  } else if (options_.restricted_grant) {
    // A grant-confined receiver makes the directories it creates private
    // and gives them their mode here, from the source's as the ordinary
    // copy's creation would; an existing one keeps its own.
    change.flags = mask | metadata_flag::kReceiverMode;
  } else if (observed && observed->kind == EntryKind::kDir) {
    // An existing directory keeps its mode.
    change.meta.mode = observed->mode & 07777;
    change.flags = mask | metadata_flag::kPermissions;
  } else {
    change.flags = mask;
  }
  if (options_.restricted_grant && setup_.explicit_list) {
    // Under a signed mapping the receiver keeps the directories the
    // mapping names as it manages them, their modes alone: the metadata a
    // copy keeps by default is not asked for. What a manifest line sets
    // itself beyond a mode still is, and the receiver refuses it.
    auto line = options_.metadata_overrides.find(directory.relative);
    // A manifest line demands more than a mode only when it sets uid, gid or mtime itself.
    const bool demands = line != options_.metadata_overrides.end() &&
                         (line->second.uid || line->second.gid || line->second.mtime);
    if (!demands) change.flags = metadata_flag::kReceiverMode;
  }
  const PlacementPrecondition& p = setup_.precondition;
  // A change to the root under a present-object placement carries the placement's identity, so the
  // receiver refuses it if another object took the root's place.
  if (change.path == setup_.destination_root &&
      (p.kind == PlacementPrecondition::Kind::kPresentObject ||
       p.kind == PlacementPrecondition::Kind::kSameObject)) {
    change.precondition = ExistingPath{p.dev, p.ino};
  }
  deferred_.push_back(std::move(change));
}

// Turns a leaf into a scheduled file record and registers it with the scheduler, along with a copy
// of the destination state when there is one. It also adds the file to the total file and byte
// counts.
void DestinationPlanner::publish_planned_file(const DestinationBatch& batch,
                                              const PlannedLeaf& leaf,
                                              const std::optional<Entry>& destination) {
  ScheduledFileRecord r;
  r.source_path = leaf_source_text(batch, leaf);
  r.source = leaf_source_reference(batch, leaf);
  r.destination_path = leaf.destination_path;
  r.key = leaf.relative;
  r.display_name = leaf_display(batch, leaf);
  r.kind = leaf.source.kind;
  r.size = leaf.source.size;
  r.mtime = leaf.source.mtime;
  r.mtime_nsec = leaf.source.mtime_nsec;
  r.mode = leaf.source.mode;
  r.uid = leaf.source.uid;
  r.gid = leaf.source.gid;
  if (const DigestInput* digest = lookup_path_record(options_, leaf.relative)) {
    r.expected_digest = *digest;
  }
  const PlacementPrecondition& p = setup_.precondition;
  // Only the placement's exact path, under a present- or same-object placement, carries an
  // expected identity.
  if (leaf.destination_path == p.exact_path &&
      (p.kind == PlacementPrecondition::Kind::kPresentObject ||
       p.kind == PlacementPrecondition::Kind::kSameObject)) {
    r.expected_identity = ExistingPath{p.dev, p.ino};
  }
  // Writing in place is used only when asked for, not guarded, and the file has no expected
  // identity to check first.
  r.in_place = options_.inplace && !setup_.guard && !r.has_expected_identity();
  progress_.files_total.fetch_add(1);
  progress_.bytes_total.fetch_add(leaf.source.size);
  scheduler_.register_file(std::move(r),
                           destination ? std::make_shared<const Entry>(*destination) : nullptr);
}

// The changes one batch's leaves ask of the destination, sent together.
struct DestinationPlanner::LeafChanges {
  std::vector<DestinationMutation> changes;
  std::vector<std::string> shown;
  std::vector<uint8_t> kinds;  // 0 metadata, 1 symlink, 2 special

  Status send(DestinationPlanner& planner) {
    if (changes.empty()) return {};
    // Whether every change succeeded is not used here; each failure was already reported.
    VEZ_TRY(planner.apply_batch(std::move(changes), shown, kinds, false));
    return {};
  }
};

// What the destination holds at each leaf (nothing for a fresh destination
// or a path a dry run refused above).
Result<std::vector<std::optional<Entry>>> DestinationPlanner::leaf_states(DestinationBatch& batch) {
  if (batch.leaf_states) {
    std::vector<std::optional<Entry>> states = std::move(*batch.leaf_states);
    batch.leaf_states.reset();
    return states;
  }
  // A fresh destination holds nothing: no states at all (read as absent).
  if (setup_.fresh_destination) return std::vector<std::optional<Entry>>();
  std::vector<std::optional<Entry>> states(batch.leaves.size());
  std::vector<std::string> paths;
  std::vector<size_t> asked;
  for (size_t i = 0; i < batch.leaves.size(); ++i) {
    const std::string& path = batch.leaves[i].destination_path;
    if (options_.dry_run &&
        path_or_ancestor_in_set(refused_directories_, path, setup_.destination_root)) {
      continue;
    }
    paths.push_back(path);
    asked.push_back(i);
  }
  VEZ_TRY(auto found, remote_stat_paths(session_, paths, std::nullopt, false));
  for (size_t i = 0; i < asked.size(); ++i) states[asked[i]] = std::move(found[i]);
  return states;
}

// False, with the planning stopped, when the placement's exact path no
// longer is what the placement checked.
bool DestinationPlanner::placement_precondition_holds(const std::string& path,
                                                      const std::optional<Entry>& state) {
  const PlacementPrecondition& p = setup_.precondition;
  if (path != p.exact_path || p.kind == PlacementPrecondition::Kind::kNone) return true;
  bool matches = p.kind == PlacementPrecondition::Kind::kAbsent
                     ? !state
                     : state && state->dev == p.dev && state->ino == p.ino &&
                           (p.kind != PlacementPrecondition::Kind::kSameObject ||
                            (state->ctime == p.ctime && state->ctime_nsec == p.ctime_nsec));
  if (matches) return true;
  report_copy_error_message(
      progress_, fmt::format("vez: target {} changed after the placement precondition was checked",
                             escape_path_for_display(display_of(path))));
  stop_planning_ = true;
  return false;
}

// Plans each leaf against its destination state until a conflict stops planning; the changes
// gathered up to then are still sent, files before links.
Status DestinationPlanner::plan_leaves(DestinationBatch& batch) {
  if (batch.leaves.empty()) return {};
  VEZ_TRY(std::vector<std::optional<Entry>> states, leaf_states(batch));
  static const std::optional<Entry> kAbsent;
  LeafChanges files;
  LeafChanges links;
  const std::string& root = setup_.destination_root;
  for (size_t i = 0; i < batch.leaves.size() && !stop_planning_; ++i) {
    PlannedLeaf& leaf = batch.leaves[i];
    // An empty state vector, from a fresh destination, reads as absent for every leaf.
    const std::optional<Entry>& state = states.empty() ? kAbsent : states[i];
    const std::string& path = leaf.destination_path;
    if (path_or_ancestor_in_set(refused_directories_, path, root)) continue;
    if (mapping_ && left_out_below_mapping_parent(path, leaf.relative, leaf.source.kind)) continue;
    if (!placement_precondition_holds(path, state)) continue;
    if ((options_.only_new || options_.only_existing) &&
        path_or_ancestor_in_set(skipped_subtrees_, path, root)) {
      continue;
    }
    bool present = state.has_value();
    // only_new skips what exists; only_existing skips what does not.
    bool skip_by_existence = (options_.only_new && present) || (options_.only_existing && !present);
    if (leaf.regular) {
      plan_regular_leaf(batch, leaf, state, skip_by_existence, files);
    } else {
      plan_link_leaf(leaf, state, skip_by_existence, links);
    }
  }
  VEZ_TRY(files.send(*this));
  VEZ_TRY(links.send(*this));
  return {};
}

// Decides whether a regular file is transferred, only has its metadata repaired, or is left out,
// and for what reason.
void DestinationPlanner::plan_regular_leaf(const DestinationBatch& batch, const PlannedLeaf& leaf,
                                           const std::optional<Entry>& state,
                                           bool skip_by_existence, LeafChanges& files) {
  const std::string& path = leaf.destination_path;
  const Entry& source = leaf.source;
  bool present = state.has_value();
  // Files without a usable sidecar were already reported and are not copied.
  if (sidecar_failures_.contains(path)) return;
  if (options_.same_machine && present && state->dev == source.dev && state->ino == source.ino) {
    if (!options_.quiet) {
      print_stderr_line(fmt::format("skipping {}: source and destination are the same file",
                                    leaf_display(batch, leaf)));
    }
    return;
  }
  // Outside deferred planning, a second file at a claimed destination is refused at once and stops
  // planning.
  if (leaf.claimed && !pending_batches_) {
    report_copy_error_message(
        progress_,
        fmt::format("vez: {}: two sources map to the same destination {} — "
                    "refusing to clobber it",
                    leaf_display(batch, leaf), escape_path_for_display(display_of(path))));
    stop_planning_ = true;
    return;
  }
  if ((options_.max_size && source.size > *options_.max_size) ||
      (options_.min_size && source.size < *options_.min_size) || skip_by_existence) {
    return;
  }
  if (present && state->kind == EntryKind::kDir) {
    refuse_type_change(display_of(path), leaf.relative, source.kind);
    return;
  }
  bool transfer = !present;
  if (present) {
    // With skip_newer, a destination file newer than the source is kept: destination mtime 100
    // with 5 ns beats source mtime 100 with 3 ns.
    if (options_.skip_newer && state->kind == EntryKind::kFile &&
        (state->mtime > source.mtime ||
         (state->mtime == source.mtime && state->mtime_nsec > source.mtime_nsec))) {
      return;
    }
    bool quick = entry_unchanged_by_size_and_mtime(options_, leaf.relative, source, *state);
    // A file is transferred when the quick check sees a change, when a checksum comparison is
    // asked for, or, in a real run, when an expected digest has to be verified.
    transfer = !quick || options_.checksum ||
               (!options_.dry_run && lookup_path_record(options_, leaf.relative) != nullptr);
  }
  if (!transfer) {
    progress_.files_unchanged.fetch_add(1);
    progress_.bytes_unchanged.fetch_add(source.size);
    MetadataFlags bits = metadata_difference_bits(options_, leaf.relative, source, *state);
    if (bits == 0) return;
    if (options_.dry_run) {
      ++dry_run_.metadata_only;
      write_planner_trace(progress_, RecordKind::kFile, leaf.relative, std::nullopt,
                          "metadata_differs");
      explain([&] { return fmt::format("update metadata {} (requested file metadata differs)",
                          escape_path_for_display(display_of(path))); });
    } else {
      WantedMetadata wanted = metadata_overrides_for_path(options_, leaf.relative, source);
      // The repair names the present object by device and inode, so the receiver refuses it if the
      // file was replaced in between.
      files.changes.push_back(mutation::RepairFileMetadata{
          path, ExistingPath{state->dev, state->ino}, meta_of(wanted), bits});
      files.shown.push_back(path);
      files.kinds.push_back(0);
    }
    return;
  }
  if (!options_.dry_run) {
    publish_planned_file(batch, leaf, state);
    return;
  }
  explain_planned_file(leaf, state);
}

// What a dry run would do with a regular leaf, and why.
void DestinationPlanner::explain_planned_file(const PlannedLeaf& leaf,
                                              const std::optional<Entry>& state) {
  const std::string& path = leaf.destination_path;
  const Entry& source = leaf.source;
  bool present = state.has_value();
  ++dry_run_.files;
  progress_.files_total.fetch_add(1);
  progress_.bytes_total.fetch_add(source.size);
  write_planner_trace(progress_, RecordKind::kFile, leaf.relative, source.size,
                      !present                          ? "destination_missing"
                      : state->kind != EntryKind::kFile ? "type_differs"
                      : state->size != source.size      ? "content_differs"
                                                        : "metadata_differs");
  if (!present) {
    explain([&] { return fmt::format("create file {} (destination missing)",
                        escape_path_for_display(display_of(path))); });
  } else if (state->kind != EntryKind::kFile) {
    ++dry_run_.type_replacements;
    explain([&] { return fmt::format("replace with file {} (destination is {})",
                        escape_path_for_display(display_of(path)), entry_kind_name(state->kind)); });
  } else if (state->size != source.size) {
    explain([&] { return fmt::format("update file {} (size differs)", escape_path_for_display(display_of(path))); });
  } else if (options_.checksum &&
             entry_unchanged_by_size_and_mtime(options_, leaf.relative, source, *state)) {
    explain([&] { return fmt::format("update file {} (content comparison requested)",
                        escape_path_for_display(display_of(path))); });
  } else if ((options_.preserve_mask & metadata_flag::kTimes) &&
             (state->mtime != source.mtime || state->mtime_nsec != source.mtime_nsec)) {
    explain([&] { return fmt::format("update file {} (modification time differs)",
                        escape_path_for_display(display_of(path))); });
  } else {
    explain([&] { return fmt::format("update file {} (content quick check unavailable)",
                        escape_path_for_display(display_of(path))); });
  }
}

// Symbolic links and special files.
void DestinationPlanner::plan_link_leaf(const PlannedLeaf& leaf, const std::optional<Entry>& state,
                                        bool skip_by_existence, LeafChanges& links) {
  const std::string& path = leaf.destination_path;
  const Entry& source = leaf.source;
  bool present = state.has_value();
  // A replacement names the object it replaces, or requires that nothing is there, so the receiver
  // refuses it if the destination changed since it was statted.
  PathPrecondition replace_pre = NoPrecondition{};
  if (present) {
    replace_pre = ExistingPath{state->dev, state->ino};
  } else {
    replace_pre = NewPath{};
  }
  if (skip_by_existence) return;
  if (present && state->kind == EntryKind::kDir) {
    refuse_type_change(display_of(path), leaf.relative, source.kind);
    return;
  }
  bool symlink = source.kind == EntryKind::kSymlink;
  bool same = present && state->kind == source.kind &&
              (symlink ? state->link == source.link : state->rdev == source.rdev);
  WantedMetadata wanted = metadata_overrides_for_path(options_, leaf.relative, source);
  // Only times, owner and group, their required forms, and permissions for non-symlinks are set on
  // these objects.
  MetadataFlags mask = metadata_preserve_mask_for_path(options_, leaf.relative) &
                       (metadata_flag::kTimes | metadata_flag::kOwner | metadata_flag::kGroup |
                        metadata_flag::kOwnerRequired | metadata_flag::kGroupRequired |
                        (symlink ? 0 : metadata_flag::kPermissions));
  std::string text = symlink ? fmt::format("{} -> {}", escape_path_for_display(display_of(path)),
                                           escape_path_for_display(source.link.value_or("")))
                             : escape_path_for_display(display_of(path));
  if (same) {
    // Only what the copy preserves and the destination lacks.
    MetadataFlags bits = metadata_difference_bits(options_, leaf.relative, source, *state) & mask;
    if (bits == 0) return;
    if (options_.dry_run) {
      ++dry_run_.metadata_only;
      write_planner_trace(progress_, record_kind_of(source.kind), leaf.relative, std::nullopt,
                          "metadata_differs");
      return;
    }
    links.changes.push_back(
        mutation::SetMetadata{path, meta_of(wanted), bits, ExistingPath{state->dev, state->ino}});
    links.shown.push_back(text);
    links.kinds.push_back(0);
    return;
  }
  if (options_.dry_run) {
    symlink ? ++dry_run_.symlinks : ++dry_run_.specials;
    if (present) ++dry_run_.type_replacements;
    write_planner_trace(progress_, record_kind_of(source.kind), leaf.relative, std::nullopt,
                        !present                     ? "destination_missing"
                        : state->kind == source.kind ? "content_differs"
                                                     : "type_differs");
    if (symlink) {
      if (!present) {
        explain([&] { return fmt::format("create symlink {} (destination missing)", text); });
      } else if (state->kind == EntryKind::kSymlink) {
        explain([&] { return fmt::format("update symlink {} (target differs)", text); });
      } else {
        explain([&] { return fmt::format("replace with symlink {} (destination is {})", text,
                            entry_kind_name(state->kind)); });
      }
    } else if (!present) {
      explain([&] { return fmt::format("create {} {} (destination missing)", entry_kind_name(source.kind), text); });
    } else if (state->kind == source.kind) {
      explain([&] { return fmt::format("update {} {} (device identity differs)", entry_kind_name(source.kind),
                          text); });
    } else {
      explain([&] { return fmt::format("replace with {} {} (destination is {})", entry_kind_name(source.kind),
                          text, entry_kind_name(state->kind)); });
    }
    return;
  }
  if (symlink) {
    links.changes.push_back(
        mutation::CreateSymlink{path, source.link.value_or(std::string()), replace_pre});
    links.kinds.push_back(1);
  } else {
    links.changes.push_back(mutation::CreateSpecial{path, source.mode, source.rdev, replace_pre});
    links.kinds.push_back(2);
  }
  links.shown.push_back(text);
  // The new object takes the preserved metadata in the same send, without a precondition, since
  // the creation before it already checked the destination.
  if (mask != 0) {
    // The new object takes the preserved metadata in the same batch (the
    // metadata phase runs after the creations).
    links.changes.push_back(mutation::SetMetadata{path, meta_of(wanted), mask, NoPrecondition{}});
    links.shown.push_back(text);
    links.kinds.push_back(0);
  }
}

// Sends the mutations at once and fails the whole send on the first capacity failure. It counts
// each created symlink and special and explains it. Other failures are reported without a
// failed-operation record. It returns whether all succeeded, and its last argument is unused.
Result<bool> DestinationPlanner::apply_batch(std::vector<DestinationMutation> mutations,
                                             const std::vector<std::string>& shown_texts,
                                             const std::vector<uint8_t>& kinds, bool) {
  VEZ_TRY(auto results, send_destination_changes(session_, std::move(mutations), setup_.guard));
  for (const auto& r : results) {
    if (r && capacity_failure(*r)) {
      return fail(error_from_wire(*r).context("apply destination changes"));
    }
  }
  bool all = true;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      if (kinds[i] == 1) progress_.symlinks_created.fetch_add(1);
      if (kinds[i] == 2) progress_.specials_created.fetch_add(1);
      if (kinds[i] != 0) explain(shown_texts[i]);
      continue;
    }
    all = false;
    report_change_failure(*results[i], std::nullopt, RecordKind::kFile);
  }
  return all;
}

// Applies every queued metadata change after the precondition is checked again. The changes are
// sorted deepest first, stably, so queue order holds within a depth, and a directory whose new
// mode could withhold search permission is changed only after everything below it.
Status DestinationPlanner::apply_destination_changes() {
  VEZ_TRY(recheck_placement_precondition());
  std::vector<DeferredChange> changes = std::move(deferred_);
  deferred_.clear();
  if (changes.empty()) return {};
  std::stable_sort(
      changes.begin(), changes.end(),
      [](const DeferredChange& a, const DeferredChange& b) { return a.depth > b.depth; });
  // Every failure in a chunk is reported before a capacity failure in that chunk ends the whole
  // step; later chunks are then not sent.
  for (size_t at = 0; at < changes.size(); at += kApplyChunk) {
    size_t end = std::min(changes.size(), at + kApplyChunk);
    std::vector<DestinationMutation> chunk;
    for (size_t i = at; i < end; ++i) {
      chunk.push_back(mutation::SetMetadata{changes[i].path, changes[i].meta, changes[i].flags,
                                            changes[i].precondition});
    }
    VEZ_TRY(auto results, send_destination_changes(session_, std::move(chunk), setup_.guard));
    std::optional<WireError> capacity;
    for (const auto& r : results) {
      if (r && capacity_failure(*r) && !capacity) capacity = *r;
    }
    for (const auto& r : results) {
      if (r) report_change_failure(*r, std::nullopt, RecordKind::kDirectory);
    }
    if (capacity) return fail(error_from_wire(*capacity).context("apply destination changes"));
  }
  return {};
}

}  // namespace vez
