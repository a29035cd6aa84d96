// Why the source is stat'ed before publication and not after: a file is
// read in one or more pieces while its source may be written to. The bytes
// in the partial file (or in a small batch's put) are one version only when
// the source still shows the size and modification time it had when the
// copy began, checked after the last byte was read. Publishing first and
// checking afterwards would leave bytes of two versions under the final
// name whenever the check fails, so a changed file is requeued (or failed)
// without ever being published, and its destination keeps its old content.
//
// For a small batch the stat of a chunk's files travels right behind the
// chunk's read on the same (ordered) source session, so it is answered
// after the read and costs no extra round trip.
#include "copy/worker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/mutex.h"
#include "output/output.h"
#include "copy/block_ranges.h"
#include "copy/copy_records.h"
#include "copy/range_transfer.h"
#include "copy/session_requests.h"
#include "fsops/error_class.h"
#include "fsops/hashing.h"
#include "report/observation_report.h"
#include "report/progress.h"
#include "session/remote_session.h"
#include "tune/transfer_tuning.h"
#include "tune/worker_tuner.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

constexpr uint64_t kDefaultBatchBytes = 16777216;
constexpr uint64_t kRemotePayloadLimit = 1048576;
// Between local trees a chunk's blocks live in this process only until
// they are written, and the next chunk of the worker reuses their memory:
// small chunks keep each worker's working set small and warm, where one
// chunk per batch makes every block land on fresh pages (a page fault and
// a zero-fill each). With every worker holding one chunk, 64 KiB keeps a
// copy of many small files to a couple of MB of file data in flight; the
// file system calls per file, not the requests per chunk, bound its pace.
constexpr uint64_t kLocalPayloadLimit = 65536;
constexpr uint64_t kRequestEstimateLimit = 4194304;
constexpr std::string_view kSourceChanged = "source changed during transfer (or vanished)";

bool sessions_failed(const CopyWorkerContext& c) { return worker_sessions_failed(c); }

uint64_t worker_target(const CopyWorkerContext& c) { return current_worker_target(c); }

bool is_range_path(const CopyWorkerOptions& o) {
  return o.tuning.copy_path == CopyPathMode::kRanges ||
         o.tuning.copy_path == CopyPathMode::kStreaming;
}

uint64_t batch_bytes(const CopyWorkerOptions& o) {
  return o.tuning.batch_bytes.value_or(kDefaultBatchBytes);
}

uint64_t request_size(const CopyWorkerOptions& o) {
  return o.tuning.request_size.value_or(o.default_request_size);
}

Entry source_entry_of(const ScheduledFileRecord& r) {
  Entry e;
  e.kind = r.kind;
  e.size = r.size;
  e.mtime = r.mtime;
  e.mtime_nsec = r.mtime_nsec;
  e.mode = r.mode;
  e.uid = r.uid;
  e.gid = r.gid;
  return e;
}

bool source_unchanged(const std::optional<Entry>& now, const ScheduledFileRecord& r) {
  return now && now->kind == EntryKind::kFile && now->size == r.size && now->mtime == r.mtime &&
         now->mtime_nsec == r.mtime_nsec;
}

MetadataFlags publish_flags(const CopyWorkerOptions& o, const ScheduledFileRecord& r) {
  MetadataFlags flags = metadata_preserve_mask_for_path(o, r.key);
  if (!(flags & metadata_flag::kPermissions)) flags |= metadata_flag::kReceiverMode;
  return flags;
}

Meta publish_meta(const CopyWorkerOptions& o, const ScheduledFileRecord& r, const Entry* dest) {
  WantedMetadata w = metadata_overrides_for_path(o, r.key, source_entry_of(r));
  return Meta{destination_permission_bits(o, r, dest), w.uid, w.gid, w.mtime, w.mtime_nsec};
}

HashAlgorithm transfer_algorithm(const HashPolicy& p) {
  return p.transfer_hash_type.value_or(p.algorithm);
}

Result<std::optional<Entry>> stat_source(CopyWorkerContext& c, const ScheduledFileRecord& r) {
  VEZ_TRY(auto entries, remote_stat_paths(*c.source, {r.source_path},
                                          std::vector<RegisteredPath>{r.source}, false));
  if (entries.empty()) return std::optional<Entry>();
  return std::move(entries.front());
}

Error source_changed_error() {
  return Error(std::string(kSourceChanged), ErrorKind::kSourceChanged);
}

// A changed or vanished source: copied again while attempts remain, else
// the "source changed" error. Nothing of it was published, so the
// destination is still what the planner saw and keeps its entry; the next
// attempt prepares its partial again (what this attempt wrote there seeds
// it, block by block against the source's new digests).
Status retry_changed_file(CopyWorkerContext& c, uint64_t file, const ScheduledFileRecord& r,
                          const std::optional<Entry>& now) {
  if (r.attempts + 1 > 2 || !now || r.has_expected_identity()) return fail(source_changed_error());
  if (!c.options->quiet) {
    print_stderr_line(fmt::format("vez: {}: changed during transfer, retrying", r.display_name));
  }
  c.progress->bytes_total.fetch_add(now->size);
  c.scheduler->update_file_record(file, [&](ScheduledFileRecord& updated) {
    updated.size = now->size;
    updated.mtime = now->mtime;
    updated.mtime_nsec = now->mtime_nsec;
    updated.mode = now->mode;
    updated.uid = now->uid;
    updated.gid = now->gid;
    updated.kind = now->kind;
    updated.attempts += 1;
    updated.completed->store(0);
  });
  c.scheduler->requeue_file(file);
  return {};
}

void report_file_failure(CopyWorkerContext& c, const ScheduledFileRecord& r, const Error& e) {
  ClassifiedError classified = classify_error_chain(e);
  vez::report_file_failure(*c.progress, r, e, c.options->dry_run);
  if (classified.io_kind && (*classified.io_kind == ErrorClass::kNoSpace ||
                             *classified.io_kind == ErrorClass::kQuotaExceeded)) {
    c.scheduler->stop_for_space();
  }
}

// Moves bytes the destination already held out of the planned total.
void take_planned_bytes(CopyWorkerContext& c, uint64_t n) {
  uint64_t now = c.progress->bytes_total.load();
  while (!c.progress->bytes_total.compare_exchange_weak(now, now - std::min(now, n))) {
  }
}

