/*
 * Tests the S3 key rules. s3_key_from_relative_path turns a relative path into a key, join_s3_key
 * concatenates a prefix and a rest, and s3_key_to_utf8 validates a listed key and joins it under
 * an optional base. Refusal texts stack a key-level prefix over the confined-path reason.
 */
#include "s3/s3_keys.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(S3KeyFromRelativePath, Rules) {
  // "" and "." both map to the empty key.
  EXPECT_EQ(*s3_key_from_relative_path(""), "");
  EXPECT_EQ(*s3_key_from_relative_path("."), "");
  EXPECT_EQ(*s3_key_from_relative_path("a/b/c"), "a/b/c");
  // The refusal names the key, escaped for display.
  auto components = [](std::string_view shown) {
    return "unsafe S3 key " + std::string(shown) +
           ": S3 keys used as paths must have relative, nonempty components without . or ..: ";
  };
  // Each refusal is the components prefix followed by the confined-path reason; empty components
  // and absolute paths are refused.
  EXPECT_ERROR_TEXT(s3_key_from_relative_path("a//b"),
                    components("a//b") + "confined path contains an empty component");
  EXPECT_ERROR_TEXT(s3_key_from_relative_path("a/"),
                    components("a/") + "confined path contains an empty component");
  EXPECT_ERROR_TEXT(s3_key_from_relative_path("/a"),
                    components("/a") + "confined path must be relative");
  // The newline and tab are shown as \n and \t in the message, while the ".." component causes the
  // refusal.
  EXPECT_ERROR_TEXT(s3_key_from_relative_path("t/../x\n\ty"),
                    components("t/../x\\n\\ty") + "confined path contains forbidden component");
  // "./" and "./a" are refused although "." alone is accepted.
  EXPECT_FALSE(s3_key_from_relative_path("./").has_value());
  EXPECT_FALSE(s3_key_from_relative_path("./a").has_value());
  // Invalid UTF-8 is reported with the sequence length and its byte index, here 1.
  EXPECT_ERROR_TEXT(s3_key_from_relative_path("a\xff"),
                    "S3 keys require UTF-8 filenames: invalid utf-8 sequence of 1 bytes from "
                    "index 1");
  // 1024 bytes is the longest accepted key; 1025 is refused by length.
  EXPECT_OK(s3_key_from_relative_path(std::string(1024, 'k')));
  EXPECT_ERROR_TEXT(s3_key_from_relative_path(std::string(1025, 'k')), "S3 key exceeds 1024 bytes");
  // When both rules fail, the component error is reported rather than the length one.
  EXPECT_ERROR_TEXT(
      s3_key_from_relative_path(std::string(1025, 'k') + "//"),
      components(std::string(1025, 'k') + "//") + "confined path contains an empty component");
}

TEST(JoinS3Key, Joins) {
  EXPECT_EQ(join_s3_key("photos", "2024/a.jpg"), "photos/2024/a.jpg");
  EXPECT_EQ(join_s3_key("", "a"), "a");
  // An empty side drops the separator, and a trailing slash is not collapsed, so "p/" and "a" give
  // "p//a".
  EXPECT_EQ(join_s3_key("p", ""), "p");
  EXPECT_EQ(join_s3_key("", ""), "");
  EXPECT_EQ(join_s3_key("p/", "a"), "p//a");
}

TEST(S3KeyToUtf8, WithAndWithoutBase) {
  EXPECT_EQ(*s3_key_to_utf8(std::nullopt, "any/bytes"), "any/bytes");
  EXPECT_ERROR_TEXT(s3_key_to_utf8(std::nullopt, "\xff"), "S3 key must be UTF-8");
  // Without a base the key rules hold as well.
  EXPECT_ERROR_TEXT(s3_key_to_utf8(std::nullopt, "a/../../x"),
                    "unsafe S3 key a/../../x: S3 keys used as paths must have relative, nonempty "
                    "components without . or ..: confined path contains forbidden component");
  // Without a base, any UTF-8 key still passes the component rules, so ".." and a leading slash
  // are refused.
  EXPECT_FALSE(s3_key_to_utf8(std::nullopt, "/any/bytes").has_value());
  EXPECT_EQ(*s3_key_to_utf8("base", "x/y"), "base/x/y");
  // A base of "." adds nothing, while an absolute base is refused.
  EXPECT_EQ(*s3_key_to_utf8(".", "x"), "x");
  EXPECT_FALSE(s3_key_to_utf8("/abs", "x").has_value());
}

}  // namespace
}  // namespace vez
