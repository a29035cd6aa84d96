// One phase of an S3 copy is a run of the admission loop: tasks start while
// fewer than the object window run; every 250 ms the loop measures the
// activity of the transfers that finished in its window (bytes plus half a
// mebibyte per object) and lets the controller move the window. Transfers
// started under an older window are kept apart ("stale"), so a window is
// judged by the objects it admitted itself.
#include "s3/copy_driver.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <pugixml.hpp>
#include <random>
#include <set>

#include "base/mutex.h"
#include "base/saturating.h"
#include "base/text.h"
#include "fsops/error_class.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/cancel_state.h"
#include "s3/diagnostics.h"
#include "s3/download.h"
#include "s3/download_plan.h"
#include "s3/listing.h"
#include "s3/object_requests.h"
#include "s3/prune_tracker.h"
#include "s3/s3_keys.h"
#include "s3/server_copy.h"
#include "s3/sync_deletions.h"
#include "s3/task_pool.h"
#include "s3/transfer_authorization.h"
#include "s3/upload.h"
#include "s3/upload_sources.h"

namespace vez {
namespace {

// Each finished transfer counts its bytes plus a fixed per-object credit, so runs of tiny objects
// still register activity; saturating keeps a huge size from wrapping.
uint64_t activity_of(uint64_t bytes) { return saturating_add(bytes, kS3ActivityCredit); }

std::string_view action_name(S3EntryKind kind) {
  switch (kind) {
    case S3EntryKind::kDirectory: return "create_directory";
    case S3EntryKind::kSymlink: return "create_symlink";
    default: return "transfer_file";
  }
}

std::string_view kind_name(S3EntryKind kind) {
  switch (kind) {
    case S3EntryKind::kDirectory: return "dir";
    case S3EntryKind::kSymlink: return "symlink";
    default: return "file";
  }
}

// A failure that happened on this machine (a file that changed, an
// operating-system error) rather than in an S3 request.
bool local_failure(const Error& e) {
  // An OS error code, a changed file or a short read marks a failure as local;
  // report_s3_copy_result then records it with class io and an OS kind instead of transport.
  return e.os_code() != 0 || e.is(ErrorKind::kChanged) || e.is(ErrorKind::kUnexpectedEof);
}

// The admission plan of `sizes` (one per item), with the run's totals set.
Result<S3AdmissionPlan> plan_s3_admission(S3CopyContext& context, const std::vector<uint64_t>& sizes,
                                          uint64_t planned_bytes) {
  // The small-upload capacity plan is made from every item's size; only when it succeeds are the
  // reporter's file and byte totals set and marked known.
  VEZ_TRY(S3AdmissionPlan plan, plan_s3_small_upload_capacity(context.tuning, sizes, system_descriptor_query()));
  context.run->files_total = sizes.size();
  context.run->bytes_total = planned_bytes;
  context.run->set_totals_known();
  return plan;
}

// An item not started because the copy was cancelled.
S3TaskOutcome cancelled_s3_task() {
  S3TaskOutcome outcome;
  outcome.kind = S3TaskOutcome::Kind::kFailed;
  outcome.error = s3_cancelled_error();
  return outcome;
}

// An item cut short by the interruption of the whole copy: the command
// reports the interruption once, so the item is neither printed nor counted.
bool interrupted(const S3CopyContext& context, const Result<std::optional<uint64_t>>& reported) {
  // All three must hold: the item failed, the copy is cancelled, and the failure is an
  // interruption; any other failure during a cancellation is still reported.
  return !reported && context.cancelled.load() && reported.error().is(ErrorKind::kInterrupted);
}

S3TaskOutcome interrupted_task(Error error) {
  S3TaskOutcome outcome;
  outcome.kind = S3TaskOutcome::Kind::kFailed;
  outcome.error = std::move(error);
  return outcome;
}

// One finished object task, with the window generation it was started in.
struct FinishedTask {
  uint64_t generation;
  S3TaskOutcome outcome;
};

// Finished tasks, handed from the pool's threads to the admission loop.
class FinishedTasks {
 public:
  void push(FinishedTask finished) {
    MutexLock lock(mutex_);
    done_.push_back(std::move(finished));
    changed_.notify_all();
  }

