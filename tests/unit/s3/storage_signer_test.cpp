/*
 * Tests the storage signer from end to end. make_storage_signer or build_storage_signer settles a
 * StorageAuthorizationRequest into a StorageSigner, and sign_storage_request then turns each
 * StorageRequest into a presigned URL or a refusal. Signed URLs are checked in one batch by a
 * Python oracle script, which reads one JSON line per case on stdin and must print ok for each
 * one. Other tests pin the exact URL layout, the exact refusal texts, how setup settles expiry,
 * region and endpoint, and how environment variables supply credentials. Every case starts from a
 * fresh approved_storage_request and changes only what it tests.
 */
#include "s3/storage_signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "s3/endpoint_url.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"

namespace vez {
namespace {

// Serves as the setup time for every signer built here and as the default signing time. An
// approval built at this second expires at kSignerNow + lifetime.
constexpr uint64_t kSignerNow = 1767323045;  // 2026-01-02T03:04:05Z
using StorageVersionKind = StorageVersionSelector::Kind;

// Builds the baseline approval that every case edits. A scope flagged true admits keys beneath it,
// such as photos/a. A scope flagged false admits only its exact key, so single/a is refused.
StorageAuthorizationRequest approved_storage_request() {
  StorageAuthorizationRequest r;
  r.bucket = "bkt";
  r.endpoint = "http://127.0.0.1:9000";
  // The non-ASCII scope is what lets the unicode key case sign at all.
  r.scopes = {{"photos", true}, {"single", false}, {"café", true}};
  // Grants read access to bucket src under prefix in/. The HEAD, listing, tagging and copy-source
  // cases rely on it.
  r.source = StorageReadAccess{"src", {{"in", true}}};
  // The only ACL header value approved here. Any other value, or any grant header, is refused with
  // the ACL refusal.
  r.acl = {{"x-amz-acl", "private"}};
  r.upload = true;
  r.delete_objects = true;
  // Becomes X-Amz-Expires=3600 when the credentials carry no earlier expiry.
  r.lifetime = 3600;
  return r;
}

// Pins region us-east-1 and kSignerNow as the setup time, so the URLs are reproducible. The empty
// second credential field means no credential expiry applies. Setup failure is reported with its
// error text.
StorageSigner storage_signer_for(const StorageAuthorizationRequest& approved,
                                 std::optional<std::string> token = std::nullopt) {
  StorageSignerSetup setup{
      StorageSignerCredentials{{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token},
                               {}},
      "us-east-1", kSignerNow};
  auto signer = make_storage_signer(approved, std::move(setup));
  EXPECT_TRUE(signer.has_value()) << signer.error().to_string();
  return *signer;
}

// The arguments follow the field order of StorageRequest's aggregate initializer. An empty bucket
// keeps the request on the approved bucket; cases pass src to reach the source bucket.
StorageRequest storage_req(std::string method, std::string key,
                           std::map<std::string, std::string> query = {},
                           std::map<std::string, std::string> headers = {},
                           std::optional<std::string> bucket = {}) {
  StorageRequest r{std::move(bucket), std::move(method), std::move(key), std::move(query),
                   std::move(headers)};
  return r;
}

// Quotes a string for the oracle's JSON input. Only quote and backslash get a leading backslash.
// All other bytes pass through unchanged, including the UTF-8 bytes of the unicode key.
std::string oracle_json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// std::map yields the fields in sorted name order. A comma is added only once out holds more than
// the opening brace, so {} stays valid for an empty map.
std::string oracle_json_object(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (out.size() > 1) out += ",";
    out += oracle_json_text(name) + ":" + oracle_json_text(value);
  }
  return out + "}";
}

// One presigning case. approve edits the baseline approval before the signer is built. now is the
// signing time, and token becomes the session token when set.
struct SignerSignedCase {
  const char* name;
  std::function<void(StorageAuthorizationRequest&)> approve;
  StorageRequest request;
  uint64_t now = kSignerNow;
  std::optional<std::string> token;
};

// Each case gets its own signer, so an edit from one case never leaks into the next. The URL must
// parse, and its parsed path is handed to the oracle next to the inputs.
TEST(StorageSigner, SignedUrlsMatchBotocoreAndPassTheServerCheck) {
  const std::vector<SignerSignedCase> cases = {
      {"GetObject", [](auto&) {}, storage_req("GET", "photos/a b+c~.jpg")},
      {"GetObject with version", [](auto&) {},
       storage_req("GET", "single", {{"versionId", "v 1"}})},
      {"HeadObject of a source key", [](auto&) {},
       storage_req("HEAD", "in/x", {}, {{"if-match", "\"e\""}}, "src")},
      {"unicode key", [](auto&) {}, storage_req("GET", "café/✓")},
      {"ListObjectsV2", [](auto&) {},
       storage_req("GET", "",
                   {{"list-type", "2"}, {"prefix", "photos/"}, {"continuation-token", "x+y=="}})},
      {"ListObjectsV2 of the source", [](auto&) {},
       storage_req("GET", "", {{"list-type", "2"}, {"prefix", "in/"}}, {}, "src")},
      {"ListObjectVersions",
       [](auto& a) {
         // Version listing is signed only under an AllVersions removal selector. The same request
         // under Current is refused in the refusal test.
         a.removal = StorageVersionSelector{StorageVersionKind::kAllVersions, ""};
       },
       storage_req("GET", "", {{"versions", ""}, {"prefix", "single"}})},
      {"PutObject create-only", [](auto& a) { a.create_only = true; },
       storage_req("PUT", "photos/k", {},
                   {{"if-none-match", "*"}, {"x-amz-acl", "private"}, {"content-length", "3"}})},
      {"UploadPart 1 create-only", [](auto& a) { a.create_only = true; },
       storage_req("PUT", "photos/k", {{"partNumber", "1"}, {"uploadId", "u+1"}})},
      {"UploadPart 10000", [](auto&) {},
       storage_req("PUT", "photos/k", {{"partNumber", "10000"}, {"uploadId", "u"}})},
      {"CreateMultipartUpload", [](auto&) {}, storage_req("POST", "photos/k", {{"uploads", ""}})},
      {"CompleteMultipartUpload create-only", [](auto& a) { a.create_only = true; },
       storage_req("POST", "photos/k", {{"uploadId", "u"}}, {{"if-none-match", "*"}})},
      {"AbortMultipartUpload", [](auto&) {},
       storage_req("DELETE", "photos/k", {{"uploadId", "u"}})},
      {"DeleteObject", [](auto&) {}, storage_req("DELETE", "photos/k")},
      {"DeleteObject version",
       [](auto& a) {
         // Under AllVersions, any versionId may be deleted, here version 3.
         a.removal = StorageVersionSelector{StorageVersionKind::kAllVersions, ""};
       },
       storage_req("DELETE", "photos/k", {{"versionId", "3"}})},
      {"DeleteObject approved version",
       [](auto& a) {
         // A kVersion selector admits a delete of exactly version 7. Version 8 is refused below.
         a.removal = StorageVersionSelector{StorageVersionKind::kVersion, "7"};
       },
       storage_req("DELETE", "photos/k", {{"versionId", "7"}})},
      {"CopyObject", [](auto&) {},
       storage_req("PUT", "photos/copy", {}, {{"x-amz-copy-source", "/src/in/a%20b?versionId=3"}})},
      {"GetObjectTagging of the source", [](auto&) {},
       storage_req("GET", "in/x", {{"tagging", ""}}, {}, "src")},
      {"content hash header", [](auto&) {},
       storage_req("PUT", "photos/h", {},
                   {{"x-amz-content-sha256", "0123"}, {"x-amz-meta-a", "1"}})},
      {"session token", [](auto&) {}, storage_req("GET", "photos/t"), kSignerNow, "TOKEN/+="},
      {"last second", [](auto&) {}, storage_req("GET", "photos/last"), kSignerNow + 3599},
      {"endpoint with path", [](auto& a) { a.endpoint = "http://127.0.0.1:9000/base//"; },
       storage_req("GET", "photos/p")},
  };
  // Accumulates one JSON object per line, so the oracle gets every case from one process run.
  std::string input;
  for (const SignerSignedCase& c : cases) {
    StorageAuthorizationRequest approved = approved_storage_request();
    c.approve(approved);
    StorageSigner signer = storage_signer_for(approved, c.token);
    auto url = sign_storage_request(signer, c.request, c.now);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().to_string();
    auto parsed = parse_url(*url);
    ASSERT_TRUE(parsed.has_value()) << *url;
    std::map<std::string, std::string> sent = c.request.header_fields;
    // The oracle receives the request headers with x-amz-content-sha256 removed. The content hash
    // case still carries it in the request that was signed.
    sent.erase("x-amz-content-sha256");
    // expires is the remaining lifetime, expires_at minus now. For the last second case that is
    // 1767326645 - (kSignerNow + 3599) = 1.
    input += "{\"url\":" + oracle_json_text(*url) +
             ",\"endpoint\":" + oracle_json_text(*approved.endpoint) +
             ",\"path\":" + oracle_json_text(parsed->path) +
             ",\"method\":" + oracle_json_text(c.request.method) +
             ",\"query\":" + oracle_json_object(c.request.query_fields) +
             ",\"headers\":" + oracle_json_object(sent) +
             ",\"access\":" + oracle_json_text(signer.credentials().access_key_id) +
             ",\"secret\":" + oracle_json_text(signer.credentials().secret_access_key) +
             ",\"token\":" + (c.token ? oracle_json_text(*c.token) : "null") +
             ",\"region\":\"us-east-1\",\"now\":" + std::to_string(c.now) +
             ",\"expires\":" + std::to_string(signer.configuration().expires_at - c.now) + "}\n";
  }
  // The accumulated lines go to the oracle on stdin. Its path is resolved from the source tree
  // through VEZ_TEST_SOURCE_DIR.
  testing::ProgramRun run =
      testing::run_program({"/usr/bin/python3", std::string(VEZ_TEST_SOURCE_DIR) +
                                                    "/tests/unit/s3/storage_signer_oracle.py"},
                           input);
  // A nonzero exit fails at once and shows the script's stderr.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected;
  // One ok line per case, in case order. On a mismatch the whole input is printed, so the failing
  // line can be matched to its case.
  for (size_t i = 0; i < cases.size(); ++i) expected += "ok\n";
  EXPECT_EQ(run.out, expected) << input;
}

// Pins the literal URL. The endpoint path /base/ is followed by the bucket and key, and the space
// is encoded as %20. The query parameters appear in sorted order, the caller's partNumber and
// uploadId included. The session token sits before X-Amz-Signature.
TEST(StorageSigner, UrlLayout) {
  StorageAuthorizationRequest approved = approved_storage_request();
  approved.endpoint = "http://127.0.0.1:9000/base/";
  auto url = sign_storage_request(
      storage_signer_for(approved, "T"),
      storage_req("PUT", "photos/a b", {{"partNumber", "+2"}, {"uploadId", "u"}}), kSignerNow);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(
      url->starts_with("http://127.0.0.1:9000/base/bkt/photos/"
                       "a%20b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                       "AKIDEXAMPLE%2F20260102%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
                       "20260102T030405Z&X-Amz-Expires=3600&"
                       "X-Amz-Security-Token=T&X-Amz-Signature="))
      << *url;
  // The tail shows that only host is signed and that the caller's plus sign is encoded as %2B.
  EXPECT_TRUE(url->ends_with("&X-Amz-SignedHeaders=host&partNumber=%2B2&uploadId=u")) << *url;
}

// One refusal case. refusal is the exact error text expected, and now defaults to the setup time.
struct SignerRefusalCase {
  const char* name;
  std::function<void(StorageAuthorizationRequest&)> approve;
  StorageRequest request;
  const char* refusal;
  uint64_t now = kSignerNow;
};

// Each refusal is compared as an exact string. None of the expected texts contains the key, header
// or value that caused it.
TEST(StorageSigner, RefusalsNameNoValue) {
  constexpr const char* kPaths = "storage request is outside the approved paths";
  constexpr const char* kPermissions = "storage operation is outside the approved permissions";
  constexpr const char* kAcl = "storage ACL or copy headers are outside the approved permissions";
  auto none = [](auto&) {};
  // Reusable approval edits. none keeps the baseline, all_versions widens removal to every
  // version, and create_only demands conditional writes.
  auto all_versions = [](auto& a) {
    a.removal = StorageVersionSelector{StorageVersionKind::kAllVersions, ""};
  };
  auto create_only = [](auto& a) { a.create_only = true; };
  const std::vector<SignerRefusalCase> cases = {
      {"PUT of a source-only key", none, storage_req("PUT", "in/x", {}, {}, "src"), kPaths},
      {"GET outside the scopes", none, storage_req("GET", "photos2/a"), kPaths},
      {"other bucket", none, storage_req("GET", "photos/a", {}, {}, "elsewhere"), kPaths},
      {"child of a single key", none, storage_req("GET", "single/a"), kPaths},
      {"dot-dot segment", none, storage_req("GET", "photos/../other"), kPaths},
      {"dot segment", none, storage_req("PUT", "photos/./a"), kPaths},
      {"dot-dot out of the bucket",
       [](auto& a) {
         // Approves the whole bucket with an empty prefix scope, yet a key that climbs out with ..
         // is still refused as outside the paths.
         a.scopes = {{"", true}};
       },
       storage_req("GET", "../other/k"), kPaths},
      {"dot-dot listing prefix", none,
       storage_req("GET", "", {{"list-type", "2"}, {"prefix", "photos/../"}}), kPaths},
      {"partNumber 0", none,
       storage_req("PUT", "photos/k", {{"partNumber", "0"}, {"uploadId", "u"}}), kPermissions},
      {"partNumber 10001", none,
       storage_req("PUT", "photos/k", {{"partNumber", "10001"}, {"uploadId", "u"}}), kPermissions},
      {"partNumber -1", none,
       storage_req("PUT", "photos/k", {{"partNumber", "-1"}, {"uploadId", "u"}}), kPermissions},
      {"part with a third field", none,
       storage_req("PUT", "photos/k", {{"partNumber", "1"}, {"uploadId", "u"}, {"max-parts", "1"}}),
       kPermissions},
      {"Host header", none, storage_req("GET", "photos/k", {}, {{"host", "evil"}}),
       "storage signing does not permit a caller-supplied Host header"},
      {"capital header name", none, storage_req("PUT", "photos/k", {}, {{"Content-Length", "1"}}),
       "invalid storage signing header"},
      {"header value with newline", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-meta-a", "1\r\nx: y"}}),
       "invalid storage signing header"},
      {"list-type 1", none, storage_req("GET", "", {{"list-type", "1"}, {"prefix", "photos/"}}),
       kPermissions},
      {"listing with fetch-owner", none,
       storage_req("GET", "", {{"list-type", "2"}, {"prefix", "photos/"}, {"fetch-owner", "true"}}),
       kPermissions},
      {"listing of the bare scope key", none,
       storage_req("GET", "", {{"list-type", "2"}, {"prefix", "photos"}}), kPermissions},
      {"listing of a single-key scope", none,
       storage_req("GET", "", {{"list-type", "2"}, {"prefix", "single/"}}), kPermissions},
      {"version listing under Current",
       [](auto& a) {
         // A Current selector is not enough to list versions, even of an approved single key.
         a.removal = StorageVersionSelector{StorageVersionKind::kCurrent, ""};
       },
       storage_req("GET", "", {{"versions", ""}, {"prefix", "single"}}), kPermissions},
      {"delete of another version",
       [](auto& a) {
         // A delete of version 8 is refused because only version 7 was approved.
         a.removal = StorageVersionSelector{StorageVersionKind::kVersion, "7"};
       },
       storage_req("DELETE", "photos/k", {{"versionId", "8"}}), kPermissions},
      {"current delete under AllVersions", all_versions, storage_req("DELETE", "photos/k"),
       kPermissions},
      {"delete without approval", [](auto& a) { a.delete_objects = false; },
       storage_req("DELETE", "photos/k"), kPermissions},
      {"put without upload", [](auto& a) { a.upload = false, a.delete_objects = false; },
       storage_req("PUT", "photos/k"), kPermissions},
      {"unapproved ACL value", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-acl", "public-read"}}), kAcl},
      {"unapproved grant", none, storage_req("PUT", "photos/k", {}, {{"x-amz-grant-read", "id=1"}}),
       kAcl},
      {"copy without source", [](auto& a) { a.source.reset(); },
       storage_req("PUT", "photos/k", {}, {{"x-amz-copy-source", "/src/in/a"}}), kAcl},
      {"copy source outside", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-copy-source", "/src/out/a"}}),
       "storage copy source is outside the approved paths"},
      {"copy source dot-dot", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-copy-source", "/src/in/../out"}}),
       "storage copy source is outside the approved paths"},
      {"copy source without key", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-copy-source", "src"}}),
       "invalid storage copy source"},
      {"copy source bad UTF-8", none,
       storage_req("PUT", "photos/k", {}, {{"x-amz-copy-source", "/src/in/%FF"}}),
       "invalid storage copy source"},
      {"copy source partNumber", none,
       storage_req("PUT", "photos/k", {},
                   {{"x-amz-copy-source", "/src/in/a?versionId=3&partNumber=1"}}),
       "invalid storage copy source query"},
      {"PUT without if-none-match", create_only, storage_req("PUT", "photos/k"),
       "storage authorization requires create-only writes"},
      {"PUT with another condition", create_only,
       storage_req("PUT", "photos/k", {}, {{"if-none-match", "\"e\""}}),
       "storage authorization requires create-only writes"},
      {"Complete without if-none-match", create_only,
       storage_req("POST", "photos/k", {{"uploadId", "u"}}),
       "storage authorization requires create-only writes"},
      {"at expires_at", none, storage_req("GET", "photos/k"),
       "storage authorization expired; rerun the copy for fresh approval", kSignerNow + 3600},
  };
  // Each case builds a fresh signer from the baseline plus its edit and must get no URL. It must
  // also get exactly the expected refusal text.
  for (const SignerRefusalCase& c : cases) {
    StorageAuthorizationRequest approved = approved_storage_request();
    c.approve(approved);
    auto url = sign_storage_request(storage_signer_for(approved), c.request, c.now);
    ASSERT_FALSE(url.has_value()) << c.name << " signed " << *url;
    EXPECT_EQ(url.error().to_string(), c.refusal) << c.name;
  }
}

// outcome holds either the signer's describe() text or the setup error, so one comparison covers
// success and failure.
struct SignerSetupCase {
  const char* name;
  std::function<void(StorageAuthorizationRequest&, StorageSignerSetup&)> change;
  std::string outcome;  // the configuration's text, or the error
};

// Expiry is the earlier of now + lifetime and the credential expiry. For example, kSignerNow +
// 3600 = 1767326645, while a 604800 lifetime with credentials expiring at kSignerNow + 600 gives
// 1767323645. With no endpoint, it defaults from the region. An expiry equal to now is already
// expired, and now = UINT64_MAX - 10 plus 3600 overflows.
TEST(StorageSigner, SetUpSettlesExpiryRegionAndEndpoint) {
  const std::vector<SignerSetupCase> cases = {
      {"lifetime without credential expiry", [](auto& r, auto&) { r.lifetime = 3600; },
       "StorageAuthorization { configuration: Configuration { endpoint: \"http://127.0.0.1:9000\", "
       "region: \"us-east-1\", expires_at: 1767326645, requested_lifetime: 3600 }, .. }"},
      {"credentials expire first",
       [](auto& r, auto& s) { r.lifetime = 604800, s.credentials->expires_at = kSignerNow + 600; },
       "StorageAuthorization { configuration: Configuration { endpoint: \"http://127.0.0.1:9000\", "
       "region: \"us-east-1\", expires_at: 1767323645, requested_lifetime: 604800 }, .. }"},
      {"provider default endpoint",
       [](auto& r, auto& s) { r.endpoint.reset(), s.region = "eu-west-3"; },
       "StorageAuthorization { configuration: Configuration { endpoint: "
       "\"https://s3.eu-west-3.amazonaws.com\", "
       "region: \"eu-west-3\", expires_at: 1767326645, requested_lifetime: 3600 }, .. }"},
      {"expired credentials", [](auto&, auto& s) { s.credentials->expires_at = kSignerNow; },
       "authorizing storage credentials have expired"},
      {"no region", [](auto&, auto& s) { s.region.reset(); }, "storage region missing"},
      {"invalid request", [](auto& r, auto&) { r.bucket = ""; }, "invalid storage bucket"},
      {"no credentials", [](auto&, auto& s) { s.credentials = fail("no credentials found"); },
       "load storage credentials on authorizing machine: no credentials found"},
      {"expiry overflow", [](auto&, auto& s) { s.now = UINT64_MAX - 10; },
       "storage expiry overflow"},
  };
  for (const SignerSetupCase& c : cases) {
    StorageAuthorizationRequest r = approved_storage_request();
    // Fresh credentials, region and setup time for each case, so one case's edit cannot carry into
    // the next.
    StorageSignerSetup setup{StorageSignerCredentials{{"AKID", "SECRETKEY", "SESSIONTOKEN"}, {}},
                             "us-east-1", kSignerNow};
    c.change(r, setup);
    auto signer = make_storage_signer(r, std::move(setup));
    // describe() prints the configuration and elides the rest with "..", so the setup credentials
    // do not show up in the expected text.
    std::string got = signer ? signer->describe() : signer.error().to_string();
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

struct MachineCase {
  const char* name;
  const char* key_id;                // AWS_ACCESS_KEY_ID, nullptr: unset
  const char* environment_endpoint;  // AWS_ENDPOINT_URL, nullptr: unset
  std::optional<std::string> request_endpoint;
  std::string outcome;  // the configuration's endpoint and region, or the error
};

// Covers the endpoint precedence: the request endpoint wins over AWS_ENDPOINT_URL, which wins over
// the region's default endpoint. It also checks that missing credentials are reported.
TEST(StorageSigner, BuiltFromThisMachinesConfiguration) {
  const std::vector<MachineCase> cases = {
      {"request endpoint", "AKIDMACHINE", "http://127.0.0.1:9/configured",
       "http://127.0.0.1:9/asked", "http://127.0.0.1:9/asked eu-west-3"},
      {"configured endpoint", "AKIDMACHINE", "http://127.0.0.1:9/configured", std::nullopt,
       "http://127.0.0.1:9/configured eu-west-3"},
      {"provider default", "AKIDMACHINE", nullptr, std::nullopt,
       "https://s3.eu-west-3.amazonaws.com eu-west-3"},
      {"no credentials", nullptr, nullptr, "http://127.0.0.1:9",
       "load storage credentials on authorizing machine: no S3 credentials: set AWS_ACCESS_KEY_ID "
       "and "
       "AWS_SECRET_ACCESS_KEY or configure profile default"},
  };
  // The config and credential files point at nonexistent paths, and instance metadata is disabled.
  // That leaves the environment variables set here as the only credential source for these cases.
  testing::ScopedEnv config("AWS_CONFIG_FILE", "/nonexistent/vez-test/config");
  testing::ScopedEnv files("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/vez-test/credentials");
  testing::ScopedEnv profile("AWS_PROFILE", nullptr);
  testing::ScopedEnv region("AWS_REGION", nullptr);
  testing::ScopedEnv default_region("AWS_DEFAULT_REGION", nullptr);
  testing::ScopedEnv s3_endpoint("AWS_ENDPOINT_URL_S3", nullptr);
  testing::ScopedEnv metadata("AWS_EC2_METADATA_DISABLED", "true");
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "MACHINESECRET");
  testing::ScopedEnv token("AWS_SESSION_TOKEN", "MACHINETOKEN");
  for (const MachineCase& c : cases) {
    // Set inside the loop, so each case's key and endpoint apply only to that case.
    testing::ScopedEnv key("AWS_ACCESS_KEY_ID", c.key_id);
    testing::ScopedEnv endpoint("AWS_ENDPOINT_URL", c.environment_endpoint);
    StorageAuthorizationRequest r = approved_storage_request();
    r.endpoint = c.request_endpoint;
    r.region = "eu-west-3";
    // build_storage_signer reads the wall clock, so its expiry is bracketed between one hour past
    // the times taken before and after the call.
    auto before = std::chrono::system_clock::now();
    auto signer = build_storage_signer(r);
    auto after = std::chrono::system_clock::now();
    if (!signer) {
      EXPECT_EQ(signer.error().to_string(), c.outcome) << c.name;
      continue;
    }
    const StorageConfiguration& got = signer->configuration();
    EXPECT_EQ(got.endpoint + " " + got.region, c.outcome) << c.name;
    auto seconds = [](auto t) {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(got.expires_at, seconds(before) + 3600) << c.name;
    EXPECT_LE(got.expires_at, seconds(after) + 3600) << c.name;
    EXPECT_EQ(got.requested_lifetime, 3600u);
    // Signs at the issuance second, expires_at - 3600, so the URL is inside its lifetime whatever
    // the wall clock read.
    auto url = sign_storage_request(*signer, storage_req("GET", "photos/a"), got.expires_at - 3600);
    ASSERT_TRUE(url.has_value()) << c.name;
    EXPECT_TRUE(url->starts_with(got.endpoint + "/bkt/photos/a?")) << *url;
    EXPECT_NE(url->find("X-Amz-Credential=AKIDMACHINE%2F"), std::string::npos) << *url;
    EXPECT_NE(url->find("X-Amz-Security-Token=MACHINETOKEN&"), std::string::npos) << *url;
    // The secret must never appear in the URL, and describe() must not show any of the MACHINE
    // values.
    EXPECT_EQ(url->find("MACHINESECRET"), std::string::npos) << *url;
    EXPECT_EQ(signer->describe().find("MACHINE"), std::string::npos) << signer->describe();
  }
  // A bucket name with spaces is refused with the bucket error, not with a signer.
  StorageAuthorizationRequest invalid = approved_storage_request();
  invalid.bucket = "no such bucket";
  auto refused = build_storage_signer(invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid storage bucket");
}

}  // namespace
}  // namespace vez
