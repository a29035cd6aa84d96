/*
 * Splits an endpoint into host and optional port views of `rest`. A leading '[' makes the host run
 * to the first ']'. Otherwise the last ':' separates the port, and any earlier ':' means an
 * unbracketed IPv6 address.
 */
#include "base/endpoint_text.h"

namespace vez {

Result<HostPortText> split_host_port(std::string_view rest, const std::string& whole) {
  HostPortText split;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("mismatched brackets in endpoint " + whole);
    split.host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (after.starts_with(":")) {
      // The port may be empty: "[::1]:" and "host:" both yield an empty port rather than none.
      split.port = after.substr(1);
    } else if (!after.empty()) {
      return fail("unexpected text after bracketed host in endpoint " + whole);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // For "::1:22" the text before the last colon still holds a colon, so the text is refused
    // rather than split.
    if (rest.substr(0, colon).find(':') != std::string_view::npos) {
      return fail("IPv6 host in endpoint " + whole + " must be enclosed in brackets");
    }
    split.host = rest.substr(0, colon);
    split.port = rest.substr(colon + 1);
  } else {
    split.host = rest;
  }
  return split;
}

}  // namespace vez
