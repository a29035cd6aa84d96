#include "s3/key_pattern.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(S3PathPattern, Refusals) {
  // A bucket with no key part is refused, even with a trailing slash, and the bucket must be a
  // non-empty literal name.
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("s3://bucket"),
                    "include a key or pattern, for example s3://BUCKET/**");
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("s3://bucket/"),
                    "include a key or pattern, for example s3://BUCKET/**");
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("s3:///x"), "expected a literal S3 bucket name");
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("s3://b*/x"), "expected a literal S3 bucket name");
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("gs://b/x"), "expected s3://BUCKET/PATTERN");
  EXPECT_ERROR_TEXT(parse_s3_path_pattern("s3:/"), "expected s3://BUCKET/PATTERN");
}

TEST(S3PathPattern, WholeKeyMatches) {
  struct Case {
    const char* pattern;
    const char* key;
    bool matches;
  };
  const Case cases[] = {
      {"a/**/b", "a/b", false},      {"a/**/b", "a/x/b", true},        {"a/**/b", "a/x/y/b", true},
      {"logs/*", "logs/x/y", false}, {"logs/**", "logs/x/y", true},    {"a?c", "abc", true},
      {"a?c", "a/c", false},         {"a?c", "ac", false},             {"a\\b", "a\\b", true},
      {"dir/", "dir/", true},        {"dir/", "dir", false},           {"a.b", "aXb", false},
      {"*.json", "x.json", true},    {"*.json", "d/x.json", false},    {"caf\xc3\xa9?", "caf\xc3\xa9\xe2\x9c\x93", true},
      {"a//b", "a//b", true},        {"(x)+[y]", "(x)+[y]", true},     {"**", "", true},
  };
  for (const Case& c : cases) {
    auto p = parse_s3_path_pattern(std::string("s3://bkt/") + c.pattern);
    ASSERT_OK(p);
    EXPECT_EQ(s3_pattern_matches_key(*p, c.key), c.matches) << c.pattern << " vs " << c.key;
  }
}

TEST(S3PathPattern, Segments) {
  // Three stars are read as a double star followed by a single star.
  PatternSegment three = tokenize_pattern_segment("***");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].kind, PatternToken::Kind::kDoubleStar);
  EXPECT_EQ(three[1].kind, PatternToken::Kind::kStar);
  PatternSegment q = tokenize_pattern_segment("a?c");
  EXPECT_TRUE(segment_glob_matches(q, "abc"));
  EXPECT_FALSE(segment_glob_matches(q, "a/c"));
  EXPECT_FALSE(segment_glob_matches(q, "ac"));
  // An empty segment matches only an empty string, and both star forms match an empty string.
  EXPECT_TRUE(segment_glob_matches(tokenize_pattern_segment(""), ""));
  EXPECT_FALSE(segment_glob_matches(tokenize_pattern_segment(""), "x"));
  EXPECT_TRUE(segment_glob_matches(tokenize_pattern_segment("**"), ""));
  EXPECT_TRUE(segment_glob_matches(tokenize_pattern_segment("*"), ""));
  EXPECT_TRUE(segment_glob_matches(tokenize_pattern_segment("2026-*"), "2026-01"));
  EXPECT_FALSE(segment_glob_matches(tokenize_pattern_segment("2026-*"), "2025-01"));
  EXPECT_TRUE(segment_glob_matches(tokenize_pattern_segment("*a*b*"), "xxaxxbxx"));
  // An empty segment between two slashes is kept, not collapsed.
  auto p = parse_s3_path_pattern("s3://bkt/a//b");
  ASSERT_OK(p);
  ASSERT_EQ(p->segments.size(), 3u);
  EXPECT_TRUE(p->segments[1].empty());
  // The literal head stops at the first wildcard.
  EXPECT_EQ(segment_literal_head(tokenize_pattern_segment("ab*c")), "ab");
  EXPECT_TRUE(segment_is_literal(tokenize_pattern_segment("abc")));
}

}  // namespace
}  // namespace vez
