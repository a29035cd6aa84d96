// Standard Base64 (the RFC 4648 alphabet "A"-"Z", "a"-"z", "0"-"9", "+",
// "/"), with or without the trailing "=" padding. Decoding is strict: every
// byte must belong to the alphabet, the length must be one a encoder can
// produce, and the bits below the last full byte must be zero, so each byte
// string has exactly one accepted spelling.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

enum class Base64Padding : unsigned char {
  kForbidden,  // no "=": the length decides how many bytes the last group holds
  kRequired,   // groups of four characters, the last one padded with "="
};

// The encoding of `bytes`; with kForbidden the "=" characters are left out.
std::string encode_base64(std::string_view bytes, Base64Padding padding);

// Decodes `text`. Errors: "invalid base64 byte {} at offset {}" (the byte in
// debug form), "invalid base64 length {}", "invalid base64 padding",
// "invalid base64 trailing bits at offset {}".
Result<std::string> decode_base64(std::string_view text, Base64Padding padding);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/"), never padded;
// decoding refuses "=" and the standard alphabet's "+" and "/" with the
// errors above.
std::string encode_base64_url(std::string_view bytes);
Result<std::string> decode_base64_url(std::string_view text);

}  // namespace vez
