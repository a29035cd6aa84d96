/*
 * Runs on the authorizing machine. It turns an approved StorageAuthorizationRequest and that
 * machine's AWS credentials into a StorageSigner, and presigns unsigned StorageRequests against
 * it. make_storage_signer validates the request, fixes the expiry and picks the endpoint;
 * build_storage_signer first gathers the region and credentials through an S3 client.
 * sign_storage_request checks a request in a fixed order (dot segments, approved paths, header
 * form, operation, ACL and copy headers, copy source, create-only, expiry) and returns the first
 * refusal; otherwise it returns a path-style SigV4 query-presigned URL.
 */
#include "s3/storage_signer.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.h"
#include "s3/aws_config.h"
#include "s3/cancel_state.h"
#include "s3/endpoint_url.h"
#include "s3/s3_client.h"
#include "s3/s3_settings.h"

namespace vez {

namespace {

constexpr std::string_view kStorageOutsidePaths = "storage request is outside the approved paths";
constexpr std::string_view kStorageOutsidePermissions =
    "storage operation is outside the approved permissions";

// Wraps a fixed refusal text in an error; the two constants above are shared by several checks, so
// a refusal of the same kind reads the same wherever it is raised.
std::unexpected<Error> refuse_storage(std::string_view message) {
  return fail(std::string(message));
}

bool has_ascii_upper_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Only `a` is folded to lower case, so `b` must already be lower case: "HOST" matches "host",
// while a `b` of "Host" matches nothing.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// True when every query name is in `allowed`. Values are not examined, and an empty query passes.
bool storage_query_names_within(const std::map<std::string, std::string>& query,
                                std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : query) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return false;
  }
  return true;
}

// A part number from 1 to 10000, an optional leading "+" allowed.
bool is_storage_part_number(std::string_view text) {
  // "+007" gives 7 and passes, while "0" and "+" fail, and "10001" fails on its last digit.
  // Stopping as soon as n passes 10000 keeps n from overflowing on long digit strings.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 10000) return false;
  }
  return n >= 1;
}

