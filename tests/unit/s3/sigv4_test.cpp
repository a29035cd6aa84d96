/*
 * Checks the SigV4 signer against fixed expected outputs: header signing over seven requests, a
 * presigned query URL with a session token, the signature's dependence on secret and region, and
 * the encoding helpers. Each header case becomes a SigningInput by percent-encoding its key below
 * /bkt and appending host, x-amz-date and x-amz-content-sha256 headers. It is then signed with one
 * shared timestamp, region us-east-1 and the example credentials. Its canonical request, signature
 * and Authorization header must all match byte for byte.
 */
#include "s3/sigv4.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// Hex digest used as both the payload hash and the x-amz-content-sha256 value in every header
// case, so it also ends each expected canonical request.
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Access key and secret with no session token; the third member is the optional token that the
// presign test fills in.
SigningCredentials example_credentials() {
  return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
}

// One header-signing case: the inputs a SigningInput is built from, and the canonical request and
// signature the signer must reproduce from them.
struct SigningCase {
  std::string method;
  std::string host;
  std::string key_or_path;  // raw key below /bkt, or "" for the bucket
  SigningPairs query;
  SigningPairs headers;
  // Doubles as the payload hash and the x-amz-content-sha256 header value.
  std::string payload;
  std::string canonical;  // as botocore builds it (sigv4_reference.py)
  std::string signature;
};

