/*
 * Trims Unicode white space from both ends of UTF-8 text and parses byte sizes typed by people.
 * parse_size_with_suffix trims first and strips one trailing letter as a power-of-1024 multiplier.
 * It then takes one of two paths: strtod in double precision when the number holds '.', 'e' or
 * 'E', or otherwise an exact integer path with overflow checks. Trimming decodes characters with
 * text_detail::decode_one.
 */
#include "base/size_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace vez {
namespace {

// Values are decoded code points, so 0x85 and 0xA0 match only their two-byte UTF-8 forms, never a
// raw byte.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text: an optional sign, digits with an optional
// point (at least one digit on either side), an optional exponent.
bool is_decimal_fraction(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  // A digit must appear somewhere in the mantissa: "." and ".e5" are rejected, while "5." and ".5"
  // pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    bool ok = true;
    char32_t c = text_detail::decode_one(text, begin, len, ok);
    if (!ok || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Backs over at most three continuation bytes, the most a four-byte character has, and never
    // crosses begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t len = 0;
    bool ok = true;
    char32_t c = text_detail::decode_one(text, start, len, ok);
    // Stops unless the decoded character ends exactly at end, so a stray continuation byte or a
    // cut-off sequence is never taken for white space.
    if (!ok || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<uint64_t> parse_size_with_suffix(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  const std::string shown(s);
  uint64_t multiplier = 1;
  std::string_view number = s;
  if (!s.empty()) {
    const char last = s.back();
    if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
      // OR with 0x20 folds an upper-case ASCII letter to lower case, so 'K' and 'k' both give
      // 1024; any other letter, including a trailing 'e', is a suffix error.
      switch (last | 0x20) {
        case 'k':
          multiplier = 1ull << 10;
          break;
        case 'm':
          multiplier = 1ull << 20;
          break;
        case 'g':
          multiplier = 1ull << 30;
          break;
        case 't':
          multiplier = 1ull << 40;
          break;
        default:
          return fail("bad size suffix in " + shown);
      }
      number = s.substr(0, s.size() - 1);
    }
  }

  // Example: "1.5G" gives 1.5 × 2^30 = 1610612736, and "1e3K" gives 1000 × 1024.
  if (number.find_first_of(".eE") != std::string_view::npos) {
    if (!is_decimal_fraction(number)) return fail("bad size " + shown);
    const std::string copy(number);
    const double value = std::strtod(copy.c_str(), nullptr);
    // signbit also refuses -0.0, so a minus sign fails on this path as it does on the integer
    // path.
    if (!std::isfinite(value) || std::signbit(value)) return fail("bad size " + shown);
    const double product = value * static_cast<double>(multiplier);
    // The constant is 2^64, the first value uint64_t cannot hold. The cast below truncates toward
    // zero: "0.5k" gives 512 and "0.1k" gives 102.
    if (!std::isfinite(product) || product >= 18446744073709551616.0) {
      return fail("bad size " + shown + ": value is too large");
    }
    return static_cast<uint64_t>(product);
  }

  std::string_view digits = number;
  // Only '+' may lead. A '-' fails as a non-digit, and a bare "+" or "k" leaves no digits and
  // fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("bad size " + shown);
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return fail("bad size " + shown);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test runs before multiplying: value * 10 + digit overflows exactly when value exceeds
    // (max − digit) / 10, so 18446744073709551615 parses and 18446744073709551616 fails.
    if (value > (UINT64_MAX - digit) / 10) return fail("bad size " + shown);
    value = value * 10 + digit;
  }
  // UINT64_MAX / 2^40 is 16777215, so "16777215T" passes and "16777216T" (2^64) fails.
  if (multiplier != 1 && value > UINT64_MAX / multiplier) {
    return fail("bad size " + shown + ": value is too large");
  }
  return value * multiplier;
}

}  // namespace vez
