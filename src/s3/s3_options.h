// The checks of S3 option values: --s3-header texts and endpoint URLs.
#pragma once

#include <string_view>

#include "base/error.h"
#include "s3/s3_settings.h"

namespace vez {

// "NAME: VALUE" split at the first ":", both sides trimmed. Errors:
// "expected NAME: VALUE", "invalid header name" (not an HTTP token),
// "invalid header value" (a control byte other than tab, or DEL), "header
// {name} is managed by vez" (names the program sets itself or that would
// change what a request does).
Result<S3Header> parse_s3_header(std::string_view text);

// An http or https URL with a host and without user name, password, query
// or fragment (an empty "?" or "#" counts): "S3 endpoint must be an
// HTTP(S) URL without credentials, query, or fragment". Text that is no URL
// fails with "invalid S3 endpoint URL: {reason}".
Status validate_s3_endpoint_url(std::string_view text);

}  // namespace vez
