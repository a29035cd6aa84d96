// Canonical JSON is what makes a signature over a manifest independent of
// how the file happens to be laid out: the publisher signs the canonical
// bytes, and any spelling of the same object (member order, white space,
// escapes, number forms) canonicalizes to them again. Numbers pass through
// doubles because that is what every JSON implementation agrees on; sizes
// in a manifest therefore stay below 2^53.
#include "update/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/json_text.h"

namespace vez {
namespace {

// Decodes UTF-8 into UTF-16 code units; false for invalid UTF-8.
bool utf16_units(std::string_view s, std::u16string& out) {
  // Decodes each sequence by hand: the lead byte fixes the length and its payload bits, and each
  // continuation byte must match 10xxxxxx and adds six bits. Lead bytes 0xC0, 0xC1 and those above
  // 0xF4 are refused outright, so two-byte overlongs never reach the range check.
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points past U+10FFFF and encoded
    // surrogates. A rejected string leaves out partly filled.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Code points above the BMP become a surrogate pair. For U+1F600, the offset 0xF600 gives the
    // high unit 0xD83D and the low unit 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

// This only validates: the decoded units are discarded, and the original UTF-8 goes to
// append_json_string.
Status write_string(std::string_view s, std::string& out) {
  std::u16string check;
  if (!utf16_units(s, check)) return fail("string is not valid UTF-8");
  append_json_string(out, s);
  return {};
}

Status write_number(double value, std::string& out) {
  if (!std::isfinite(value))
    return fail("number " + std::to_string(value) + " cannot be canonicalized");
  out += ecmascript_number_text(value);
  return {};
}

Status write_value(const json::Value& v, std::string& out) {
  switch (v.kind) {
    case json::ValueKind::kNull:
      out += "null";
      return {};
    case json::ValueKind::kBool:
      out += v.boolean ? "true" : "false";
      return {};
    case json::ValueKind::kUnsigned:
      // Integers go through double, so those above 2^53 are rounded; 2^53 + 1 is written as
      // 9007199254740992.
      return write_number(static_cast<double>(v.unsigned_number), out);
    case json::ValueKind::kSigned:
      return write_number(static_cast<double>(v.signed_number), out);
    case json::ValueKind::kFloat:
      return write_number(v.float_number, out);
    case json::ValueKind::kString:
      return write_string(v.string, out);
    case json::ValueKind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out += ',';
        VEZ_TRY(write_value(v.array[i], out));
      }
      out += ']';
      return {};
    }
    case json::ValueKind::kObject: {
      struct Keyed {
        std::u16string units;
        const json::ValueMember* member;
      };
      std::vector<Keyed> members;
      members.reserve(v.object.size());
      for (const json::ValueMember& m : v.object) {
        Keyed k{{}, &m};
        if (!utf16_units(m.name, k.units)) return fail("string is not valid UTF-8");
        members.push_back(std::move(k));
      }
      // std::u16string compares char16_t values, so names are ordered by UTF-16 units, not by code
      // points: U+1F600 (lead unit 0xD83D) sorts before U+E000. When a name appears twice, each
      // member is written.
      std::sort(members.begin(), members.end(),
                [](const Keyed& a, const Keyed& b) { return a.units < b.units; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        VEZ_TRY(write_string(members[i].member->name, out));
        out += ':';
        VEZ_TRY(write_value(members[i].member->value, out));
      }
      out += '}';
      return {};
    }
  }
  return fail("unknown JSON value");
}

}  // namespace

std::string ecmascript_number_text(double value) {
  // Both zeros compare equal to 0, so -0 prints as 0 with no sign.
  if (value == 0) return "0";  // also -0
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // The shortest digits that read back as `value`, and their exponent.
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that round-trip, e.g. 123.456 as
  // 1.23456e+02.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) std::abort();
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // The exponent text keeps its sign, as in +02 or -06, and atoi reads both forms.
  int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits × 10^n
  // Traces: 123.456 gives digits 123456, k 6 and n 3, so the second branch prints 123.456. 100
  // gives digits 1 and n 3, so the first branch pads it to 100. 1e-6 gives n -5, so the third
  // branch prints 0.000001. 1e21 gives n 22 and falls through to 1e+21.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// An error from any nested value discards the partial text.
Result<std::string> canonical_json(const json::Value& value) {
  std::string out;
  VEZ_TRY(write_value(value, out));
  return out;
}

}  // namespace vez
