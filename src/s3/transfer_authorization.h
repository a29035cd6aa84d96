// What an S3 copy of files or trees does when its requests are signed on
// an authorizing machine: re-inspect its sources so signed reads can be
// pinned to their current state, add a part's length and checksum to an
// upload request, have a list of requests signed in one exchange, and close
// the preparation phase. Each call does nothing when the copy has no
// storage authorization. Signing and finishing block on the authorizing
// machine; any thread may call them.
//
// A byte stream to or from one object prepares the same way, from the
// requests listed here: a download signs its pinned read; an upload signs
// the whole-object PUT and, when the stream may need more than one part,
// the abort of a multipart upload created in advance, then its parts and
// its completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/http_transport.h"
#include "s3/object_requests.h"
#include "s3/s3_settings.h"
#include "s3/storage_authorization.h"

namespace vez {

class StorageAuthorization;

// The current state of one planned source object: "S3 copy cancelled" when
// the copy was cancelled first, "S3 source disappeared during
// authorization" when it is gone, else the HEAD's or its reader's error.
Result<S3ObjectInfo> authorize_s3_copy_source(const S3CopyContext& context, const std::string& key);

// The signed read of an inspected object: GET pinned by "if-match" and,
// when known, "versionId".
StorageRequest s3_pinned_read_request(const S3ObjectInfo& info);

// `request` with "content-length" (the part's length) and the part's
// checksum header: "content-md5" or "x-amz-checksum-sha256" with
// `checksums[part_index]` (which must exist).
StorageRequest s3_presigned_header_set(StorageRequest request, PartChecksumAlgorithm algorithm,
                                       std::span<const std::string> checksums, size_t part_index,
                                       uint64_t part_length);

// Adds the --s3-header values the authorization must fix to every request
// (a later header of a name wins) and has the whole list signed in one
// exchange. Buckets are left as the caller built them.
Status authorize_s3_transfer_request(std::vector<StorageRequest> requests, const S3CopyContext& context);

// The part count a stream upload signs in advance: 0 when the promised
// size is below one part (a single PUT), else ceil(size / part size), and
// 10,000 when the size is unknown. Above 10,000: "stream exceeds 10,000
// multipart parts; choose a larger s3-part-size".
Result<uint32_t> s3_stream_signed_part_count(std::optional<uint64_t> promised, uint64_t part_size);

// The requests a stream upload sends, in signing order: the whole-object
// PUT (its metadata headers, "if-none-match: *" when create-only); then,
// with an upload ID, the parts 1 to `part_count` and the completion (with
// "if-none-match: *" when create-only). No request carries content-length
// or content-md5: the lookup serves the real PUT that carries them.
std::vector<StorageRequest> s3_stream_upload_requests(const std::string& key,
                                                      std::span<const HttpHeader> metadata,
                                                      bool create_only,
                                                      const std::optional<std::string>& upload_id,
                                                      uint32_t part_count);

// The abort of a multipart upload: DELETE with "uploadId".
StorageRequest s3_stream_abort_request(const std::string& key, const std::string& upload_id);

// Names each request's bucket against the authorization's, adds the
// --s3-header values the authorization must fix and has the list signed
// in one exchange.
Status authorize_s3_stream_requests(std::vector<StorageRequest> requests,
                                    StorageAuthorization& authorization, const std::string& bucket,
                                    std::span<const S3Header> headers);

// Ends the preparation phase: finishes the session and prints the ready
// notice.
Status await_transfer_storage_authorization(const S3CopyContext& context);

// Has every call signed in one exchange, each as the client will send it.
Status authorize_s3_calls(const S3CopyContext& context, std::span<const S3Call> calls);

}  // namespace vez
