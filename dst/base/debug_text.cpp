/*
 * Writes the text forms the header describes: quoted text and paths, lists of byte values,
 * integers, records, and fixed names for three enums. A record's braces and separators depend on a
 * flag telling whether a field has been written yet. Nested records keep the outer flags on a
 * stack, so each begin_record needs a matching end_record.
 */
#include "base/debug_text.h"

#include "base/text.h"

namespace vez {

DebugText& DebugText::text(std::string_view utf8) { return raw(debug_quote(utf8)); }

DebugText& DebugText::path(std::string_view bytes) { return raw(debug_quote_bytes(bytes)); }

// Each byte is written as a decimal number: the bytes {1, 255} give "[1, 255]", and no bytes give
// "[]".
DebugText& DebugText::bytes(std::span<const unsigned char> bytes) {
  begin_list();
  for (size_t i = 0; i < bytes.size(); ++i) {
    next_element(i == 0);
    unsigned_integer(bytes[i]);
  }
  return end_list();
}

DebugText& DebugText::bytes(std::string_view bytes) {
  return this->bytes(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

DebugText& DebugText::unsigned_integer(uint64_t v) { return raw(std::to_string(v)); }

DebugText& DebugText::signed_integer(int64_t v) { return raw(std::to_string(v)); }

// Saves the enclosing record's flag, so a nested record does not change how the outer one
// continues.
DebugText& DebugText::begin_record(std::string_view name) {
  record_stack_.push_back(first_field_);
  first_field_ = true;
  return raw(name);
}

DebugText& DebugText::field(std::string_view name) {
  raw(first_field_ ? " { " : ", ");
  first_field_ = false;
  raw(name);
  return raw(": ");
}

// There are three closings. A record with no fields and nothing hidden stays a bare name, as for a
// variant without data. A hidden field adds " { .. }" or ", .. }". Otherwise the record ends with
// " }". The enclosing record's flag is then restored.
DebugText& DebugText::end_record(bool hid_a_field) {
  if (hid_a_field) {
    raw(first_field_ ? " { .. }" : ", .. }");
  } else if (!first_field_) {
    raw(" }");
  }
  first_field_ = record_stack_.back();
  record_stack_.pop_back();
  return *this;
}

// The return after the switch covers values outside the listed enumerators; the other two name
// tables below do the same.
std::string_view hash_algorithm_debug_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
      return "Blake3";
    case HashAlgorithm::kSha256:
      return "Sha256";
    case HashAlgorithm::kMd5:
      return "Md5";
    case HashAlgorithm::kXxh3_128:
      return "Xxh3";
  }
  return "Blake3";
}

std::string_view error_class_debug_name(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::kNotFound:
      return "NotFound";
    case ErrorClass::kPermissionDenied:
      return "PermissionDenied";
    case ErrorClass::kAlreadyExists:
      return "AlreadyExists";
    case ErrorClass::kInvalidInput:
      return "InvalidInput";
    case ErrorClass::kNoSpace:
      return "NoSpace";
    case ErrorClass::kQuotaExceeded:
      return "QuotaExceeded";
    case ErrorClass::kReadOnly:
      return "ReadOnly";
    case ErrorClass::kOther:
      return "Other";
  }
  return "Other";
}

std::string_view descriptor_ticket_kind_name(DescriptorTicketKind kind) {
  switch (kind) {
    case DescriptorTicketKind::kDirectory:
      return "Directory";
    case DescriptorTicketKind::kSourceLeaf:
      return "SourceLeaf";
    case DescriptorTicketKind::kStreamRead:
      return "StreamRead";
    case DescriptorTicketKind::kStreamWrite:
      return "StreamWrite";
  }
  return "Directory";
}

void write_debug_text(DebugText& t, HashAlgorithm v) { t.raw(hash_algorithm_debug_name(v)); }
void write_debug_text(DebugText& t, ErrorClass v) { t.raw(error_class_debug_name(v)); }
void write_debug_text(DebugText& t, DescriptorTicketKind v) {
  t.raw(descriptor_ticket_kind_name(v));
}
void write_debug_text(DebugText& t, const std::string& utf8) { t.text(utf8); }
void write_debug_text(DebugText& t, bool v) { t.boolean(v); }

// Passing hid_a_field closes the form with ", .. }", as the header's rule for a record holding a
// field left out requires.
void write_debug_text(DebugText& t, const DescriptorTicket& v) {
  t.begin_record("DescriptorTicket");
  t.field("socket_path").path(v.socket_path);
  t.field("root_id").raw("RegisteredRootId(").unsigned_integer(v.root_id).raw(")");
  t.field("kind");
  write_debug_text(t, v.kind);
  t.end_record(/*hid_a_field=*/true);
}

}  // namespace vez
