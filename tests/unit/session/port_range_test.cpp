/*
 * Checks `parse_tcp_port_range` on accepted and refused texts. Spaces and a leading `+` are
 * tolerated, and a single number gives a one-port range. Any malformed, reversed or out-of-range
 * text yields an error quoting the whole input.
 */
#include "session/port_range.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(ParseTcpPortRange, AcceptedForms) {
  const struct {
    const char* text;
    PortRange range;
  } cases[] = {
      {"47600-47699", {47600, 47699}}, {"80", {80, 80}}, {" 1 - +2 ", {1, 2}},
      {"0-65535", {0, 65535}},         {"7-7", {7, 7}},
  };
  for (const auto& c : cases) {
    auto range = parse_tcp_port_range(c.text);
    ASSERT_OK(range);
    EXPECT_EQ(*range, c.range) << c.text;
  }
}

TEST(ParseTcpPortRange, RefusalsNameTheWholeText) {
  for (const char* text :
       {"9-1", "", "-", "1-", "-5", "65536", "1-65536", "a-b", "1-2-3", "++1", "1,2", "0x10"}) {
    EXPECT_ERROR_TEXT(parse_tcp_port_range(text), std::string("bad port range ") + text);
  }
}

}  // namespace
}  // namespace vez
