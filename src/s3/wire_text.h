// Small text forms of S3 requests and answers: element text written into
// request XML, and decimal header values read from answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}

namespace vez {

// Appends `text` as XML element text: the five markup characters escaped
// and line-ending and tab characters written as references, so that the
// service's end-of-line handling cannot change a key.
void append_xml_text(std::string& out, std::string_view text);

// The text of the first child element `name` of `node`; none when there is
// no such element.
std::optional<std::string> xml_child_text(const pugi::xml_node& node, const char* name);

// A header value of decimal digits only; none when absent, empty or not
// all digits.
std::optional<uint64_t> parse_s3_decimal(std::optional<std::string_view> value);

}  // namespace vez