  // The oldest finished task, waiting for one until `deadline` (without
  // one, as long as it takes); none when the deadline passed first.
  std::optional<FinishedTask> pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(mutex_);
    // The loop absorbs wakeups with nothing queued; a timed wait gives up only when the deadline
    // passed and the queue is still empty, so a push racing the deadline is still taken.
    while (done_.empty()) {
      if (!deadline) {
        changed_.wait(mutex_);
      } else if (!changed_.wait_until(mutex_, *deadline) && done_.empty()) {
        return std::nullopt;
      }
    }
    FinishedTask finished = std::move(done_.front());
    done_.pop_front();
    return finished;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  std::deque<FinishedTask> done_ GUARDED_BY(mutex_);
};

// The admission of a copy's object tasks: as many run at once as the
// window allows, which the concurrency controller (once the plan has one)
// moves every 250 ms from the activity of the tasks that finished in the
// last window. Tasks started under an older window count as stale.
class ObjectAdmission {
 public:
  ObjectAdmission(size_t count, const S3AdmissionPlan& plan,
                  const std::function<S3TaskOutcome(size_t index)>& task)
      : count_(count),
        plan_(plan),
        task_(task),
        controller_(S3ObjectConcurrencyController::create(plan, count)),
        window_(controller_ ? controller_->window() : std::max<uint64_t>(plan.starting_window, 1)),
        handoff_(controller_ && plan.tuning && plan.object_target),
        ticking_(plan.object_target.has_value()),
        diagnostics_(ticking_ && s3_diagnostics_enabled()) {}

  Status run() {
    // Each pass admits what the window allows, then either consumes one finished task or, when the
    // tick deadline passes with none, starts or adjusts the controller; the loop ends when nothing
    // runs, which after a fatal failure means the tasks already started have drained.
    while (true) {
      admit();
      if (active_ == 0) break;
      std::optional<std::chrono::steady_clock::time_point> deadline;
      // After a fatal failure, or without ticking, the wait has no deadline, so the loop wakes
      // only for finished tasks.
      if (ticking_ && !fatal_) deadline = next_tick_;
      if (std::optional<FinishedTask> finished = finished_.pop(deadline)) {
        count_finished(std::move(*finished));
        continue;
      }
      // The next tick is measured 250 ms from now, not from the missed deadline.
      next_tick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      if (!controller_) {
        start_controller();
      } else {
        adapt_window();
      }
    }
    if (fatal_) return fail(std::move(*fatal_));
    return {};
  }

 private:
  // Hands the object concurrency to the tuner once the window allows it,
  // then starts tasks up to the window (or the tuner's ceiling).
  void admit() {
    // The tuner takes over once the running tasks fit in the window, and only once.
    if (handoff_ && active_ <= window_) {
      plan_.tuning->set_object_concurrency(*plan_.object_target);
      handoff_ = false;
    }
    uint64_t limit = window_;
    if (!controller_ && plan_.object_target && plan_.tuning) {
      // Before a controller exists, the tuner's ceiling can cap admission below the window.
      limit = std::min(window_, plan_.tuning->object_concurrency_ceiling());
    }
    while (!fatal_ && active_ < limit && next_ < count_) {
      size_t index = next_++;
      // The generation is captured at start, so a task that finishes after the window moved counts
      // as stale.
      uint64_t g = generation_;
      ++active_;
      auto outcome = std::make_shared<S3TaskOutcome>();
      // The first callable runs the task on a pool thread and turns an exception into a failed
      // outcome; the second hands that outcome, tagged with its start generation, to the loop; the
      // two share it through a shared pointer.
      pool_.run(
          [this, index, outcome] {
            try {
              *outcome = task_(index);
            } catch (const std::exception& e) {
              outcome->kind = S3TaskOutcome::Kind::kFailed;
              outcome->error = Error(std::string("S3 copy task panicked: ") + e.what());
            }
          },
          [this, g, outcome] {
            finished_.push({g, std::move(*outcome)});
          });
    }
  }

  void count_finished(FinishedTask d) {
    // Every finished task frees a slot, whatever its kind.
    --active_;
    switch (d.outcome.kind) {
      case S3TaskOutcome::Kind::kFailed:
        // Only the first failure is kept; it stops further admission and becomes run()'s error.
        if (!fatal_) fatal_ = std::move(d.outcome.error);
        break;
      case S3TaskOutcome::Kind::kTransferred: {
        uint64_t a = activity_of(d.outcome.bytes);
        if (diagnostics_ && d.generation == diag_generation_) {
          ++diag_fresh_;
          diag_activity_ = saturating_add(diag_activity_, a);
        }
        // Fresh completions feed the controller; stale ones add only to the stale activity, while
        // both add to the window's total activity and completion count.
        if (d.generation == generation_) {
          ++fresh_completions_;
        } else {
          stale_activity_ = saturating_add(stale_activity_, a);
        }
        window_activity_ = saturating_add(window_activity_, a);
        ++window_completions_;
        break;
      }
      // A task that moved nothing, including one whose error it already reported, adds to no
      // measure.
      case S3TaskOutcome::Kind::kNothing:
        break;
    }
  }

  // A plan that had no controller at the start gets one once the remaining
  // tasks call for it.
  void start_controller() {
    // The controller is sized by the tasks not yet started; when none is created, the window keeps
    // its value and only the measures restart.
    controller_ = S3ObjectConcurrencyController::create(plan_, count_ - next_);
    if (controller_) {
      new_generation();
      window_ = controller_->window();
      handoff_ = plan_.tuning && plan_.object_target;
    }
    restart_window();
  }

