/*
 * Tests the value parsers: parse_size_with_suffix for byte counts, parse_plain_unsigned for bare
 * integers, is_decimal_number with and without an exponent, splitting and joining comma-separated
 * key=value pieces, and trim_white_space.
 */
#include "base/value_text.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

// "1e3K" is 1000 × 1024 = 1024000 and "1.5G" is 1.5 × 2^30 = 1610612736. Blanks around the text
// are trimmed first, including the no-break and ideographic spaces.
TEST(ParseSizeWithSuffix, AcceptedSizes) {
  const struct {
    std::string text;
    uint64_t bytes;
  } cases[] = {
      {"4k", 4096},
      {" 10M ", 10485760},
      {"1.5G", 1610612736},
      {"0.3", 0},
      {"1e3K", 1024000},
      {"+7", 7},
      {"0", 0},
      {"0K", 0},
      {"2t", 2199023255552},
      {"\xc2\xa0"
       "3m\xe3\x80\x80",
       3145728},  // no-break space, ideographic space
      {"\t64K\n", 65536},
      {"18446744073709551615", 18446744073709551615ull},
      {"1.", 1},
      {".5K", 512},
      {"2E1", 20},
      {"15.99999T", 17592175049299},
  };
  for (const auto& c : cases) {
    auto got = parse_size_with_suffix(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

// The exact integer 18446744073709551615 is accepted, but "1.8446744073709552e19" is refused as
// too large. "1e400" gets only "bad size", with no reason added.
TEST(ParseSizeWithSuffix, Refusals) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"4KB", "bad size suffix in 4KB"},
      {" 4x ", "bad size suffix in 4x"},
      {"5 K", "bad size 5 K"},
      {"-1", "bad size -1"},
      {"", "bad size "},
      {"K", "bad size K"},
      {"+", "bad size +"},
      {"-0.0", "bad size -0.0"},
      {"-1.5", "bad size -1.5"},
      {"1.2.3", "bad size 1.2.3"},
      {"e5", "bad size e5"},
      {"1e", "bad size suffix in 1e"},
      {"1e+", "bad size 1e+"},
      {"0x10", "bad size 0x10"},
      {"18446744073709551616", "bad size 18446744073709551616"},
      {"16777216T", "bad size 16777216T: value is too large"},
      {"2e19", "bad size 2e19: value is too large"},
      {"1.8446744073709552e19", "bad size 1.8446744073709552e19: value is too large"},
      {"1e400", "bad size 1e400"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(parse_size_with_suffix(c.text), c.message);
  }
}

// A leading + and leading zeros are accepted. Blanks, a sign alone, a minus, exponents, hex and
// anything above UINT64_MAX all give std::nullopt.
TEST(ParsePlainUnsigned, Forms) {
  EXPECT_EQ(parse_plain_unsigned("0"), 0u);
  EXPECT_EQ(parse_plain_unsigned("+08"), 8u);
  EXPECT_EQ(parse_plain_unsigned("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "+", "-", "-1", "++1", " 1", "1 ", "1e3", "0x1", "18446744073709551616"}) {
    EXPECT_EQ(parse_plain_unsigned(bad), std::nullopt) << bad;
  }
}

// The second argument allows an exponent. Either way a digit must appear on some side of the
// point, so "." and "e5" fail.
TEST(IsDecimalNumber, WithAndWithoutExponent) {
  for (const char* yes : {"1", "-1", "+1.5", "1.", ".5", "007"}) {
    EXPECT_TRUE(is_decimal_number(yes, false)) << yes;
    EXPECT_TRUE(is_decimal_number(yes, true)) << yes;
  }
  for (const char* exp : {"1e3", "1.5E-2", ".5e+1"}) {
    EXPECT_FALSE(is_decimal_number(exp, false)) << exp;
    EXPECT_TRUE(is_decimal_number(exp, true)) << exp;
  }
  for (const char* no : {"", ".", "+", "1..2", "e5", "1e", "1e+", "inf", "nan", "1 "}) {
    EXPECT_FALSE(is_decimal_number(no, true)) << no;
  }
}

TEST(KeyValuePieces, SplitAndJoin) {
  // "a=1,b==2,,c" splits at every comma into four pieces. The first = separates key from value, so
  // b's value is "=2". The empty piece between the commas has no =, and "c" is a key with
  // has_equals false. An empty string still yields one piece.
  const auto pieces = split_key_value_pieces("a=1,b==2,,c");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].key, "a");
  EXPECT_EQ(pieces[0].value, "1");
  EXPECT_EQ(pieces[1].value, "=2");
  EXPECT_TRUE(pieces[1].has_equals);
  EXPECT_EQ(pieces[2].text, "");
  EXPECT_FALSE(pieces[2].has_equals);
  EXPECT_EQ(pieces[3].key, "c");
  EXPECT_FALSE(pieces[3].has_equals);
  EXPECT_EQ(split_key_value_pieces("").size(), 1u);
  std::string joined;
  // append_key_value puts a comma only between entries and writes the = even for an empty value,
  // giving "a=1,b=".
  append_key_value(joined, "a", "1");
  append_key_value(joined, "b", "");
  EXPECT_EQ(joined, "a=1,b=");
}

TEST(TrimWhiteSpace, OnlyUnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x83x\xe2\x80\xa8"), "x");  // em space, line separator
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not
  EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace vez
