// The S3 side of a descriptor copy: the bytes of one stream become one S3
// object (a single PutObject when the stream fits into one part, else a
// multipart upload of up to 10,000 parts sent on threads of their own), or
// one object's bytes go to a stream through ranged GETs pinned to the ETag
// (and version) its HEAD answered, written strictly in offset order.
//
// Memory stays within parts in flight × part size: the reader waits while
// that many parts are held (being uploaded, or fetched and not yet written).
// The object appears only with the final PutObject or
// CompleteMultipartUpload, sent after the stream ended, was checked against
// its promised size and, with a commit descriptor, was committed by the
// producer. A multipart upload left open by a failure or a cancellation is
// aborted through a client that the cancellation does not end; an abort
// that is not confirmed within 5 s leaves a warning on standard error.
//
// When another machine signs the requests (a storage authorization), every
// request is prepared while it is connected: a download's HEAD and pinned
// read, an upload's destination check, its multipart upload created in
// advance unless the promised size fits one part, and the signatures of
// every request the stream may send; then the session is finished and the
// ready notice printed before any byte moves. Parts then carry Content-MD5,
// which the signed part URLs leave open.
//
// Runs on the calling thread; cancelled through the copy's stream cancel
// flag together with the S3 client's cancel state (both set by the
// termination-signal handler).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/metadata_flags.h"
#include "copy/copy_request.h"
#include "fsops/metadata_apply.h"
#include "mapping/stream_endpoint.h"
#include "s3/s3_settings.h"

namespace vez {

class ProgressReporter;
class S3CancelState;
class S3Client;
class StorageAuthorization;

inline constexpr std::string_view kMultipartCleanupWarning =
    "vez cp: could not confirm multipart cleanup; inspect incomplete uploads for this object";

struct S3StreamCopy {
  S3Options s3;
  std::string key;  // the object
  // The directory an --into placement puts the object into: the existence
  // condition is tested on it ("" is the bucket root).
  std::optional<std::string> container;
  bool upload = true;
  PlacementCondition condition = PlacementCondition::kNone;  // kNew: must not exist; kExisting: must
  MetadataFlags preserve = 0;
  bool skip_newer = false, only_new = false, only_existing = false, dry_run = false;
  uint64_t bandwidth = 0;  // bytes per second, 0: none
  std::shared_ptr<ProgressReporter> progress;
  mapping::StreamCancelFlag cancel;
  std::shared_ptr<S3CancelState> s3_cancel;
  std::function<void()> report_ready;
  std::atomic<bool>* skipped = nullptr;
  // Set: every request is signed by the authorizing machine.
  std::shared_ptr<StorageAuthorization> authorization;
  // Without an authorization: the client the requests go through, when
  // the caller has one (else one is built from `s3`).
  std::shared_ptr<S3Client> client;
};

struct S3StreamEnds {
  // Upload: the adopted source, or `open_source` for a named pipe (opened
  // only once the destination has been inspected).
  std::optional<mapping::StreamEndpoint>* source = nullptr;
  std::function<Result<mapping::StreamEndpoint>()> open_source;
  std::optional<FileMetadata> source_meta;  // a regular-file source
  std::optional<uint64_t> promised;         // a regular-file source: bytes from its offset
  // Download: the output, or `open_output` (opened once the object has
  // been inspected and the bytes are about to move).
  std::optional<mapping::StreamEndpoint>* output = nullptr;
  std::function<Result<mapping::StreamEndpoint>()> open_output;
  std::optional<mapping::StreamEndpoint>* commit = nullptr;
  // The digest the stream's bytes must have, either way.
  std::optional<DigestInput> expected;
};

// Failures: the inspection's ("inspect source object: ...", "S3
// destination existence condition failed", "S3 destination is a prefix, not
// an object"), "upload object: ...", "create multipart upload: ...", "S3
// omitted upload ID", "upload stream part: ...", "S3 part omitted ETag",
// "stream exceeds 10,000 multipart parts; rerun with a larger
// --performance-tuning s3-part-size=SIZE", "complete multipart upload
// (destination may have completed if the response was lost): ...",
// "download stream part: ...", "S3 object changed or returned an
// unexpected range", "S3 range returned too many bytes", "S3 range was
// interrupted or truncated", the stream endpoints' and checks' errors, and
// "stream cancelled"; under an authorization also "prepare multipart
// stream upload: ...", "stream exceeds 10,000 multipart parts; choose a
// larger s3-part-size" and the authorization's own refusals.
Status run_s3_stream_copy(const S3StreamCopy& copy, S3StreamEnds& ends);

// One stream prepared under `copy.authorization` ahead of its run, while
// the authorizing machine is still connected (the entries of a stream
// mapping, prepared together before its one ready notice). Opaque.
struct PreparedS3Stream;

// Prepares the stream as run_s3_stream_copy does under an authorization
// (reading `ends.source_meta` and `ends.promised` only) but leaves the
// session open. Failures are the preparation's.
Result<std::shared_ptr<PreparedS3Stream>> prepare_s3_stream_copy(const S3StreamCopy& copy,
                                                                 const S3StreamEnds& ends);

// Runs a stream prepared by prepare_s3_stream_copy with the same `copy`:
// only prepared requests are sent. A multipart upload it does not complete
// is aborted, also when the copy was cancelled before it started.
Status run_prepared_s3_stream_copy(const S3StreamCopy& copy, S3StreamEnds& ends,
                                   const PreparedS3Stream& prepared);

// The multipart upload the preparation created, if any.
std::optional<std::string> prepared_s3_stream_upload(const PreparedS3Stream& prepared);

// Aborts the multipart upload of a prepared stream that never ran (its
// abort was signed with the preparation); nothing when there is none.
Status abort_prepared_s3_stream(const S3StreamCopy& copy, const PreparedS3Stream& prepared);

// The existence condition of an --into container at an S3 destination,
// checked once before the streams that write below it start: the container
// key is looked up and objects below "container/" are listed; "new" holds
// when neither is found, "existing" when objects lie below. Failure: "S3
// destination container existence condition failed", or the requests'.
// With `authorization` the two requests are signed by the authorizing
// machine (its session must still be open).
Status check_s3_container_condition(
    const S3Options& s3, const std::string& container, PlacementCondition condition,
    const std::shared_ptr<S3CancelState>& s3_cancel,
    const std::shared_ptr<StorageAuthorization>& authorization = {});

}  // namespace vez
