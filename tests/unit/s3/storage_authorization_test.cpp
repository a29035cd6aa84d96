/*
 * Checks the rules applied to a storage authorization request before use: bucket and key syntax,
 * scope counts, lifetime range, ACL headers, endpoint form and which delete flags may combine.
 * Every refusal is checked by its exact message. The file also checks which keys a scope covers
 * and the detection of '.' and '..' path segments. It checks the builders for unsigned storage
 * requests, whose message form names fields but hides their values. Finally it checks the removal
 * of presigned signatures and tokens from text. Each validation case starts from one accepted
 * request and changes a single thing.
 */
#include "s3/storage_authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "s3/credential_redaction.h"

namespace vez {
namespace {

// Accepted baseline: one scope covering photos and everything below it, upload allowed, a lifetime
// of one hour.
StorageAuthorizationRequest valid_storage_request() {
  StorageAuthorizationRequest r;
  r.bucket = "bkt";
  r.scopes = {{"photos", true}};
  r.upload = true;
  r.lifetime = 3600;
  return r;
}

struct StorageValidationCase {
  const char* name;
  // Mutates a fresh copy of the baseline; refusal holds the exact expected error text, or nullptr
  // when the change must be accepted.
  std::function<void(StorageAuthorizationRequest&)> change;
  const char* refusal;  // nullptr: accepted
};

TEST(StorageAuthorizationValidation, AcceptsAndRefusesWithTheFixedTexts) {
  using StorageVersionKind = StorageVersionSelector::Kind;
  // Bucket names with mixed case, dots, underscores and hyphens pass, and so does '...'. Empty,
  // '.', '..' and names with a space are refused. The source bucket follows the same rule under
  // its own message.
  const std::vector<StorageValidationCase> cases = {
      {"plain", [](auto&) {}, nullptr},
      {"mixed bucket", [](auto& r) { r.bucket = "My.Bucket_01-x"; }, nullptr},
      {"bucket with space", [](auto& r) { r.bucket = "my bucket"; }, "invalid storage bucket"},
      {"empty bucket", [](auto& r) { r.bucket = ""; }, "invalid storage bucket"},
      {"dot-dot bucket", [](auto& r) { r.bucket = ".."; }, "invalid storage bucket"},
      {"dot bucket", [](auto& r) { r.bucket = "."; }, "invalid storage bucket"},
      {"dotted bucket", [](auto& r) { r.bucket = "..."; }, nullptr},
      {"dot-dot source bucket",
       [](auto& r) {
         // The source has a valid scope, so only its bucket name can cause the refusal.
         r.source = StorageReadAccess{"..", {{"x", true}}};
       },
       "invalid storage source bucket"},
      {"no scopes", [](auto& r) { r.scopes.clear(); },
       "storage authorization requires 1 to 1024 source or destination scopes"},
      {"1024 scopes",
       [](auto& r) {
         // The count is taken on the list as given, without removing duplicates: 1024 identical
         // scopes pass and 1025 do not.
         r.scopes.assign(1024, {"a", false});
       },
       nullptr},
      {"1025 scopes",
       [](auto& r) {
         r.scopes.assign(1025, {"a", false});
       },
       "storage authorization requires 1 to 1024 source or destination scopes"},
      {"lifetime 1", [](auto& r) { r.lifetime = 1; }, nullptr},
      {"lifetime 604800", [](auto& r) { r.lifetime = 604800; }, nullptr},
      {"lifetime 0", [](auto& r) { r.lifetime = 0; },
       "storage authorization lifetime must be between 1 second and 7 days"},
      {"lifetime 604801", [](auto& r) { r.lifetime = 604801; },
       "storage authorization lifetime must be between 1 second and 7 days"},
      {"source bucket",
       [](auto& r) {
         r.source = StorageReadAccess{"a b", {{"x", true}}};
       },
       "invalid storage source bucket"},
      {"source without scopes",
       [](auto& r) {
         // A source needs its own 1 to 1024 scopes, with a message distinct from the
         // destination's.
         r.source = StorageReadAccess{"src", {}};
       },
       "storage authorization requires 1 to 1024 source scopes"},
      {"key of 1024 bytes",
       [](auto& r) {
         // Keys may be at most 1024 bytes long; the next case exceeds that by one byte.
         r.scopes = {{std::string(1024, 'k'), false}};
       },
       nullptr},
      {"key of 1025 bytes",
       [](auto& r) {
         r.scopes = {{std::string(1025, 'k'), false}};
       },
       "invalid storage authorization key"},
      {"key with zero byte",
       [](auto& r) {
         // Built with an explicit length so the embedded zero byte is kept, since a plain literal
         // would end at it. Zero bytes are refused in destination and source keys alike.
         r.scopes = {{std::string("a\0b", 3), false}};
       },
       "invalid storage authorization key"},
      {"source key with zero byte",
       [](auto& r) {
         r.source = StorageReadAccess{"src", {{std::string("\0", 1), true}}};
       },
       "invalid storage authorization key"},
      {"empty key",
       [](auto& r) {
         // An empty key is accepted; with descendants set it covers the whole bucket.
         r.scopes = {{"", true}};
       },
       nullptr},
      {"empty version id",
       [](auto& r) {
         // Only a Version selector carries an id, and it must not be empty.
         r.removal = StorageVersionSelector{StorageVersionKind::kVersion, ""};
       },
       "storage version ID cannot be empty"},
      {"x-amz-acl",
       [](auto& r) {
         r.acl = {{"x-amz-acl", "private"}};
       },
       nullptr},
      {"capital ACL name",
       [](auto& r) {
         // ACL names are matched case-sensitively. Only lower-case x-amz-acl or names starting
         // with x-amz-grant- are approved, and the bare prefix counts too.
         r.acl = {{"X-Amz-Acl", "private"}};
       },
       "invalid approved storage ACL header"},
      {"grant",
       [](auto& r) {
         r.acl = {{"x-amz-grant-read", "id=1"}};
       },
       nullptr},
      {"bare grant prefix",
       [](auto& r) {
         r.acl = {{"x-amz-grant-", "id=1"}};
       },
       nullptr},
      {"other header",
       [](auto& r) {
         r.acl = {{"x-amz-meta-a", "1"}};
       },
       "invalid approved storage ACL header"},
      {"value with tab",
       [](auto& r) {
         // A tab inside an ACL value is allowed, while a newline or DEL is refused.
         r.acl = {{"x-amz-acl", "a\tb"}};
       },
       nullptr},
      {"value with newline",
       [](auto& r) {
         r.acl = {{"x-amz-acl", "a\nb"}};
       },
       "invalid approved storage ACL header"},
      {"value with DEL",
       [](auto& r) {
         r.acl = {{"x-amz-acl", "a\x7f"}};
       },
       "invalid approved storage ACL header"},
      {"endpoint", [](auto& r) { r.endpoint = "http://127.0.0.1:9000"; }, nullptr},
      {"endpoint with query", [](auto& r) { r.endpoint = "http://127.0.0.1:9000/?a=b"; },
       "S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment"},
      {"read-only delete", [](auto& r) { r.upload = false, r.delete_objects = true; },
       "download authorization cannot delete storage objects"},
      {"delete with upload", [](auto& r) { r.delete_objects = true; }, nullptr},
      {"removal delete",
       [](auto& r) {
         // The comma operator runs both assignments. delete_objects without upload is refused
         // unless a removal selector is also set, as this case and the read-only delete case show.
         r.upload = false, r.delete_objects = true;
         r.removal = StorageVersionSelector{StorageVersionKind::kCurrent, ""};
       },
       nullptr},
  };
  for (const StorageValidationCase& c : cases) {
    StorageAuthorizationRequest r = valid_storage_request();
    c.change(r);
    // Status holds a value on success; on failure the whole error text is compared.
    Status result = validate_storage_authorization_request(r);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().to_string(), c.refusal) << c.name;
    }
  }
}

