/*
 * Parses "A-B" or "N" into a PortRange, trimming each side and rejecting any value outside 16
 * bits.
 */
#include "session/port_range.h"

#include <optional>
#include <string>

#include "base/value_text.h"

namespace vez {
namespace {

std::optional<uint16_t> parse_port(std::string_view side) {
  const std::optional<uint64_t> value = parse_plain_unsigned(trim_white_space(side));
  // A value such as 70000 is refused here rather than being narrowed to uint16_t, where it would
  // wrap.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace

Result<PortRange> parse_tcp_port_range(std::string_view text) {
  const size_t dash = text.find('-');
  const std::string_view first_text = text.substr(0, dash);
  // Without a dash both sides read the whole text (substr with npos also gives all of it), so "80"
  // becomes 80-80.
  const std::string_view last_text = dash == std::string_view::npos ? text : text.substr(dash + 1);
  const std::optional<uint16_t> first = parse_port(first_text);
  const std::optional<uint16_t> last = parse_port(last_text);
  // Either side unparsable, or a reversed range such as "9-5", gives the same error naming the
  // text as given.
  if (!first || !last || *last < *first) {
    return fail("bad port range " + std::string(text), ErrorKind::kInvalidInput);
  }
  return PortRange{*first, *last};
}

}  // namespace vez
