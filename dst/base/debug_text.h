// One-line text forms of values for diagnostics.
//
// A record shows as `Name { field: value, .. }`, a variant without data as
// its bare name, one with a single value as `Name(value)`, a list as
// `[a, b]`, an optional value as `None` or `Some(value)`, text quoted with
// escapes (debug_quote), a file-system path quoted with its invalid bytes as
// `\xHH` (debug_quote_bytes), and a byte string or digest as the list of its
// decimal byte values. A record that holds an access secret leaves that
// field out and closes with ", .. }". Nothing parses these forms back.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor_ticket.h"
#include "base/error.h"
#include "base/hash_algorithm.h"

namespace vez {

// Builds one text form in `out`.
class DebugText {
 public:
  explicit DebugText(std::string& out) : out_(out) {}

  DebugText& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  DebugText& text(std::string_view utf8);
  DebugText& path(std::string_view bytes);
  DebugText& bytes(std::span<const unsigned char> bytes);
  DebugText& bytes(std::string_view bytes);
  DebugText& boolean(bool v) { return raw(v ? "true" : "false"); }
  DebugText& unsigned_integer(uint64_t v);
  DebugText& signed_integer(int64_t v);

  // `Name { ` ... `field: ` ... ` }` (or `, .. }` when a field was hidden).
  DebugText& begin_record(std::string_view name);
  DebugText& field(std::string_view name);
  DebugText& end_record(bool hid_a_field = false);

  // `[` ... `, ` ... `]`
  DebugText& begin_list() { return raw("["); }
  DebugText& next_element(bool first) { return first ? *this : raw(", "); }
  DebugText& end_list() { return raw("]"); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_field_ = true;
  std::vector<bool> record_stack_;
};

// The names of this form: Blake3, Sha256, Md5, Xxh3.
std::string_view hash_algorithm_debug_name(HashAlgorithm algorithm);
// NotFound, PermissionDenied, AlreadyExists, InvalidInput, NoSpace,
// QuotaExceeded, ReadOnly, Other.
std::string_view error_class_debug_name(ErrorClass cls);
// Directory, SourceLeaf, StreamRead, StreamWrite.
std::string_view descriptor_ticket_kind_name(DescriptorTicketKind kind);

void write_debug_text(DebugText& t, HashAlgorithm v);
void write_debug_text(DebugText& t, ErrorClass v);
void write_debug_text(DebugText& t, DescriptorTicketKind v);
// DescriptorTicket { socket_path: "…", root_id: RegisteredRootId(1), kind: StreamRead, .. }
void write_debug_text(DebugText& t, const DescriptorTicket& v);
void write_debug_text(DebugText& t, const std::string& utf8);
void write_debug_text(DebugText& t, bool v);

template <std::integral T>
requires(!std::same_as<T, bool>) void write_debug_text(DebugText& t, T v) {
  if constexpr (std::signed_integral<T>) {
    t.signed_integer(v);
  } else {
    t.unsigned_integer(v);
  }
}

template <typename T>
void write_debug_text(DebugText& t, const std::optional<T>& v) {
  if (!v) {
    t.raw("None");
    return;
  }
  t.raw("Some(");
  write_debug_text(t, *v);
  t.raw(")");
}

template <typename T>
void write_debug_text(DebugText& t, const std::vector<T>& v) {
  t.begin_list();
  for (size_t i = 0; i < v.size(); ++i) {
    t.next_element(i == 0);
    write_debug_text(t, v[i]);
  }
  t.end_list();
}

template <typename A, typename B>
void write_debug_text(DebugText& t, const std::pair<A, B>& v) {
  t.raw("(");
  write_debug_text(t, v.first);
  t.raw(", ");
  write_debug_text(t, v.second);
  t.raw(")");
}

// The text form of `value` as a new string.
template <typename T>
std::string debug_text(const T& value) {
  std::string out;
  DebugText t(out);
  write_debug_text(t, value);
  return out;
}

}  // namespace vez
