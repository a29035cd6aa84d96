// What an S3 copy or removal asks an authorizing machine to allow, worked
// out from its request record before any S3 request is sent: the key
// scopes it touches (all with descendants), read access to the source
// bucket of a server-side copy, a removal's version policy, the approved
// ACL headers of --s3-header, the upload, delete and create-only
// permissions, and the longest lifetime (seven days; the authorizing
// machine shortens it to its credentials' expiry). Pure; any thread.
#pragma once

#include <optional>

#include "base/error.h"
#include "s3/copy_request.h"
#include "s3/removal_command.h"
#include "s3/storage_authorization.h"

namespace vez {

inline constexpr uint64_t kStorageAuthorizationLifetime = 604800;

// An upload or server-side copy asks for the destination key; a download
// for each source operand below the source base. Key conversion errors
// pass through; an upload without destination fails with "storage
// destination missing".
Result<StorageAuthorizationRequest> storage_authorization_request_for_copy(
    const S3CopyRequest& request);

// A byte stream to or from one object asks for that key (trailing "/"
// removed) with descendants; an upload may write unless it is a dry run.
// An upload into a container whose existence it must check (`inspected`:
// the container, "" for the bucket root) also asks to read the container:
// its HEAD and a listing below it, nothing more.
StorageAuthorizationRequest storage_authorization_request_for_stream(
    const S3Options& s3, std::string key, bool upload, bool dry_run, bool create_only,
    std::optional<std::string> inspected = std::nullopt);

// One scope per selector, the removal's version policy, delete unless dry
// run.
Result<StorageAuthorizationRequest> storage_authorization_request_for_removal(
    const S3RemovalRequest& request);

}  // namespace vez
