/*
 * Tests the typed value parsers for block size, max-delete, auth-from and TCP congestion control,
 * pinning both the accepted range and the exact refusal texts.
 */
#include "cli/typed_value_parsers.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"

namespace vez {
namespace {

// Unwraps an unsigned result, records a failure and returns UINT64_MAX when the parse failed or
// the value held another alternative.
uint64_t unsigned_of(const Result<TypedValue>& value) {
  EXPECT_TRUE(value.has_value()) << value.error().to_string();
  if (!value) return UINT64_MAX;
  const uint64_t* n = std::get_if<uint64_t>(&*value);
  EXPECT_NE(n, nullptr);
  return n ? *n : UINT64_MAX;
}

TEST(BlockSizeArg, BoundsAreInclusive) {
  EXPECT_EQ(unsigned_of(parse_block_size_arg("64K")), 65536u);
  EXPECT_EQ(unsigned_of(parse_block_size_arg("65536")), 65536u);
  EXPECT_EQ(unsigned_of(parse_block_size_arg("4M")), 4194304u);
  // K and M multiply by 1024 and 1048576, so 64M is exactly the upper bound.
  EXPECT_EQ(unsigned_of(parse_block_size_arg("64M")), 67108864u);
  for (const char* text : {"65535", "67108865", "0", "1G"}) {
    // One below and one above each bound are refused, and so are 0 and 1G, with the same range
    // message.
    EXPECT_ERROR_TEXT(parse_block_size_arg(text), "must be between 65536 and 67108864 bytes");
  }
  // An unknown suffix gets its own message naming the whole text.
  EXPECT_ERROR_TEXT(parse_block_size_arg("4Q"), "bad size suffix in 4Q");
}

TEST(MaxDeleteArg, MinusOneAndPlainCounts) {
  // -1 maps to 0, the same stored value as a plain 0.
  EXPECT_EQ(unsigned_of(parse_max_delete_arg("-1")), 0u);
  EXPECT_EQ(unsigned_of(parse_max_delete_arg("0")), 0u);
  EXPECT_EQ(unsigned_of(parse_max_delete_arg("+0")), 0u);
  EXPECT_EQ(unsigned_of(parse_max_delete_arg("+17")), 17u);
  // The full 64-bit range is accepted, and one more is refused.
  EXPECT_EQ(unsigned_of(parse_max_delete_arg("18446744073709551615")), UINT64_MAX);
  for (const char* text :
       {"18446744073709551616", "-2", "-0", "", "+", "-", " 5", "5 ", "1e3", "++1", "0x10"}) {
    SCOPED_TRACE(text);
    EXPECT_ERROR_TEXT(parse_max_delete_arg(text), "must be a non-negative integer or -1");
  }
}

TEST(AuthFromArg, KeywordsAndNames) {
  auto parsed = parse_auth_from("auto");
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, (AuthFrom{AuthFrom::Kind::kAuto, ""}));
  parsed = parse_auth_from("ssh");
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, (AuthFrom{AuthFrom::Kind::kSsh, ""}));
  parsed = parse_auth_from("@auto");
  ASSERT_OK(parsed);
  // @auto is a named destination, not the auto keyword.
  EXPECT_EQ(*parsed, (AuthFrom{AuthFrom::Kind::kNamed, "auto"}));
  const std::string longest = "@" + std::string(64, 'n');
  parsed = parse_auth_from(longest);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->name.size(), 64u);
  EXPECT_OK(parse_auth_from("@Nas-2_b"));
  EXPECT_OK(parse_auth_from_arg("@nas"));

  // The keywords match only in lowercase, and any text without a leading @ is refused by both
  // parsers.
  for (const char* text : {"Auto", "SSH", "", "nas", "x@nas"}) {
    SCOPED_TRACE(text);
    EXPECT_ERROR_TEXT(parse_auth_from(text), "receiver references require @NAME");
    EXPECT_ERROR_TEXT(parse_auth_from_arg(text), "receiver references require @NAME");
  }
  const std::string name_message =
      "destination name must contain 1\u2013"
      "64 letters, digits, hyphens, or underscores";
  // Names must be 1 to 64 of the listed characters, so an empty name, 65 characters, a dot and
  // bytes outside that set all fail.
  for (const std::string& text : {std::string("@"), "@" + std::string(65, 'n'), std::string("@a.b"),
                                  std::string("@caf\xc3\xa9")}) {
    SCOPED_TRACE(text);
    EXPECT_ERROR_TEXT(parse_auth_from(text), name_message);
  }
}

TEST(TcpCongestionArg, OneToFifteenBytes) {
  EXPECT_OK(parse_tcp_congestion_arg("bbr"));
  EXPECT_OK(parse_tcp_congestion_arg(std::string(15, 'c')));
  // Only the length is checked, so a space is accepted; 15 bytes pass and 16 fail.
  EXPECT_OK(parse_tcp_congestion_arg("with space"));
  EXPECT_ERROR_TEXT(parse_tcp_congestion_arg(""), "congestion-control algorithm cannot be empty");
  EXPECT_ERROR_TEXT(parse_tcp_congestion_arg(std::string(16, 'c')),
                    "congestion-control algorithm must be at most 15 bytes");
}

}  // namespace
}  // namespace vez
