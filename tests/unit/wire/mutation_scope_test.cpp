/*
 * Tests reading mutation scopes from their binary grant form and from JSON. scope_bytes builds one
 * scope as a varint path length, the raw path bytes and a descendants byte. These scopes are
 * concatenated into a WireReader and read back by read_mutation_scopes with an expected count.
 * mutation_scope_reservation is checked for how much it reserves up front for a given count and
 * input size.
 */
#include "wire/mutation_scope.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Encodes one scope. The 10-byte buffer holds the longest 64-bit varint.
std::vector<uint8_t> scope_bytes(std::string_view path, uint8_t descendants) {
  std::vector<uint8_t> out;
  uint8_t len[10];
  size_t n = put_varint(path.size(), len);
  out.insert(out.end(), len, len + n);
  out.insert(out.end(), path.begin(), path.end());
  out.push_back(descendants);
  return out;
}

TEST(MutationScopes, ReadFromTheGrantEncoding) {
  std::vector<uint8_t> body = scope_bytes("/dst", 1);
  // \xff shows that path bytes are taken raw, with no UTF-8 check.
  const std::vector<uint8_t> second = scope_bytes("/dst/\xff", 0);
  body.insert(body.end(), second.begin(), second.end());
  WireReader reader(body);
  auto scopes = read_mutation_scopes(reader, 2);
  ASSERT_TRUE(scopes.has_value());
  EXPECT_EQ(*scopes, (std::vector<MutationScope>{{"/dst", true}, {"/dst/\xff", false}}));
  // Both scopes were consumed, so nothing is left in the reader.
  EXPECT_EQ(reader.remaining(), 0u);

  // A huge count in a short input reserves nothing and ends at the input.
  EXPECT_EQ(mutation_scope_reservation(1'000'000, body.size()), 0u);
  // In the cases shown, a count far beyond the 14-byte input reserves 0, a large count with a
  // large input is capped at 32,768, and a count that fits gets itself, 2.
  EXPECT_EQ(mutation_scope_reservation(100'000, 1'000'000), 32'768u);
  EXPECT_EQ(mutation_scope_reservation(2, 12), 2u);
  WireReader short_input(body);
  // With the same 14 bytes and a count of 1,000,000, reading runs out after two scopes and fails
  // instead of reserving for the full count.
  auto many = read_mutation_scopes(short_input, 1'000'000);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(wire_codec_error(many.error()).to_string(),
            "Hit the end of buffer, expected more data");

  // A descendants byte of 2 is neither 0 nor 1.
  const std::vector<uint8_t> bad_bool = scope_bytes("/d", 2);
  WireReader bad(bad_bool);
  auto refused = read_mutation_scopes(bad, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WireCodecError::kBadBool);

  // A path length beyond the input.
  const std::vector<uint8_t> long_path = {0xFF, 0xFF, 0x03, '/', 1};
  WireReader cut(long_path);
  auto cut_scopes = read_mutation_scopes(cut, 1);
  ASSERT_FALSE(cut_scopes.has_value());
  EXPECT_EQ(cut_scopes.error(), WireCodecError::kUnexpectedEnd);
}

TEST(MutationScopes, ReadFromJson) {
  // The path is given as a byte array, where 47 is '/', and the unknown field x is ignored.
  auto scope = json::read_text<MutationScope>(R"({"path":[47,255],"descendants":true,"x":1})");
  ASSERT_OK(scope);
  EXPECT_EQ(*scope, (MutationScope{"/\xff", true}));
  // In array form the path must still be a byte sequence, so a string is refused.
  EXPECT_ERROR_TEXT(json::read_text<MutationScope>(R"(["/d",true])"),
                    "invalid type: string \"/d\", expected a sequence at line 1 column 5");
  EXPECT_ERROR_TEXT(json::read_text<MutationScope>(R"({"path":[]})"),
                    "missing field `descendants` at line 1 column 11");
  EXPECT_ERROR_TEXT(json::read_text<MutationScope>("[[]]"),
                    "invalid length 1, expected struct MutationScope with 2 elements at line 1 "
                    "column 4");
}

}  // namespace
}  // namespace vez
