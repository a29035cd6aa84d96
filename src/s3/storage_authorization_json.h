// The JSON forms of the storage authorization records, as they travel
// between the copying and the authorizing machine: compact, every member
// always written (an absent value as null), maps in byte order of their
// names. Readers refuse unknown, repeated and missing members; nothing is
// accepted in part. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "s3/storage_authorization.h"

namespace vez {

std::string encode_storage_authorization_request(const StorageAuthorizationRequest& request);
Result<StorageAuthorizationRequest> decode_storage_authorization_request(std::string_view text);

std::string encode_storage_configuration(const StorageConfiguration& configuration);
Result<StorageConfiguration> decode_storage_configuration(std::string_view text);

// The "Unsigned" form of a request to be signed.
std::string encode_unsigned_storage_request(const StorageRequest& request);
Result<StorageRequest> decode_unsigned_storage_request(std::string_view text);

}  // namespace vez