  // Moves the window from the last window's completions (at least 16).
  void adapt_window() {
    auto elapsed = std::chrono::steady_clock::now() - window_start_;
    // With fewer than 16 completions the measures are not reset, so the window keeps accumulating
    // over later ticks until it has enough.
    if (elapsed.count() <= 0 || window_completions_ < 16) return;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (diagnostics_) record_snapshot(nanoseconds);
    controller_->add_fresh_completions(fresh_completions_);
    double secs = std::chrono::duration<double>(elapsed).count();
    // Demand is completions per second rounded up: 40 completions in 0.3 s give 133.3, so 134.
    double rate = std::ceil(static_cast<double>(window_completions_) / secs);
    // Rates at or above 1.8e19 saturate, because converting a double beyond the uint64 range is
    // undefined.
    uint64_t demand = rate >= 1.8e19 ? kSaturated : static_cast<uint64_t>(rate);
    uint64_t w = controller_->adapt(active_, static_cast<double>(window_activity_) / secs,
                                    static_cast<double>(stale_activity_) / secs, count_ - next_,
                                    demand, nanoseconds);
    // A new generation starts only when the window changes, so tasks admitted under the old value
    // then count as stale.
    if (w != window_) new_generation();
    // The controller's answer is floored at 1 so admission never stops.
    window_ = std::max<uint64_t>(w, 1);
    restart_window();
  }

  void record_snapshot(std::chrono::nanoseconds elapsed) {
    S3AdmissionSnapshot s;
    s.generation = diag_generation_;
    s.fresh_completed = diag_fresh_;
    s.fresh_activity = diag_activity_;
    s.limit = window_;
    s.active = active_;
    s.queued = count_ - next_;
    s.elapsed = elapsed;
    s.completed = window_completions_;
    s.activity = window_activity_;
    // The snapshot counts as warm-up when the controller has settled or every unit of activity
    // came from stale tasks.
    s.warmup = controller_->settled() || stale_activity_ == window_activity_;
    s.previous_rate = controller_->previous_rate();
    s.probe_from = controller_->probe_from();
    s.probe_baseline = controller_->probe_baseline();
    record_s3_admission_snapshot(s);
    diag_fresh_ = diag_activity_ = 0;
  }

  void new_generation() {
    ++generation_;
    if (diagnostics_) {
      ++diag_generation_;
      diag_fresh_ = diag_activity_ = 0;
    }
  }

  void restart_window() {
    window_activity_ = window_completions_ = stale_activity_ = fresh_completions_ = 0;
    window_start_ = std::chrono::steady_clock::now();
  }

