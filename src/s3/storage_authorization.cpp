/*
 * Builds and describes unsigned storage requests and validates a storage authorization request
 * before it is used. Each builder takes a StorageRequest by value and returns it, so calls chain
 * from new_unsigned_storage_request. Validation checks bucket names, scope counts and keys for the
 * destination and any source, the lifetime, an optional version selector, approved ACL headers and
 * an optional endpoint. The first failing check decides the error. storage_scopes_cover and
 * storage_key_has_dot_segment answer key questions against scopes and path segments.
 */
#include "s3/storage_authorization.h"

#include <utility>

#include "s3/s3_options.h"

namespace vez {

namespace {

bool is_storage_bucket_char(char c) {
  // Upper case letters and "_" are accepted along with lowercase letters, digits, "-" and ".".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// "." and ".." are refused too: as the first segment of a path-style URL
// they would be resolved away, naming another bucket.
bool is_storage_bucket(std::string_view bucket) {
  if (bucket.empty() || bucket == "." || bucket == "..") return false;
  for (char c : bucket) {
    if (!is_storage_bucket_char(c)) return false;
  }
  return true;
}

bool is_storage_scope_key(std::string_view key) {
  // The limit counts bytes, not characters, and an empty key passes.
  return key.size() <= 1024 && key.find('\0') == std::string_view::npos;
}

// The escaped, quoted_for_message form of a text in messages.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only the names are listed, in the map's sorted order, so field values never appear in messages:
// {"b": x, "a": y} gives ["a", "b"].
std::string quoted_field_names(const std::map<std::string, std::string>& fields) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += quoted_for_message(name);
  }
  out += ']';
  return out;
}

}  // namespace

StorageRequest new_unsigned_storage_request(std::string method, std::string key) {
  StorageRequest r;
  r.method = std::move(method);
  r.key = std::move(key);
  return r;
}

StorageRequest unsigned_storage_request_with_query(StorageRequest request, std::string name,
                                                   std::string value) {
  // insert_or_assign makes a repeated name replace its earlier value.
  request.query_fields.insert_or_assign(std::move(name), std::move(value));
  return request;
}

StorageRequest unsigned_storage_request_with_header(StorageRequest request, std::string name,
                                                    std::string value) {
  request.header_fields.insert_or_assign(std::move(name), std::move(value));
  return request;
}

StorageRequest unsigned_storage_request_with_bucket(StorageRequest request, std::string bucket,
                                                    std::string_view authorization_bucket) {
  // A request on the authorization bucket itself stores no bucket; only a different bucket is
  // kept.
  if (bucket == authorization_bucket) {
    request.bucket.reset();
  } else {
    request.bucket = std::move(bucket);
  }
  return request;
}

std::string describe_storage_request(const StorageRequest& request) {
  // Example output: StorageRequest { bucket: None, method: "GET", key: "a", query_fields: [],
  // header_fields: [], .. }.
  std::string bucket =
      request.bucket ? "Some(" + quoted_for_message(*request.bucket) + ")" : "None";
  return "StorageRequest { bucket: " + bucket + ", method: " + quoted_for_message(request.method) +
         ", key: " + quoted_for_message(request.key) +
         ", query_fields: " + quoted_field_names(request.query_fields) +
         ", header_fields: " + quoted_field_names(request.header_fields) + ", .. }";
}

namespace {


}  // namespace

// The first scope that matches decides. An exact key always matches. A descendants scope with an
// empty key matches everything; otherwise the key must continue with "/" right after the scope
// key, so scope "a" covers "a/b" but not "ab", and scope "a/" covers "a//b" but not "a/b".
bool storage_scopes_cover(const std::vector<StorageScope>& scopes, std::string_view key) {
  for (const StorageScope& scope : scopes) {
    if (scope.key == key) return true;
    if (!scope.descendants) continue;
    if (scope.key.empty()) return true;
    if (key.size() > scope.key.size() && key.starts_with(scope.key) &&
        key[scope.key.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool storage_key_has_dot_segment(std::string_view key) {
  size_t start = 0;
  while (true) {
    // Empty segments count as segments, so "a//b" has no dot segment, while "a/./b", "./a" and
    // "a/.." do, and ".a" does not.
    size_t end = key.find('/', start);
    std::string_view segment =
        key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_storage_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // The accepted set is the HTTP token set, so an empty name or one holding spaces, ":" or
    // control bytes is refused.
    bool token =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool is_storage_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refusing control bytes other than tab, and DEL, keeps CR and LF out of header values; an
    // empty value and bytes at or above 0x80 pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Status validate_storage_authorization_request(const StorageAuthorizationRequest& request) {
  if (!is_storage_bucket(request.bucket)) return fail("invalid storage bucket");
  if (request.scopes.empty() || request.scopes.size() > 1024) {
    return fail("storage authorization requires 1 to 1024 source or destination scopes");
  }
  // The lifetime is in seconds; 604800 is 7 × 24 × 3600.
  if (request.lifetime < 1 || request.lifetime > 604800) {
    return fail("storage authorization lifetime must be between 1 second and 7 days");
  }
  if (request.source) {
    if (!is_storage_bucket(request.source->bucket)) return fail("invalid storage source bucket");
    if (request.source->scopes.empty() || request.source->scopes.size() > 1024) {
      return fail("storage authorization requires 1 to 1024 source scopes");
    }
  }
  // Counts are checked before keys, so an oversized scope list reports the count error even when a
  // key is also invalid.
  for (const StorageScope& scope : request.scopes) {
    if (!is_storage_scope_key(scope.key)) return fail("invalid storage authorization key");
  }
  if (request.source) {
    for (const StorageScope& scope : request.source->scopes) {
      if (!is_storage_scope_key(scope.key)) return fail("invalid storage authorization key");
    }
  }
  // Only a selector of kind kVersion needs a version ID; other kinds pass with an empty one.
  if (request.removal && request.removal->kind == StorageVersionSelector::Kind::kVersion &&
      request.removal->version_id.empty()) {
    return fail("storage version ID cannot be empty");
  }
  for (const auto& [name, value] : request.acl) {
    // The name must be x-amz-acl or start with x-amz-grant-, and must also pass the token and
    // value checks.
    bool acl_name = name == "x-amz-acl" || name.starts_with("x-amz-grant-");
    if (!acl_name || !is_storage_header_name(name) || !is_storage_header_value(value)) {
      return fail("invalid approved storage ACL header");
    }
  }
  if (request.endpoint) VEZ_TRY(validate_s3_endpoint_url(*request.endpoint));
  // Deleting objects is refused only when neither a removal nor an upload is requested.
  if (!request.removal && request.delete_objects && !request.upload) {
    return fail("download authorization cannot delete storage objects");
  }
  return {};
}

}  // namespace vez
