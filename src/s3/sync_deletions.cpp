// Sync deletions run last and doubt everything: any counted error, a failed
// walk or too many planned entries means nothing is deleted at all, since a
// copy that did not see its whole source cannot know what is
// destination-only. Local entries are removed through the parent
// directory's descriptor after checking that the name still leads to the
// object the walk recorded: a path resolved once during planning proves
// nothing about what it names later, and whatever a user or another
// program put there since must survive.
//
// DeleteObjects takes up to 1000 keys per request and answers per key; a
// key the answer does not mention is a failure, never assumed deleted.
#include "s3/sync_deletions.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/cancel_state.h"
#include "s3/destination_pruning.h"
#include "s3/object_requests.h"
#include "worker/native_removal.h"

namespace vez {
namespace {

constexpr size_t kDeleteBatch = 1000;
constexpr size_t kDeleteBatchesInFlight = 10;

// Removes one local candidate while its path still names the recorded
// object.
Status remove_local_candidate(const ConfinedRoot& root, const S3PruneCandidate& c) {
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

// The outcome of one key of a DeleteObjects request.
struct KeyOutcome {
  std::optional<std::string> failure;
  std::string failure_class = "transport";
};

std::string_view class_of_code(std::string_view code, int status) {
  if (code == "AccessDenied" || code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" ||
      code == "NoSuchBucket") {
    return "io";
  }
  if (code == "InvalidRequest" || code == "InvalidArgument" || code == "InvalidBucketName") return "usage";
  if (code.empty() && status == 403) return "io";
  return "transport";
}

// One DeleteObjects request for `keys`; one outcome per key, in order.
std::vector<KeyOutcome> delete_s3_batch(const S3CopyContext& context, const std::vector<std::string>& keys) {
  pugi::xml_document doc;
  pugi::xml_node del = doc.append_child("Delete");
  del.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  del.append_child("Quiet").text() = "false";
  for (const std::string& key : keys) del.append_child("Object").append_child("Key").text() = key.c_str();
  std::ostringstream xml;
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);

  S3Call call;
  call.method = "POST";
  call.bucket = context.bucket;
  call.query = {{"delete", ""}};
  call.body = xml.str();
  call.headers.push_back({"content-type", "application/xml"});
  call.headers.push_back({"content-md5", part_checksum_base64(PartChecksumAlgorithm::kMd5, call.body)});
  auto answer = context.client->send(call);
  std::vector<KeyOutcome> out(keys.size());
  if (!answer) {
    S3Failure& f = answer.error();
    KeyOutcome o;
    o.failure = f.error.to_string();
    o.failure_class = class_of_code(f.code.value_or(""), f.status.value_or(0));
    std::fill(out.begin(), out.end(), o);
    return out;
  }
  pugi::xml_document reply;
  pugi::xml_node result;
  if (reply.load_buffer(answer->body.data(), answer->body.size())) result = reply.child("DeleteResult");
  if (!result) {
    KeyOutcome o;
    o.failure = "S3 deletion response could not be read";
    std::fill(out.begin(), out.end(), o);
    return out;
  }
  std::map<std::string, KeyOutcome, std::less<>> answered;
  for (pugi::xml_node d = result.child("Deleted"); d; d = d.next_sibling("Deleted")) {
    answered.try_emplace(d.child_value("Key"));
  }
  for (pugi::xml_node e = result.child("Error"); e; e = e.next_sibling("Error")) {
    KeyOutcome o;
    std::string code = e.child_value("Code");
    o.failure = "S3 DeleteObjects failed: " + code + ": " + e.child_value("Message");
    o.failure_class = class_of_code(code, 0);
    answered.insert_or_assign(e.child_value("Key"), std::move(o));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = answered.find(keys[i]);
    if (it == answered.end()) {
      out[i].failure = "S3 deletion response omitted key \"" + keys[i] + "\" version None";
    } else {
      out[i] = it->second;
    }
  }
  return out;
}

Status delete_s3_candidates(S3CopyContext& context, const std::vector<S3PruneCandidate>& planned) {
  size_t batches = (planned.size() + kDeleteBatch - 1) / kDeleteBatch;
  std::mutex mutex;
  size_t next = 0;
  std::optional<Error> first_error;
  auto worker = [&] {
    while (true) {
      size_t b;
      {
        std::lock_guard lock(mutex);
        if (next >= batches) return;
        b = next++;
      }
      size_t begin = b * kDeleteBatch;
      size_t end = std::min(planned.size(), begin + kDeleteBatch);
      if (context.cancelled.load()) {
        std::lock_guard lock(mutex);
        if (!first_error) first_error = s3_cancelled_error();
        continue;
      }
      std::vector<std::string> keys;
      for (size_t i = begin; i < end; ++i) keys.push_back(*planned[i].key);
      std::vector<KeyOutcome> outcomes;
      {
        S3RequestSlot slot = context.tuning->acquire_slot();
        outcomes = delete_s3_batch(context, keys);
      }
      std::lock_guard lock(mutex);
      for (size_t i = begin; i < end; ++i) {
        const KeyOutcome& o = outcomes[i - begin];
        if (o.failure) {
          Error e(*o.failure);
          report_s3_destination_deletion(context, planned[i], &e, o.failure_class);
        } else {
          report_s3_destination_deletion(context, planned[i], nullptr, "");
        }
      }
    }
  };
  std::vector<std::thread> threads;
  size_t count = std::min(batches, kDeleteBatchesInFlight);
  for (size_t i = 1; i < count; ++i) threads.emplace_back(worker);
  if (count > 0) worker();
  for (std::thread& t : threads) t.join();
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace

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
      Status removed = remove_local_candidate(*local_root, c);
      report_s3_destination_deletion(context, c, removed ? nullptr : &removed.error(), "io");
    }
    return {};
  }
  return delete_s3_candidates(context, *planned);
}

}  // namespace vez
