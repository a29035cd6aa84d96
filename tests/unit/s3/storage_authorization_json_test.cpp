/*
 * Checks the JSON forms of storage authorization requests, storage configurations and unsigned
 * storage requests. Encoding is compact, with fields in a fixed order, absent optionals written as
 * null and map entries in key order. Decoding must give back an equal value for everything
 * encoded. It refuses text that is not exactly one record, and each refusal message, with its line
 * and column, is compared in full.
 */
#include "s3/storage_authorization_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vez {
namespace {

TEST(StorageAuthorizationJson, RequestsAreWrittenCompactAndReadBack) {
  StorageAuthorizationRequest plain;
  plain.bucket = "bkt";
  // The second key contains a quote, which the encoder must escape inside the JSON string.
  plain.scopes = {{"photos", true}, {"a\"b", false}};
  plain.upload = true;
  // 604800 seconds, seven days, is written as a plain integer.
  plain.lifetime = 604800;
  // With only the required fields set, endpoint, region, profile, source and removal encode as
  // null and acl as an empty object. delete_objects is written under the name delete.
  EXPECT_EQ(encode_storage_authorization_request(plain),
            "{\"bucket\":\"bkt\",\"endpoint\":null,\"region\":null,\"profile\":null,"
            "\"scopes\":[{\"key\":\"photos\",\"descendants\":true},{\"key\":\"a\\\"b\","
            "\"descendants\":false}],"
            "\"source\":null,\"removal\":null,\"acl\":{},\"upload\":true,\"delete\":false,\"create_"
            "only\":false,"
            "\"lifetime\":604800}");

  StorageAuthorizationRequest full = plain;
  full.endpoint = "http://127.0.0.1:9000";
  full.region = "eu-west-3";
  full.profile = "p";
  full.source = StorageReadAccess{"src", {{"", true}}};
  // A version selector encodes as an object with one member named after its kind, here Version
  // holding the id.
  full.removal = StorageVersionSelector{StorageVersionSelector::Kind::kVersion, "v1"};
  // Given with x-amz-grant-read first but encoded with x-amz-acl first, because the map is written
  // in key order.
  full.acl = {{"x-amz-grant-read", "id=2"}, {"x-amz-acl", "private"}};
  full.delete_objects = true;
  full.create_only = true;
  EXPECT_EQ(encode_storage_authorization_request(full),
            "{\"bucket\":\"bkt\",\"endpoint\":\"http://"
            "127.0.0.1:9000\",\"region\":\"eu-west-3\",\"profile\":\"p\","
            "\"scopes\":[{\"key\":\"photos\",\"descendants\":true},{\"key\":\"a\\\"b\","
            "\"descendants\":false}],"
            "\"source\":{\"bucket\":\"src\",\"scopes\":[{\"key\":\"\",\"descendants\":true}]},"
            "\"removal\":{\"Version\":\"v1\"},\"acl\":{\"x-amz-acl\":\"private\",\"x-amz-grant-"
            "read\":\"id=2\"},"
            "\"upload\":true,\"delete\":true,\"create_only\":true,\"lifetime\":604800}");

  using Kind = StorageVersionSelector::Kind;
  // Every removal variant, none included, is round-tripped on both the minimal and the full
  // request, covering Current and AllVersions, whose encodings are not spelled out above.
  for (auto removal : {std::optional<StorageVersionSelector>{},
                       std::optional(StorageVersionSelector{Kind::kCurrent, ""}),
                       std::optional(StorageVersionSelector{Kind::kAllVersions, ""})}) {
    for (const StorageAuthorizationRequest& base : {plain, full}) {
      StorageAuthorizationRequest r = base;
      r.removal = removal;
      auto back = decode_storage_authorization_request(encode_storage_authorization_request(r));
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      // Whole-struct equality, so a field the decoder drops or misreads fails here, with the
      // encoded text printed alongside.
      EXPECT_EQ(*back, r) << encode_storage_authorization_request(r);
    }
  }
  auto back = decode_storage_authorization_request(encode_storage_authorization_request(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

TEST(StorageAuthorizationJson, ReadersRefuseWhatIsNotExactlyARecord) {
  // head and tail together hold every required field except acl. Each case splices text between
  // them, so the reported columns count from these fixed prefixes.
  const std::string head = "{\"bucket\":\"b\",\"scopes\":[{\"key\":\"k\",\"descendants\":true}],";
  const std::string tail = "\"upload\":true,\"delete\":false,\"create_only\":false,\"lifetime\":1}";
  struct Case {
    std::string text;
    const char* outcome;  // nullptr: read
  };
  // A repeated key is refused both among the top-level fields and inside the acl map. An unknown
  // field's message lists every accepted field name in encoding order.
  const std::vector<Case> cases = {
      {head + "\"acl\":{}," + tail, nullptr},
      {head + tail, "missing field `acl` at line 1 column 118"},
      {head + "\"acl\":{},\"extra\":1," + tail,
       "unknown field `extra`, expected one of `bucket`, `endpoint`, `region`, `profile`, "
       "`scopes`, "
       "`source`, `removal`, `acl`, `upload`, `delete`, `create_only`, `lifetime` at line 1 column "
       "72"},
      {head + "\"acl\":{},\"bucket\":\"c\"," + tail,
       "duplicate field `bucket` at line 1 column 73"},
      {head + "\"acl\":{\"x-amz-acl\":\"a\",\"x-amz-acl\":\"b\"}," + tail,
       "duplicate field `x-amz-acl` at line 1 column 95"},
      {head + "\"acl\":{},\"removal\":{\"Current\":null}," + tail, nullptr},
      {head + "\"acl\":{},\"removal\":\"Version\"," + tail,
       "invalid type: unit variant, expected newtype variant at line 1 column 84"},
      {head + "\"acl\":{},\"removal\":{\"Version\":\"\"}," + tail, nullptr},
      {head + "\"acl\":{},\"removal\":\"Some\"," + tail,
       "unknown variant `Some`, expected one of `Current`, `Version`, `AllVersions` at line 1 "
       "column 81"},
      {head + "\"acl\":{},\"lifetime\":-1," + tail,
       "invalid value: integer `-1`, expected u64 at line 1 column 78"},
  };
  for (const Case& c : cases) {
    auto r = decode_storage_authorization_request(c.text);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.outcome) << c.text;
    }
  }
  // Current takes a null payload and decodes to kind kCurrent with an empty id; an empty Version
  // id also decodes, leaving its refusal to validation.
  auto current = decode_storage_authorization_request(
      head + "\"acl\":{},\"removal\":{\"Current\":null}," + tail);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->removal, (StorageVersionSelector{StorageVersionSelector::Kind::kCurrent, ""}));
}

TEST(StorageAuthorizationJson, ConfigurationsAndUnsignedRequests) {
  // Aggregate order: endpoint, region, expires_at, requested_lifetime.
  StorageConfiguration config{"https://s3.eu-west-3.amazonaws.com", "eu-west-3", 1767326645, 3600};
  const std::string config_text =
      "{\"endpoint\":\"https://"
      "s3.eu-west-3.amazonaws.com\",\"region\":\"eu-west-3\",\"expires_at\":1767326645,"
      "\"requested_lifetime\":3600}";
  EXPECT_EQ(encode_storage_configuration(config), config_text);
  auto config_back = decode_storage_configuration(config_text);
  ASSERT_TRUE(config_back.has_value());
  EXPECT_EQ(*config_back, config);
  // requested_lifetime is required, unlike the optional fields of an authorization request.
  auto missing =
      decode_storage_configuration("{\"endpoint\":\"e\",\"region\":\"r\",\"expires_at\":1}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `requested_lifetime`"))
      << missing.error().to_string();