  const size_t count_;
  // plan_ and task_ are references: the plan and the task function must outlive run(), which
  // run_s3_object_admission ensures by holding both for the call.
  const S3AdmissionPlan& plan_;
  const std::function<S3TaskOutcome(size_t index)>& task_;
  std::optional<S3ObjectConcurrencyController> controller_;
  uint64_t window_;
  bool handoff_;
  const bool ticking_;
  const bool diagnostics_;
  FinishedTasks finished_;
  size_t next_ = 0;
  uint64_t active_ = 0;
  // generation_ numbers the window settings; diag_generation_ advances with it only while
  // diagnostics are on.
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_tick_ = window_start_;
  uint64_t window_activity_ = 0, window_completions_ = 0, stale_activity_ = 0,
           fresh_completions_ = 0;
  uint64_t diag_generation_ = 0, diag_fresh_ = 0, diag_activity_ = 0;
  std::optional<Error> fatal_;
  // Last: its threads are joined before anything they reach goes.
  S3TaskPool pool_;
};

}  // namespace

void report_s3_copy_result(S3CopyContext& context, std::string_view source, std::string_view destination,
                           S3EntryKind kind, const Result<std::optional<uint64_t>>& outcome,
                           bool directory_created) {
  ProgressReporter& run = *context.run;
  ResultsStream* results = run.results();
  const S3CopyRequest& r = *context.request;
  // A failure is printed to stderr, counted, and written both as an error record and as a failed
  // operation; the error record carries the io class only for local failures, while the operation
  // always names a class, transport by default.
  if (!outcome) {
    const Error& e = outcome.error();
    std::string message = "S3 " + std::string(destination) + ": " + e.to_string();
    run.errors += 1;
    print_stderr_line(message);
    std::optional<std::string_view> failure_class = "transport";
    std::optional<std::string_view> os_kind;
    if (local_failure(e)) {
      failure_class = "io";
      os_kind = classify_error_for_results(e);
    }
    write_results_error_record(results, message, local_failure(e) ? failure_class : std::nullopt, os_kind);
    ResultsOperation op;
    op.action = action_name(kind);
    op.dst = destination;
    op.kind = kind_name(kind);
    op.disposition = "failed";
    op.src = source;
    op.failure_class = failure_class;
    op.os_kind = os_kind;
    op.message = message;
    write_results_operation_result(results, op);
    return;
  }
  // An empty value means nothing was needed; only files count as unchanged, while directories and
  // symlinks pass silently.
  if (!*outcome) {
    if (kind == S3EntryKind::kFile) run.files_unchanged += 1;
    return;
  }
  uint64_t bytes = **outcome;
  switch (kind) {
    case S3EntryKind::kFile:
      context.files_transferred += 1;
      run.add_files_completed(1);
      break;
    case S3EntryKind::kDirectory:
      // A directory counts only when this task created it, as the download path reports through
      // directory_created.
      if (directory_created) run.directories_created += 1;
      break;
    case S3EntryKind::kSymlink:
      run.symlinks_created += 1;
      break;
  }
  if (r.verbose >= 1) {
    print_human_line(std::string(r.dry_run ? "would copy " : "copied ") + std::string(destination));
  }
  // A dry run writes a trace of what would be copied, with reason content_differs; a real run
  // writes a succeeded operation with the bytes.
  if (r.dry_run) {
    ResultsTrace trace;
    trace.action = action_name(kind);
    trace.dst = destination;
    trace.kind = kind_name(kind);
    trace.reason = "content_differs";
    trace.src = source;
    trace.bytes = bytes;
    write_results_trace_record(results, trace);
  } else {
    ResultsOperation op;
    op.action = action_name(kind);
    op.dst = destination;
    op.kind = kind_name(kind);
    op.disposition = "succeeded";
    op.src = source;
    op.bytes = bytes;
    write_results_operation_result(results, op);
  }
}

Status run_s3_object_admission(size_t count, const S3AdmissionPlan& plan,
                               const std::function<S3TaskOutcome(size_t index)>& task) {
  ObjectAdmission admission(count, plan, task);
  return admission.run();
}

Status check_s3_destination_condition(S3CopyContext& context, S3FirstSourceKind first) {
  const S3CopyRequest& r = *context.request;
  // Without a condition nothing is looked up.
  if (r.condition == S3ExistenceCondition::kNone) return {};
  VEZ_TRY(std::string key, s3_key_from_relative_path(r.destination));
  bool found = false;
  // An empty key (the bucket root) has no object to stat, so only the prefix listing decides.
  if (!key.empty()) {
    auto stat = s3_stat_object(*context.client, context.bucket, key);
    if (!stat) return fail(std::move(stat.error()));
    found = stat->has_value();
  }
  // As-placement of a source that is not a directory asks for an object at the key, not a prefix.
  bool as_object = r.placement == S3Placement::kAs && first != S3FirstSourceKind::kDirectory;
  bool exists = false;
  bool prefix_only = false;
  // A found object settles existence for must-not-exist and for as-object placement; otherwise the
  // prefix below the key is listed. With must-exist, as-object placement, no object "a" but an
  // object "a/x", exists and prefix_only are both true: the condition holds, but the prefix check
  // below fails.
  if (found && (r.condition == S3ExistenceCondition::kMustNotExist || as_object)) {
    exists = true;
  } else {
    std::string prefix = key.empty() ? std::string() : key + "/";
    auto below = s3_prefix_has_objects(*context.client, context.bucket, prefix);
    if (!below) return fail(std::move(below.error()));
    exists = *below;
    prefix_only = *below && !found;
  }
  if ((r.condition == S3ExistenceCondition::kMustNotExist && exists) ||
      (r.condition == S3ExistenceCondition::kMustExist && !exists)) {
    return fail("S3 destination existence condition failed");
  }
  if (as_object && prefix_only) return fail("S3 destination is a prefix, not an object");
  return {};
}

Status list_s3_copy_destination(S3CopyContext& context, const std::vector<std::string>& keys) {
  const S3CopyRequest& r = *context.request;
  // Under a storage authorization a pruning copy plans its deletions before
  // the authorizing machine may leave, from this listing: it is always
  // taken then.
  bool signed_prune = r.prune && context.client->authorization();
  // Otherwise the listing is skipped for fewer than two keys, or when r.existing or
  // r.ignore_existing is set; destination_listing() then stays unset.
  if (!signed_prune && (keys.size() < 2 || r.existing || r.ignore_existing)) return {};
  VEZ_TRY(std::string key, s3_key_from_relative_path(r.destination));
  // The prefix ends in a slash, so key "a" lists "a/x" but not "ab"; the bucket root lists
  // everything.
  std::string prefix = key.empty() ? std::string() : key + "/";
  if (r.prune) {
    // Pruning needs every object below the destination, so the whole prefix
    // is listed; a failure other than a region redirect only costs the map
    // (and, being counted, the deletions).
    std::set<std::string> ignored;
    auto listed = list_s3_prefix(*context.client, context.bucket, prefix, nullptr, context.listing_concurrency,
                                 ignored);
    if (!listed) {
      const S3Failure& f = listed.error();
      // A 301 naming a region is returned as the copy's failure; any other failure is printed,
      // counted, recorded, and leaves the listing unset.
      if (f.status == 301 && f.region) return fail(listed.error());
      std::string line = "list S3 destination: " + f.error.to_string();
      print_stderr_line(line);
      context.run->errors += 1;
      write_results_error_record(context.run->results(), line);
      return {};
    }
    std::map<std::string, uint64_t> all;
    for (const S3ListedObject& o : listed->objects) all[o.key] = o.size;
    context.set_destination_listing(std::move(all));
    return {};
  }
  // Only planned keys are collected, so the map never grows beyond the plan.
  std::set<std::string> planned(keys.begin(), keys.end());
  std::map<std::string, uint64_t> found;
  std::optional<std::string> token;
  // At most one page fewer than there are keys: 3 keys allow 2 pages, and a listing still
  // truncated after them returns success with no listing set.
  uint64_t budget = keys.size() - 1;
  while (budget-- > 0) {
    S3Call call;
    call.method = "GET";
    call.bucket = context.bucket;
    call.query = {{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
    if (token) call.query.emplace_back("continuation-token", *token);
    auto answer = context.client->send(call);
    if (!answer) return fail(s3_request_error_from_sdk("S3 listing", std::move(answer.error())).error);
    pugi::xml_document doc;
    pugi::xml_node result;
    if (doc.load_buffer(answer->body.data(), answer->body.size())) result = doc.child("ListBucketResult");
    if (!result) return fail("S3 listing returned an unreadable page");
    // Keys are URL-decoded only when the page says so; a decoded key outside the prefix fails the
    // listing.
    bool encoded = std::string_view(result.child_value("EncodingType")) == "url";
    for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
      if (!c.child("Key")) return fail("S3 listing omitted key");
      VEZ_TRY(std::string k, decode_s3_listed_key(c.child_value("Key"), encoded));
      if (!k.starts_with(prefix)) return fail("S3 listing returned a key outside the requested prefix");
      if (!planned.contains(k)) continue;
      if (!c.child("Size")) return fail("S3 listing omitted size");
      std::string size = c.child_value("Size");
      // A negative size is refused, since strtoull would otherwise negate it into a huge value.
      if (size.starts_with("-")) return fail("out of range integral type conversion attempted");
      found[k] = std::strtoull(size.c_str(), nullptr, 10);
    }
    bool truncated = std::string_view(result.child_value("IsTruncated")) == "true";
    // The listing is stored once the pages run out or every planned key was found, whichever comes
    // first.
    if (!truncated || found.size() == planned.size()) {
      context.set_destination_listing(std::move(found));
      return {};
    }
    if (!result.child("NextContinuationToken")) return fail("truncated S3 listing omitted continuation token");
    std::string next = result.child_value("NextContinuationToken");
    // A repeated token would page forever, so it fails the listing.
    if (token && next == *token) return fail("S3 listing repeated its continuation token");
    token = next;
  }
  return {};
}

// Under a storage authorization an upload prepares every entry before any
// data moves: the destination HEADs are signed in one exchange, each entry
// is prepared (its checksums computed, a multipart upload created), and the
// PUTs, parts and completions they will send are signed in another; a
// sync's deletions, planned ahead from the destination listing, in a
// third. The ready notice ends the preparation.
Result<std::vector<std::optional<Result<S3UploadPreparation>>>> prepare_authorized_s3_uploads(
    S3CopyContext& context, const std::vector<S3LocalSource>& items, const S3PruneTracker& tracker) {
  std::vector<std::optional<Result<S3UploadPreparation>>> prepared;
  // Without an authorization the empty vector tells the caller to prepare each entry inside its
  // task.
  if (!context.client->authorization()) return prepared;
  const auto* listing = context.destination_listing();
  std::vector<StorageRequest> heads;
  for (const S3LocalSource& entry : items) {
    // With a listing, only keys known to exist need a signed HEAD; without one, every entry gets
    // one.
    if (!listing || listing->contains(entry.key)) heads.push_back(new_unsigned_storage_request("HEAD", entry.key));
  }
  VEZ_TRY(authorize_s3_transfer_request(std::move(heads), context));
  std::vector<StorageRequest> requests;
  prepared.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Cancellation is checked between entries, since preparing one computes its checksums.
    if (context.cancelled.load()) return fail(s3_cancelled_error());
    prepared[i] = prepare_s3_upload(context, items[i]);
    const Result<S3UploadPreparation>& one = *prepared[i];
    // Only prepared entries add requests; failures, unchanged and dry-run results stay in the
    // vector for their tasks to report.
    if (one && one->kind == S3UploadPreparation::Kind::kPrepared) {
      for (StorageRequest& request : s3_upload_storage_requests(*one->prepared)) {
        requests.push_back(std::move(request));
      }
    }
  }
  VEZ_TRY(authorize_s3_transfer_request(std::move(requests), context));
  VEZ_TRY(authorize_s3_sync_deletions(context, tracker));
  VEZ_TRY(await_transfer_storage_authorization(context));
  return prepared;
}

Status drive_s3_upload(S3CopyContext& context) {
  auto start = s3_diagnostics_clock();
  S3PruneTracker tracker;
  VEZ_TRY(std::vector<S3LocalSource> items,
          plan_s3_upload_sources(*context.request, context.ignore_rules, tracker));
  record_s3_phase_bytes(start, "source_plan", items.size());
  // The first item decides whether the source counts as a directory for the destination condition;
  // no items means none.
  S3FirstSourceKind first = items.empty() ? S3FirstSourceKind::kNone
                                          : (items.front().is_directory() ? S3FirstSourceKind::kDirectory
                                                                          : S3FirstSourceKind::kNonDirectory);
  VEZ_TRY(check_s3_destination_condition(context, first));
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  uint64_t planned_bytes = 0;
  for (const S3LocalSource& s : items) {
    keys.push_back(s.key);
    // Directories weigh nothing in the admission plan and, like symlinks, add nothing to the
    // planned bytes.
    sizes.push_back(s.is_directory() ? 0 : s.status.size);
    if (!s.is_directory() && !s.is_symlink()) planned_bytes += s.status.size;
  }
  VEZ_TRY(list_s3_copy_destination(context, keys));
  VEZ_TRY(auto prepared_ahead, prepare_authorized_s3_uploads(context, items, tracker));
  VEZ_TRY(S3AdmissionPlan plan, plan_s3_admission(context, sizes, planned_bytes));
  // Each task reports its own result; only cancellation, an interruption or an exception make it
  // fail, so one object's error never stops the others, while a failed admission skips the sync
  // deletions.
  VEZ_TRY(run_s3_object_admission(items.size(), plan, [&](size_t index) {
    if (context.cancelled.load()) return cancelled_s3_task();
    S3TaskOutcome outcome;
    const S3LocalSource& entry = items[index];
    S3EntryKind kind = entry.is_directory() ? S3EntryKind::kDirectory
                                            : (entry.is_symlink() ? S3EntryKind::kSymlink : S3EntryKind::kFile);
    Result<std::optional<uint64_t>> reported = std::optional<uint64_t>();
    // A slot prepared ahead is moved from; each index runs at most once, so no slot is read twice.
    auto prepared = prepared_ahead.empty() ? prepare_s3_upload(context, entry) : std::move(*prepared_ahead[index]);
    if (!prepared) {
      reported = std::unexpected(std::move(prepared.error()));
    } else if (prepared->kind == S3UploadPreparation::Kind::kUnchanged) {
      // An unchanged entry reports nothing; a dry run reports the size it would upload without
      // sending anything.
      reported = std::optional<uint64_t>();
    } else if (prepared->kind == S3UploadPreparation::Kind::kWouldUpload) {
      reported = std::optional<uint64_t>(prepared->size);
    } else {
      auto sent = execute_s3_upload(context, *prepared);
      if (sent) {
        reported = std::optional<uint64_t>(*sent);
      } else {
        reported = std::unexpected(std::move(sent.error()));
      }
    }
    if (interrupted(context, reported)) return interrupted_task(std::move(reported.error()));
    report_s3_copy_result(context, entry.display, entry.key, kind, reported);
    if (reported && *reported) {
      outcome.kind = S3TaskOutcome::Kind::kTransferred;
      outcome.bytes = **reported;
    }
    return outcome;
  }));
  return apply_s3_sync_deletions(context, tracker, nullptr);
}

// Under a storage authorization every request of a download is signed
// before the authorizing machine may leave: the HEADs of the planned
// objects in one exchange, then, from what they answer now, each object's
// read pinned to that state in a second. The ready notice ends the
// preparation. An object gone since planning fails alone; nothing is
// signed for it.
Result<std::vector<std::optional<Error>>> authorize_s3_download(S3CopyContext& context,
                                                                const std::vector<S3CopyEntry>& items) {
  // One empty slot per item, also without an authorization, so the tasks can index it
  // unconditionally.
  std::vector<std::optional<Error>> failures(items.size());
  if (!context.client->authorization()) return failures;
  std::vector<StorageRequest> heads;
  for (const S3CopyEntry& entry : items) heads.push_back(new_unsigned_storage_request("HEAD", entry.source_key));
  VEZ_TRY(authorize_s3_transfer_request(std::move(heads), context));
  std::vector<StorageRequest> reads;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<S3ObjectInfo> info = authorize_s3_copy_source(context, items[i].source_key);
    // A lookup failure during cancellation ends the whole preparation; any other is kept for that
    // item's task to report.
    if (!info) {
      if (context.cancelled.load()) return fail(std::move(info.error()));
      failures[i] = std::move(info.error());
      continue;
    }
    reads.push_back(s3_pinned_read_request(*info));
  }
  VEZ_TRY(authorize_s3_transfer_request(std::move(reads), context));
  VEZ_TRY(await_transfer_storage_authorization(context));
  return failures;
}

