/*
 * Writes element text for S3 request XML and reads decimal values and child-element text from S3
 * answers; the three functions are independent and keep no state.
 */
#include "s3/wire_text.h"

#include <pugixml.hpp>

namespace vez {

void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      default:
        out += c;
    }
  }
}

std::optional<uint64_t> parse_s3_decimal(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit shifts the value one decimal place: "42" gives 0*10+4 = 4, then 4*10+2 = 42.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::string> xml_child_text(const pugi::xml_node& node, const char* name) {
  pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  // An element that is present but has no text gives an empty string, not none.
  return std::string(child.child_value());
}

}  // namespace vez
