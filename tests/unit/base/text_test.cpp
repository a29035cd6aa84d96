/*
 * Tests the text helpers. escape_path_for_display shows file names safely. utf8_lossy and
 * is_valid_utf8 repair and check byte strings. debug_quote and debug_quote_bytes build quoted
 * diagnostics. Hex encoding, hex digit parsing and percent_decode are covered too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(EscapePathForDisplay, Table) {
  const EscapeCase cases[] = {
      {"", ""},
      {"a dir/with spaces/f.txt", "a dir/with spaces/f.txt"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"x\x1b[31my", "x\\u{1b}[31my"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x85", "\\u{85}"},
      {"\xc2\x9b", "\\u{9b}"},
      {"\x9b", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x80\xae", "\\u{202e}"},
      {"\xe2\x81\xa6", "\\u{2066}"},
      {"\xe2\x81\xa9", "\\u{2069}"},
      // Left alone here (the terminal filter of the output layer escapes them).
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9",
       "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xe6\xbc\xa2", "caf\xc3\xa9 \xe6\xbc\xa2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_path_for_display(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  // Examples from the Unicode Standard's discussion of U+FFFD substitution.
  EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62"),
            "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b");
  // These three bytes give three replacement characters, one per byte. The valid four-byte
  // sequence on the next line passes unchanged.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

TEST(DebugQuote, EscapesSpecialsAndReplacesInvalid) {
  EXPECT_EQ(debug_quote("-n"), "\"-n\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  EXPECT_EQ(debug_quote("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\xef\xbf\xbd\"");
  // For an invalid byte, debug_quote_bytes writes an uppercase \x escape, where debug_quote writes
  // a replacement character.
  EXPECT_EQ(debug_quote_bytes("a\xff"), "\"a\\xFF\"");
}

TEST(Hex, EncodesAndRecognisesDigits) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(encode_hex_lowercase(bytes), "000fa5ff");
  // Walks every char value from 0 to 126 and compares hex_digit_value with the computed digit
  // value. Anything that is not a hex digit in either case must give -1.
  for (char c = 0; c < 127; ++c) {
    const int expected = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
    EXPECT_EQ(hex_digit_value(c), expected) << int(c);
  }
  EXPECT_TRUE(is_lower_hex("09af", 4));
  EXPECT_FALSE(is_lower_hex("09aF", 4));
  EXPECT_FALSE(is_lower_hex("09ag", 4));
  // is_lower_hex needs exactly the given length, so both three digits and five digits fail for
  // length 4.
  EXPECT_FALSE(is_lower_hex("09a", 4));
  EXPECT_FALSE(is_lower_hex("09afa", 4));
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::string expected;
  };
  // Incomplete or non-hex escapes are copied literally. + becomes a space only when plus_is_space
  // is true. %00 yields a real NUL byte, so its expectation is built with an explicit length of 4.
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"%41", false, "A"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%00end", false, std::string("\0end", 4)},
      {"%E2%82%AC", true, "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vez
