/*
 * Encodes and decodes Base64 in the standard and URL-safe alphabets through one encoder and one
 * decoder, each taking the alphabet or its reverse table. The reverse tables are built at compile
 * time. The decoder checks every character before it produces any output. It then refuses a length
 * no encoder makes and nonzero bits below the last full byte, so each byte string has one accepted
 * spelling.
 */
#include "base/base64.h"

#include <array>

#include "base/text.h"

namespace vez {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its index in `alphabet` and every other byte to -1, so one lookup both checks
// and decodes a character; in the standard table 'A' gives 0 and '/' gives 63.
constexpr std::array<int8_t, 256> values_of(std::string_view alphabet) {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}
constexpr std::array<int8_t, 256> kStandardValues = values_of(kStandardAlphabet);
constexpr std::array<int8_t, 256> kUrlValues = values_of(kUrlAlphabet);

Error invalid_byte(std::string_view text, size_t offset) {
  return Error("invalid base64 byte " + debug_quote_bytes(text.substr(offset, 1)) + " at offset " +
                   std::to_string(offset),
               ErrorKind::kInvalidData);
}

std::string encode_with(std::string_view kAlphabet, std::string_view bytes,
                        Base64Padding padding) {
  std::string out;
  // The padded length is an upper bound: 4 input bytes reserve (6 / 3) * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each full 3-byte group becomes 24 bits, read as four 6-bit indices from the high end.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{at(i)} << 16) | (uint32_t{at(i + 1)} << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  // One leftover byte yields two characters and two leftover bytes yield three, with zero bits
  // below the data. For "a" (0x61) the group is 0x610000, which gives indices 24 and 16, so "YQ",
  // then "==" when padding is required.
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t group = uint32_t{at(i)} << 16;
  if (rest == 2) group |= uint32_t{at(i + 1)} << 8;
  out += kAlphabet[(group >> 18) & 63];
  out += kAlphabet[(group >> 12) & 63];
  if (rest == 2) out += kAlphabet[(group >> 6) & 63];
  if (padding == Base64Padding::kRequired) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Result<std::string> decode_with(const std::array<int8_t, 256>& kValues, std::string_view text,
                                Base64Padding padding) {
  std::string_view body = text;
  if (padding == Base64Padding::kRequired) {
    if (text.size() % 4 != 0) {
      return fail("invalid base64 length " + std::to_string(text.size()), ErrorKind::kInvalidData);
    }
    // Strips at most two trailing '='; a third '=' stays in the body and is refused by the loop
    // below.
    size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
  }
  for (size_t i = 0; i < body.size(); ++i) {
    // '=' is in neither table, so it gets its own message here, both inside padded text and
    // anywhere under kForbidden.
    if (body[i] == '=') return fail("invalid base64 padding", ErrorKind::kInvalidData);
    if (kValues[static_cast<unsigned char>(body[i])] < 0) return fail(invalid_byte(body, i));
  }
  // A body of 4k+1 characters leaves 6 bits, less than one byte, which no encoder produces; the
  // message reports the whole text's length.
  if (body.size() % 4 == 1) {
    return fail("invalid base64 length " + std::to_string(text.size()), ErrorKind::kInvalidData);
  }
  const auto value = [&](size_t k) {
    return static_cast<uint32_t>(kValues[static_cast<unsigned char>(body[k])]);
  };
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    const uint32_t group =
        (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    out += static_cast<char>(group >> 16);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  const size_t rest = body.size() - i;
  if (rest == 0) return out;
  uint32_t group = (value(i) << 18) | (value(i + 1) << 12);
  if (rest == 3) group |= value(i + 2) << 6;
  // With two characters left, bits 15..12 fall below the single output byte; with three, bits 7..6
  // do. "YQ" passes, but "YR" sets the low bit of 'R' (17) and is refused at the offset of its
  // last character.
  const uint32_t unused = rest == 2 ? (group & 0xFFFF) : (group & 0xFF);
  if (unused != 0) {
    return fail("invalid base64 trailing bits at offset " + std::to_string(i + rest - 1),
                ErrorKind::kInvalidData);
  }
  out += static_cast<char>(group >> 16);
  if (rest == 3) out += static_cast<char>((group >> 8) & 0xFF);
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes, Base64Padding padding) {
  return encode_with(kStandardAlphabet, bytes, padding);
}

Result<std::string> decode_base64(std::string_view text, Base64Padding padding) {
  return decode_with(kStandardValues, text, padding);
}

std::string encode_base64_url(std::string_view bytes) {
  return encode_with(kUrlAlphabet, bytes, Base64Padding::kForbidden);
}

Result<std::string> decode_base64_url(std::string_view text) {
  return decode_with(kUrlValues, text, Base64Padding::kForbidden);
}

}  // namespace vez
