// Small helpers shared by the wire tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "wire/byte_stream.h"
#include "testing/wire_encoding.h"
#include "wire/message_codec.h"

namespace vez::testing {

// Each int is narrowed to its low eight bits, so 0xFF and -1 both give 255 and 256 gives 0.
inline std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Copies the string's bytes as they are, with no terminator appended.
inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The body codec's decode errors, as a peer reads them.
inline constexpr const char* kBadOption = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr const char* kBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr const char* kBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr const char* kBadVarint =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
// Unlike the others, this text is not about a malformed encoding but about a value that decodes
// yet is refused by its definition.
inline constexpr const char* kInvalidValue =
    "Deserialization failed: the message holds a value its definition refuses";
inline constexpr const char* kUnexpectedEnd = "Hit the end of buffer, expected more data";

}  // namespace vez::testing