// ---- Finalization ----

// A source that held still while its bytes were read (not-transferred: the
// destination already held them and only metadata changed) is counted;
// a changed one is retried or failed.
Status handle_source_change(CopyWorkerContext& c, uint64_t file, const ScheduledFileRecord& r,
                            bool not_transferred) {
  VEZ_TRY(std::optional<Entry> now, stat_source(c, r));
  if (source_unchanged(now, r)) {
    if (not_transferred) {
      c.progress->files_unchanged.fetch_add(1);
    } else {
      c.progress->files_done.fetch_add(1);
      c.progress->add_files_completed(1);
      record_file_transferred(*c.progress, r);
      if (c.options->verbose) print_human_line(r.display_name);
    }
    c.scheduler->release_file(file);
    return {};
  }
  return retry_changed_file(c, file, r, now);
}

// After a finalize error reply: the publish may have happened (a reply
// lost on the way, a retried request). When the destination holds no
// partial any more and both sides hash equal, the file is published.
Result<bool> publish_happened_anyway(CopyWorkerContext& c, const ScheduledFileRecord& r) {
  if (sessions_failed(c) || r.in_place) return false;
  req::QueryPartialSize probe;
  probe.path = r.destination_path;
  probe.copy_id = c.options->partial_identity;
  VEZ_TRY(WireResponse reply, c.destination->round_trip(std::move(probe)));
  VEZ_TRY(WireResponse answer,
          error_with_context_message(std::move(reply), "probe partial after finalize"));
  auto* partial = std::get_if<resp::PartialSize>(&answer);
  if (partial == nullptr) return fail(unexpected_response(answer));
  if (partial->size) return false;
  VEZ_TRY(bool equal, hash_source_and_destination(c, r));
  if (!equal) return false;
  VEZ_TRY(validate_expected_digest(c, r));
  return true;
}

Status finalize_destination_file(CopyWorkerContext& c, uint64_t file) {
  if (c.scheduler->file_failed(file) || c.scheduler->is_stopped()) return {};
  auto record = c.scheduler->file_record(file);
  const ScheduledFileRecord& r = *record;
  if (r.completed->load() != r.size) return fail("refusing to publish an incomplete file");
  VEZ_TRY(std::optional<Entry> now, stat_source(c, r));
  if (!source_unchanged(now, r)) {
    c.progress->sub_bytes_done(r.size);
    return retry_changed_file(c, file, r, now);
  }
  auto destination = c.scheduler->destination_entry(file);
  req::FinalizeFile request;
  if (const DigestInput* expected = lookup_path_record(*c.options, r.key)) {
    request.expected_digest = *expected;
  } else {
    request.expected_digest = r.expected_digest;
  }
  request.path = r.destination_path;
  request.in_place = r.in_place;
  request.copy_id = c.options->partial_identity;
  request.meta = publish_meta(*c.options, r, destination.get());
  request.flags = publish_flags(*c.options, r);
  request.precondition = r.expected_identity;
  VEZ_TRY(WireResponse reply, c.destination->round_trip(std::move(request)));
  auto published = error_with_context_message(std::move(reply), "finalize destination");
  if (!published) {
    VEZ_TRY(bool recovered, publish_happened_anyway(c, r));
    if (!recovered) return fail(std::move(published.error()));
  }
  c.scheduler->note_partial_ended(file);
  c.progress->files_done.fetch_add(1);
  c.progress->add_files_completed(1);
  record_file_transferred(*c.progress, r);
  if (c.options->verbose) print_human_line(r.display_name);
  c.scheduler->release_file(file);
  return {};
}

// ---- Ranges ----

// A range item, or the range a preparation copies at once: copy it, settle
// it, finalize the file when it was the last piece. After a failed session
// the range goes back (from where it started, its credited bytes taken
// back) and the error ends this worker.
Status run_range(CopyWorkerContext& c, const ActiveRangePtr& range) {
  uint64_t file = range->file;
  uint64_t started;
  {
    MutexLock lock(range->mutex);
    started = range->next;
  }
  uint64_t acknowledged = 0;
  Status copied = copy_ranges_by_read_stream(c, range, acknowledged);
  if (!copied) {
    if (sessions_failed(c)) {
      if (acknowledged > 0) {
        c.progress->sub_bytes_done(acknowledged);
        auto& completed = *c.scheduler->file_record(file)->completed;
        uint64_t now = completed.load();
        while (!completed.compare_exchange_weak(now, now - std::min(now, acknowledged))) {
        }
      }
      c.scheduler->give_back_active_range(range, started);
      return copied;
    }
    VEZ_TRY(handle_file_failure(c, file, std::move(copied.error())));
    c.scheduler->retire_active_range(range);
    return {};
  }
  if (!c.scheduler->retire_active_range(range)) return {};
  Status finalized = finalize_destination_file(c, file);
  if (!finalized) {
    if (sessions_failed(c)) c.scheduler->push_file_step(file, kPublishStep);
    return handle_file_failure(c, file, std::move(finalized.error()));
  }
  return {};
}

// ---- Preparation ----

Meta identical_meta(const CopyWorkerOptions& o, const ScheduledFileRecord& r, const Entry* dest) {
  return publish_meta(o, r, dest);
}

