// The S3 path patterns of `vez _ls`: s3://BUCKET/PATTERN, where the pattern
// is a literal key or a glob over the whole key. "?" matches one character
// other than "/", "*" any run without "/", "**" any run; every other
// character is literal, backslashes and trailing slashes included.
//
// A pattern has two compiled forms: one anchored regular expression over
// the full key, which decides what is reported, and per-segment token
// lists (the pattern split at every "/"), with which the listing walks only
// the subtrees a pattern can match. Immutable once parsed; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vez {

struct PatternToken {
  enum class Kind : unsigned char { kLiteral, kAnyChar, kStar, kDoubleStar };
  Kind kind = Kind::kLiteral;
  std::string literal;  // one character (its UTF-8 bytes)

  friend bool operator==(const PatternToken&, const PatternToken&) = default;
};
using PatternSegment = std::vector<PatternToken>;

struct S3PathPattern {
  std::string bucket;
  std::string pattern;  // the text after the bucket's "/"
  std::vector<PatternSegment> segments;
  std::shared_ptr<const re2::RE2> regex;
};

// Errors: "expected s3://BUCKET/PATTERN", "include a key or pattern, for
// example s3://BUCKET/**", "expected a literal S3 bucket name", or the
// expression compiler's message.
Result<S3PathPattern> parse_s3_path_pattern(std::string_view text);

// "?" AnyChar; "**" one DoubleStar; "*" Star; any other character literal.
PatternSegment tokenize_pattern_segment(std::string_view segment);

// Whether the tokens match the whole text (linear in tokens x characters).
bool segment_glob_matches(const PatternSegment& tokens, std::string_view text);

// True when the segment holds no wildcard token.
bool segment_is_literal(const PatternSegment& tokens);

// The literal text up to the segment's first wildcard.
std::string segment_literal_head(const PatternSegment& tokens);

bool s3_pattern_matches_key(const S3PathPattern& pattern, std::string_view key);

}  // namespace vez
