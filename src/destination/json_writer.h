// Compact JSON output for the named-destination records: no whitespace
// between tokens, members in the order the caller writes them, byte strings
// as arrays of decimal numbers, absent optional values as null.
//
// Strings are written with the standard escapes (\" \\ \b \f \n \r \t, other
// controls as \u00XX); the caller hands valid UTF-8. The writer only appends
// and never fails; the commas between members and elements are its business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace vez::json {
struct Value;
}

namespace vez::destination {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member name; the next value written is its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& unsigned_number(uint64_t value);
  JsonWriter& signed_number(int64_t value);
  JsonWriter& null();
  // The text, or null when absent.
  JsonWriter& optional_string(const std::optional<std::string>& text);
  // [b0,b1,...] with each byte as a number 0-255.
  JsonWriter& bytes(std::string_view bytes);
  JsonWriter& bytes(std::span<const unsigned char> bytes);
  // A value that is already compact JSON text, appended unchanged.
  JsonWriter& raw(std::string_view json_text);
  // A parsed value written back compactly (object members in the value's
  // own order).
  JsonWriter& value(const json::Value& value);

 private:
  void separate();

  std::string& out_;
  // One flag per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace vez::destination
