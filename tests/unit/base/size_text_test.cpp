/*
 * Table tests for parse_size_with_suffix and trim_white_space. parse_size_with_suffix reads a
 * decimal or exponent number with an optional one-letter binary suffix and returns a byte count.
 * trim_white_space strips Unicode white space only at the two ends of the text.
 */
#include "base/size_text.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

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

// A plain integer past UINT64_MAX gets only "bad size". A suffix or exponent that passes 2^64 adds
// "value is too large"; 16777216T is exactly 2^64. Messages quote the text with its outer blanks
// removed.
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

TEST(TrimWhiteSpace, OnlyUnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x83x\xe2\x80\xa8"), "x");  // em space, line separator
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not
  EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace vez