// The expected-digest shortcut: the destination's file of the same size and
// time already holds the content the manifest expects. Answers true when
// the file was finished here (metadata applied).
Result<bool> finish_by_expected_digest(CopyWorkerContext& c, uint64_t file,
                                       const ScheduledFileRecord& r, const Entry& destination,
                                       bool& published) {
  const CopyWorkerOptions& o = *c.options;
  const DigestInput* expected = lookup_path_record(o, r.key);
  if (expected == nullptr || o.checksum ||
      !entry_unchanged_by_size_and_mtime(o, r.key, source_entry_of(r), destination)) {
    return false;
  }
  req::ExpectFileHash check;
  check.path = r.destination_path;
  check.expected = *expected;
  VEZ_TRY(WireResponse reply, c.destination->round_trip(std::move(check)));
  if (std::holds_alternative<resp::EndpointError>(reply) ||
      std::holds_alternative<resp::Err>(reply)) {
    return false;
  }
  if (!std::holds_alternative<resp::Ok>(reply)) {
    return fail(fmt::format("unexpected response validating destination digest: {}",
                            response_name(reply)));
  }
  PathPrecondition guard = r.expected_identity;
  if (!r.has_expected_identity()) guard = ExistingPath{destination.dev, destination.ino};
  std::vector<DestinationMutation> update;
  update.push_back(mutation::SetMetadata{r.destination_path, publish_meta(o, r, &destination),
                                         metadata_preserve_mask_for_path(o, r.key), guard});
  VEZ_TRY(WireResponse applied_reply,
          c.destination->round_trip(req::ApplyMutations{std::move(update), std::nullopt}));
  VEZ_TRY(WireResponse answer, error_with_context_message(
                                   std::move(applied_reply),
                                   "update metadata after expected digest match"));
  auto* applied = std::get_if<resp::Applied>(&answer);
  if (applied == nullptr || applied->results.size() != 1) {
    return fail(fmt::format("unexpected metadata response: {}", response_name(answer)));
  }
  if (applied->results[0]) {
    return fail(fmt::format("update metadata after expected digest match: {}",
                            error_from_wire(*applied->results[0]).to_string()));
  }
  r.completed->store(r.size);
  c.progress->bytes_unchanged.fetch_add(r.size);
  take_planned_bytes(c, r.size);
  c.scheduler->publish_file_ranges(file, {});
  published = true;
  if (!c.scheduler->file_failed(file)) {
    Status confirmed = handle_source_change(c, file, r, true);
    if (!confirmed && sessions_failed(c)) c.scheduler->push_file_step(file, kRetryStep);
    VEZ_TRY(confirmed);
  }
  return true;
}

// The seed request (tag 19) of `r`, with or without seed ranges.
req::SeedBasis seed_request(const CopyWorkerContext& c, const ScheduledFileRecord& r,
                            std::optional<ByteRanges> seed) {
  req::SeedBasis request;
  request.path = r.destination_path;
  request.copy_id = c.options->partial_identity;
  request.size = r.size;
  request.block_size = c.options->block_size;
  request.file_tag = r.attempts;
  if (seed) {
    std::vector<BlockRange> ranges;
    for (const auto& [start, end] : *seed) ranges.push_back(BlockRange{start, end});
    request.reuse_ranges = std::move(ranges);
  }
  return request;
}

Result<ByteRanges> seed_and_hash_destination(CopyWorkerContext& c, const ScheduledFileRecord& r,
                                             bool seed) {
  if (seed) {
    VEZ_TRY(BlockHashComparison compared,
            hash_source_blocks(c, r, seed_request(c, r, std::nullopt), "seed and hash destination"));
    return std::move(compared.differing);
  }
  req::HashBlocks request;
  request.path = r.destination_path;
  request.file = FileSelector::kFinal;
  request.copy_id = c.options->partial_identity;
  request.block_size = c.options->block_size;
  request.length = r.size;
  request.file_tag = r.attempts;
  VEZ_TRY(BlockHashComparison compared,
          hash_source_blocks(c, r, std::move(request), "hash destination"));
  return std::move(compared.differing);
}

Result<ByteRanges> reuse_destination_blocks(CopyWorkerContext& c, const ScheduledFileRecord& r,
                                            const std::vector<Digest32>& source,
                                            const ByteRanges& differing, bool partial_prepared) {
  ByteRanges seed = seed_ranges_outside(differing, r.size);
  // Nothing to reuse from the final file: every block is sent into the
  // partial that preparing opened. When preparing found other partials of
  // this file instead, it opened none: the seed request creates ours and
  // may fill it from one of them.
  if (seed.empty() && partial_prepared) return differing;
  VEZ_TRY(WireResponse reply, c.destination->round_trip(seed_request(c, r, seed)));
  VEZ_TRY(WireResponse answer,
          error_with_context_message(std::move(reply), "reuse destination blocks"));
  auto* seeded = std::get_if<resp::SeededBasis>(&answer);
  if (seeded == nullptr) return fail("destination did not return seeded block hashes");
  if (!seeded->basis.selected_final) {
    return differing_block_ranges(source, seeded->basis.hashes, c.options->block_size, r.size);
  }
  return reused_seeded_ranges(source, seed, seeded->basis.hashes, c.options->block_size, r.size);
}

// What the retained-basis step found.
struct RetainedOutcome {
  ByteRanges ranges;
  bool identical = false;  // finished without any bytes
};

Result<RetainedOutcome> use_retained_basis(CopyWorkerContext& c, uint64_t file,
                                           const ScheduledFileRecord& r, const Entry* destination,
                                           bool partial_prepared) {
  const CopyWorkerOptions& o = *c.options;
  req::HoldBasis hold;
  hold.path = r.destination_path;
  hold.copy_id = o.partial_identity;
  hold.block_size = o.block_size;
  hold.length = r.size;
  hold.precondition = r.expected_identity;
  VEZ_TRY(BlockHashComparison compared,
          hash_source_blocks(c, r, std::move(hold), "hash and retain destination basis"));
  if (!compared.held_length) return fail("destination did not report its retained basis length");
  if (compared.differing.empty() && *compared.held_length == r.size) {
    req::CommitBasis finish;
    const DigestInput* expected = lookup_path_record(o, r.key);
    if (expected != nullptr) {
      finish.expected_digest = *expected;
    } else {
      finish.expected_digest = r.expected_digest;
    }
    finish.path = r.destination_path;
    finish.copy_id = o.partial_identity;
    finish.meta = identical_meta(o, r, destination);
    finish.flags = publish_flags(o, r);
    finish.precondition = r.expected_identity;
    VEZ_TRY(WireResponse reply, c.destination->round_trip(std::move(finish)));
    VEZ_TRY(error_with_context_message(std::move(reply), "finish content-identical destination"));
    c.scheduler->note_partial_ended(file);
    return RetainedOutcome{{}, true};
  }
  VEZ_TRY(ByteRanges ranges, reuse_destination_blocks(c, r, compared.source, compared.differing,
                                                      partial_prepared));
  return RetainedOutcome{std::move(ranges), false};
}

// Releases a file whose preparation failed: none of its ranges is published,
// and it goes back to the queue when the sessions failed under it.
Status give_up_file(CopyWorkerContext& c, uint64_t file, const ScheduledFileRecord& r, Error e) {
  c.scheduler->publish_file_ranges(file, {});
  if (sessions_failed(c) && r.completed->load() < r.size) c.scheduler->requeue_file(file);
  return fail(std::move(e));
}