// Listings are allowed only under descendants scopes, and the prefix must continue the scope key
// with "/". For scope "photos", "photos/" and "photos/2024" pass, but "photos" and "photosx" do
// not.
bool listing_prefix_allowed(const std::vector<StorageScope>& scopes, std::string_view prefix) {
  for (const StorageScope& scope : scopes) {
    if (!scope.descendants) continue;
    if (scope.key.empty()) return true;
    if (prefix.size() > scope.key.size() && prefix.starts_with(scope.key) &&
        prefix[scope.key.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Version listing also accepts a prefix equal to any scope's key, with or without descendants, so
// the versions of a single approved key can be listed.
bool version_listing_prefix_allowed(const std::vector<StorageScope>& scopes,
                                    std::string_view prefix) {
  for (const StorageScope& scope : scopes) {
    if (scope.key == prefix) return true;
  }
  return listing_prefix_allowed(scopes, prefix);
}

// The first marker field present decides the case, tested in this order: list-type, versions,
// tagging, uploads, uploadId; a request with none of them is a plain object operation. `bucket` is
// the effective bucket, and the caller has already checked key coverage for non-listing requests.
Status check_storage_operation(const StorageAuthorizationRequest& approved,
                               const StorageRequest& request, std::string_view bucket,
                               bool source_match) {
  const auto& q = request.query_fields;
  const std::string& m = request.method;
  auto has = [&](std::string_view name) { return q.find(std::string(name)) != q.end(); };
  using Kind = StorageVersionSelector::Kind;
  // A listing needs list-type "2", GET, an empty key, a prefix, and no query names beyond the
  // listed ones. The prefix may fall under the approved bucket's scopes or the source bucket's
  // scopes.
  if (has("list-type")) {
    if (q.at("list-type") != "2" || m != "GET" || !request.key.empty() ||
        !storage_query_names_within(q, {"prefix", "max-keys", "list-type", "delimiter",
                                        "start-after", "encoding-type", "continuation-token"}) ||
        !has("prefix")) {
      return refuse_storage(kStorageOutsidePermissions);
    }
    const std::string& prefix = q.at("prefix");
    if (storage_key_has_dot_segment(prefix)) return refuse_storage(kStorageOutsidePaths);
    bool allowed = bucket == approved.bucket && listing_prefix_allowed(approved.scopes, prefix);
    if (!allowed && approved.source && bucket == approved.source->bucket) {
      allowed = listing_prefix_allowed(approved.source->scopes, prefix);
    }
    if (!allowed) return refuse_storage(kStorageOutsidePermissions);
    return {};
  }
  // Version listing is allowed only for a removal that names versions, only in the approved
  // bucket, and only under its own scopes.
  if (has("versions")) {
    bool removal = approved.removal && (approved.removal->kind == Kind::kVersion ||
                                        approved.removal->kind == Kind::kAllVersions);
    if (!removal || m != "GET" || bucket != approved.bucket || !request.key.empty() ||
        !storage_query_names_within(q, {"prefix", "versions", "max-keys", "delimiter", "key-marker",
                                        "encoding-type", "version-id-marker"}) ||
        !has("prefix")) {
      return refuse_storage(kStorageOutsidePermissions);
    }
    if (storage_key_has_dot_segment(q.at("prefix"))) return refuse_storage(kStorageOutsidePaths);
    if (!version_listing_prefix_allowed(approved.scopes, q.at("prefix"))) {
      return refuse_storage(kStorageOutsidePermissions);
    }
    return {};
  }
  // Tagging reads are allowed only for keys covered by the source scopes, with nothing beside
  // tagging but versionId.
  if (has("tagging")) {
    if (m != "GET" || !source_match || !storage_query_names_within(q, {"versionId", "tagging"})) {
      return refuse_storage(kStorageOutsidePermissions);
    }
    return {};
  }
  // POST with "uploads" as its only query field; the key's path was already checked by the caller.
  if (has("uploads")) {
    if (!approved.upload || m != "POST" || q.size() != 1)
      return refuse_storage(kStorageOutsidePermissions);
    return {};
  }
  if (has("uploadId")) {
    // Accepted forms: GET without partNumber, PUT with exactly uploadId and a valid partNumber,
    // POST with uploadId alone, and DELETE without partNumber. PUT ?partNumber=3&uploadId=x
    // passes, while ?partNumber=0 fails.
    if (!approved.upload || !storage_query_names_within(
                                q, {"uploadId", "max-parts", "partNumber", "part-number-marker"})) {
      return refuse_storage(kStorageOutsidePermissions);
    }
    bool part = has("partNumber");
    bool ok = (m == "GET" && !part) ||
              (m == "PUT" && q.size() == 2 && part && is_storage_part_number(q.at("partNumber"))) ||
              (m == "POST" && q.size() == 1) || (m == "DELETE" && !part);
    if (!ok) return refuse_storage(kStorageOutsidePermissions);
    return {};
  }
  // Plain operations may carry only versionId. GET and HEAD need nothing more, and PUT needs
  // upload approval and no query at all.
  if (!storage_query_names_within(q, {"versionId"}))
    return refuse_storage(kStorageOutsidePermissions);
  if (m == "GET" || m == "HEAD") return {};
  if (m == "PUT" && approved.upload && q.empty()) return {};
  // Without versionId, the removal must be absent or kCurrent. With versionId, kAllVersions
  // accepts any id and kVersion only its own: removal kVersion "abc" allows ?versionId=abc but
  // refuses ?versionId=xyz, and a versionId with no removal is refused.
  if (m == "DELETE" && approved.delete_objects) {
    auto version = q.find("versionId");
    if (version == q.end()) {
      if (!approved.removal || approved.removal->kind == Kind::kCurrent) return {};
    } else if (approved.removal) {
      if (approved.removal->kind == Kind::kAllVersions) return {};
      if (approved.removal->kind == Kind::kVersion &&
          approved.removal->version_id == version->second) {
        return {};
      }
    }
  }
  return refuse_storage(kStorageOutsidePermissions);
}

// Requests without x-amz-copy-source pass unchanged. The value is split at the first "?", leading
// slashes are dropped, and the decoded path is cut at its first "/":
// "/src/photos/a.txt?versionId=7" gives bucket "src" and key "photos/a.txt". That key must lie in
// the approved source's scopes.
Status check_copy_source(const StorageAuthorizationRequest& approved, const StorageRequest& request,
                         bool own_match) {
  auto header = request.header_fields.find("x-amz-copy-source");
  if (header == request.header_fields.end()) return {};
  std::string_view value = header->second;
  size_t mark = value.find('?');
  std::string_view path = value.substr(0, mark);
  std::optional<std::string_view> query;
  if (mark != std::string_view::npos) query = value.substr(mark + 1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string decoded = percent_decode(path, false);
  size_t slash = decoded.find('/');
  // The decoded path must be valid UTF-8 and must have a non-empty bucket before its first "/".
  if (!is_valid_utf8(decoded) || slash == std::string::npos || slash == 0) {
    return refuse_storage("invalid storage copy source");
  }
  std::string source_bucket = decoded.substr(0, slash);
  std::string source_key = decoded.substr(slash + 1);
  if (!approved.source || source_bucket != approved.source->bucket ||
      !storage_scopes_cover(approved.source->scopes, source_key) ||
      storage_key_has_dot_segment(source_key)) {
    return refuse_storage("storage copy source is outside the approved paths");
  }
  // Each "&"-separated field must be named versionId after decoding; empty fields, such as the one
  // after a trailing "&", are skipped.
  if (query) {
    size_t start = 0;
    while (start <= query->size()) {
      size_t end = query->find('&', start);
      std::string_view field =
          query->substr(start, end == std::string_view::npos ? end : end - start);
      if (!field.empty() &&
          percent_decode(field.substr(0, field.find('=')), true) != "versionId") {
        return refuse_storage("invalid storage copy source query");
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  // The destination is checked after the source, so a request that fails both reports the source
  // refusal.
  if (request.method != "PUT" || !approved.upload || !own_match) {
    return refuse_storage("storage copy destination is outside the approved permissions");
  }
  return {};
}

}  // namespace

// Only the configuration is printed; the credentials and the approved request are left out.
std::string StorageSigner::describe() const {
  return "StorageAuthorization { configuration: Configuration { endpoint: \"" +
         configuration_.endpoint + "\", region: \"" + configuration_.region +
         "\", expires_at: " + std::to_string(configuration_.expires_at) +
         ", requested_lifetime: " + std::to_string(configuration_.requested_lifetime) + " }, .. }";
}

std::string default_storage_endpoint(std::string_view region) {
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

Result<StorageSigner> make_storage_signer(const StorageAuthorizationRequest& request,
                                          StorageSignerSetup setup) {
  VEZ_TRY(validate_storage_authorization_request(request));
  // Credentials are looked at only after validation, so a malformed request reports its validation
  // error first.
  if (!setup.credentials) {
    return std::unexpected(std::move(setup.credentials)
                               .error()
                               .context("load storage credentials on authorizing machine"));
  }
  // The check comes before the addition, so an oversized lifetime cannot wrap around into an early
  // expiry.
  if (setup.now > std::numeric_limits<uint64_t>::max() - request.lifetime) {
    return fail("storage expiry overflow");
  }
  // The expiry is the earlier of now + lifetime and the credentials' own expiry. With now 1000,
  // lifetime 3600 and credentials ending at 2000, expires_at is 2000, while requested_lifetime
  // keeps 3600.
  uint64_t expires_at = setup.now + request.lifetime;
  if (setup.credentials->expires_at)
    expires_at = std::min(expires_at, *setup.credentials->expires_at);
  // A zero lifetime gives expires_at == now and fails here as well.
  if (setup.now >= expires_at) return fail("authorizing storage credentials have expired");
  if (!setup.region || setup.region->empty()) return fail("storage region missing");
  StorageSigner signer;
  signer.request_ = request;
  signer.configuration_.region = *setup.region;
  // Endpoint precedence: the request's own, then the configured one, then the default for the
  // region.
  if (request.endpoint) {
    signer.configuration_.endpoint = *request.endpoint;
  } else if (setup.configured_endpoint) {
    signer.configuration_.endpoint = *setup.configured_endpoint;
  } else {
    signer.configuration_.endpoint = default_storage_endpoint(*setup.region);
  }
  signer.configuration_.expires_at = expires_at;
  signer.configuration_.requested_lifetime = request.lifetime;
  signer.credentials_ = std::move(setup.credentials->keys);
  return signer;
}

Result<StorageSigner> build_storage_signer(const StorageAuthorizationRequest& request) {
  // A request that is not well formed loads nothing.
  VEZ_TRY(validate_storage_authorization_request(request));
  S3Options options;
  options.bucket = request.bucket;
  options.endpoint = request.endpoint;
  options.region = request.region;
  options.profile = request.profile;
  VEZ_TRY(std::shared_ptr<S3Client> client,
          build_s3_client(options, std::make_shared<S3LatencyCell>(0),
                          std::make_shared<S3CancelState>()));
  StorageSignerSetup setup;
  // A credential failure is stored in setup instead of being returned, so make_storage_signer
  // reports it with its context.
  Result<SigningCredentials> keys =
      resolve_aws_credentials(load_shared_aws_config(request.profile), client->transport());
  if (keys) {
    // These credentials carry no expiry, so only the lifetime bounds the authorization.
    setup.credentials = StorageSignerCredentials{std::move(*keys), std::nullopt};
  } else {
    setup.credentials = std::unexpected(std::move(keys).error());
  }
  setup.region = client->region();
  setup.configured_endpoint = options.endpoint;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail("system clock is before the Unix epoch");
  setup.now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return make_storage_signer(request, std::move(setup));
}

// `now` comes from the caller; it is used both for the expiry check and as the signing time.
Result<std::string> sign_storage_request(const StorageSigner& signer, const StorageRequest& request,
                                         uint64_t now) {
  const StorageAuthorizationRequest& approved = signer.request();
  const std::string& bucket = request.bucket ? *request.bucket : approved.bucket;
  // Dot segments are resolved away by clients and servers that normalise
  // paths: a key such as "photos/../other" would leave the approved scope.
  if (storage_key_has_dot_segment(request.key)) return refuse_storage(kStorageOutsidePaths);
  bool own_match = bucket == approved.bucket && storage_scopes_cover(approved.scopes, request.key);
  bool source_match = approved.source && bucket == approved.source->bucket &&
                      storage_scopes_cover(approved.source->scopes, request.key);
  bool read = request.method == "GET" || request.method == "HEAD";
  // Listing requests skip key coverage because their key is empty and their prefix is checked in
  // check_storage_operation. Only GET and HEAD may rely on the source scopes; anything else needs
  // own_match.
  if (!(own_match || (read && source_match)) && !request.query_fields.contains("list-type") &&
      !request.query_fields.contains("versions")) {
    return refuse_storage(kStorageOutsidePaths);
  }
  // Host is refused in any letter case because the signer adds its own host from the endpoint.
  // Other names must be lower-case tokens, and values must be free of control bytes.
  for (const auto& [name, value] : request.header_fields) {
    if (equals_ascii_ignoring_case(name, "host")) {
      return refuse_storage("storage signing does not permit a caller-supplied Host header");
    }
    if (has_ascii_upper_letter(name) || !is_storage_header_name(name) ||
        !is_storage_header_value(value)) {
      return refuse_storage("invalid storage signing header");
    }
  }
  VEZ_TRY(check_storage_operation(approved, request, bucket, source_match));
  for (const auto& [name, value] : request.header_fields) {
    // Every header starting with x-amz-copy-source needs an approved source. ACL headers need an
    // identical value in approved.acl: approved {"x-amz-acl": "private"} refuses "x-amz-acl:
    // public-read".
    bool copy_header = name.starts_with("x-amz-copy-source");
    bool acl_header = name == "x-amz-acl" || name.starts_with("x-amz-grant-");
    if (copy_header && !approved.source) {
      return refuse_storage("storage ACL or copy headers are outside the approved permissions");
    }
    if (acl_header) {
      auto granted = approved.acl.find(name);
      if (granted == approved.acl.end() || granted->second != value) {
        return refuse_storage("storage ACL or copy headers are outside the approved permissions");
      }
    }
  }
  VEZ_TRY(check_copy_source(approved, request, own_match));
  // A PUT without uploadId and a POST with uploadId count as creating writes, and each must carry
  // "if-none-match: *". A PUT carrying uploadId does not count.
  if (approved.create_only) {
    bool multipart = request.query_fields.contains("uploadId");
    bool creates =
        (request.method == "PUT" && !multipart) || (request.method == "POST" && multipart);
    auto condition = request.header_fields.find("if-none-match");
    if (creates && (condition == request.header_fields.end() || condition->second != "*")) {
      return refuse_storage("storage authorization requires create-only writes");
    }
  }
  const StorageConfiguration& config = signer.configuration();
  // The expiry is checked after the permission checks, so an out-of-scope request reports its own
  // refusal even after expiry.
  if (now >= config.expires_at) {
    return refuse_storage("storage authorization expired; rerun the copy for fresh approval");
  }

  VEZ_TRY_CTX(ParsedUrl endpoint, parse_url(config.endpoint), "storage endpoint");
  if (!endpoint.host) return fail("storage endpoint: empty host");
  std::string path = endpoint.path;
  while (path.ends_with('/')) path.pop_back();
  std::string authority = *endpoint.host;
  if (endpoint.port) authority += ":" + std::to_string(*endpoint.port);

  SigningInput input;
  input.method = request.method;
  input.canonical_uri = path + "/" + bucket + "/" + sigv4_uri_encode(request.key, true);
  for (const auto& [name, value] : request.query_fields) input.query.emplace_back(name, value);
  input.headers.emplace_back("host", authority);
  // The payload is never signed ("UNSIGNED-PAYLOAD" in the canonical
  // request), so a caller's content hash header adds nothing to the signed
  // set and is left out of it.
  for (const auto& [name, value] : request.header_fields) {
    if (name != "x-amz-content-sha256") input.headers.emplace_back(name, value);
  }
  // The validity period is expires_at - now, which is positive because now < expires_at was
  // checked above; expires_at 2000 at now 1500 gives 500 seconds.
  presign_sigv4_query(input, signer.credentials(), config.region,
                      sigv4_amz_date(static_cast<int64_t>(now)), config.expires_at - now);
  // The URL joins the endpoint's scheme and authority with the canonical URI and the canonical
  // form of input.query as it stands after presigning.
  return endpoint.scheme + "://" + authority + input.canonical_uri + "?" +
         sigv4_canonical_query(input.query);
}

}  // namespace vez
