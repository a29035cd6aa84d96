/*
 * Appends compact JSON to out_ as calls arrive, with no buffering. first_ holds one flag per open
 * object or array, true until that container gets its first element; separate() uses it to decide
 * whether to write a comma. after_key_ lets the value right after a key skip the comma. Callers
 * must pair begin/end calls and follow every key with a value; nothing checks this. value() writes
 * a parsed json::Value by recursing through these same calls.
 */
#include "destination/json_writer.h"

#include "base/json_reader.h"
#include "base/json_text.h"

namespace vez::destination {

// For begin_array, string("a"), string("b"): "a" flips the flag with no comma and "b" gets one,
// giving ["a","b"]. With no open container, values are written back to back without commas.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Dropping the innermost flag restores the enclosing container's state for whatever follows.
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

// The key takes the container's first-element slot, and its value clears after_key_ without
// touching first_. So {"a":1,"b":2} puts a comma only before "b".
JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::signed_number(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

JsonWriter& JsonWriter::bytes(std::string_view bytes) {
  return this->bytes(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The string_view overload reinterprets bytes as unsigned, so "\x01\xff" becomes [1,255], not a
// negative number. Inner commas are written directly, not through first_.
JsonWriter& JsonWriter::bytes(std::span<const unsigned char> bytes) {
  separate();
  out_.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out_.push_back(',');
    out_ += std::to_string(bytes[i]);
  }
  out_.push_back(']');
  return *this;
}

// The text is inserted verbatim and counts as one element for comma placement.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}

JsonWriter& JsonWriter::value(const json::Value& v) {
  switch (v.kind) {
    case json::ValueKind::kNull:
      return null();
    case json::ValueKind::kBool:
      return boolean(v.boolean);
    case json::ValueKind::kUnsigned:
      return unsigned_number(v.unsigned_number);
    case json::ValueKind::kSigned:
      return signed_number(v.signed_number);
    case json::ValueKind::kFloat: {
      separate();
      // describe_float gives "floating point `1.5`"; the number is between
      // the backticks.
      const std::string text = json::describe_float(v.float_number);
      const size_t open = text.find('`');
      const size_t close = text.rfind('`');
      // If there are not two backticks, the whole description is appended instead.
      if (open != std::string::npos && close > open)
        out_.append(text, open + 1, close - open - 1);
      else
        out_ += text;
      return *this;
    }
    case json::ValueKind::kString:
      return string(v.string);
    case json::ValueKind::kArray:
      begin_array();
      // Recursion depth follows the value's nesting, and array and member order are kept.
      for (const json::Value& element : v.array) value(element);
      return end_array();
    case json::ValueKind::kObject:
      begin_object();
      for (const json::ValueMember& member : v.object) {
        key(member.name);
        value(member.value);
      }
      return end_object();
  }
  // Reached only for a kind outside the enumerators; nothing is written.
  return *this;
}

}  // namespace vez::destination