Status drive_s3_download(S3CopyContext& context) {
  auto start = s3_diagnostics_clock();
  VEZ_TRY(S3DownloadDestination destination, resolve_s3_download_destination(*context.request));
  S3PruneTracker tracker;
  VEZ_TRY(std::vector<S3CopyEntry> items, plan_s3_copy_sources(context, destination.relative, tracker));
  record_s3_phase_bytes(start, "source_plan", items.size());
  std::vector<uint64_t> sizes;
  uint64_t planned_bytes = 0;
  for (const S3CopyEntry& e : items) {
    sizes.push_back(e.size);
    // Planned bytes saturate instead of wrapping.
    planned_bytes = saturating_add(planned_bytes, e.size);
  }
  VEZ_TRY(std::vector<std::optional<Error>> unauthorized, authorize_s3_download(context, items));
  VEZ_TRY(S3AdmissionPlan plan, plan_s3_admission(context, sizes, planned_bytes));
  S3DeferredDirectories deferred;
  const ConfinedRoot& root = *destination.root;
  VEZ_TRY(run_s3_object_admission(items.size(), plan, [&](size_t index) {
    if (context.cancelled.load()) return cancelled_s3_task();
    S3TaskOutcome outcome;
    S3CopyEntry& entry = items[index];
    Result<std::optional<uint64_t>> reported =
        unauthorized[index] ? Result<std::optional<uint64_t>>(std::unexpected(*unauthorized[index]))
                            : download_s3_object(context, entry, root, deferred);
    S3EntryKind kind = entry.kind == S3ObjectKind::kDir       ? S3EntryKind::kDirectory
                       : entry.kind == S3ObjectKind::kSymlink ? S3EntryKind::kSymlink
                                                              : S3EntryKind::kFile;
    if (interrupted(context, reported)) return interrupted_task(std::move(reported.error()));
    report_s3_copy_result(context, entry.source_key, entry.destination_key, kind, reported,
                          entry.directory_created);
    if (reported && *reported) {
      outcome.kind = S3TaskOutcome::Kind::kTransferred;
      outcome.bytes = **reported;
    }
    return outcome;
  }));
  // Partial files are cleaned up only after every task ended, and never in a dry run.
  if (!context.request->dry_run) remove_stale_s3_partials(root, items);
  Status deleted = apply_s3_sync_deletions(context, tracker, &root);
  // A dry run stops at the deletions; otherwise the deferred directories are applied after them,
  // and a failure there replaces the deletions' status.
  if (context.request->dry_run) return deleted;
  VEZ_TRY(apply_s3_deferred_directories(root, deferred, *context.request));
  return deleted;
}

