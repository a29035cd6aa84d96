/*
 * UTF-8 decoding, validation and encoding, with escaping and quoting for showing text and bytes.
 * text_detail::decode_one is the one decoder. utf8_valid_up_to, describe_invalid_utf8,
 * debug_quote_bytes and trim_white_space step through bytes with it, advancing by the length it
 * reports. That length is at least one, so their loops always progress. The display functions
 * choose per code point between append_utf8 and append_unicode_escape; the rest are hex,
 * percent-decoding and ASCII helpers.
 */
#include "base/text.h"

namespace vez {
namespace text_detail {

// Well-formed UTF-8 per the Unicode Standard, table 3-7. On an ill-formed
// sequence the maximal subpart is the longest prefix that could still start
// a well-formed sequence; that prefix (at least one byte) is consumed.
char32_t decode_one(std::string_view bytes, size_t i, size_t& len, bool& ok) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The caller must pass i < bytes.size(); only the continuation bytes are bounds-checked.
  unsigned char c0 = b(i);
  ok = true;
  if (c0 < 0x80) {
    len = 1;
    return c0;
  }
  size_t need;
  // lo and hi narrow only the second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F
  // (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    len = 1;
    return 0xFFFD;
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    unsigned char lo_n = n == 0 ? lo : 0x80;
    unsigned char hi_n = n == 0 ? hi : 0xBF;
    if (k >= bytes.size() || b(k) < lo_n || b(k) > hi_n) {
      ok = false;
      // len counts the lead and the good continuation bytes before the failure: E2 82 41 gives len
      // 2, leaving 41 to be read next.
      len = k - i;
      return 0xFFFD;
    }
    // Example: for E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  len = k - i;
  return cp;
}

}  // namespace text_detail

size_t utf8_valid_up_to(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    bool ok = true;
    text_detail::decode_one(bytes, i, len, ok);
    if (!ok) return i;
    i += len;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

std::string describe_invalid_utf8(std::string_view bytes) {
  const size_t i = utf8_valid_up_to(bytes);
  if (i == bytes.size()) return {};
  size_t len = 0;
  bool ok = true;
  text_detail::decode_one(bytes, i, len, ok);
  const auto lead = static_cast<unsigned char>(bytes[i]);
  // A valid lead whose sequence runs into the end of the input is reported as incomplete, not
  // invalid; otherwise len is the size of the rejected prefix.
  if (i + len == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  }
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
         std::to_string(i);
}

void append_utf8(std::string& out, char32_t cp) {
  // The byte count follows the magnitude: U+00E9 becomes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_hex_lowercase(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

bool is_lower_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (hex_digit_value(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex characters after it; one too near the end, or followed by non-hex, is
    // copied as is. "a%2Fb" gives "a/b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A '+' that came from %2B stays '+', because decoded bytes skip this line.
    out += plus_is_space && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

std::string encode_hex_lowercase(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex_lowercase(out, bytes);
  return out;
}

void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied unchanged; otherwise the text is rebuilt from the code points
  // for_each_code_point yields.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_code_point(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::string escape_path_for_display(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t cp) {
    if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069)) {
      append_unicode_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  });
  return out;
}

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_tables.inc"

// Binary search; each table must be sorted by first and free of overlaps, or a range may be
// missed.
template <size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t cp) {
  size_t lo = 0;
  size_t hi = N;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].last < cp) {
      lo = mid + 1;
    } else if (ranges[mid].first > cp) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

void append_debug_char(std::string& out, char32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
  }
  if (in_ranges(kGraphemeExtend, cp) || in_ranges(kNotPrintable, cp)) {
    append_unicode_escape(out, cp);
  } else {
    append_utf8(out, cp);
  }
}

}  // namespace

std::string debug_quote(std::string_view bytes) {
  std::string out = "\"";
  for_each_code_point(bytes, [&](char32_t cp) { append_debug_char(out, cp); });
  out += '"';
  return out;
}

std::string debug_quote_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    bool ok = true;
    char32_t cp = text_detail::decode_one(bytes, i, len, ok);
    // Unlike debug_quote, each byte of an ill-formed prefix is shown as \xHH in upper-case hex, so
    // a lone FF reads \xFF.
    if (ok) {
      append_debug_char(out, cp);
    } else {
      for (size_t k = 0; k < len; ++k) {
        auto byte = static_cast<unsigned char>(bytes[i + k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, because a non-space character was already found.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace vez
