// Sync deletions run last and doubt everything: any counted error, a failed
// walk or too many planned entries means nothing is deleted at all, since a
// copy that did not see its whole source cannot know what is
// destination-only. Local entries are removed through the parent
// directory's descriptor after checking that the name still leads to the
// object the walk recorded: a path resolved once during planning proves
// nothing about what it names later, and whatever a user or another
// program put there since must survive.
#include "s3/sync_deletions.h"

#include <sys/stat.h>

#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/cancel_state.h"
#include "s3/delete_stream.h"
#include "s3/destination_pruning.h"
#include "s3/transfer_authorization.h"
#include "worker/native_removal.h"

namespace vez {

Status remove_local_prune_candidate(const ConfinedRoot& root, const S3PruneCandidate& c) {
  bool directory = c.kind == "dir";
  std::string_view operation = directory ? "remove directory" : "unlink";
  auto removed = [&]() -> Status {
    VEZ_TRY(RelativePath path, parse_relative_path(c.name));
    if (path.is_root()) return fail("operation requires a descendant path");
    VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
    if (!c.identity) return fail("deletion candidate has no recorded identity");
    VEZ_TRY(remove_pinned_entry(parent.fd(), parent.name_bytes(), c.identity->dev, c.identity->ino,
                                c.identity->type, directory));
    return {};
  }();
  if (!removed) {
    return fail(std::move(removed.error()).context(std::string(operation) + " confined path " + c.name));
  }
  return {};
}

namespace {

// The S3 deletions: batches in flight report their entries as they
// complete; the first stopped batch's error is returned at the end.
Status delete_s3_candidates(S3CopyContext& context, const std::vector<S3PruneCandidate>& planned) {
  std::vector<std::string> keys;
  keys.reserve(planned.size());
  for (const S3PruneCandidate& c : planned) keys.push_back(*c.key);
  // An authorizing machine signs one DeleteObject per key, never a batch
  // whose keys it cannot see.
  S3DeleteContext deletes{context.client, context.bucket, context.tuning,
                          context.client->authorization() != nullptr};
  auto stream = s3_sync_deletion_batch_stream(deletes, keys, [&context] { return context.cancelled.load(); });
  std::optional<Error> first_error;
  while (std::optional<S3DeleteBatchResult> batch = stream->next()) {
    if (batch->error) {
      if (!first_error) first_error = Error(*batch->error, ErrorKind::kInterrupted);
      continue;
    }
    for (size_t i = 0; i < batch->count; ++i) {
      const S3DeleteOutcome& o = batch->outcomes[i];
      const S3PruneCandidate& c = planned[batch->first + i];
      if (o.removed()) {
        report_s3_destination_deletion(context, c, nullptr, "");
      } else {
        Error e(*o.failure);
        report_s3_destination_deletion(context, c, &e, o.failure_class);
      }
    }
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace

Status authorize_s3_sync_deletions(S3CopyContext& context, const S3PruneTracker& tracker) {
  const S3CopyRequest& r = *context.request;
  if (!context.client->authorization() || !r.prune || r.s3.route.kind == S3Route::Kind::kFromS3) return {};
  if (context.run->errors.load() > 0 || tracker.selections.empty()) return {};
  // The copy itself adds nothing to the tracker, and the entries it writes
  // are source keys the planning keeps: planned now, the deletions are the
  // ones decided after the copy.
  S3PruneTracker ahead = tracker;
  auto planned = plan_s3_destination_pruning(context, ahead, nullptr, false);
  if (!planned) {
    if (context.cancelled.load()) return fail(s3_cancelled_error());
    return {};
  }
  if (r.dry_run || (r.max_delete && planned->size() > *r.max_delete)) return {};
  std::vector<S3Call> calls;
  calls.reserve(planned->size());
  for (const S3PruneCandidate& c : *planned) {
    S3Call call;
    call.method = "DELETE";
    call.bucket = context.bucket;
    call.key = *c.key;
    calls.push_back(std::move(call));
  }
  return authorize_s3_calls(context, calls);
}

Status apply_s3_sync_deletions(S3CopyContext& context, S3PruneTracker& tracker, const ConfinedRoot* local_root) {
  if (context.cancelled.load()) return fail(s3_cancelled_error());
  const S3CopyRequest& r = *context.request;
  if (!r.prune) return {};
  ProgressReporter& run = *context.run;
  if (run.errors.load() > 0) {
    print_stderr_line("vez: copy or scan reported errors; skipping deletions");
    return {};
  }
  if (tracker.selections.empty()) return {};
  auto planned = plan_s3_destination_pruning(context, tracker, local_root);
  if (!planned) {
    if (context.cancelled.load()) return fail(s3_cancelled_error());
    std::string line = "plan deletions: " + planned.error().to_string();
    run.errors += 1;
    print_stderr_line(line);
    write_results_error_record(run.results(), line);
    print_stderr_line("vez: destination walk reported errors; skipping deletions");
    return {};
  }
  run.deletions_planned.store(planned->size());
  if (r.max_delete && planned->size() > *r.max_delete) {
    run.deletions_blocked.store(planned->size());
    for (const S3PruneCandidate& c : *planned) {
      write_s3_deletion_record(context, c, "blocked", std::nullopt, std::nullopt, "safety_limit");
    }
    context.deletions_refused.store(true);
    return fail("planned deletions exceed --max-delete; deleting nothing");
  }
  if (local_root || r.dry_run) {
    for (const S3PruneCandidate& c : *planned) {
      if (context.cancelled.load()) return fail(s3_cancelled_error());
      if (r.dry_run) {
        report_s3_destination_deletion(context, c, nullptr, "");
        continue;
      }
      Status removed = remove_local_prune_candidate(*local_root, c);
      report_s3_destination_deletion(context, c, removed ? nullptr : &removed.error(), "io");
    }
    return {};
  }
  return delete_s3_candidates(context, *planned);
}

}  // namespace vez
