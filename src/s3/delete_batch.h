// Deleting one batch of S3 keys or key versions from one bucket, and the
// classification of a failed deletion.
//
// delete_s3_batch sends one DeleteObjects request for the batch (or, in
// single-object mode, one DeleteObject for its single entry) and returns
// one S3DeleteOutcome per entry, in entry order. It never fails as a whole:
// a failed request marks every entry of the batch failed with the same
// text, an error item of the answer fails its entry, and an entry that the
// answer does not account for fails as omitted ("S3 deletion response
// omitted key {} version {}"). Only an answer that names the exact key and
// version is taken as proof of removal. Nothing is retried here beyond the
// client's own retry policy; attempts is 1 for every entry sent.
//
// DeleteObjects is sent with Quiet false (the answer must name every
// deleted key) and a Content-MD5 of its body.
//
// Threads: any number of batches may run at once on different threads; they
// share only the client, which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

class S3Client;
class S3TuningState;

// One key to delete; no version ID deletes the current version.
struct S3DeleteEntry {
  std::string key;
  std::optional<std::string> version_id;

  friend bool operator==(const S3DeleteEntry&, const S3DeleteEntry&) = default;
};

// The outcome of deleting one key or version. For a removed entry (no
// failure text) the class, retryable and os_kind mean nothing.
struct S3DeleteOutcome {
  std::optional<std::string> failure;
  std::string failure_class = "transport";  // "transport", "usage", "io", "conflict"
  std::string retryable = "unknown";        // "yes", "no", "unknown"
  std::optional<std::string> os_kind;       // an ErrorClass name
  uint64_t attempts = 1;                    // 0: never sent

  bool removed() const { return !failure; }
  friend bool operator==(const S3DeleteOutcome&, const S3DeleteOutcome&) = default;
};

// A removed entry (attempts 1).
S3DeleteOutcome s3_delete_removed();

// The class, retryable and os_kind of a failed deletion: a known S3 error
// code decides (throttling codes "transport"/"yes"; AccessDenied,
// InvalidAccessKeyId, SignatureDoesNotMatch "io"/"no"/permission_denied;
// NoSuchBucket "io"/"no"/not_found; InvalidRequest, InvalidArgument,
// InvalidBucketName "usage"/"no"/invalid_input), else the HTTP status (500,
// 502, 503, 504, 429 "transport"/"yes"; 403 "io"/"no"/permission_denied),
// else "transport"/"unknown". The text is kept as given; attempts is 1.
S3DeleteOutcome classify_s3_deletion_failure(std::string failure, std::optional<std::string_view> code,
                                             std::optional<uint16_t> status);

// What every batch of one removal or sync shares. The client and tuning
// state must outlive every batch and stream using the context.
struct S3DeleteContext {
  std::shared_ptr<const S3Client> client;
  std::string bucket;
  std::shared_ptr<S3TuningState> tuning;  // request slots of the run
  bool single_object = false;             // one DeleteObject per entry
};

// The DeleteObjects request body for the entries, in order, Quiet false.
std::string s3_delete_objects_body(std::span<const S3DeleteEntry> entries);

// The outcomes of the entries from a DeleteObjects answer body (2xx). An
// answer that is not a DeleteResult document gives nothing (the caller fails
// the batch as an unreadable response).
std::optional<std::vector<S3DeleteOutcome>> read_s3_delete_objects_answer(
    std::string_view body, std::span<const S3DeleteEntry> entries);

// Deletes one non-empty batch (see above). In single-object mode the batch
// must hold exactly one entry.
std::vector<S3DeleteOutcome> delete_s3_batch(const S3DeleteContext& context,
                                             std::span<const S3DeleteEntry> entries);

}  // namespace vez
