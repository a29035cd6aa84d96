// The HTTP transport of an S3 client whose requests are signed on an
// authorizing machine.
//
// The client sends its requests unsigned; this transport turns each one
// into a StorageRequest (bucket and key from the path below the
// authorization's endpoint, the query without the client's "x-id" marker,
// the headers that must be fixed by the authorization), obtains its signed
// URL from the StorageAuthorization, rewrites the request to that URL and
// sends it through the ordinary transport. Responses pass unchanged.
//
// No text made here holds a signed URL, and every failure of the ordinary
// transport has its X-Amz-Signature and X-Amz-Security-Token values
// redacted. Failures are local (not retried): "invalid storage request
// URL", "storage request endpoint differs from authorization", "storage
// request path differs from authorization", "storage key is not UTF-8",
// "duplicate storage query field", "invalid storage header", "invalid
// authorized storage URL", or the authorization's own refusal. Any thread
// may call perform(); the lookup may block on the authorizing machine.
#pragma once

#include <memory>
#include <string_view>

#include "s3/http_transport.h"
#include "s3/storage_authorization.h"

namespace vez {

class StorageAuthorization;

// True when a header of that name must be fixed by a storage authorization
// for `method`: every "x-amz-" name but x-amz-date, x-amz-checksum-mode,
// x-amz-user-agent, x-amz-security-token, x-amz-content-sha256 and
// x-amz-sdk-checksum-algorithm; content-md5, if-none-match, if-match; and
// content-length for PUT. Names are compared exactly (lower case).
bool is_authorized_storage_header(std::string_view name, std::string_view method);

// The StorageRequest an outgoing request of the S3 client stands for.
Result<StorageRequest> storage_request_for_http(const HttpRequest& request,
                                                std::string_view endpoint,
                                                std::string_view authorization_bucket);

// The error with the two presigned credentials of its text (all links)
// replaced by "[REDACTED]", kind kept; the very same error when its text
// holds neither.
Error redact_storage_connector_error(Error error);

std::shared_ptr<HttpTransport> make_authorized_storage_connector(
    std::shared_ptr<StorageAuthorization> authorization, std::shared_ptr<HttpTransport> inner);

}  // namespace vez
