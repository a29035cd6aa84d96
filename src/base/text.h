// Text helpers shared by every layer: lossy UTF-8 decoding, the display
// escaping of paths and names, and the quoted "debug form" of user-supplied
// words used in refusal messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vez {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The length of the longest well-formed UTF-8 prefix of `bytes`: where the
// first ill-formed sequence starts, or the whole length.
size_t utf8_valid_up_to(std::string_view bytes);

// Why `bytes` is not well-formed UTF-8, naming the first ill-formed place:
// "invalid utf-8 sequence of {n} bytes from index {i}", or "incomplete
// utf-8 byte sequence from index {i}" when the text ends inside a
// character. Empty when the bytes are well-formed.
std::string describe_invalid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal ill-formed subpart with
// U+FFFD (the Unicode Standard's recommended practice). Well-formed input is
// returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// Calls `fn(code_point)` for each character of `bytes` decoded as by
// utf8_lossy (ill-formed subparts arrive as U+FFFD).
template <typename Fn>
void for_each_code_point(std::string_view bytes, Fn&& fn);

// Each byte as two lowercase hexadecimal digits, high nibble first.
std::string encode_hex_lowercase(std::span<const uint8_t> bytes);
void append_hex_lowercase(std::string& out, std::span<const uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Whether `text` is exactly `digits` lowercase hexadecimal digits.
bool is_lower_hex(std::string_view text, size_t digits);

// Every "%XX" (hexadecimal, either case) as the byte it names; a '%' without
// two hexadecimal digits after it stays as it is. With `plus_is_space`, as
// in query strings and form fields, '+' is a space.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);
// Appends "\u{hex}" (lowercase, no leading zeros).
void append_unicode_escape(std::string& out, char32_t cp);

// Turns the raw bytes of a path or name into one line of terminal-safe,
// valid UTF-8 text: ill-formed UTF-8 becomes U+FFFD; C0 controls (tab, line
// feed and carriage return as "\t", "\n", "\r"), DEL, C1 controls and the
// bidirectional embeddings, overrides and isolates become "\u{hex}". One-way:
// a backslash is not doubled. Never fails.
std::string escape_path_for_display(std::string_view bytes);

// The ASCII letters A to Z lowered; every other byte kept (header names, URL
// schemes, hexadecimal digits and settings words).
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// `text` without the ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The quoted debug form of a word or path: double quotes around it, with
// '"' and '\\' escaped, "\t", "\r", "\n", "\0", and as "\u{hex}" every other
// character that is not printable (controls, format characters, private-use
// and unassigned code points, separators other than the space) or that
// extends the preceding grapheme (combining marks); invalid UTF-8 replaced by
// U+FFFD. The Unicode tables are those of scripts/unicode_tables.cpp.
std::string debug_quote(std::string_view bytes);

// Like debug_quote, but each byte of ill-formed UTF-8 is shown as "\xHH"
// (upper-case hex) instead of being replaced, so distinct raw names stay
// distinct in diagnostics.
std::string debug_quote_bytes(std::string_view bytes);

// ---------------------------------------------------------------------------

namespace text_detail {
// Decodes one character at `bytes[i]`. Returns the code point and sets `len`
// to the bytes consumed; an ill-formed subpart gives U+FFFD with `len` its
// length (at least 1). `ok` is false for an ill-formed subpart.
char32_t decode_one(std::string_view bytes, size_t i, size_t& len, bool& ok);
}  // namespace text_detail

template <typename Fn>
void for_each_code_point(std::string_view bytes, Fn&& fn) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    bool ok = true;
    char32_t cp = text_detail::decode_one(bytes, i, len, ok);
    fn(cp);
    i += len;
  }
}

}  // namespace vez
