// JSON string literals as this program writes them: the two-character
// escapes for quote, backslash, backspace, form feed, line feed, carriage
// return and tab; \u00XX (lower-case hex) for the other control bytes; every
// other byte as it is, so UTF-8 text stays UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vez {

// Appends `text` to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// `text` as a quoted JSON string.
std::string json_string(std::string_view text);

}  // namespace vez
