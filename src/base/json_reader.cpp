// The strict JSON reader.
//
// Records are read straight from the text by a pull reader: no tree is built
// unless a caller asks for one, and a member's value goes directly into the
// record's field. Failures come in two sorts. Syntax failures know their
// position at once: "here" (the byte just consumed) or "at peek" (the byte
// about to be read). Rule failures (an unknown or missing member, a value of
// the wrong kind) are raised without a position, which is fixed when the
// reader of the enclosing value ends; for a record that is after its closing
// bracket or brace has been consumed, so a missing member points at the
// record's last byte. The first failure wins; later ones are dropped, but
// reading still moves on to the end of the enclosing container exactly as it
// would have, which is what decides the reported column.
//
// Nesting is bounded by a depth counter (127 levels); skipping an undeclared
// member's value walks it iteratively with its own bracket stack.
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace vez::json {

// The enumerators' order matches the message table in code_text, which is indexed by each
// enumerator's integer value, so adding or moving a code means moving its text in step.
enum class Reader::Code : unsigned char {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

namespace {

// Returned by skip_whitespace at the end of input; bytes are read as unsigned char and widened to
// int, so -1 never collides with a real byte, 0xFF included.
constexpr int kEnd = -1;

std::string_view code_text(int code) {
  static constexpr std::string_view kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  // No range check here: the index is always a Code cast to int, and the table holds exactly one
  // text per enumerator.
  return kTexts[code];
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Builds the "expected" half of a length failure, e.g. ("struct S", 3) gives "struct S with 3
// elements", while a count of 1 gives "... with 1 element".
std::string element_count_text(std::string_view expecting, size_t count) {
  std::string out(expecting);
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

// E.g. (2, "struct S with 3 elements") gives "invalid length 2, expected struct S with 3
// elements".
std::string invalid_length(size_t found, std::string_view expecting) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expecting);
}

// Names are listed in declaration order through one_of, e.g. unknown `c` with members a and b
// gives "unknown field `c`, expected `a` or `b`"; the empty case is worded here because one_of has
// no wording for it.
std::string unknown_field(std::string_view name, std::span<const Member> members) {
  std::string out = "unknown field `" + std::string(name) + "`";
  if (members.empty()) return out + ", there are no fields";
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(m.name);
  return out + ", expected " + one_of(names);
}

// Same layout as unknown_field, for the names of enumerations and variants.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`";
  if (variants.empty()) return out + ", there are no variants";
  return out + ", expected " + one_of(variants);
}

// Names stay in case order, so an index found among them is also the index into spec.cases.
std::vector<std::string_view> case_names(const VariantSpec& spec) {
  std::vector<std::string_view> names;
  names.reserve(spec.cases.size());
  for (const VariantCase& c : spec.cases) names.push_back(c.name);
  return names;
}

void append_decimal(std::string& out, uint64_t v) { out += std::to_string(v); }

// Adds a member to an object kept in name order; a repeated name keeps the
// last value and is noted, so that a record read from the object later
// refuses it as a record read from the text does.
void add_member(Value& object, std::string name, Value value) {
  // The binary search keeps members sorted by name, which Value::find and the tree-road record
  // reader rely on.
  auto it = std::lower_bound(object.object.begin(), object.object.end(), name,
                             [](const ValueMember& m, const std::string& n) { return m.name < n; });
  if (it != object.object.end() && it->name == name) {
    // Only the first repeated name is noted; a later, different repeated name in the same object
    // leaves the note as it is.
    if (object.repeated_name.empty()) object.repeated_name = it->name;
    // Overwriting in place keeps the last value for the name and leaves the order intact.
    it->value = std::move(value);
  } else {
    object.object.insert(it, ValueMember{std::move(name), std::move(value)});
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts.

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  const auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  // Three layouts: one name gives "`a`", two give "`a` or `b`", three or more give "one of `a`,
  // `b`, `c`"; an empty span falls to the last branch and yields just "one of ", which both
  // callers above rule out.
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

// E.g. ("null", "a boolean") gives "invalid type: null, expected a boolean".
std::string invalid_type(std::string_view found, std::string_view expecting) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expecting;
  return out;
}

// Shortest round-trip digits, laid out as plain decimals for exponents that
// keep the number within 16 digits and as d.ddde±x otherwise.
std::string describe_float(double value) {
  std::string number;
  // Zero is handled apart so that negative zero keeps its sign and is described as "-0.0".
  if (value == 0) {
    number = std::signbit(value) ? "-0.0" : "0.0";
  } else {
    char buf[64];
    // With a format but no precision, to_chars writes the shortest digits that read back to the
    // same double, in d.ddde±xx form.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    // The sign moves straight to the output so the digit and exponent arithmetic below works on
    // the magnitude only.
    if (!sci.empty() && sci[0] == '-') {
      number += '-';
      sci.remove_prefix(1);
    }
    size_t e_pos = sci.find('e');
    std::string digits;
    // Dropping the point leaves the bare significant digits, e.g. "1.2345e+03" gives digits
    // "12345" and exponent 3.
    for (char c : sci.substr(0, e_pos)) {
      if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars does not accept a leading plus sign, so it is stripped first.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    // kk is how many digits stand before the decimal point in plain notation and k how many zeros
    // follow the digits; e.g. 100 gives digits "1", exponent 2, kk 3, k 2, printed "100.0".
    const int kk = exponent + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
      number += digits;
      number.append(static_cast<size_t>(k), '0');
      number += ".0";
    } else if (kk > 0 && kk <= 16) {
      number += digits.substr(0, static_cast<size_t>(kk));
      number += '.';
      number += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
      number += "0.";
      number.append(static_cast<size_t>(-kk), '0');
      number += digits;
    } else {
      number += digits[0];
      if (length > 1) {
        number += '.';
        number += digits.substr(1);
      }
      number += 'e';
      number += std::to_string(kk - 1);
    }
  }
  return "floating point `" + number + "`";
}

std::string describe_value(const Value& value) {
  // Wording for "invalid type" and "invalid value" messages naming the value found; containers are
  // named by kind only.
  switch (value.kind) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::kUnsigned:
      return "integer `" + std::to_string(value.unsigned_number) + "`";
    case ValueKind::kSigned:
      return "integer `" + std::to_string(value.signed_number) + "`";
    case ValueKind::kFloat:
      return describe_float(value.float_number);
    case ValueKind::kString:
      return "string " + debug_quote(value.string);
    case ValueKind::kArray:
      return "sequence";
    case ValueKind::kObject:
      return "map";
  }
  // Reached only for a kind outside the enumerators handled above.
  return "map";
}

const Value* Value::find(std::string_view name) const {
  // Binary search over members kept in name order by add_member; nullptr when the name is absent.
  auto it = std::lower_bound(object.begin(), object.end(), name,
                             [](const ValueMember& m, std::string_view n) { return m.name < n; });
  if (it == object.end() || it->name != name) return nullptr;
  return &it->value;
}

// ---------------------------------------------------------------------------
// Reader: positions and failures.

Reader::Reader(std::string_view text)
    : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

void Reader::set_failure(std::string message, bool positioned, size_t index) {
  // Later calls are ignored, so a syntax failure raised while reading on to a container's end
  // never replaces the rule failure that came first.
  if (failed_) return;
  failed_ = true;
  message_ = std::move(message);
  positioned_ = positioned;
  error_index_ = index;
}

// Error columns count the bytes before the stored index, so storing index_+1 gives the column of
// the byte about to be read; e.g. in "[1 2" the '2' sits at index 3, the stored 4 gives column 4.
// At the end of input the index is clamped to size_.
bool Reader::syntax_at_peek(Code code) {
  set_failure(std::string(code_text(static_cast<int>(code))), true, std::min(index_ + 1, size_));
  return false;
}

// index_ is already past the consumed byte, so the column is that byte's own 1-based column.
bool Reader::syntax_here(Code code) {
  set_failure(std::string(code_text(static_cast<int>(code))), true, index_);
  return false;
}

bool Reader::fail_custom(std::string message) {
  // Stored without a position; the reader of the enclosing value pins it through fix_position once
  // it has read on.
  set_failure(std::move(message), false, 0);
  return false;
}

void Reader::fix_position() {
  // Only an unpositioned failure is pinned, and only once, since positioned_ becomes true; syntax
  // failures keep the position they were raised with.
  if (failed_ && !positioned_) {
    positioned_ = true;
    error_index_ = index_;
  }
}

Error Reader::error() const {
  // With no failure position the current index is used. Lines are 1-based; the column counts
  // bytes, not characters, since the last newline, so a multibyte UTF-8 character counts once per
  // byte and a spot right after a newline is column 0.
  size_t at = positioned_ ? error_index_ : index_;
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < at; ++i) {
    if (data_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string text = message_;
  text += " at line ";
  append_decimal(text, line);
  text += " column ";
  append_decimal(text, column);
  return Error(std::move(text), ErrorKind::kInvalidData);
}

int Reader::skip_whitespace() {
  // Only the four JSON whitespace bytes are skipped; the next byte is returned without being
  // consumed.
  while (index_ < size_) {
    unsigned char c = data_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return kEnd;
}

bool Reader::enter_nesting() {
  // The counter counts down and the level that would bring it to zero is refused, reported at the
  // bracket ahead before it is consumed; each successful entry is paired with a leave_nesting.
  if (--remaining_depth_ == 0) return syntax_at_peek(Code::kRecursionLimitExceeded);
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  // An earlier failure returns false with no new message; otherwise anything but whitespace after
  // the top-level value is refused at its first byte.
  if (skip_whitespace() != kEnd) return syntax_at_peek(Code::kTrailingCharacters);
  return true;
}

// ---------------------------------------------------------------------------
// Reader: lexical pieces.

bool Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the keyword's first letter; e.g. "nul" at the end of the text fails as
  // EOF while parsing a value, and "nulx" fails as expected ident at the 'x', which is consumed.
  for (char expected : rest) {
    if (index_ >= size_) return syntax_here(Code::kEofWhileParsingValue);
    if (data_[index_++] != static_cast<unsigned char>(expected))
      return syntax_here(Code::kExpectedSomeIdent);
  }
  return true;
}

bool Reader::decode_hex4(uint16_t& out) {
  // With fewer than four bytes left the index jumps to the end, so the failure is reported at the
  // text's last byte.
  if (size_ - index_ < 4) {
    index_ = size_;
    return syntax_here(Code::kEofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  // All four digits are read before judging, so a bad digit is reported after the whole group; the
  // mask keeps the shift defined for a non-digit's negative value, whose result is then thrown
  // away.
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit_value(data_[index_ + static_cast<size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  index_ += 4;
  if (!ok) return syntax_here(Code::kInvalidEscape);
  out = static_cast<uint16_t>(v);
  return true;
}

// Called just after a backslash; each simple escape appends one byte.
bool Reader::parse_escape(std::string& out) {
  if (index_ >= size_) return syntax_here(Code::kEofWhileParsingString);
  unsigned char c = data_[index_++];
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return syntax_here(Code::kInvalidEscape);
  }
  uint16_t n = 0;
  if (!decode_hex4(n)) return false;
  // A low surrogate cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax_here(Code::kLoneLeadingSurrogateInHexEscape);
  // A code unit outside the surrogate range stands alone.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  if (index_ >= size_) return syntax_here(Code::kEofWhileParsingString);
  if (data_[index_++] != '\\') return syntax_here(Code::kUnexpectedEndOfHexEscape);
  if (index_ >= size_) return syntax_here(Code::kEofWhileParsingString);
  if (data_[index_++] != 'u') return syntax_here(Code::kUnexpectedEndOfHexEscape);
  uint16_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here(Code::kLoneLeadingSurrogateInHexEscape);
  char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_utf8(out, cp);
  return true;
}

// After the opening quote. A string without escapes is viewed where it
// stands in the input; one with escapes is unescaped into `scratch`. The
// result must be valid UTF-8; escapes always are, so only raw bytes can
// break it.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
  scratch.clear();
  // raw_ascii stays true while no byte is 0x80 or above, which lets the UTF-8 check be skipped for
  // plain ASCII.
  bool raw_ascii = true;
  bool escaped = false;
  size_t start = index_;
  for (;;) {
    // The scan stops only at a quote, a backslash or a control byte; the bytes passed over are
    // taken later as one segment.
    while (index_ < size_) {
      unsigned char c = data_[index_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) raw_ascii = false;
      ++index_;
    }
    if (index_ == size_) return syntax_here(Code::kEofWhileParsingString);
    const unsigned char c = data_[index_];
    // The bytes since the opening quote or since the last escape.
    const std::string_view segment(reinterpret_cast<const char*>(data_ + start), index_ - start);
    ++index_;
    if (c == '"') {
      // With escapes the result lives in scratch; without them it views the input and is only as
      // long-lived as the text the reader was built on.
      if (escaped) {
        scratch.append(segment);
        out = scratch;
      } else {
        out = segment;
      }
      // The check covers the whole result, escapes included, though only raw bytes can fail it.
      if (!raw_ascii && !is_valid_utf8(out)) return syntax_here(Code::kInvalidUnicodeCodePoint);
      return true;
    }
    // A byte below 0x20 stopped the scan and is refused at its own column.
    if (c != '\\') return syntax_here(Code::kControlCharacterWhileParsingString);
    scratch.append(segment);
    escaped = true;
    if (!parse_escape(scratch)) return false;
    start = index_;
  }
}

bool Reader::parse_string_body(std::string& out) {
  std::string_view view;
  if (!parse_string(view, out)) return false;
  // The view points into out when escapes were unescaped there; otherwise it points into the input
  // and is copied.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

// Follows the JSON grammar: optional minus, a lone zero or a digit run not starting with zero, an
// optional fraction and an optional exponent, each needing at least one digit. Integers without
// fraction or exponent become unsigned or signed; everything else is read by from_chars as a
// double.
bool Reader::parse_number(Value& out) {
  const size_t start = index_;
  bool negative = false;
  if (index_ < size_ && data_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= size_) return syntax_here(Code::kEofWhileParsingValue);
  unsigned char first = data_[index_++];
  uint64_t significand = 0;
  bool overflowed = false;
  if (first == '0') {
    // A leading zero followed by a digit, as in "01", is refused at that digit.
    if (index_ < size_ && is_digit(data_[index_])) return syntax_at_peek(Code::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (index_ < size_ && is_digit(data_[index_])) {
      unsigned digit = data_[index_] - '0';
      if (!overflowed) {
        // Accumulation stops once one more digit would pass UINT64_MAX: 1844674407370955161
        // followed by 6 exceeds (UINT64_MAX-6)/10 = 1844674407370955160, so "18446744073709551616"
        // becomes a float; the remaining digits are still consumed.
        if (significand > (UINT64_MAX - digit) / 10) {
          overflowed = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++index_;
    }
  } else {
    return syntax_here(Code::kInvalidNumber);
  }
  bool is_float = overflowed;
  if (index_ < size_ && data_[index_] == '.') {
    is_float = true;
    ++index_;
    size_t digits_start = index_;
    while (index_ < size_ && is_digit(data_[index_])) ++index_;
    if (index_ == digits_start) {
      // "1." at the end of the text is EOF while parsing a value; "1.x" is an invalid number at
      // the 'x'.
      return syntax_at_peek(index_ >= size_ ? Code::kEofWhileParsingValue : Code::kInvalidNumber);
    }
  }
  if (index_ < size_ && (data_[index_] == 'e' || data_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < size_ && (data_[index_] == '+' || data_[index_] == '-')) ++index_;
    if (index_ >= size_) return syntax_here(Code::kEofWhileParsingValue);
    if (!is_digit(data_[index_++])) return syntax_here(Code::kInvalidNumber);
    while (index_ < size_ && is_digit(data_[index_])) ++index_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = ValueKind::kUnsigned;
      out.unsigned_number = significand;
    } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
      out.kind = ValueKind::kFloat;
      out.float_number = -static_cast<double>(significand);
    } else {
      out.kind = ValueKind::kSigned;
      out.signed_number = static_cast<int64_t>(0 - significand);
    }
    return true;
  }
  const char* text = reinterpret_cast<const char*>(data_ + start);
  double value = 0;
  // from_chars reads the whole number text, minus sign included, in its general format, which
  // takes both plain and exponent forms.
  auto res = std::from_chars(text, reinterpret_cast<const char*>(data_ + index_), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero. The magnitude's decimal exponent
    // decides: the explicit exponent plus the place of the first nonzero digit.
    std::string_view digits(text, index_ - start);
    // E.g. "1e400": exponent 400, whole part "1", magnitude 400, out of range; "0.001e-400": the
    // first nonzero fraction digit is the third, magnitude -400-3 = -403, read as zero.
    int64_t exponent = 0;
    size_t e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp_text = digits.substr(e + 1);
      if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
      if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec !=
          std::errc()) {
        // An exponent too long even for int64_t counts as the most extreme value of its sign.
        exponent = exp_text[0] == '-' ? INT32_MIN : INT32_MAX;
      }
      // Any exponent beyond these decides alone; clamping keeps the sum
      // below from overflowing.
      exponent = std::clamp<int64_t>(exponent, INT32_MIN, INT32_MAX);
      digits = digits.substr(0, e);
    }
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    const size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    int64_t magnitude = exponent;
    if (whole != "0") {
      // A whole part of n digits puts its leading digit n-1 places above the units, e.g.
      // "123e-330" gives magnitude -328.
      magnitude += static_cast<int64_t>(whole.size()) - 1;
    } else if (point != std::string_view::npos) {
      // For "0.xxx" the first nonzero fraction digit decides; an all-zero fraction leaves the
      // exponent alone.
      const size_t first = digits.substr(point + 1).find_first_not_of('0');
      magnitude -= first == std::string_view::npos ? 0 : static_cast<int64_t>(first) + 1;
    }
    if (magnitude > 0) return syntax_here(Code::kNumberOutOfRange);
    // Underflow reads as a zero of the number's sign.
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return syntax_here(Code::kInvalidNumber);
  }
  out.kind = ValueKind::kFloat;
  out.float_number = value;
  return true;
}

// Describes the value ahead for an "invalid type" failure, consuming it when
// it is a scalar.
bool Reader::fail_invalid_type_ahead(std::string_view expecting) {
  // Scalars are consumed so the failure, pinned below, points past the offending value; e.g.
  // expecting a boolean, a string gives "invalid type: string ..., expected a boolean" at its
  // closing quote. Containers are only named, not consumed, and a syntax failure inside the scalar
  // takes the place of the type failure.
  int c = index_ < size_ ? data_[index_] : kEnd;
  std::string found;
  switch (c) {
    case 'n':
      ++index_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++index_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++index_;
      std::string s;
      if (!parse_string_body(s)) return false;
      found = "string " + debug_quote(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Value n;
        if (!parse_number(n)) return false;
        found = describe_value(n);
        break;
      }
      // Nothing that can start a value is here, so this is a syntax failure instead.
      return syntax_at_peek(Code::kExpectedSomeValue);
  }
  fail_custom(invalid_type(found, expecting));
  fix_position();
  return false;
}

// ---------------------------------------------------------------------------
// Reader: scalars.

bool Reader::read_bool(bool& out) {
  // out is set even when the rest of the keyword then fails; callers go by the returned flag.
  if (failed_) return false;
  int c = skip_whitespace();
  bool ok;
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  if (c == 't') {
    ++index_;
    ok = parse_ident("rue");
    out = true;
  } else if (c == 'f') {
    ++index_;
    ok = parse_ident("alse");
    out = false;
  } else {
    ok = fail_invalid_type_ahead("a boolean");
  }
  if (!ok) fix_position();
  return ok;
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  bool ok;
  if (c == '"') {
    ++index_;
    ok = parse_string_body(out);
  } else {
    ok = fail_invalid_type_ahead(expecting);
  }
  if (!ok) fix_position();
  return ok;
}

// A number, for a reader of integers of `width`.
bool Reader::read_number(Value& out, std::string_view width) {
  // width is the type text used in failure messages; only the first byte is judged here, and range
  // checks are left to read_unsigned_value and read_signed_value.
  if (failed_) return false;
  int c = skip_whitespace();
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return fail_invalid_type_ahead(width);
  return parse_number(out);
}

bool Reader::fail_value(ValueError& e) {
  // Turns a tree-road failure into a reader failure pinned at the current index, just past the
  // number.
  fail_custom(std::move(e.message));
  fix_position();
  return false;
}

bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view width) {
  Value n;
  ValueError e;
  if (!read_number(n, width)) return false;
  // E.g. max 255 and text "300": the number parses as unsigned 300, the range check fails with
  // "invalid value: integer `300`, expected ..." pinned after the last digit; "3.5" fails as an
  // invalid type instead.
  return read_unsigned_value(n, out, max, width, e) || fail_value(e);
}

bool Reader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view width) {
  Value n;
  ValueError e;
  if (!read_number(n, width)) return false;
  // As read_unsigned, with both bounds checked.
  return read_signed_value(n, out, min, max, width, e) || fail_value(e);
}

bool Reader::read_unit() {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  bool ok;
  if (c == 'n') {
    ++index_;
    ok = parse_ident("ull");
  } else {
    ok = fail_invalid_type_ahead("unit");
  }
  if (!ok) fix_position();
  return ok;
}

// Consumes only a null; any other value, and the end of input, is left in place for the caller
// with is_null false.
bool Reader::read_null_if_present(bool& is_null) {
  if (failed_) return false;
  is_null = false;
  if (skip_whitespace() != 'n') return true;
  ++index_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// ---------------------------------------------------------------------------
// Reader: containers.

bool Reader::begin_container(char open, std::string_view expecting) {
  // Nesting is checked before the bracket is consumed, so a depth failure points at the bracket; a
  // value of another kind fails as an invalid type.
  if (failed_) return false;
  int c = skip_whitespace();
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  if (c != open) {
    fail_invalid_type_ahead(expecting);
    fix_position();
    return false;
  }
  if (!enter_nesting()) return false;
  ++index_;
  return true;
}

bool Reader::begin_sequence(std::string_view expecting) { return begin_container('[', expecting); }

// Steps over the comma before the next element or member; `more` is false
// at the closing bracket, otherwise `c` is the character that follows.
bool Reader::next_in_container(char close, bool& first, bool& more, int& c) {
  // first is true until an element has been read. The closing bracket is not consumed here; the
  // end readers do that. A comma before the first element is not taken as a separator: it comes
  // back in c and the element or key reader refuses it.
  if (failed_) return false;
  c = skip_whitespace();
  if (c == close) {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c == kEnd) {
    return syntax_at_peek(close == ']' ? Code::kEofWhileParsingList : Code::kEofWhileParsingObject);
  } else if (!first) {
    return syntax_at_peek(close == ']' ? Code::kExpectedListCommaOrEnd
                                       : Code::kExpectedObjectCommaOrEnd);
  }
  first = false;
  more = true;
  return true;
}

bool Reader::next_element(bool& first, bool& more) {
  int c = 0;
  if (!next_in_container(']', first, more, c)) return false;
  if (!more) return true;
  // After a comma the closing bracket means a trailing comma, as in "[1,]".
  if (c == ']') return syntax_at_peek(Code::kTrailingComma);
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  return true;
}

bool Reader::end_sequence_raw() {
  // The closing bracket is consumed even after an earlier failure, so the index reaches the
  // container end, yet that failure is still reported through failed_. When a record has read all
  // its members and more follow, as "[1,2,3]" for two members, the comma is consumed and the third
  // element counts as trailing characters.
  int c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return !failed_;
  }
  if (c == ',') {
    ++index_;
    return syntax_at_peek(skip_whitespace() == ']' ? Code::kTrailingComma
                                                   : Code::kTrailingCharacters);
  }
  return syntax_at_peek(c == kEnd ? Code::kEofWhileParsingList : Code::kTrailingCharacters);
}

bool Reader::end_sequence() {
  // Nesting is left before the end is checked; fix_position runs after the bracket is consumed, so
  // a rule failure raised inside points at the bracket's column.
  leave_nesting();
  bool ok = end_sequence_raw();
  fix_position();
  return ok;
}

bool Reader::begin_object(std::string_view expecting) { return begin_container('{', expecting); }

bool Reader::next_key(bool& first, bool& more, std::string& key) {
  std::string_view view;
  if (!next_key_view(first, more, view, key)) return false;
  // Copies only when the view points into the input; an escaped key was already unescaped into
  // key, which served as the scratch buffer.
  if (more && view.data() != key.data()) key.assign(view);
  return true;
}

// The key view points either into the input or into scratch and stays valid only until scratch is
// reused.
bool Reader::next_key_view(bool& first, bool& more, std::string_view& key, std::string& scratch) {
  int c = 0;
  if (!next_in_container('}', first, more, c)) return false;
  if (!more) return true;
  if (c == '"') {
    ++index_;
    return parse_string(key, scratch);
  }
  if (c == '}') return syntax_at_peek(Code::kTrailingComma);
  if (c == kEnd) return syntax_at_peek(Code::kEofWhileParsingValue);
  return syntax_at_peek(Code::kKeyMustBeAString);
}

bool Reader::read_colon() {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return true;
  }
  return syntax_at_peek(c == kEnd ? Code::kEofWhileParsingObject : Code::kExpectedColon);
}

bool Reader::end_object_raw() {
  // Unlike end_sequence_raw, a comma here is not consumed. This is also reached with the index
  // just past a key a record refused: the ':' ahead fails as trailing characters, which is
  // dropped, nothing is consumed, and the refusal is pinned at the key's closing quote.
  int c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return !failed_;
  }
  if (c == ',') return syntax_at_peek(Code::kTrailingComma);
  return syntax_at_peek(c == kEnd ? Code::kEofWhileParsingObject : Code::kTrailingCharacters);
}

bool Reader::end_object() {
  leave_nesting();
  bool ok = end_object_raw();
  fix_position();
  return ok;
}

// ---------------------------------------------------------------------------
// Reader: whole values.

bool Reader::read_value(Value& out) {
  if (failed_) return false;
  bool ok = read_value_inner(out);
  if (!ok) fix_position();
  return ok;
}

bool Reader::read_value_inner(Value& out) {
  // Resets out so a value reused across reads carries nothing over.
  out = Value{};
  int c = skip_whitespace();
  switch (c) {
    case kEnd:
      return syntax_at_peek(Code::kEofWhileParsingValue);
    case 'n':
      ++index_;
      return parse_ident("ull");
    case 't':
      ++index_;
      out.kind = ValueKind::kBool;
      out.boolean = true;
      return parse_ident("rue");
    case 'f':
      ++index_;
      out.kind = ValueKind::kBool;
      return parse_ident("alse");
    case '"':
      ++index_;
      out.kind = ValueKind::kString;
      return parse_string_body(out.string);
    case '[': {
      if (!enter_nesting()) return false;
      ++index_;
      out.kind = ValueKind::kArray;
      bool ok = true;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!next_element(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        Value element;
        if (!read_value_inner(element)) {
          ok = false;
          break;
        }
        out.array.push_back(std::move(element));
      }
      // The closing bracket is still looked for after a failed element; any failure it raises is
      // dropped because the first one wins.
      leave_nesting();
      bool end_ok = end_sequence_raw();
      return ok && end_ok;
    }
    case '{': {
      if (!enter_nesting()) return false;
      ++index_;
      out.kind = ValueKind::kObject;
      bool ok = true;
      bool first = true;
      std::string key;
      for (;;) {
        bool more = false;
        if (!next_key(first, more, key)) {
          ok = false;
          break;
        }
        if (!more) break;
        Value member;
        if (!read_colon() || !read_value_inner(member)) {
          ok = false;
          break;
        }
        // Keys go through add_member, so members end up in name order rather than text order and a
        // repeated key keeps its last value.
        add_member(out, key, std::move(member));
      }
      leave_nesting();
      bool end_ok = end_object_raw();
      return ok && end_ok;
    }
    default:
      if (c == '-' || is_digit(c)) {
        return parse_number(out);
      }
      return syntax_at_peek(Code::kExpectedSomeValue);
  }
}

// Walks one value without building it: a stack of open brackets instead of
// recursion. Trailing commas show up here as a missing value or key.
bool Reader::skip_value() {
  if (failed_) return false;
  // stack holds one '[' or '{' per open container; scratch receives string contents that are
  // thrown away.
  std::string stack;
  std::string scratch;
  for (;;) {
    int c = skip_whitespace();
    char frame = 0;
    switch (c) {
      case kEnd:
        return syntax_at_peek(Code::kEofWhileParsingValue);
      case 'n':
        ++index_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++index_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++index_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++index_;
        if (!parse_string_body(scratch)) return false;
        break;
      case '[':
      case '{':
        if (!enter_nesting()) return false;
        ++index_;
        frame = static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !is_digit(c)) return syntax_at_peek(Code::kExpectedSomeValue);
        Value n;
        if (!parse_number(n)) return false;
        break;
      }
    }
    // accept_comma is false right after an opening bracket, where only a closing bracket or the
    // first element may follow.
    bool accept_comma;
    if (frame != 0) {
      stack.push_back(frame);
      accept_comma = false;
    } else {
      // A scalar at the top level is the whole value.
      if (stack.empty()) return true;
      accept_comma = true;
    }
    // Close every container that ends here, then stop at the next value.
    for (;;) {
      const char top = stack.back();
      int d = skip_whitespace();
      if (d == ',' && accept_comma) {
        ++index_;
        break;
      }
      // A closer that does not match the innermost bracket is not taken: after an element, "[1}"
      // fails as expected comma or end; right after the opening bracket, "[}" falls through and
      // the '}' is then refused as a value.
      if ((d == ']' && top == '[') || (d == '}' && top == '{')) {
        ++index_;
        leave_nesting();
        stack.pop_back();
        if (stack.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (d == kEnd) {
        return syntax_at_peek(top == '[' ? Code::kEofWhileParsingList
                                         : Code::kEofWhileParsingObject);
      }
      if (accept_comma) {
        return syntax_at_peek(top == '[' ? Code::kExpectedListCommaOrEnd
                                         : Code::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // Inside an object each element begins with a key and a colon; right after '{' this is reached
    // only when no '}' followed.
    if (stack.back() == '{') {
      int d = skip_whitespace();
      if (d == kEnd) return syntax_at_peek(Code::kEofWhileParsingObject);
      if (d != '"') return syntax_at_peek(Code::kKeyMustBeAString);
      ++index_;
      if (!parse_string_body(scratch)) return false;
      if (!read_colon()) return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Records, enumerations and variants: the text road.

struct ReaderAccess {
  // Keys are matched by a linear search in declaration order; seen marks members already read so a
  // second occurrence is refused.
  static bool record_members(Reader& r, const RecordSpec& spec, void* record, Value& rest) {
    const size_t count = spec.members.size();
    std::vector<bool> seen(count, false);
    bool first = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      bool more = false;
      if (!r.next_key_view(first, more, key, scratch)) return false;
      if (!more) break;
      size_t i = 0;
      while (i < count && spec.members[i].name != key) ++i;
      if (i == count) {
        // With read_rest set, each undeclared member is read whole into rest instead of being
        // refused or skipped, so the unknown policy does not apply.
        if (spec.read_rest != nullptr) {
          Value v;
          if (!r.read_colon() || !r.read_value(v)) return false;
          add_member(rest, std::string(key), std::move(v));
          continue;
        }
        // The failure is raised at the key, before its colon, so it ends up pinned at the key's
        // closing quote.
        if (spec.unknown == Unknown::kRefuse)
          return r.fail_custom(unknown_field(key, spec.members));
        if (!r.read_colon() || !r.skip_value()) return false;
        continue;
      }
      // A duplicate is refused at its key, as an unknown name is.
      if (seen[i]) return r.fail_custom("duplicate field `" + std::string(key) + "`");
      if (!r.read_colon() || !spec.members[i].read_text(r, record)) return false;
      seen[i] = true;
    }
    // Required members are checked once the closing brace is ahead; end_object_raw consumes that
    // brace before the position is fixed, so a missing member points at the brace.
    for (size_t i = 0; i < count; ++i) {
      if (!seen[i] && spec.members[i].presence == Presence::kRequired)
        return r.fail_custom("missing field `" + std::string(spec.members[i].name) + "`");
    }
    return true;
  }

  // Elements fill members in declaration order, and a missing element is excused only for a
  // defaulted member; e.g. with three members, the second defaulted and the third not, "[1]" fails
  // as "invalid length 2, expected ... with 3 elements". Surplus elements are refused by
  // end_sequence_raw.
  static bool record_elements(Reader& r, const RecordSpec& spec, void* record) {
    bool first = true;
    for (size_t i = 0; i < spec.members.size(); ++i) {
      const Member& m = spec.members[i];
      bool more = false;
      if (!r.next_element(first, more)) return false;
      if (!more) {
        if (m.presence == Presence::kDefaulted) continue;
        return r.fail_custom(
            invalid_length(i, element_count_text(spec.expecting, spec.members.size())));
      }
      if (!m.read_text(r, record)) return false;
    }
    return true;
  }

  static bool record(Reader& r, const RecordSpec& spec, void* record) {
    if (r.failed_) return false;
    int c = r.skip_whitespace();
    if (c == kEnd) return r.syntax_at_peek(Reader::Code::kEofWhileParsingValue);
    bool ok;
    // A record with read_rest given an array falls to the invalid-type branch below, described as
    // "sequence".
    if (c == '[' && spec.read_rest == nullptr) {
      if (!r.enter_nesting()) return false;
      ++r.index_;
      ok = record_elements(r, spec, record);
      r.leave_nesting();
      // The end is read before ok is tested, so the closing bracket is consumed even after a
      // failure; written as ok && end, the short-circuit would skip it and move the reported
      // position.
      ok = r.end_sequence_raw() && ok;
    } else if (c == '{') {
      if (!r.enter_nesting()) return false;
      ++r.index_;
      Value rest;
      rest.kind = ValueKind::kObject;
      ok = record_members(r, spec, record, rest);
      r.leave_nesting();
      ok = r.end_object_raw() && ok;
      // read_rest sees the undeclared members only after the whole object, closing brace included,
      // has been read, so its failure points at the brace too.
      if (ok && spec.read_rest != nullptr) {
        ValueError e;
        if (!spec.read_rest(rest, record, e)) ok = r.fail_custom(std::move(e.message));
      }
    } else {
      ok = r.fail_invalid_type_ahead(spec.expecting);
    }
    if (!ok) r.fix_position();
    return ok;
  }

  // The variant name, as a string; its index in `names`.
  static bool variant_name(Reader& r, std::span<const std::string_view> names, size_t& index) {
    // Only a string names a variant; anything else fails as an invalid type with "variant
    // identifier", and an unknown name is refused after its closing quote.
    int c = r.skip_whitespace();
    if (c == kEnd) return r.syntax_at_peek(Reader::Code::kEofWhileParsingValue);
    bool ok;
    if (c == '"') {
      ++r.index_;
      std::string name;
      ok = r.parse_string_body(name);
      if (ok) {
        index = 0;
        while (index < names.size() && names[index] != name) ++index;
        if (index == names.size()) ok = r.fail_custom(unknown_variant(name, names));
      }
    } else {
      ok = r.fail_invalid_type_ahead("variant identifier");
    }
    if (!ok) r.fix_position();
    return ok;
  }

  // An enumeration value: `read_payload(index, written_as_object)` reads
  // what follows the name.
  template <typename Payload>
  static bool enumeration(Reader& r, std::span<const std::string_view> names, Payload&& payload) {
    // Two forms are accepted: a bare "Name", and {"Name": payload} with exactly one member;
    // anything else is refused as "expected value", not as an invalid type.
    if (r.failed_) return false;
    int c = r.skip_whitespace();
    if (c == '"') {
      size_t index = 0;
      return variant_name(r, names, index) && payload(index, false);
    }
    if (c == kEnd) return r.syntax_at_peek(Reader::Code::kEofWhileParsingValue);
    if (c != '{') return r.syntax_at_peek(Reader::Code::kExpectedSomeValue);
    if (!r.enter_nesting()) return false;
    ++r.index_;
    size_t index = 0;
    bool ok = variant_name(r, names, index) && r.read_colon() && payload(index, true);
    // Nesting is left before the closing brace is checked; after a failure the brace is not looked
    // for.
    r.leave_nesting();
    if (!ok) return false;
    c = r.skip_whitespace();
    if (c == '}') {
      ++r.index_;
      return true;
    }
    // A second member or other byte where the brace must be fails with the index on that byte,
    // which is not consumed.
    return r.syntax_here(c == kEnd ? Reader::Code::kEofWhileParsingObject
                                   : Reader::Code::kExpectedSomeValue);
  }
};

bool read_record(Reader& r, const RecordSpec& spec, void* record) {
  return ReaderAccess::record(r, spec, record);
}

bool read_enum(Reader& r, const EnumSpec& spec, size_t& index) {
  // The object form must carry null as its payload, as in {"A": null}.
  return ReaderAccess::enumeration(r, spec.variants, [&](size_t i, bool as_object) {
    index = i;
    return !as_object || r.read_unit();
  });
}

bool read_variant(Reader& r, const VariantSpec& spec, void* out) {
  const std::vector<std::string_view> names = case_names(spec);
  return ReaderAccess::enumeration(r, names, [&](size_t i, bool as_object) {
    // A bare name is enough only for a unit case; newtype and struct cases need the object form
    // and otherwise fail as an invalid type naming the shape. A unit case in the object form must
    // carry null before read_text is called.
    const VariantCase& c = spec.cases[i];
    if (!as_object) {
      switch (c.shape) {
        case VariantShape::kUnit:
          return c.read_text(r, out);
        case VariantShape::kNewtype:
          return r.fail_custom(invalid_type("unit variant", "newtype variant"));
        case VariantShape::kStruct:
          return r.fail_custom(invalid_type("unit variant", "struct variant"));
      }
    }
    if (c.shape == VariantShape::kUnit && !r.read_unit()) return false;
    return c.read_text(r, out);
  });
}

// ---------------------------------------------------------------------------
// The tree road.

bool check_no_surplus(const Value& array, size_t used, ValueError& e) {
  // E.g. four elements for a three-member record give "invalid length 4, expected fewer elements
  // in array".
  if (array.array.size() <= used) return true;
  return e.fail(invalid_length(array.array.size(), "fewer elements in array"));
}

bool BoolCodec::read(const Value& v, bool& out, ValueError& e) {
  // Same wording as the text road, with the found value described by describe_value.
  if (v.kind != ValueKind::kBool) return e.fail(invalid_type(describe_value(v), "a boolean"));
  out = v.boolean;
  return true;
}

bool StringCodec::read(const Value& v, std::string& out, ValueError& e) {
  if (v.kind != ValueKind::kString) return e.fail(invalid_type(describe_value(v), "a string"));
  out = v.string;
  return true;
}

bool PathStringCodec::read(const Value& v, std::string& out, ValueError& e) {
  // Differs from StringCodec only in the expected-type text.
  if (v.kind != ValueKind::kString) return e.fail(invalid_type(describe_value(v), "path string"));
  out = v.string;
  return true;
}

bool read_unsigned_value(const Value& v, uint64_t& out, uint64_t max, std::string_view width,
                         ValueError& e) {
  // From parse_number a kSigned value is always negative, so for an unsigned target it is out of
  // range just as an unsigned above max is; both are "invalid value". Floats, even whole ones such
  // as 1.0, are an invalid type.
  switch (v.kind) {
    case ValueKind::kUnsigned:
      if (v.unsigned_number <= max) {
        out = v.unsigned_number;
        return true;
      }
      [[fallthrough]];
    case ValueKind::kSigned:
      return e.fail("invalid value: " + describe_value(v) + ", expected " + std::string(width));
    default:
      return e.fail(invalid_type(describe_value(v), width));
  }
}

bool read_signed_value(const Value& v, int64_t& out, int64_t min, int64_t max,
                       std::string_view width, ValueError& e) {
  // E.g. with min -128 and max 127, both 200 and -200 are invalid values, while 1.0 is an invalid
  // type.
  if (v.kind == ValueKind::kUnsigned && v.unsigned_number <= static_cast<uint64_t>(max)) {
    out = static_cast<int64_t>(v.unsigned_number);
    return true;
  }
  if (v.kind == ValueKind::kSigned && v.signed_number >= min && v.signed_number <= max) {
    out = v.signed_number;
    return true;
  }
  if (v.kind == ValueKind::kUnsigned || v.kind == ValueKind::kSigned)
    return e.fail("invalid value: " + describe_value(v) + ", expected " + std::string(width));
  return e.fail(invalid_type(describe_value(v), width));
}

bool read_unit_value(const Value& v, ValueError& e) {
  // Unit accepts null only.
  if (v.kind == ValueKind::kNull) return true;
  return e.fail(invalid_type(describe_value(v), "unit"));
}

bool BytesCodec::read(Reader& r, std::string& out) {
  std::vector<uint8_t> bytes;
  // The bytes are written as a list of numbers, e.g. [104, 105] gives a two-byte string, each
  // element read as a uint8_t.
  if (!ListCodec<Codec<uint8_t>>::read(r, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool BytesCodec::read(const Value& value, std::string& out, ValueError& e) {
  std::vector<uint8_t> bytes;
  if (!ListCodec<Codec<uint8_t>>::read(value, bytes, e)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool read_record(const Value& value, const RecordSpec& spec, void* record, ValueError& e) {
  const size_t count = spec.members.size();
  if (value.kind == ValueKind::kObject) {
    std::vector<bool> seen(count, false);
    Value rest;
    rest.kind = ValueKind::kObject;
    // The tree notes only the first repeated name; it is refused here when it names a declared
    // member.
    if (!value.repeated_name.empty()) {
      for (const Member& m : spec.members) {
        if (m.name == value.repeated_name) {
          return e.fail("duplicate field `" + value.repeated_name + "`");
        }
      }
      // Not one of ours: the members read from the rest judge it.
      rest.repeated_name = value.repeated_name;
    }
    // Members are visited in name order, the order add_member keeps, so when several are wrong the
    // one reported is the first by name, not the first in the text.
    for (const ValueMember& vm : value.object) {
      size_t i = 0;
      while (i < count && spec.members[i].name != vm.name) ++i;
      if (i == count) {
        if (spec.read_rest != nullptr) {
          rest.object.push_back(vm);  // already in name order
          continue;
        }
        if (spec.unknown == Unknown::kRefuse) return e.fail(unknown_field(vm.name, spec.members));
        continue;
      }
      if (!spec.members[i].read_value(vm.value, record, e)) return false;
      seen[i] = true;
    }
    // Required members are checked before read_rest runs, and read_rest runs only when every
    // member read succeeded.
    for (size_t i = 0; i < count; ++i) {
      if (!seen[i] && spec.members[i].presence == Presence::kRequired)
        return e.fail("missing field `" + std::string(spec.members[i].name) + "`");
    }
    return spec.read_rest == nullptr || spec.read_rest(rest, record, e);
  }
  // The array form, as on the text road, only for records without read_rest; surplus elements are
  // refused by check_no_surplus.
  if (value.kind == ValueKind::kArray && spec.read_rest == nullptr) {
    for (size_t i = 0; i < count; ++i) {
      const Member& m = spec.members[i];
      if (i >= value.array.size()) {
        if (m.presence == Presence::kDefaulted) continue;
        return e.fail(invalid_length(i, element_count_text(spec.expecting, count)));
      }
      if (!m.read_value(value.array[i], record, e)) return false;
    }
    return check_no_surplus(value, count, e);
  }
  // Scalars, and arrays for a record with read_rest, fail as an invalid type.
  return e.fail(invalid_type(describe_value(value), spec.expecting));
}

namespace {

// The variant a parsed value names, and its data (nullptr for a bare name).
bool value_variant(const Value& value, std::span<const std::string_view> names, size_t& index,
                   const Value*& data, ValueError& e) {
  const std::string* name = nullptr;
  data = nullptr;
  // An object must hold exactly one member, whose key names the variant and whose value is the
  // data; a string is a bare name with data left nullptr.
  if (value.kind == ValueKind::kObject) {
    if (value.object.size() != 1)
      return e.fail("invalid value: map, expected map with a single key");
    name = &value.object[0].name;
    data = &value.object[0].value;
  } else if (value.kind == ValueKind::kString) {
    name = &value.string;
  } else {
    return e.fail(invalid_type(describe_value(value), "string or map"));
  }
  index = 0;
  while (index < names.size() && names[index] != *name) ++index;
  if (index == names.size()) return e.fail(unknown_variant(*name, names));
  return true;
}

}  // namespace

bool read_enum(const Value& value, const EnumSpec& spec, size_t& index, ValueError& e) {
  const Value* data = nullptr;
  if (!value_variant(value, spec.variants, index, data, e)) return false;
  // A payload in the object form must be null.
  return data == nullptr || read_unit_value(*data, e);
}

bool read_variant(const Value& value, const VariantSpec& spec, void* out, ValueError& e) {
  const std::vector<std::string_view> names = case_names(spec);
  size_t index = 0;
  const Value* data = nullptr;
  if (!value_variant(value, names, index, data, e)) return false;
  const VariantCase& c = spec.cases[index];
  // A unit case takes a bare name or a null payload; read_value receives nullptr for the bare
  // name.
  if (c.shape == VariantShape::kUnit) {
    if (data != nullptr && !read_unit_value(*data, e)) return false;
    return c.read_value(data, out, e);
  }
  // Newtype and struct cases need a payload.
  if (data == nullptr) {
    return e.fail(invalid_type(
        "unit variant", c.shape == VariantShape::kNewtype ? "newtype variant" : "struct variant"));
  }
  return c.read_value(data, out, e);
}

bool read_untagged(const Value& value, const UntaggedSpec& spec, void* out, ValueError& e) {
  // Alternatives are tried in order and the first that accepts the value wins; their own failure
  // messages are discarded, so only the summary below is reported.
  for (UntaggedAlternative alternative : spec.alternatives) {
    ValueError ignored;
    if (alternative(value, out, ignored)) return true;
  }
  return e.fail("data did not match any variant of untagged enum " + std::string(spec.name));
}

namespace {

// A document read as a whole takes the last value of a repeated name, as
// readers of stored files have always done; only records read out of a
// value within a text read (untagged and flattened members) refuse it.
void forget_repeated_names(Value& value) {
  // Walks the whole tree, arrays and objects alike, so no nested object keeps its note.
  value.repeated_name.clear();
  for (Value& item : value.array) forget_repeated_names(item);
  for (ValueMember& member : value.object) forget_repeated_names(member.value);
}

}  // namespace

Result<Value> parse_value(std::string_view text) {
  VEZ_TRY(Value value, read_text<Value>(text));
  // Without this, a record read later from the returned tree would refuse a repeated declared name
  // as a duplicate.
  forget_repeated_names(value);
  return value;
}

}  // namespace vez::json
