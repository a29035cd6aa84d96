// What an S3 copy of files or trees does when its requests are signed on
// an authorizing machine: re-inspect its sources so signed reads can be
// pinned to their current state, add a part's length and checksum to an
// upload request, have a list of requests signed in one exchange, and close
// the preparation phase. Each call does nothing when the copy has no
// storage authorization. Signing and finishing block on the authorizing
// machine; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/object_requests.h"
#include "s3/storage_authorization.h"

namespace vez {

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

// Ends the preparation phase: finishes the session and prints the ready
// notice.
Status await_transfer_storage_authorization(const S3CopyContext& context);

}  // namespace vez