// Expected canonical requests and signatures come from botocore's S3 signer
// (tests/unit/s3/sigv4_reference.py prints them).
TEST(SigV4, MatchesAThirdPartySigner) {
  // Passed both as the x-amz-date header and as the signing time, so the header and the credential
  // scope agree.
  const std::string date = "20260102T030405Z";
  // The cases cover '%', '+', '~' and spaces in a key, and UTF-8 keys. They cover query parameters
  // that must be sorted by name with '=', '/' and '+' encoded. They cover a mixed-case header name
  // that must be lowercased and a header value whose outer spaces are trimmed and inner runs
  // collapsed to one space. They end with a quoted header value and a query parameter with an
  // empty value that still keeps its '='.
  const std::vector<SigningCase> cases = {
      {"GET", "127.0.0.1:9000", "a b+c~d%e", {}, {}, kEmpty,
       "GET\n/bkt/a%20b%2Bc~d%25e\n\nhost:127.0.0.1:9000\nx-amz-content-sha256:" +
           std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\n\nhost;x-amz-content-sha256;"
           "x-amz-date\n" + kEmpty,
       "e59435844d4da98a35e9f3f4f0514159387b4117453c93793a942de5be99cdac"},
      {"GET", "127.0.0.1:9000", "caf\xc3\xa9/\xe2\x9c\x93", {}, {}, kEmpty,
       "GET\n/bkt/caf%C3%A9/%E2%9C%93\n\nhost:127.0.0.1:9000\nx-amz-content-sha256:" +
           std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\n\nhost;x-amz-content-sha256;"
           "x-amz-date\n" + kEmpty,
       "1e824b377647bb43dbe0c90163f196ccd5391ff6d7c4914e062f7de435a7fd14"},
      {"GET", "127.0.0.1:9000", "", {{"list-type", "2"}, {"prefix", "a=b/c"}, {"max-keys", "1000"}},
       {}, kEmpty,
       "GET\n/bkt\nlist-type=2&max-keys=1000&prefix=a%3Db%2Fc\nhost:127.0.0.1:9000\n"
       "x-amz-content-sha256:" + std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\n\n"
       "host;x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "c31b8b3cd22017285bf13b3d46c80f8ad320ee67e59398e05d3be99f3bd7044c"},
      {"GET", "127.0.0.1:9000", "",
       {{"continuation-token", "x+y=="}, {"list-type", "2"}, {"encoding-type", "url"}}, {}, kEmpty,
       "GET\n/bkt\ncontinuation-token=x%2By%3D%3D&encoding-type=url&list-type=2\n"
       "host:127.0.0.1:9000\nx-amz-content-sha256:" + std::string(kEmpty) +
           "\nx-amz-date:20260102T030405Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "b3f093f5ecfc55b768c0b1a2cae04487460240659c994cd869e1bbf193ab2e55"},
      {"PUT", "127.0.0.1:9000", "k", {}, {{"x-amz-meta-owner", "  ann   b  "}, {"Content-Length", "0"}},
       kEmpty,
       "PUT\n/bkt/k\n\ncontent-length:0\nhost:127.0.0.1:9000\nx-amz-content-sha256:" +
           std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\nx-amz-meta-owner:ann b\n\n"
           "content-length;host;x-amz-content-sha256;x-amz-date;x-amz-meta-owner\n" + kEmpty,
       "7a3e8fa46ab985a9a2626cdadaf46359c73828a1e011fda18ca2b99a9ac81613"},
      {"HEAD", "s3.example.com", "dir/", {}, {{"if-match", "\"etag\""}}, kEmpty,
       "HEAD\n/bkt/dir/\n\nhost:s3.example.com\nif-match:\"etag\"\nx-amz-content-sha256:" +
           std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\n\nhost;if-match;"
           "x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "649fa251e20fc8c41250cbecb47538b9704c34f8cfa71d707af76a5b21032740"},
      {"POST", "localhost:4568", "big", {{"uploads", ""}}, {}, kEmpty,
       "POST\n/bkt/big\nuploads=\nhost:localhost:4568\nx-amz-content-sha256:" +
           std::string(kEmpty) + "\nx-amz-date:20260102T030405Z\n\nhost;x-amz-content-sha256;"
           "x-amz-date\n" + kEmpty,
       "03fe70ad99229c90ac1d5f9ea934b5e93dbe2c527f87445f44d7f66d82bc1abe"},
  };
  for (const SigningCase& c : cases) {
    SigningInput in;
    in.method = c.method;
    // Encoded with the true flag, which keeps '/' literal; an empty key gives the bare bucket path
    // /bkt that the listing cases sign.
    in.canonical_uri = "/bkt" + (c.key_or_path.empty() ? "" : "/" + sigv4_uri_encode(c.key_or_path, true));
    in.query = c.query;
    in.headers = c.headers;
    // These are appended after the case's own headers, yet the expected canonical requests list
    // all headers sorted, so the signer must sort rather than keep input order.
    in.headers.emplace_back("host", c.host);
    in.headers.emplace_back("x-amz-date", date);
    in.headers.emplace_back("x-amz-content-sha256", c.payload);
    in.payload_hash = c.payload;
    SigningResult r = sign_sigv4_header(in, example_credentials(), "us-east-1", date);
    EXPECT_EQ(r.canonical_request, c.canonical) << c.key_or_path;
    EXPECT_EQ(r.signature, c.signature) << c.key_or_path;
    // SignedHeaders is taken from the result rather than spelled out, so this checks how the
    // header is assembled; the credential scope is access key, day, region, s3 and aws4_request.
    EXPECT_EQ(r.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/us-east-1/s3/aws4_request, "
              "SignedHeaders=" + r.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4, PresignedQueryMatchesAThirdPartySigner) {
  // botocore's S3 query signer, for PUT http://127.0.0.1:9000/bkt/a%20b
  // ?partNumber=2&uploadId=u%2B1 with content-length 12, session token
  // "TOKEN/+=", expiry 3600 s.
  SigningInput in;
  in.method = "PUT";
  in.canonical_uri = "/bkt/a%20b";
  // uploadId holds '+', which the canonical query must encode as %2B.
  in.query = {{"partNumber", "2"}, {"uploadId", "u+1"}};
  in.headers = {{"content-length", "12"}, {"host", "127.0.0.1:9000"}};
  SigningCredentials credentials = example_credentials();
  credentials.session_token = "TOKEN/+=";
  // 3600 is the expiry in seconds and reappears as X-Amz-Expires.
  SigningResult r = presign_sigv4_query(in, credentials, "us-east-1", "20260102T030405Z", 3600);
  EXPECT_EQ(r.signed_headers, "content-length;host");
  EXPECT_EQ(r.signature, "d6fc41be337b8ce904f316c097bb41fcd75497ea6ff3ea2c928cb95acef70225");
  // A presigned request signs with UNSIGNED-PAYLOAD in place of a payload digest.
  EXPECT_TRUE(r.canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
  // presign_sigv4_query writes its X-Amz parameters, signature included, into in.query.
  // Canonicalising that query afterwards shows them sorted in among the caller's parameters, with
  // the session token percent-encoded.
  EXPECT_EQ(sigv4_canonical_query(in.query),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260102%2Fus-east-1%2F"
            "s3%2Faws4_request&X-Amz-Date=20260102T030405Z&X-Amz-Expires=3600&X-Amz-Security-Token="
            "TOKEN%2F%2B%3D&X-Amz-Signature=d6fc41be337b8ce904f316c097bb41fcd75497ea6ff3ea2c928cb95ace"
            "f70225&X-Amz-SignedHeaders=content-length%3Bhost&partNumber=2&uploadId=u%2B1");
}

TEST(SigV4, WrongSecretChangesTheSignature) {
  // Aggregate order: method, canonical URI, query, headers, payload hash.
  SigningInput in{"GET", "/bkt", {}, {{"host", "h"}, {"x-amz-date", "20260102T030405Z"}}, kEmpty};
  SigningCredentials other = example_credentials();
  // One extra character in the secret must change the derived signing key and therefore the
  // signature.
  other.secret_access_key += "x";
  EXPECT_NE(sign_sigv4_header(in, example_credentials(), "us-east-1", "20260102T030405Z").signature,
            sign_sigv4_header(in, other, "us-east-1", "20260102T030405Z").signature);
  // The region is part of the credential scope and the key derivation, so changing only the region
  // must also change the signature.
  EXPECT_NE(sign_sigv4_header(in, example_credentials(), "us-east-1", "20260102T030405Z").signature,
            sign_sigv4_header(in, example_credentials(), "us-east-2", "20260102T030405Z").signature);
}

TEST(SigV4, Encoding) {
  // With the true flag, '/' and the unreserved '~-_.' pass through. Space, '%', '+' and each byte
  // of a UTF-8 character become upper-case percent escapes.
  EXPECT_EQ(sigv4_uri_encode("a b/c~-_.%+\xc3\xa9", true), "a%20b/c~-_.%25%2B%C3%A9");
  // The false flag encodes '/' as well, as the presigned credential value shows.
  EXPECT_EQ(sigv4_uri_encode("a/b", false), "a%2Fb");
  // Time zero formats in the compact UTC form used for x-amz-date.
  EXPECT_EQ(sigv4_amz_date(0), "19700101T000000Z");
  // Pairs are sorted by name and then by value, so the two 'a' entries come out with 1 before the
  // encoded x y.
  EXPECT_EQ(sigv4_canonical_query({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace vez
