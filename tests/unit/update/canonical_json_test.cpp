// The canonical JSON of release signatures: numbers in ECMAScript's
// shortest form, member order by UTF-16 code units, minimal escapes.
#include "update/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "base/json_reader.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(CanonicalJsonTest, NumbersTakeTheShortestEcmascriptForm) {
  // The IEEE-754 bit patterns and texts of RFC 8785's number table.
  struct Case {
    uint64_t bits;
    const char* text;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ecmascript_number_text(std::bit_cast<double>(c.bits)), c.text) << std::hex << c.bits;
  }
}

TEST(CanonicalJsonTest, ObjectsStringsAndRepeatedNames) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"( { "b" : [ 1 , 2.50 , -3 ] , "a" : { } } )", R"({"a":{},"b":[1,2.5,-3]})"},
      // Sorted by UTF-16 code units: U+1F600 (a surrogate pair) before U+FB33.
      {R"({"\ufb33":1,"\ud83d\ude00":2,"\u00f6":3,"\r":4})",
       "{\"\\r\":4,\"\xC3\xB6\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}"},
      {R"({"s":"\u0001\u001f\u007f\"\\\/\b\f\n\r\t\u2028"})",
       "{\"s\":\"\\u0001\\u001f\x7f\\\"\\\\/\\b\\f\\n\\r\\t\xE2\x80\xA8\"}"},
      // A repeated name keeps its last value.
      {R"({"a":1,"a":[true,false,null]})", R"({"a":[true,false,null]})"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"1E400", nullptr},
  };
  for (const Case& c : cases) {
    auto value = json::parse_value(c.input);
    if (!c.canonical && !value) continue;  // the reader already refuses it
    ASSERT_OK(value);
    auto canonical = canonical_json(*value);
    if (c.canonical) {
      ASSERT_OK(canonical);
      EXPECT_EQ(*canonical, c.canonical) << c.input;
    } else {
      EXPECT_FALSE(canonical.has_value()) << c.input;
    }
  }
}

}  // namespace
}  // namespace vez