// Copies the whole file by the destination machine's own local copy (a
// clone where the file system has one) when both ends are this machine and
// nothing asks for ranges. Empty when that copy does not apply or the
// destination cannot make it; otherwise the file's outcome.
std::optional<Status> copy_whole_file_locally(CopyWorkerContext& c, uint64_t file,
                                              const ScheduledFileRecord& r,
                                              const Entry* destination) {
  const CopyWorkerOptions& o = *c.options;
  bool expected = r.expected_digest || lookup_path_record(o, r.key) != nullptr;
  if (!o.same_machine || o.bandwidth || o.dry_run || o.restricted_grant || r.in_place ||
      is_range_path(o) || o.checksum || r.size == 0 || expected || !o.clone_enabled) {
    return std::nullopt;
  }
  req::CopyLocal request;
  request.source = r.source;
  request.destination = r.destination_path;
  request.skip = false;
  request.copy_id = o.partial_identity;
  request.byte_count = r.size;
  request.mode = destination_permission_bits(o, r, destination);
  c.scheduler->note_partial_begun(file);
  auto reply = c.destination->round_trip(std::move(request));
  if (!reply) return give_up_file(c, file, r, std::move(reply.error()));
  if (std::holds_alternative<resp::Ok>(*reply)) {
    c.statistics.local_whole_files += 1;
    c.progress->add_bytes_done(r.size);
    r.completed->store(r.size);
    c.scheduler->publish_file_ranges(file, {});
    Status finalized = finalize_destination_file(c, file);
    if (!finalized && sessions_failed(c)) c.scheduler->push_file_step(file, kPublishStep);
    return finalized;
  }
  if (std::holds_alternative<resp::CopyLocalUnsupported>(*reply)) return std::nullopt;
  auto answer = error_with_context_message(std::move(*reply), "local copy");
  if (!answer) return give_up_file(c, file, r, std::move(answer.error()));
  return give_up_file(c, file, r, unexpected_response(*answer));
}

// How a prepared file gets its content, first match wins.
enum class PreparedPlan : unsigned char {
  kWhole,            // send every byte
  kNone,             // an empty file: nothing to send
  kHashDestination,  // compare with the destination in place
  kSeedAndHash,      // seed the partial from a candidate, then compare
  kRetained,         // compare with the retained old destination
};

PreparedPlan choose_prepared_plan(const ScheduledFileRecord& r, bool existing_file,
                                  const Preparation& preparation) {
  const bool in_place = r.in_place;
  const uint64_t size = r.size;
  auto in_place_plan = [&] {
    return existing_file ? (size == 0 ? PreparedPlan::kNone : PreparedPlan::kHashDestination)
                         : PreparedPlan::kWhole;
  };
  if (preparation.partial_size) {
    if (in_place) return in_place_plan();
    return size == 0 ? PreparedPlan::kNone : PreparedPlan::kSeedAndHash;
  }
  if (preparation.has_candidates) {
    return in_place        ? in_place_plan()
           : !existing_file ? PreparedPlan::kSeedAndHash
                            : PreparedPlan::kRetained;
  }
  if (existing_file) {
    return in_place ? (size == 0 ? PreparedPlan::kNone : PreparedPlan::kHashDestination)
                    : PreparedPlan::kRetained;
  }
  return PreparedPlan::kWhole;
}

// Publishes the ranges still to send, counting the rest as unchanged, and
// runs the first one here; a file with nothing left to send is confirmed
// (identical content) or finalized at once.
Status send_prepared_ranges(CopyWorkerContext& c, uint64_t file, const ScheduledFileRecord& r,
                            ByteRanges ranges, bool identical) {
  const uint64_t size = r.size;
  uint64_t to_send = total_range_bytes(ranges);
  r.completed->store(size - to_send);
  if (size > to_send) {
    c.progress->bytes_unchanged.fetch_add(size - to_send);
    take_planned_bytes(c, size - to_send);
  }
  c.statistics.reused_bytes += size - to_send;
  ActiveRangePtr first = c.scheduler->publish_file_ranges(file, std::move(ranges));
  if (first) return run_range(c, first);
  if (identical) {
    if (c.scheduler->file_failed(file)) return {};
    Status confirmed = handle_source_change(c, file, r, true);
    if (!confirmed && sessions_failed(c)) c.scheduler->push_file_step(file, kRetryStep);
    return confirmed;
  }
  Status finalized = finalize_destination_file(c, file);
  if (!finalized && sessions_failed(c)) c.scheduler->push_file_step(file, kPublishStep);
  return finalized;
}

Status prepare_destination_file(CopyWorkerContext& c, uint64_t file) {
  auto record = c.scheduler->file_record(file);
  const ScheduledFileRecord& r = *record;
  auto destination = c.scheduler->destination_entry(file);
  const CopyWorkerOptions& o = *c.options;
  const bool existing_file = destination && destination->kind == EntryKind::kFile;
  const bool in_place = r.in_place;
  auto give_up = [&](Error e) { return give_up_file(c, file, r, std::move(e)); };

  if (destination) {
    bool published = false;
    auto finished = finish_by_expected_digest(c, file, r, *destination, published);
    if (!finished) {
      if (published) return fail(std::move(finished.error()));
      return give_up(std::move(finished.error()));
    }
    if (*finished) return {};
  }
  if (auto local = copy_whole_file_locally(c, file, r, destination.get())) return *local;
  if (destination && destination->kind == EntryKind::kDir) {
    return give_up(Error("destination is a directory"));
  }
  req::PrepareFile prepare;
  prepare.path = r.destination_path;
  prepare.size = r.size;
  prepare.in_place = in_place;
  prepare.copy_id = o.partial_identity;
  prepare.mode = destination_permission_bits(o, r, destination.get());
  prepare.file_tag = r.attempts;
  // Partials other runs left beside a target are looked for whether the
  // target exists or not: a copy killed before its first publication left
  // one for a new file too, and it seeds this one.
  prepare.candidate_search = !in_place;
  if (!in_place) c.scheduler->note_partial_begun(file);
  auto reply = c.destination->round_trip(std::move(prepare));
  if (!reply) return give_up(std::move(reply.error()));
  auto answer = error_with_context_message(std::move(*reply), "prepare");
  if (!answer) return give_up(std::move(answer.error()));
  auto* prepared = std::get_if<resp::Prepared>(&*answer);
  if (prepared == nullptr) return give_up(unexpected_response(*answer));

  PreparedPlan plan = choose_prepared_plan(r, existing_file, prepared->preparation);
  if (plan != PreparedPlan::kWhole) c.scheduler->request_reserve_workers();
  ByteRanges ranges;
  bool identical = false;
  switch (plan) {
    case PreparedPlan::kWhole:
      ranges = single_range_list(r.size);
      break;
    case PreparedPlan::kNone:
      break;
    case PreparedPlan::kHashDestination:
    case PreparedPlan::kSeedAndHash: {
      auto found = seed_and_hash_destination(c, r, plan == PreparedPlan::kSeedAndHash);
      if (!found) return give_up(std::move(found.error()));
      ranges = std::move(*found);
      break;
    }
    case PreparedPlan::kRetained: {
      auto found = use_retained_basis(c, file, r, destination.get(),
                                      !prepared->preparation.has_candidates);
      if (!found) return give_up(std::move(found.error()));
      ranges = std::move(found->ranges);
      identical = found->identical;
      break;
    }
  }
  return send_prepared_ranges(c, file, r, std::move(ranges), identical);
}