// Under a storage authorization a server-side copy prepares every entry
// before anything is copied: the lookups of both sides are signed in one
// exchange, each entry is prepared (its multipart upload created, its
// source's tags read, signed as they go), and the copies, part copies,
// completions and aborts the entries will send are signed in another, a
// sync's deletions in a third. A preparation that fails aborts the
// multipart uploads it created.
Result<std::vector<std::optional<S3Result<S3ServerCopyPreparation>>>> prepare_authorized_s3_server_copies(
    S3CopyContext& context, std::vector<S3CopyEntry>& items, const S3PruneTracker& tracker) {
  std::vector<std::optional<S3Result<S3ServerCopyPreparation>>> prepared;
  // Without an authorization the empty vector means each task prepares its own entry.
  if (!context.client->authorization()) return prepared;
  const auto* listing = context.destination_listing();
  std::vector<S3Call> heads;
  for (const S3CopyEntry& entry : items) {
    S3Call head;
    head.method = "HEAD";
    // The source is looked up only when planning brought no info for it; the same call object then
    // becomes the destination lookup.
    if (!entry.source_info) {
      head.bucket = *context.source_bucket;
      head.key = entry.source_key;
      heads.push_back(head);
    }
    // A zero-size source key ending in a slash is a directory marker, whose destination key gets
    // the slash back.
    bool marker = !entry.source_key.empty() && entry.size == 0 && entry.source_key.ends_with("/");
    head.bucket = context.bucket;
    head.key = marker ? entry.destination_key + "/" : entry.destination_key;
    if (!listing || listing->contains(head.key)) heads.push_back(std::move(head));
  }
  VEZ_TRY(authorize_s3_calls(context, heads));
  prepared.resize(items.size());
  // Abandoning aborts the multipart uploads of every entry prepared so far before failing.
  auto abandon = [&](Error error) -> Result<std::vector<std::optional<S3Result<S3ServerCopyPreparation>>>> {
    for (auto& one : prepared) {
      if (one && *one && (*one)->prepared) abort_prepared_s3_server_copy(context, *(*one)->prepared);
    }
    return fail(std::move(error));
  };
  std::vector<S3Call> calls;
  for (size_t i = 0; i < items.size(); ++i) {
    // Cancellation between entries also aborts what was already prepared.
    if (context.cancelled.load()) return abandon(s3_cancelled_error());
    prepared[i] = prepare_s3_server_copy(context, items[i]);
    const S3Result<S3ServerCopyPreparation>& one = *prepared[i];
    if (one && one->prepared) {
      for (S3Call& call : s3_server_copy_calls(context, *one->prepared)) calls.push_back(std::move(call));
    }
  }
  if (Status signed_all = authorize_s3_calls(context, calls); !signed_all) {
    return abandon(std::move(signed_all.error()));
  }
  if (Status deletions = authorize_s3_sync_deletions(context, tracker); !deletions) {
    return abandon(std::move(deletions.error()));
  }
  if (Status ended = await_transfer_storage_authorization(context); !ended) return abandon(std::move(ended.error()));
  return prepared;
}

