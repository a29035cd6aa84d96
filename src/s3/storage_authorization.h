// Storage authorization: what a copying machine without S3 credentials asks
// an authorizing machine to allow, the authorizing machine's answer, and the
// unsigned S3 requests it later sends to be presigned.
//
// Scope coverage decides which keys a list of scopes allows: a scope allows
// its own key; a scope with `descendants` also allows every key that
// continues its key with "/" (an empty descendants key allows the whole
// bucket). Comparison is by bytes. Nothing here does I/O; any thread may call
// any function.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

struct StorageScope {
  std::string key;
  bool descendants = false;
  bool operator==(const StorageScope&) const = default;
};

struct StorageReadAccess {
  std::string bucket;
  std::vector<StorageScope> scopes;
  bool operator==(const StorageReadAccess&) const = default;
};

// Which object versions a removal may delete.
struct StorageVersionSelector {
  enum class Kind : unsigned char { kCurrent, kVersion, kAllVersions };
  Kind kind = Kind::kCurrent;
  std::string version_id;  // kVersion only
  bool operator==(const StorageVersionSelector&) const = default;
};

struct StorageAuthorizationRequest {
  std::string bucket;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  std::vector<StorageScope> scopes;
  std::optional<StorageReadAccess> source;
  std::optional<StorageVersionSelector> removal;
  std::map<std::string, std::string> acl;  // approved ACL header name -> exact value
  bool upload = false;
  bool delete_objects = false;
  bool create_only = false;  // object-creating writes carry "if-none-match: *"
  uint64_t lifetime = 0;     // seconds
  bool operator==(const StorageAuthorizationRequest&) const = default;
};

// The authorizing machine's answer.
struct StorageConfiguration {
  std::string endpoint;
  std::string region;
  uint64_t expires_at = 0;  // seconds since the epoch; nothing is signed from then on
  uint64_t requested_lifetime = 0;
  bool operator==(const StorageConfiguration&) const = default;
};

// One S3 request to be presigned. Both maps iterate in byte order of their
// names; header names are lower case.
struct StorageRequest {
  std::optional<std::string> bucket;  // absent: the authorization's bucket
  std::string method;
  std::string key;
  std::map<std::string, std::string> query_fields;
  std::map<std::string, std::string> header_fields;
  bool operator==(const StorageRequest&) const = default;
  auto operator<=>(const StorageRequest&) const = default;
};

StorageRequest new_unsigned_storage_request(std::string method, std::string key);
StorageRequest unsigned_storage_request_with_query(StorageRequest request, std::string name,
                                                   std::string value);
StorageRequest unsigned_storage_request_with_header(StorageRequest request, std::string name,
                                                    std::string value);
// Keeps `bucket` only when it differs from the authorization's bucket, so a
// request against the authorization's own bucket has one form.
StorageRequest unsigned_storage_request_with_bucket(StorageRequest request, std::string bucket,
                                                    std::string_view authorization_bucket);

// The message form of a request: bucket, method and key with their values,
// query and header fields by name only.
std::string describe_storage_request(const StorageRequest& request);

bool storage_scopes_cover(const std::vector<StorageScope>& scopes, std::string_view key);

// True when `key`, split at "/", has a "." or ".." segment: a server or
// client that resolves dot segments would take such a key elsewhere.
bool storage_key_has_dot_segment(std::string_view key);

// Checks the form of a request before anyone acts on it; the error is one of
// the fixed refusal texts.
Status validate_storage_authorization_request(const StorageAuthorizationRequest& request);

// A valid HTTP header name (RFC 9110 token) and header value (no control
// byte but horizontal tab, no DEL).
bool is_storage_header_name(std::string_view name);
bool is_storage_header_value(std::string_view value);

}  // namespace vez