// ---- Small-file batches ----

// The largest file a small batch takes. Under a bandwidth limit a small
// file is no larger than one paced request (one pacing interval of the
// rate, and for a restricted receiver, which refuses any put whose data
// exceeds an eighth of a second of its signed rate, no more than that); a
// larger one goes by ranges of that size, each waiting for its slot.
uint64_t small_file_ceiling(const CopyWorkerOptions& o) {
  uint64_t ceiling = std::min(request_size(o), batch_bytes(o));
  if (o.bandwidth) {
    ceiling = std::min(ceiling, effective_request_size(o.tuning, o.default_request_size,
                                                       o.bandwidth.get(), o.restricted_grant));
  }
  return ceiling;
}

// What a small batch's request for the file is estimated to cost beyond
// its data (its paths and a fixed share), or none when the file does not
// go in a small batch. The record looked at is not kept: a batch builds
// its files' records again chunk by chunk.
std::optional<uint64_t> small_batch_estimate(CopyWorkerContext& c, uint64_t file) {
  const CopyWorkerOptions& o = *c.options;
  if (o.dry_run || is_range_path(o)) return std::nullopt;
  auto record = c.scheduler->file_record_unkept(file);
  if (lookup_path_record(o, record->key) != nullptr || record->expected_digest) {
    return std::nullopt;
  }
  if (record->size > small_file_ceiling(o)) return std::nullopt;
  if (c.scheduler->destination_entry(file) || record->copy_alone) return std::nullopt;
  if (o.inplace && !record->in_place) return std::nullopt;
  // A restricted receiver publishes in place only what it can account for
  // file by file: under such a grant a small file goes the way of a large one.
  if (o.inplace && o.restricted_grant) return std::nullopt;
  return record->source_path.size() + record->source.relative.size() + 64;
}

// One file of a batch as it goes through: a state, and what the rare
// outcomes carry (kept apart, so that a slot of a batch of thousands of
// files costs a few bytes).
struct BatchSlot {
  enum class State : unsigned char {
    kUntouched,
    kPut,
    kFailed,
    kChanged,
    // The batch read failed for this file alone; its answer is text
    // without an error class, so the file is copied once more on its own,
    // where a failure keeps its class.
    kReadFailed,
  } state = State::kUntouched;
  struct Detail {
    std::optional<Error> error;  // kFailed
    std::optional<Entry> now;    // kChanged: the source as seen after the read
  };
  std::unique_ptr<Detail> detail;
};

// One batch of small files as its chunks go through: each file's slot, the
// failure that ends the batch, and the progress credited so far. Only the
// chunk being copied has its files' records built (ChunkRecords).
struct SmallBatch {
  CopyWorkerContext& c;
  std::vector<BatchSlot> slots;
  std::optional<Error> fatal;
  uint64_t credited_files = 0;
  uint64_t credited_bytes = 0;

  void fail_chunk(const SmallBatchQueue::Chunk& chunk, const Error& e) {
    for (size_t i = chunk.first; i < chunk.last; ++i) fail_slot(i, e);
  }
  void fail_slot(size_t i, Error e) {
    slots[i].state = BatchSlot::State::kFailed;
    slots[i].detail = std::make_unique<BatchSlot::Detail>();
    slots[i].detail->error = std::move(e);
  }
};

// The records of one chunk's files, position `first` of the batch first.
struct ChunkRecords {
  size_t first = 0;
  std::vector<std::shared_ptr<const ScheduledFileRecord>> records;
  std::vector<std::shared_ptr<const Entry>> destinations;
  const ScheduledFileRecord& at(size_t i) const { return *records[i - first]; }
};

ChunkRecords chunk_records(CopyWorkerContext& c, const SmallBatchQueue& queue,
                           const SmallBatchQueue::Chunk& chunk) {
  ChunkRecords out;
  out.first = chunk.first;
  out.records.reserve(chunk.last - chunk.first);
  out.destinations.reserve(chunk.last - chunk.first);
  for (size_t i = chunk.first; i < chunk.last; ++i) {
    uint64_t file = queue.files[i].second;
    out.records.push_back(c.scheduler->file_record_unkept(file));
    out.destinations.push_back(c.scheduler->destination_entry(file));
  }
  return out;
}

// The batch cut into chunks that each fit one request's payload and size
// estimate (a chunk holds at least one file). `files` are the batch's
// (size, file index) pairs, `estimates` their small_batch_estimate values.
std::vector<SmallBatchQueue::Chunk> small_batch_chunks(
    const std::vector<std::pair<uint64_t, uint64_t>>& files, const std::vector<uint64_t>& estimates,
    uint64_t payload_limit) {
  std::vector<SmallBatchQueue::Chunk> chunks;
  size_t start = 0;
  uint64_t bytes = 0, estimate = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    uint64_t size = files[i].first;
    uint64_t e = estimates[i];
    if (i > start && (bytes + size > payload_limit || estimate + e > kRequestEstimateLimit)) {
      chunks.push_back({start, i});
      start = i;
      bytes = 0;
      estimate = 0;
    }
    bytes += size;
    estimate += e;
  }
  chunks.push_back({start, files.size()});
  return chunks;
}