Status drive_s3_server_copy(S3CopyContext& context) {
  auto start = s3_diagnostics_clock();
  VEZ_TRY(std::string destination_key, s3_key_from_relative_path(context.request->destination));
  S3PruneTracker tracker;
  VEZ_TRY(std::vector<S3CopyEntry> items, plan_s3_copy_sources(context, destination_key, tracker));
  record_s3_phase_bytes(start, "source_plan", items.size());
  auto is_marker = [](const S3CopyEntry& e) {
    return !e.source_key.empty() && e.source_key.ends_with("/") && e.size == 0;
  };
  S3FirstSourceKind first = S3FirstSourceKind::kNone;
  if (!items.empty()) {
    const S3CopyEntry& e = items.front();
    // The first entry is an object when it lands on the destination key itself and its source key
    // does not end in a slash; anything else counts as a directory.
    bool object = e.destination_key == destination_key && (e.source_key.empty() || !e.source_key.ends_with("/"));
    first = object ? S3FirstSourceKind::kNonDirectory : S3FirstSourceKind::kDirectory;
  }
  VEZ_TRY(check_s3_destination_condition(context, first));
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  uint64_t planned_bytes = 0;
  for (const S3CopyEntry& e : items) {
    // Markers are planned under their slash-ended destination key, the same key the authorized
    // HEAD uses.
    keys.push_back(is_marker(e) ? e.destination_key + "/" : e.destination_key);
    sizes.push_back(e.size);
    planned_bytes = saturating_add(planned_bytes, e.size);
  }
  VEZ_TRY(list_s3_copy_destination(context, keys));
  VEZ_TRY(auto prepared_ahead, prepare_authorized_s3_server_copies(context, items, tracker));
  // Entries prepared ahead that never ran (a cancelled copy) leave no
  // multipart upload behind.
  struct AbortUnrun {
    S3CopyContext& context;
    std::vector<std::optional<S3Result<S3ServerCopyPreparation>>>& prepared;
    // The guard runs on every exit from this function, including a failed plan or admission; slots
    // a task took were reset there, so only untouched preparations are aborted.
    ~AbortUnrun() {
      for (auto& one : prepared) {
        if (one && *one && (*one)->prepared) abort_prepared_s3_server_copy(context, *(*one)->prepared);
      }
    }
  } abort_unrun{context, prepared_ahead};
  VEZ_TRY(S3AdmissionPlan plan, plan_s3_admission(context, sizes, planned_bytes));
  VEZ_TRY(run_s3_object_admission(items.size(), plan, [&](size_t index) {
    if (context.cancelled.load()) return cancelled_s3_task();
    S3TaskOutcome outcome;
    S3CopyEntry& entry = items[index];
    Result<std::optional<uint64_t>> reported = std::optional<uint64_t>();
    S3Result<S3ServerCopyPreparation> prepared = S3ServerCopyPreparation{};
    if (prepared_ahead.empty()) {
      prepared = prepare_s3_server_copy(context, entry);
    } else {
      prepared = std::move(*prepared_ahead[index]);
      // Resetting the slot keeps the guard from aborting an upload this task now owns.
      prepared_ahead[index].reset();
    }
    if (!prepared) {
      // Both failure paths pass through s3_copy_region_error before being reported.
      reported = std::unexpected(s3_copy_region_error(context, std::move(prepared.error())));
    } else {
      auto copied = execute_s3_server_copy(context, std::move(*prepared));
      if (copied) {
        reported = *copied;
      } else {
        reported = std::unexpected(s3_copy_region_error(context, std::move(copied.error())));
      }
    }
    // The reported destination keeps a marker's trailing slash.
    std::string destination = is_marker(entry) ? entry.destination_key + "/" : entry.destination_key;
    S3EntryKind kind = entry.kind == S3ObjectKind::kDir       ? S3EntryKind::kDirectory
                       : entry.kind == S3ObjectKind::kSymlink ? S3EntryKind::kSymlink
                                                              : S3EntryKind::kFile;
    if (interrupted(context, reported)) return interrupted_task(std::move(reported.error()));
    report_s3_copy_result(context, entry.source_key, destination, kind, reported);
    if (reported && *reported) {
      outcome.kind = S3TaskOutcome::Kind::kTransferred;
      outcome.bytes = **reported;
    }
    return outcome;
  }));
  // Deletions run only after an admission that did not fail; the guard then aborts any leftovers
  // as the function returns.
  return apply_s3_sync_deletions(context, tracker, nullptr);
}

}  // namespace vez