  // Naming the same bucket twice leaves bucket unset, which is why the encoded text shows bucket
  // as null.
  StorageRequest request = unsigned_storage_request_with_bucket(
      new_unsigned_storage_request("PUT", "k\n"), "bkt", "bkt");
  request = unsigned_storage_request_with_query(std::move(request), "uploadId", "u");
  request = unsigned_storage_request_with_query(std::move(request), "partNumber", "1");
  request = unsigned_storage_request_with_header(std::move(request), "if-none-match", "*");
  // Query fields come out sorted by name, partNumber before uploadId, and the newline in the key
  // is escaped as \n.
  const std::string text =
      "{\"bucket\":null,\"method\":\"PUT\",\"key\":\"k\\n\",\"query\":{\"partNumber\":\"1\","
      "\"uploadId\":\"u\"},"
      "\"headers\":{\"if-none-match\":\"*\"}}";
  EXPECT_EQ(encode_unsigned_storage_request(request), text);
  auto back = decode_unsigned_storage_request(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, request);
  // A foreign bucket is stored and round-trips as a string.
  request.bucket = "src";
  back = decode_unsigned_storage_request(encode_unsigned_storage_request(request));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, request);
  // bucket may be absent from the text, but headers may not.
  auto no_headers =
      decode_unsigned_storage_request("{\"method\":\"GET\",\"key\":\"k\",\"query\":{}}");
  ASSERT_FALSE(no_headers.has_value());
  EXPECT_TRUE(no_headers.error().to_string().starts_with("missing field `headers`"))
      << no_headers.error().to_string();
}

}  // namespace
}  // namespace vez
