// Amounts typed by people: trimming by the Unicode notion of white space,
// and byte sizes with binary suffixes ("4k", "1.5G", "1e3K").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vez {

// `text` without the Unicode White_Space characters at either end. Invalid
// UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

// Reads a byte count. White space around the text is ignored; a last ASCII
// letter K, M, G or T (any case) multiplies by 1024, 1024^2, 1024^3 or
// 1024^4. The number is a plain decimal integer with an optional "+", or,
// when it holds ".", "e" or "E", a non-negative decimal fraction whose
// product is truncated toward zero. Zero is accepted. Errors name the trimmed
// text S: "bad size suffix in S", "bad size S", "bad size S: value is too
// large".
Result<uint64_t> parse_size_with_suffix(std::string_view text);

}  // namespace vez