// What the source answered for one chunk: the blocks read, and every file's
// entry as it is now.
struct SmallChunkReads {
  std::vector<SmallBlockResult> blocks;
  std::vector<std::optional<Entry>> stats;
};

// The chunk's files read and looked at again at the source in one turn.
// None when the chunk failed (its slots say why) or the batch did (`fatal`).
std::optional<SmallChunkReads> read_small_chunk(SmallBatch& b, const SmallBatchQueue::Chunk& chunk,
                                                const ChunkRecords& records) {
  RemoteSession& source = *b.c.source;
  req::ReadSmallBlocks reads;
  std::vector<std::string> stat_paths;
  std::vector<RegisteredPath> stat_sources;
  for (size_t i = chunk.first; i < chunk.last; ++i) {
    const ScheduledFileRecord& r = records.at(i);
    if (r.size > 0) {
      // A batch's files move under the copy's bandwidth limit as ranges do.
      pace_worker_bytes(b.c, r.size);
      reads.reads.push_back(
          SmallBlockRead{r.source_path, r.source, r.attempts, static_cast<uint32_t>(r.size)});
    }
    stat_paths.push_back(r.source_path);
    stat_sources.push_back(r.source);
  }
  size_t wanted = reads.reads.size();
  if (wanted > 0) {
    if (auto sent = source.send_request(std::move(reads)); !sent) {
      b.fail_chunk(chunk, sent.error());
      return std::nullopt;
    }
  }
  req::Stat stat;
  stat.paths = stat_paths;
  stat.sources = std::move(stat_sources);
  if (auto sent = source.send_request(std::move(stat)); !sent) {
    if (wanted > 0) {
      b.fatal = sent.error();
    } else {
      b.fail_chunk(chunk, sent.error());
    }
    return std::nullopt;
  }
  SmallChunkReads out;
  std::optional<Error> read_error;
  if (wanted > 0) {
    auto reply = source.read_response();
    if (!reply) {
      b.fatal = std::move(reply.error());
      return std::nullopt;
    }
    auto answer = error_with_context_message(std::move(*reply), "read small batch");
    if (!answer) {
      read_error = std::move(answer.error());
    } else if (auto* small = std::get_if<resp::SmallBlocks>(&*answer);
               small != nullptr && small->blocks.size() == wanted) {
      out.blocks = std::move(small->blocks);
    } else {
      read_error = unexpected_response(*answer);
    }
  }
  auto stat_reply = source.read_response();
  if (!stat_reply) {
    b.fatal = std::move(stat_reply.error());
    return std::nullopt;
  }
  if (read_error) {
    b.fail_chunk(chunk, *read_error);
    return std::nullopt;
  }
  auto stat_answer = error_with_context_message(std::move(*stat_reply), "stat");
  if (!stat_answer) {
    b.fail_chunk(chunk, stat_answer.error());
    return std::nullopt;
  }
  if (auto* found = std::get_if<resp::Stats>(&*stat_answer);
      found != nullptr && found->entries.size() == chunk.last - chunk.first) {
    out.stats = std::move(found->entries);
  } else {
    b.fail_chunk(chunk, unexpected_response(*stat_answer));
    return std::nullopt;
  }
  return out;
}

// The chunk's unchanged files written at the destination in one request;
// false only when the batch failed (`fatal`).
bool put_small_chunk(SmallBatch& b, const SmallBatchQueue::Chunk& chunk,
                     const ChunkRecords& records, SmallChunkReads& read) {
  const CopyWorkerOptions& o = *b.c.options;
  HashAlgorithm algorithm = transfer_algorithm(o.hash_policy);
  req::WriteSmallFiles puts;
  std::vector<size_t> put_positions;
  size_t next_block = 0;
  for (size_t i = chunk.first; i < chunk.last; ++i) {
    const ScheduledFileRecord& r = records.at(i);
    SmallFileWrite w;
    if (r.size == 0) {
      w.hash = digest_bytes(algorithm, std::string_view());
    } else {
      if (next_block >= read.blocks.size()) {
        b.fail_slot(i, Error("missing block in read small batch"));
        continue;
      }
      SmallBlockResult& block = read.blocks[next_block++];
      if (!block) {
        b.slots[i].state = BatchSlot::State::kReadFailed;
        continue;
      }
      if (block->data.size() != r.size) {
        b.fail_slot(i, Error("block size mismatch on read"));
        continue;
      }
      w.data = std::move(block->data);
      w.hash = block->hash;
    }
    std::optional<Entry>& now = read.stats[i - chunk.first];
    if (!source_unchanged(now, r)) {
      b.slots[i].state = BatchSlot::State::kChanged;
      b.slots[i].detail = std::make_unique<BatchSlot::Detail>();
      b.slots[i].detail->now = std::move(now);
      continue;
    }
    w.path = r.destination_path;
    w.copy_id = o.partial_identity;
    w.meta = publish_meta(o, r, records.destinations[i - records.first].get());
    w.flags = publish_flags(o, r);
    w.in_place = r.in_place;
    w.precondition = r.expected_identity;
    puts.files.push_back(std::move(w));
    put_positions.push_back(i);
  }
  if (puts.files.empty()) return true;
  auto reply = b.c.destination->round_trip(std::move(puts));
  if (!reply) {
    b.fatal = std::move(reply.error());
    return false;
  }
  auto answer = error_with_context_message(std::move(*reply), "put small batch");
  resp::Applied* applied = answer ? std::get_if<resp::Applied>(&*answer) : nullptr;
  if (applied == nullptr || applied->results.size() != put_positions.size()) {
    Error e = answer ? unexpected_response(*answer) : answer.error();
    for (size_t i : put_positions) b.fail_slot(i, e);
    return true;
  }
  uint64_t count = 0, bytes = 0;
  for (size_t k = 0; k < put_positions.size(); ++k) {
    size_t i = put_positions[k];
    if (applied->results[k]) {
      b.fail_slot(i, error_from_wire(*applied->results[k]).context("put"));
      continue;
    }
    b.slots[i].state = BatchSlot::State::kPut;
    ++count;
    bytes += records.at(i).size;
  }
  if (count > 0) {
    b.c.progress->add_bytes_done(bytes);
    b.c.progress->files_done.fetch_add(count);
    b.credited_files += count;
    b.credited_bytes += bytes;
  }
  return true;
}

