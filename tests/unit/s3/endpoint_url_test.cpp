/*
 * Checks URL parsing and the S3 endpoint check built on it. parse_url is expected to trim
 * surrounding whitespace, lowercase the scheme and host, normalise numeric hosts, and report a
 * missing query or fragment as nullopt but an empty one as an empty string.
 * validate_s3_endpoint_url accepts only http or https URLs with no credentials, query or fragment,
 * and puts its own label in front of parse failures.
 */
#include "s3/endpoint_url.h"

#include <gtest/gtest.h>

#include "s3/s3_options.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(ParseUrl, Parts) {
  auto url = parse_url("  HTTPS://User:pw@Example.COM:9000/a/b?x=1#frag\n");
  ASSERT_OK(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 9000);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  auto bare = parse_url("http://127.0.0.1:4568");
  ASSERT_OK(bare);
  EXPECT_EQ(bare->host, "127.0.0.1");
  EXPECT_EQ(bare->port, 4568);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  auto empty_parts = parse_url("http://h/?#");
  ASSERT_OK(empty_parts);
  EXPECT_EQ(empty_parts->query, "");
  EXPECT_EQ(empty_parts->fragment, "");

  // Short and hexadecimal IPv4 forms are rewritten as four dotted decimal parts; an IPv6 host
  // keeps its brackets.
  EXPECT_EQ(parse_url("http://127.1")->host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://0x7f.1")->host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://[::1]:80/")->host, "[::1]");
  EXPECT_EQ(parse_url("http:\\\\h\\p")->host, "h");
  EXPECT_EQ(parse_url("s3://bucket")->scheme, "s3");
  // A name followed by a colon is read as a scheme, so a host:port string with no scheme is not
  // refused by the parser.
  EXPECT_EQ(parse_url("localhost:9000")->scheme, "localhost");
}

// A scheme cannot begin with a digit, so a bare address with a port is taken as relative. Ports
// above 65535 are refused, and so are percent escapes that decode to characters forbidden in a
// host.
TEST(ParseUrl, Refusals) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"127.0.0.1:9000", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@", "empty host"},
      {"http://h:99999", "invalid port number"},
      {"http://h:8x", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz]", "invalid IPv6 address"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://a b", "invalid domain character"},
      {"http://a%20b", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_TEXT(parse_url(c.text), c.error);
  }
}

TEST(ValidateS3EndpointUrl, OnlyPlainHttpUrls) {
  for (const char* ok :
       {"http://127.0.0.1:4568", "https://s3.example.com", "http://h:1/base/path", "HTTP://H"}) {
    SCOPED_TRACE(ok);
    EXPECT_OK(validate_s3_endpoint_url(ok));
  }
  const std::string refused =
      "S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment";
  // An empty query or fragment marker is still refused, and so is a password with an empty user
  // name.
  for (const char* bad : {"http://u@127.0.0.1:4568", "http://:p@h", "http://h/?", "http://h/?a=b",
                          "http://h#", "ftp://h", "s3://bucket", "localhost:9000"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_TEXT(validate_s3_endpoint_url(bad), refused);
  }
  EXPECT_ERROR_TEXT(validate_s3_endpoint_url("127.0.0.1:9000"),
                    "invalid S3 endpoint URL: relative URL without a base");
  EXPECT_ERROR_TEXT(validate_s3_endpoint_url("http://h:70000"),
                    "invalid S3 endpoint URL: invalid port number");
}

}  // namespace
}  // namespace vez
