/*
 * Reads text typed by people: trimming decodes UTF-8 from both ends, numbers are checked byte by
 * byte, and sizes combine trimming, a binary suffix and one of the two number readers. Returned
 * views point into the caller's text.
 */
#include "base/value_text.h"

#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace vez {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Skips digits from `i`; returns how many there were.
size_t skip_digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i - start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    bool ok = true;
    // A byte sequence that doesn't decode stops the scan, so invalid UTF-8 stays in the result.
    char32_t c = text_detail::decode_one(text, begin, len, ok);
    if (!ok || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Walks back over at most three continuation bytes (0x80-0xBF) to find a lead byte, never
    // crossing begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t len = 0;
    bool ok = true;
    char32_t c = text_detail::decode_one(text, start, len, ok);
    // The decoded character must end exactly at end; otherwise the tail is a broken sequence and
    // is kept.
    if (!ok || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<uint64_t> parse_plain_unsigned(std::string_view text) {
  // Only one leading "+" is removed, so "++1" and "-1" fail.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow check before multiplying: with value 1844674407370955161 and digit 6, (UINT64_MAX -
    // 6) / 10 is 1844674407370955160, so it refuses; digit 5 still fits.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_decimal_number(std::string_view s, bool allow_exponent) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = skip_digits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skip_digits(s, i);
  }
  // Digits before and after the point count together, so ".5" and "5." pass but "." fails.
  if (digits == 0) return false;
  if (allow_exponent && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skip_digits(s, i) == 0) return false;
  }
  // Any byte left over, white space included, makes the text fail.
  return i == s.size();
}

std::vector<KeyValuePiece> split_key_value_pieces(std::string_view text) {
  std::vector<KeyValuePiece> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    KeyValuePiece piece;
    // For the last piece, npos as the length takes the rest of the text.
    piece.text = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const size_t eq = piece.text.find('=');
    piece.has_equals = eq != std::string_view::npos;
    piece.key = piece.text.substr(0, eq);
    if (piece.has_equals) piece.value = piece.text.substr(eq + 1);
    pieces.push_back(piece);
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

void append_key_value(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ',';
  out += key;
  out += '=';
  out += value;
}

Result<uint64_t> parse_size_with_suffix(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  const std::string shown(s);
  uint64_t multiplier = 1;
  std::string_view number = s;
  if (!s.empty()) {
    const char last = s.back();
    if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
      // OR with 0x20 lowers an ASCII letter; the index 0-3 of k, m, g, t gives shifts of 10, 20,
      // 30 or 40 bits.
      const size_t index = std::string_view("kmgt").find(static_cast<char>(last | 0x20));
      if (index == std::string_view::npos) return fail("bad size suffix in " + shown);
      multiplier = uint64_t{1} << (10 * (index + 1));
      number = s.substr(0, s.size() - 1);
    }
  }

  // Only texts holding ".", "e" or "E" go through strtod; "1.5G" gives 1.5 * 1073741824 =
  // 1610612736.
  if (number.find_first_of(".eE") != std::string_view::npos) {
    if (!is_decimal_number(number, true)) return fail("bad size " + shown);
    const std::string copy(number);
    const double value = std::strtod(copy.c_str(), nullptr);
    // signbit also refuses "-0.0", not only negative values.
    if (!std::isfinite(value) || std::signbit(value)) return fail("bad size " + shown);
    const double product = value * static_cast<double>(multiplier);
    // The constant is 2^64: a product at or above it can't fit uint64_t; below it the cast
    // truncates toward zero.
    if (!std::isfinite(product) || product >= 18446744073709551616.0) {
      return fail("bad size " + shown + ": value is too large");
    }
    return static_cast<uint64_t>(product);
  }

  const std::optional<uint64_t> value = parse_plain_unsigned(number);
  if (!value) return fail("bad size " + shown);
  // Division guards the multiplication: UINT64_MAX / 2^40 is 16777215, so "16777216T" fails.
  if (*value > UINT64_MAX / multiplier) return fail("bad size " + shown + ": value is too large");
  return *value * multiplier;
}

}  // namespace vez