// Each kept file after the batch: published, failed, changed at the source,
// or back in the queue.
void settle_small_batch(SmallBatch& b, const SmallBatchQueue& queue,
                        const std::vector<size_t>& kept_positions) {
  CopyWorkerContext& c = b.c;
  for (size_t i : kept_positions) {
    uint64_t file = queue.files[i].second;
    BatchSlot& slot = b.slots[i];
    // The record as the chunk saw it: nothing updates a file while its
    // batch holds it.
    auto record =
        slot.state == BatchSlot::State::kUntouched || slot.state == BatchSlot::State::kReadFailed
            ? nullptr
            : c.scheduler->file_record_unkept(file);
    switch (slot.state) {
      case BatchSlot::State::kReadFailed:
        c.scheduler->update_file_record(
            file, [](ScheduledFileRecord& updated) { updated.copy_alone = true; });
        c.scheduler->requeue_file(file);
        break;
      case BatchSlot::State::kFailed:
        c.scheduler->mark_file_failed(file);
        report_file_failure(c, *record, *slot.detail->error);
        break;
      case BatchSlot::State::kUntouched:
        c.scheduler->requeue_file(file);
        break;
      case BatchSlot::State::kPut:
        record->completed->store(record->size);
        c.progress->add_files_completed(1);
        record_file_transferred(*c.progress, *record);
        if (c.options->verbose) print_human_line(record->display_name);
        c.scheduler->release_file(file);
        break;
      case BatchSlot::State::kChanged:
        if (!retry_changed_file(c, file, *record, slot.detail->now)) {
          c.scheduler->mark_file_failed(file);
          report_file_failure(c, *record, source_changed_error());
        }
        break;
    }
  }
}

// `batch` holds the (size, file index) pairs of the batch and `estimates`
// their small_batch_estimate values; on return `batch` keeps the files this
// worker still holds (the others were taken over by idle workers).
Status copy_small_batch(CopyWorkerContext& c, std::vector<std::pair<uint64_t, uint64_t>>& batch,
                        const std::vector<uint64_t>& estimates) {
  size_t n = batch.size();
  SmallBatch b{c, std::vector<BatchSlot>(n), std::nullopt};
  uint64_t total = 0;
  for (auto [size, file] : batch) total += size;
  c.statistics.small_batches += 1;
  c.statistics.max_batch_files = std::max<uint64_t>(c.statistics.max_batch_files, n);
  c.statistics.max_batch_bytes = std::max(c.statistics.max_batch_bytes, total);

  uint64_t payload_limit = c.source->is_remote() || c.destination->is_remote() ? kRemotePayloadLimit
                                                                               : kLocalPayloadLimit;
  std::vector<SmallBatchQueue::Chunk> chunks = small_batch_chunks(batch, estimates, payload_limit);
  // The chunks after the first may be taken over by idle workers.
  auto queue = std::make_shared<SmallBatchQueue>();
  queue->files = batch;
  {
    MutexLock lock(queue->mutex);
    queue->owned.assign(n, 1);
    for (size_t i = 1; i < chunks.size(); ++i) queue->chunks.push_back(chunks[i]);
  }
  bool shared = chunks.size() > 1;
  if (shared) c.scheduler->register_batch_queue(queue);

  auto run_chunk = [&b, &c, &queue](const SmallBatchQueue::Chunk& chunk) -> bool {
    ChunkRecords records = chunk_records(c, *queue, chunk);
    std::optional<SmallChunkReads> read = read_small_chunk(b, chunk, records);
    return read && put_small_chunk(b, chunk, records, *read);
  };
  bool go_on = run_chunk(chunks[0]);
  while (go_on && !b.fatal) {
    std::optional<SmallBatchQueue::Chunk> next;
    {
      MutexLock lock(queue->mutex);
      if (!queue->chunks.empty()) {
        next = queue->chunks.front();
        queue->chunks.pop_front();
      }
    }
    if (!next) break;
    go_on = run_chunk(*next);
  }
  if (shared) c.scheduler->remove_batch_queue(queue);
  std::vector<uint8_t> owned;
  {
    MutexLock lock(queue->mutex);
    owned = queue->owned;
  }
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  std::vector<size_t> kept_positions;
  for (size_t i = 0; i < n; ++i) {
    if (owned[i]) {
      kept.push_back(batch[i]);
      kept_positions.push_back(i);
    }
  }
  batch = std::move(kept);
  if (b.fatal) {
    c.progress->sub_bytes_done(b.credited_bytes);
    c.progress->files_done.fetch_sub(std::min(b.credited_files, c.progress->files_done.load()));
    return fail(std::move(*b.fatal));
  }
  settle_small_batch(b, *queue, kept_positions);
  return {};
}

