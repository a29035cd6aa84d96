// Readers of values typed by people: trimming by the Unicode notion of
// white space, plain decimal numbers, comma-separated KEY=VALUE lists, and
// byte sizes with binary suffixes ("4k", "1.5G", "1e3K").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

// `text` without the Unicode White_Space characters at either end. Invalid
// UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

// An optional "+" followed by one or more decimal digits, fitting 64 bits;
// nullopt for anything else.
std::optional<uint64_t> parse_plain_unsigned(std::string_view text);

// An optional sign, then digits with an optional decimal point (at least
// one digit in all), then, when `allow_exponent`, an optional exponent
// ("e" or "E", an optional sign, digits).
bool is_decimal_number(std::string_view text, bool allow_exponent);

// One piece of a comma-separated list, split at its first "=".
struct KeyValuePiece {
  std::string_view text;   // the whole piece
  std::string_view key;    // before the first "=" (the whole piece without one)
  std::string_view value;  // after the first "="
  bool has_equals = false;
};

// Splits at every ","; empty pieces are kept (an empty text is one empty
// piece). Nothing is trimmed.
std::vector<KeyValuePiece> split_key_value_pieces(std::string_view text);

// Appends "key=value" to `out`, after a "," unless `out` is empty.
void append_key_value(std::string& out, std::string_view key, std::string_view value);

// Reads a byte count. White space around the text is ignored; a last ASCII
// letter K, M, G or T (any case) multiplies by 1024, 1024^2, 1024^3 or
// 1024^4. The number is a plain decimal integer with an optional "+", or,
// when it holds ".", "e" or "E", a non-negative decimal fraction whose
// product is truncated toward zero. Zero is accepted. Errors name the trimmed
// text S: "bad size suffix in S", "bad size S", "bad size S: value is too
// large".
Result<uint64_t> parse_size_with_suffix(std::string_view text);

}  // namespace vez
