// Keeping presigned credentials out of every text the S3 engine writes.
//
// A presigned URL carries its signature and session token in the query; it
// is good for days. Errors and messages built from what a transport or a
// service said go through redact_presigned_credentials before they become
// text. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vez {

// Replaces the values of the query parameters X-Amz-Signature and
// X-Amz-Security-Token (names in any letter case) in `text` with
// "[REDACTED]". A value ends at white space (any Unicode white space) or
// at one of & " ' < > # \ ) ] }.
std::string redact_presigned_credentials(std::string_view text);

}  // namespace vez