TEST(StorageAuthorizationScopes, CoverageComparesWholeSegments) {
  struct Case {
    StorageScope scope;
    const char* key;
    bool covered;
  };
  // A descendant scope covers its own key and keys below it only across a whole '/' segment:
  // photos covers photos/2024/a.jpg but not photos2 or photo. A trailing '/' in the scope adds a
  // segment, so photos/ covers photos//a but not photos/a. A scope without descendants covers only
  // its exact key. The empty descendant scope covers everything, and matching is case-sensitive.
  const Case cases[] = {
      {{"photos", true}, "photos", true},
      {{"photos", true}, "photos/2024/a.jpg", true},
      {{"photos", true}, "photos2/a.jpg", false},
      {{"photos", true}, "photo", false},
      {{"photos/", true}, "photos/a", false},
      {{"photos/", true}, "photos//a", true},
      {{"", true}, "anything/at/all", true},
      {{"", false}, "", true},
      {{"", false}, "a", false},
      {{"a", false}, "a/b", false},
      {{"a", false}, "a", true},
      {{"Photos", true}, "photos/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage_scopes_cover({c.scope}, c.key), c.covered)
        << c.scope.key << (c.scope.descendants ? "/**" : "") << " vs " << c.key;
  }
}

TEST(StorageAuthorizationScopes, DotSegmentsAreFound) {
  // Only a segment that is exactly '.' or '..' counts, bounded by slashes or the ends of the key.
  // Names that merely contain dots, '...', the empty key and the empty segment inside '//' do not
  // count.
  const std::pair<const char*, bool> cases[] = {
      {"photos/../other", true},
      {"photos/./a", true},
      {"..", true},
      {".", true},
      {"a/..", true},
      {"../a", true},
      {"photos/..a", false},
      {"photos/.a", false},
      {"a..b/c", false},
      {"", false},
      {"a//b", false},
      {"...", false},
  };
  for (const auto& [key, dotted] : cases)
    EXPECT_EQ(storage_key_has_dot_segment(key), dotted) << key;
}

TEST(StorageAuthorizationRequests, BuildersAndMessageFormHideValues) {
  // The key holds a space and quotes, which the message form shows escaped.
  StorageRequest r = new_unsigned_storage_request("PUT", "dir/a \"b\"");
  r = unsigned_storage_request_with_query(std::move(r), "uploadId", "SECRET-UPLOAD");
  r = unsigned_storage_request_with_query(std::move(r), "partNumber", "1");
  // Setting partNumber twice keeps the last value, so the builders replace a field rather than add
  // another.
  r = unsigned_storage_request_with_query(std::move(r), "partNumber", "2");
  r = unsigned_storage_request_with_header(std::move(r), "x-amz-acl", "SECRET-VALUE");
  EXPECT_EQ(r.query_fields.at("partNumber"), "2");
  // Naming the session's own bucket leaves bucket unset and the request equal to the original; a
  // different bucket is stored and breaks that equality.
  StorageRequest own = unsigned_storage_request_with_bucket(r, "bkt", "bkt");
  EXPECT_FALSE(own.bucket.has_value());
  EXPECT_EQ(own, r);
  // Only field names appear, sorted, with the values replaced by '..', so the upload id and ACL
  // value never reach the text.
  EXPECT_EQ(describe_storage_request(own),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"dir/a \\\"b\\\"\", "
            "query_fields: [\"partNumber\", \"uploadId\"], header_fields: [\"x-amz-acl\"], .. }");
  StorageRequest other = unsigned_storage_request_with_bucket(r, "src", "bkt");
  EXPECT_NE(other, r);
  EXPECT_EQ(describe_storage_request(other),
            "StorageRequest { bucket: Some(\"src\"), method: \"PUT\", key: \"dir/a \\\"b\\\"\", "
            "query_fields: [\"partNumber\", \"uploadId\"], header_fields: [\"x-amz-acl\"], .. }");
}

TEST(StorageAuthorizationRedaction, PresignedCredentialsNeverReachText) {
  // Values after X-Amz-Signature= and X-Amz-Security-Token= are replaced in any letter case. A
  // value ends at '&', a quote, a bracket, a parenthesis, a brace, a backslash or ASCII or Unicode
  // whitespace. Non-ASCII letters stay part of the value. An empty value is still marked, and a
  // value already reading [REDACTED] is left as it is. Other parameters such as X-Amz-Credential
  // and X-Amz-Date are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"GET http://h/b/k?X-Amz-Date=1&X-Amz-Signature=abc123&X-Amz-Security-Token=T%2F1 failed",
       "GET http://h/b/k?X-Amz-Date=1&X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED] "
       "failed"},
      {"x-amz-security-token=tok&x-amz-signature=ff",
       "x-amz-security-token=[REDACTED]&x-amz-signature=[REDACTED]"},
      {"url \"http://h/?X-AMZ-SIGNATURE=ff\" refused",
       "url \"http://h/?X-AMZ-SIGNATURE=[REDACTED]\" refused"},
      {"X-Amz-Signature=", "X-Amz-Signature=[REDACTED]"},
      {"(http://h/?X-Amz-Signature=ab) [X-Amz-Security-Token=cd] {x-amz-signature=ef}",
       "(http://h/?X-Amz-Signature=[REDACTED]) [X-Amz-Security-Token=[REDACTED]] "
       "{x-amz-signature=[REDACTED]}"},
      {"path\\X-Amz-Signature=ab\\c", "path\\X-Amz-Signature=[REDACTED]\\c"},
      {"X-Amz-Signature=ab\u00a0next X-Amz-Signature=cd\u3000more",
       "X-Amz-Signature=[REDACTED]\u00a0next X-Amz-Signature=[REDACTED]\u3000more"},
      {"X-Amz-Signature=ab\vc", "X-Amz-Signature=[REDACTED]\vc"},
      {"X-Amz-Signature=a\u00e9b", "X-Amz-Signature=[REDACTED]"},
      {"X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED]]",
       "X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED]]"},
      {"no credentials here: X-Amz-Credential=AKID%2F1",
       "no credentials here: X-Amz-Credential=AKID%2F1"},
  };
  for (const auto& [text, redacted] : cases)
    EXPECT_EQ(redact_presigned_credentials(text), redacted) << text;
}

}  // namespace
}  // namespace vez
