/*
 * Checks the base64 encoder and decoder against known vectors in both padding modes, the exact
 * texts of strict decoding's refusals, the URL-safe alphabet, and how describe_invalid_utf8
 * reports the first bad UTF-8 place. The decoders return a Result whose error text names the cause
 * and, where it has one, the offset.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(Base64, KnownVectorsBothPaddings) {
  const struct {
    std::string bytes, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\xfe\0/", 4), "//4ALw==", "//4ALw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes, Base64Padding::kRequired), c.padded);
    EXPECT_EQ(encode_base64(c.bytes, Base64Padding::kForbidden), c.unpadded);
    auto padded = decode_base64(c.padded, Base64Padding::kRequired);
    ASSERT_OK(padded);
    EXPECT_EQ(*padded, c.bytes);
    auto unpadded = decode_base64(c.unpadded, Base64Padding::kForbidden);
    ASSERT_OK(unpadded);
    EXPECT_EQ(*unpadded, c.bytes);
  }
}

TEST(Base64, StrictRefusals) {
  EXPECT_ERROR_TEXT(decode_base64("Zg==", Base64Padding::kForbidden), "invalid base64 padding");
  EXPECT_ERROR_TEXT(decode_base64("Zg", Base64Padding::kRequired), "invalid base64 length 2");
  // Unpadded, a length that leaves one character over a multiple of four (1 or 5) is refused,
  // because six bits cannot form a byte.
  EXPECT_ERROR_TEXT(decode_base64("Z", Base64Padding::kForbidden), "invalid base64 length 1");
  EXPECT_ERROR_TEXT(decode_base64("Zm9vY", Base64Padding::kForbidden), "invalid base64 length 5");
  EXPECT_ERROR_TEXT(decode_base64("Zm-v", Base64Padding::kForbidden),
                    "invalid base64 byte \"-\" at offset 2");
  EXPECT_ERROR_TEXT(decode_base64("Zm9v\n", Base64Padding::kForbidden),
                    "invalid base64 byte \"\\n\" at offset 4");
  // "Zh" and "Zm9=" carry bits below the last byte: another spelling of "f"/"fo".
  EXPECT_ERROR_TEXT(decode_base64("Zh", Base64Padding::kForbidden),
                    "invalid base64 trailing bits at offset 1");
  EXPECT_ERROR_TEXT(decode_base64("Zm9=", Base64Padding::kRequired),
                    "invalid base64 trailing bits at offset 2");
  EXPECT_ERROR_TEXT(decode_base64("Z===", Base64Padding::kRequired), "invalid base64 padding");
  EXPECT_ERROR_TEXT(decode_base64("Zg=A", Base64Padding::kRequired), "invalid base64 padding");
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  const std::string bytes("\xfb\xff\xbf\x00", 4);
  EXPECT_EQ(encode_base64_url(bytes), "-_-_AA");
  EXPECT_EQ(encode_base64(bytes, Base64Padding::kForbidden), "+/+/AA");
  Result<std::string> decoded = decode_base64_url("-_-_AA");
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, bytes);
  EXPECT_ERROR_TEXT(decode_base64_url("+/+/AA"), "invalid base64 byte \"+\" at offset 0");
  EXPECT_ERROR_TEXT(decode_base64_url("-_-/AA"), "invalid base64 byte \"/\" at offset 3");
  EXPECT_ERROR_TEXT(decode_base64_url("-_-_AA=="), "invalid base64 padding");
  // Six characters carry 36 bits for four bytes, so the 4 spare bits in the last character, at
  // offset 5, must be zero.
  EXPECT_ERROR_TEXT(decode_base64_url("-_-_AB"), "invalid base64 trailing bits at offset 5");
}

TEST(DescribeInvalidUtf8, NamesTheFirstBadPlace) {
  EXPECT_EQ(describe_invalid_utf8("plain é"), "");
  // The literal is split so that the hex escape does not absorb the hex digits 'c' and 'd' after
  // it.
  EXPECT_EQ(describe_invalid_utf8("ab\xff"
                                  "cd"),
            "invalid utf-8 sequence of 1 bytes from index 2");
  // A lead byte, one continuation and then a non-continuation count as an invalid 2-byte sequence;
  // at the end of input the same prefix is reported as incomplete instead.
  EXPECT_EQ(describe_invalid_utf8("a\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(describe_invalid_utf8("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(describe_invalid_utf8("\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace vez