Status run_whole_file(CopyWorkerContext& c, uint64_t file) {
  std::optional<uint64_t> first_estimate = small_batch_estimate(c, file);
  if (!first_estimate) {
    Status prepared = prepare_destination_file(c, file);
    if (!prepared) return handle_file_failure(c, file, std::move(prepared.error()));
    return {};
  }
  const CopyWorkerOptions& o = *c.options;
  uint64_t first_size = c.scheduler->file_size(file);
  SmallBatchStart start = c.scheduler->begin_small_batch();
  uint64_t target = worker_target(c);
  uint64_t share = target > start.batch_builders ? target - start.batch_builders : 1;
  uint64_t wanted = std::min<uint64_t>((start.queued_files + 1 + share - 1) / share,
                                       std::max<uint64_t>(1, c.batch_file_ceiling));
  std::vector<std::pair<uint64_t, uint64_t>> batch = {{first_size, file}};
  std::vector<uint64_t> estimates = {*first_estimate};
  std::vector<uint64_t> set_aside;
  if (!o.bandwidth && wanted > 1) {
    uint64_t limit = std::min(request_size(o), batch_bytes(o));
    uint64_t budget = batch_bytes(o) > first_size ? batch_bytes(o) - first_size : 0;
    for (auto [size, index] : c.scheduler->take_small_batch_files(wanted - 1, limit, budget)) {
      if (std::optional<uint64_t> estimate = small_batch_estimate(c, index)) {
        batch.emplace_back(size, index);
        estimates.push_back(*estimate);
      } else {
        set_aside.push_back(index);
      }
    }
  }
  c.scheduler->commit_small_batch(batch.size());
  Status copied = copy_small_batch(c, batch, estimates);
  c.scheduler->end_small_batch(batch.size());
  if (!copied) {
    if (sessions_failed(c)) {
      for (uint64_t f : set_aside) c.scheduler->publish_file_ranges(f, {});
      for (auto [size, f] : batch) c.scheduler->requeue_file(f);
      for (uint64_t f : set_aside) c.scheduler->requeue_file(f);
      return copied;
    }
    std::string text = copied.error().to_string();
    for (auto [size, f] : batch) VEZ_TRY(handle_file_failure(c, f, Error(text)));
  }
  for (size_t i = 0; i < set_aside.size(); ++i) {
    Status prepared = prepare_destination_file(c, set_aside[i]);
    if (!prepared) {
      if (sessions_failed(c)) {
        for (size_t j = i + 1; j < set_aside.size(); ++j) {
          c.scheduler->publish_file_ranges(set_aside[j], {});
          c.scheduler->requeue_file(set_aside[j]);
        }
      }
      VEZ_TRY(handle_file_failure(c, set_aside[i], std::move(prepared.error())));
    }
  }
  return {};
}

}  // namespace

Status verify_source_block_range(uint64_t requested_offset, uint64_t requested_length,
                                 uint64_t block_offset, uint64_t block_length) {
  bool overflow = block_offset > std::numeric_limits<uint64_t>::max() - block_length;
  if (!overflow && block_offset == requested_offset && block_length == requested_length) return {};
  return fail(Error("source range reply violates the protocol", ErrorKind::kRangeReplyMismatch)
                  .context(fmt::format(
                      "source block range ({}, {}) does not match requested range ({}, {})",
                      block_offset, block_length, requested_offset, requested_length)));
}

uint32_t destination_permission_bits(const CopyWorkerOptions& options,
                                     const ScheduledFileRecord& record, const Entry* destination) {
  auto it = options.metadata_overrides.find(record.key);
  if (it != options.metadata_overrides.end() && it->second.mode) return *it->second.mode;
  bool preserve = options.preserve_mask & metadata_flag::kPermissions;
  if (destination != nullptr && destination->kind == EntryKind::kFile && !preserve) {
    return destination->mode & 07777;
  }
  if (preserve) return record.mode & 07777;
  return record.mode & ~options.umask & 0777;
}

// A step of either side that failed because the source file went away or
// changed under the copy (an open or read of the source, or the
// destination's step that ran beside it) is reported as the source's
// change, not as the failing step's own words, which may name the other
// side. When the source cannot be asked, the step's error stands.
Error source_change_or(CopyWorkerContext& c, const ScheduledFileRecord& r, Error error) {
  if (error.to_string().find(kSourceChanged) != std::string::npos) return error;
  auto now = stat_source(c, r);
  if (!now || source_unchanged(*now, r)) return error;
  return Error(std::string(kSourceChanged), ErrorKind::kChanged);
}

Status handle_file_failure(CopyWorkerContext& c, uint64_t file, Error error) {
  if (error.is(ErrorKind::kRangeReplyMismatch) || sessions_failed(c)) return fail(std::move(error));
  if (c.scheduler->file_failed(file)) return {};
  auto record = c.scheduler->file_record(file);
  error = source_change_or(c, *record, std::move(error));
  if (sessions_failed(c)) return fail(std::move(error));
  if (!c.scheduler->mark_file_failed(file)) return {};
  report_file_failure(c, *record, error);
  return {};
}

Status copy_worker_loop(CopyWorkerContext& c) {
  for (;;) {
    if (c.worker_index >= worker_target(c)) {
      if (!c.tuner) return {};
      ObservationGuard parked = observe_enter_operation(c.actor, ActorState::kParked);
      if (!c.tuner->wait_for_worker_admission(c.worker_index, *c.scheduler)) return {};
    }
    ObservationGuard waiting = observe_enter_operation(c.actor, ActorState::kAwaitingWork);
    WorkItem item = c.scheduler->next_work();
    waiting.restore();
    if (std::holds_alternative<DoneItem>(item)) return {};
    c.progress->record_first_data_time();
    Status result;
    if (auto* whole = std::get_if<WholeFileItem>(&item)) {
      result = run_whole_file(c, whole->file);
    } else if (auto* range = std::get_if<RangeItem>(&item)) {
      result = run_range(c, range->range);
    } else if (auto* step = std::get_if<FileStepItem>(&item)) {
      uint64_t file = step->file;
      Status done;
      if (step->step == kPublishStep) {
        done = finalize_destination_file(c, file);
      } else if (!c.scheduler->file_failed(file)) {
        c.scheduler->requeue_file(file);
      }
      if (!done) {
        if (sessions_failed(c)) c.scheduler->push_file_step(file, step->step);
        result = handle_file_failure(c, file, std::move(done.error()));
      }
    }
    c.progress->record_last_data_time();
    if (!result) return result;
  }
}

Status run_copy_worker_session(CopyWorkerContext& c) {
  Status result;
  TransferObservations& observations = c.progress->observations();
  if (observations.started() && !c.actor) {
    c.actor = register_observed_actor(observations.registry(), "worker");
    c.actor->switch_to(ActorState::kOtherWork);
    result = c.source->observe_worker(observations, c.actor, true, c.worker_index);
    if (result) result = c.destination->observe_worker(observations, c.actor, false, c.worker_index);
  }
  if (result) result = configure_session_hashing(*c.source, c.options->hash_policy);
  if (result) result = configure_session_hashing(*c.destination, c.options->hash_policy);
  if (result && c.tuner) c.tuner->mark_tuning_worker_ready(c.worker_index);
  if (result) result = copy_worker_loop(c);
  if (!result) {
    if (result.error().is(ErrorKind::kRangeReplyMismatch) || !sessions_failed(c)) {
      c.scheduler->stop();
    }
  }
  if (c.actor) c.actor->switch_to(ActorState::kParked);
  return result;
}

}  // namespace vez
