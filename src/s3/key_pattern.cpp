#include "s3/key_pattern.h"

#include <re2/re2.h>

#include "base/text.h"

namespace vez {
namespace {

// Splits text into characters: whole UTF-8 sequences, or single bytes where
// the text is not valid UTF-8.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    bool ok = false;
    text_detail::decode_one(text, i, len, ok);
    // A failed decode, or one reporting zero length, takes a single byte, so the loop always
    // advances and invalid bytes still become characters.
    if (!ok || len == 0) len = 1;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

PatternSegment tokenize_pattern_segment(std::string_view segment) {
  PatternSegment out;
  auto chars = characters(segment);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == "?") {
      out.push_back({PatternToken::Kind::kAnyChar, {}});
    } else if (chars[i] == "*") {
      // A run of stars is taken greedily in pairs: "**" is one DoubleStar, and "***" is a
      // DoubleStar followed by a Star.
      if (i + 1 < chars.size() && chars[i + 1] == "*") {
        out.push_back({PatternToken::Kind::kDoubleStar, {}});
        ++i;
      } else {
        out.push_back({PatternToken::Kind::kStar, {}});
      }
    } else {
      out.push_back({PatternToken::Kind::kLiteral, std::string(chars[i])});
    }
  }
  return out;
}

bool segment_glob_matches(const PatternSegment& tokens, std::string_view text) {
  auto chars = characters(text);
  const size_t n = chars.size();
  // reach[p] is set when the tokens seen so far can consume exactly the first p characters; only
  // position 0 is reachable before any token.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const PatternToken& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case PatternToken::Kind::kLiteral:
        for (size_t p = 0; p < n; ++p) {
          if (reach[p] && chars[p] == t.literal) next[p + 1] = 1;
        }
        break;
      case PatternToken::Kind::kAnyChar:
        for (size_t p = 0; p < n; ++p) {
          if (reach[p] && chars[p] != "/") next[p + 1] = 1;
        }
        break;
      // From the first reachable position, every later position is marked until the position
      // holding a "/"; that slash position is marked but the run then stops, so the star never
      // consumes the slash. For "a/b" with only reach[0] set, next becomes {0,1}.
      case PatternToken::Kind::kStar: {
        bool on = false;
        for (size_t p = 0; p <= n; ++p) {
          if (reach[p]) on = true;
          if (on) next[p] = 1;
          if (p < n && chars[p] == "/") on = false;
        }
        break;
      }
      // Like Star, but the run never stops, so every position from the first reachable one to the
      // end is marked.
      case PatternToken::Kind::kDoubleStar: {
        bool on = false;
        for (size_t p = 0; p <= n; ++p) {
          if (reach[p]) on = true;
          if (on) next[p] = 1;
        }
        break;
      }
    }
    reach.swap(next);
  }
  // Only a match that consumed every character counts; empty tokens therefore match only empty
  // text.
  return reach[n] != 0;
}

bool segment_is_literal(const PatternSegment& tokens) {
  for (const PatternToken& t : tokens) {
    if (t.kind != PatternToken::Kind::kLiteral) return false;
  }
  return true;
}

// For "ab*c" this gives "ab": literals up to the first wildcard, used as a listing prefix.
std::string segment_literal_head(const PatternSegment& tokens) {
  std::string out;
  for (const PatternToken& t : tokens) {
    if (t.kind != PatternToken::Kind::kLiteral) break;
    out += t.literal;
  }
  return out;
}

Result<S3PathPattern> parse_s3_path_pattern(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("s3://")) return fail("expected s3://BUCKET/PATTERN");
  std::string_view rest = text.substr(5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return fail("include a key or pattern, for example s3://BUCKET/**");
  }
  std::string_view bucket = rest.substr(0, slash);
  // The bucket must be non-empty and may not hold a wildcard.
  if (bucket.empty() || bucket.find_first_of("?*") != std::string_view::npos) {
    return fail("expected a literal S3 bucket name");
  }
  std::string_view pattern = rest.substr(slash + 1);
  if (pattern.empty()) return fail("include a key or pattern, for example s3://BUCKET/**");
  S3PathPattern out;
  out.bucket = std::string(bucket);
  out.pattern = std::string(pattern);
  size_t start = 0;
  while (true) {
    size_t end = pattern.find('/', start);
    out.segments.push_back(tokenize_pattern_segment(
        pattern.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // (?s) lets ".*" from "**" span newlines in keys; \A and \z anchor the match to the whole key,
  // and the "/" joining segments is literal.
  std::string expression = "(?s)\\A";
  for (size_t s = 0; s < out.segments.size(); ++s) {
    if (s > 0) expression += "/";
    for (const PatternToken& t : out.segments[s]) {
      switch (t.kind) {
        case PatternToken::Kind::kStar: expression += "[^/]*"; break;
        case PatternToken::Kind::kDoubleStar: expression += ".*"; break;
        case PatternToken::Kind::kAnyChar: expression += "[^/]"; break;
        case PatternToken::Kind::kLiteral: expression += RE2::QuoteMeta(t.literal); break;
      }
    }
  }
  expression += "\\z";
  RE2::Options options;
  options.set_log_errors(false);
  // Logging is off; a compile error is returned as the failure text.
  auto regex = std::make_shared<RE2>(expression, options);
  if (!regex->ok()) return fail(regex->error());
  out.regex = std::move(regex);
  return out;
}

// The regex is only set by parse_s3_path_pattern, so the pattern must come from there.
bool s3_pattern_matches_key(const S3PathPattern& pattern, std::string_view key) {
  return RE2::FullMatch(key, *pattern.regex);
}

}  // namespace vez
