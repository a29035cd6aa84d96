// Strict reading of the program's JSON records.
//
// A record is read by a reader built from its declaration: the member names
// in order, each member's codec, which members are required, optional or
// defaulted, and whether undeclared members are refused (closed) or skipped
// (open). Every record accepts the object form and the array form (member
// values in declaration order); enumerations accept a variant name, or an
// object with one member named after the variant. Failures carry exact
// texts, and a failure read from text ends with " at line L column C".
//
// Declaring a record (in a .cpp; the header only needs the hook):
//
//   struct PoolReply { std::string status; std::string identity; };
//   const json::RecordSpec& json_record_spec(const PoolReply*);   // in a header
//
//   constexpr json::Member kPoolReplyMembers[] = {
//       json::member<&PoolReply::status>("status"),
//       json::member<&PoolReply::identity>("identity"),
//   };
//   constexpr json::RecordSpec kPoolReply{"struct PoolReply", json::kOpen, kPoolReplyMembers};
//   const json::RecordSpec& json_record_spec(const PoolReply*) { return kPoolReply; }
//
//   Result<PoolReply> reply = json::read_text<PoolReply>(body);
//
// Unit-only enumerations declare `json_enum_spec(const E*)` (variant names in
// declaration order; the enumerator with value i is variant i); enumerations
// with data declare `json_variant_spec(const V*)` for a std::variant, and
// untagged ones `json_untagged_spec(const V*)`. The hooks are found by
// argument-dependent lookup. A member whose JSON form is not its type's
// default names its codec: json::member<&R::path, json::BytesCodec>("path").
//
// Records can also be read from an already parsed json::Value (the same
// rules, members taken in name order, failures without a position).
//
// Readers keep no state between calls and may run on any thread. A record is
// produced only when it was read completely.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vez::json {

// ---------------------------------------------------------------------------
// Parsed values (the tree road).

enum class ValueKind : unsigned char {
  kNull,
  kBool,
  kUnsigned,  // a JSON integer from 0 to 2^64-1
  kSigned,    // a negative JSON integer not below -2^63
  kFloat,     // any other number
  kString,
  kArray,
  kObject,
};

struct ValueMember;

// One parsed JSON value. An object holds its members sorted by name, each
// name once (a repeated name keeps the last value; the first name repeated
// is kept in `repeated_name`, and a record member read from the object
// refuses it with "duplicate field `{name}`", as reading the text does).
struct Value {
  ValueKind kind = ValueKind::kNull;
  bool boolean = false;
  uint64_t unsigned_number = 0;
  int64_t signed_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<ValueMember> object;
  std::string repeated_name;  // objects only; empty when no name repeated

  // The member named `name` of an object, or nullptr.
  const Value* find(std::string_view name) const;
};

struct ValueMember {
  std::string name;
  Value value;
};

// ---------------------------------------------------------------------------
// The pull reader over one JSON text.

struct RecordSpec;
struct EnumSpec;
struct VariantSpec;
struct ValueError;

class Reader {
 public:
  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // -- Failure state. After the first failure every further failure is
  // ignored and every read returns false.
  bool failed() const { return failed_; }
  // The failure as an error, message and position: "{} at line {} column {}".
  Error error() const;
  // The failure message without its position.
  const std::string& message() const { return message_; }

  // Fails with a rule violation (unknown field, invalid type, ...); its
  // position is fixed where the enclosing value's reader ends.
  bool fail_custom(std::string message);
  // Fixes the position of an unpositioned failure at the current place.
  void fix_position();

  // -- Whole text.
  // Fails with "trailing characters" unless only whitespace is left.
  bool finish();

  // -- Scalars. Each skips leading whitespace, reads one value and fails
  // with the reader's texts; `expecting` is what an "invalid type" failure
  // says was expected.
  bool read_bool(bool& out);
  bool read_string(std::string& out, std::string_view expecting);
  // Unsigned integer up to `max`; `width` names it in failures ("u16").
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view width);
  // Signed integer within [min, max]; `width` names it ("i32", "i64").
  bool read_signed(int64_t& out, int64_t min, int64_t max, std::string_view width);
  // The literal null (expected text "unit").
  bool read_unit();
  // Skips whitespace and, when the next value is the literal null, consumes
  // it and sets `is_null`. A partial null fails with "expected ident".
  bool read_null_if_present(bool& is_null);
  // Any value, as a tree (duplicate members keep the last value).
  bool read_value(Value& out);
  // Any well-formed value, dropped.
  bool skip_value();

  // -- Sequences. begin_sequence fails with "invalid type: {}, expected
  // {expecting}" unless the next value is an array. next_element tells
  // whether another element follows and positions the reader at it; `first`
  // is the caller's flag, true before the first element. end_sequence
  // consumes the closing bracket (extra values are "trailing characters")
  // and fixes the position of a failure inside the sequence; call it after a
  // successful begin_sequence whether or not reading the elements succeeded.
  bool begin_sequence(std::string_view expecting);
  bool next_element(bool& first, bool& more);
  bool end_sequence();

  // -- Objects, for readers that walk members themselves; used like the
  // sequence calls. next_key reads the next member name (false in `more` at
  // the closing brace); read_colon consumes the ":" before its value.
  bool begin_object(std::string_view expecting);
  bool next_key(bool& first, bool& more, std::string& key);
  bool read_colon();
  bool end_object();

 private:
  friend struct ReaderAccess;

  enum class Code : unsigned char;
  bool syntax_at_peek(Code code);
  bool syntax_here(Code code);
  void set_failure(std::string message, bool positioned, size_t index);
  int skip_whitespace();
  bool begin_container(char open, std::string_view expecting);
  bool next_in_container(char close, bool& first, bool& more, int& c);
  bool enter_nesting();
  void leave_nesting() { ++remaining_depth_; }
  bool end_sequence_raw();
  bool end_object_raw();
  bool fail_invalid_type_ahead(std::string_view expecting);
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string_view& out, std::string& scratch);
  bool parse_string_body(std::string& out);
  bool next_key_view(bool& first, bool& more, std::string_view& key, std::string& scratch);
  bool parse_escape(std::string& out);
  bool decode_hex4(uint16_t& out);
  bool parse_number(Value& out);
  bool read_number(Value& out, std::string_view width);
  bool fail_value(ValueError& e);
  bool read_value_inner(Value& out);

  const unsigned char* data_;
  size_t size_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  bool positioned_ = false;
  size_t error_index_ = 0;
  std::string message_;
};

// Failure of the tree road: a message without position.
struct ValueError {
  std::string message;
  bool fail(std::string text) {
    if (message.empty()) message = std::move(text);
    return false;
  }
};

// ---------------------------------------------------------------------------
// Failure texts shared by the two roads.

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_value(const Value& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "invalid type: {found}, expected {expecting}".
std::string invalid_type(std::string_view found, std::string_view expecting);
// "floating point `{}`" as the program's JSON reader writes numbers.
std::string describe_float(double value);

// ---------------------------------------------------------------------------
// Codecs. A codec is a type with
//   using value_type = T;
//   static bool read(Reader&, T&);
//   static bool read(const Value&, T&, ValueError&);
// Codec<T> is the default codec of T.

template <typename T>
struct Codec;

struct BoolCodec {
  using value_type = bool;
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static bool read(const Value& v, bool& out, ValueError& e);
};

struct StringCodec {
  using value_type = std::string;
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
  static bool read(const Value& v, std::string& out, ValueError& e);
};

// A file-system path written as a JSON string (expected text "path string").
struct PathStringCodec {
  using value_type = std::string;
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "path string"); }
  static bool read(const Value& v, std::string& out, ValueError& e);
};

bool read_unsigned_value(const Value& v, uint64_t& out, uint64_t max, std::string_view width,
                         ValueError& e);
bool read_signed_value(const Value& v, int64_t& out, int64_t min, int64_t max,
                       std::string_view width, ValueError& e);
bool read_unit_value(const Value& v, ValueError& e);

template <typename T, T kMax>
struct UnsignedCodec {
  using value_type = T;
  static constexpr std::string_view width() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static bool read(Reader& r, T& out) {
    uint64_t v = 0;
    if (!r.read_unsigned(v, kMax, width())) return false;
    out = static_cast<T>(v);
    return true;
  }
  static bool read(const Value& value, T& out, ValueError& e) {
    uint64_t v = 0;
    if (!read_unsigned_value(value, v, kMax, width(), e)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

template <typename T>
struct SignedCodec {
  using value_type = T;
  static constexpr std::string_view width() { return sizeof(T) == 4 ? "i32" : "i64"; }
  static constexpr int64_t kMin = static_cast<int64_t>(std::numeric_limits<T>::min());
  static constexpr int64_t kMax = static_cast<int64_t>(std::numeric_limits<T>::max());
  static bool read(Reader& r, T& out) {
    int64_t v = 0;
    if (!r.read_signed(v, kMin, kMax, width())) return false;
    out = static_cast<T>(v);
    return true;
  }
  static bool read(const Value& value, T& out, ValueError& e) {
    int64_t v = 0;
    if (!read_signed_value(value, v, kMin, kMax, width(), e)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

// null means none; anything else is read by `Inner`.
template <typename Inner>
struct OptionalCodec {
  using value_type = std::optional<typename Inner::value_type>;
  static bool read(Reader& r, value_type& out) {
    bool is_null = false;
    if (!r.read_null_if_present(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    typename Inner::value_type v{};
    if (!Inner::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static bool read(const Value& value, value_type& out, ValueError& e) {
    if (value.kind == ValueKind::kNull) {
      out.reset();
      return true;
    }
    typename Inner::value_type v{};
    if (!Inner::read(value, v, e)) return false;
    out = std::move(v);
    return true;
  }
};

bool check_no_surplus(const Value& array, size_t used, ValueError& e);

// A JSON array of any length, elements read by `Inner` (expected text
// "a sequence").
template <typename Inner>
struct ListCodec {
  using value_type = std::vector<typename Inner::value_type>;
  static bool read(Reader& r, value_type& out) {
    out.clear();
    if (!r.begin_sequence("a sequence")) return false;
    bool ok = true;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!r.next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      typename Inner::value_type v{};
      if (!Inner::read(r, v)) {
        ok = false;
        break;
      }
      out.push_back(std::move(v));
    }
    return r.end_sequence() && ok;
  }
  static bool read(const Value& value, value_type& out, ValueError& e) {
    if (value.kind != ValueKind::kArray)
      return e.fail(invalid_type(describe_value(value), "a sequence"));
    out.clear();
    out.reserve(value.array.size());
    for (const Value& element : value.array) {
      typename Inner::value_type v{};
      if (!Inner::read(element, v, e)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

// A byte string held in std::string, written as a JSON array of u8 numbers.
struct BytesCodec {
  using value_type = std::string;
  static bool read(Reader& r, std::string& out);
  static bool read(const Value& value, std::string& out, ValueError& e);
};

// Exactly N u8 numbers (expected text "an array of length N").
template <size_t N>
struct FixedBytesCodec {
  using value_type = std::array<unsigned char, N>;
  static constexpr std::string_view expecting() {
    if constexpr (N == 16)
      return "an array of length 16";
    else if constexpr (N == 32)
      return "an array of length 32";
    else
      static_assert(N == 16 || N == 32, "add the expected text of this length");
  }
  static bool read(Reader& r, value_type& out) {
    if (!r.begin_sequence(expecting())) return false;
    bool ok = true;
    bool first = true;
    for (size_t i = 0; i < N && ok; ++i) {
      bool more = false;
      if (!r.next_element(first, more)) {
        ok = false;
      } else if (!more) {
        ok = r.fail_custom("invalid length " + std::to_string(i) + ", expected " +
                           std::string(expecting()));
      } else {
        uint64_t v = 0;
        ok = r.read_unsigned(v, 255, "u8");
        out[i] = static_cast<unsigned char>(v);
      }
    }
    return r.end_sequence() && ok;
  }
  static bool read(const Value& value, value_type& out, ValueError& e) {
    if (value.kind != ValueKind::kArray)
      return e.fail(invalid_type(describe_value(value), expecting()));
    for (size_t i = 0; i < N; ++i) {
      if (i >= value.array.size())
        return e.fail("invalid length " + std::to_string(i) + ", expected " +
                      std::string(expecting()));
      uint64_t v = 0;
      if (!read_unsigned_value(value.array[i], v, 255, "u8", e)) return false;
      out[i] = static_cast<unsigned char>(v);
    }
    return check_no_surplus(value, N, e);
  }
};

// Exactly two values (expected text "a tuple of size 2").
template <typename First, typename Second>
struct PairCodec {
  using value_type = std::pair<typename First::value_type, typename Second::value_type>;
  static bool read(Reader& r, value_type& out) {
    static constexpr std::string_view kExpecting = "a tuple of size 2";
    if (!r.begin_sequence(kExpecting)) return false;
    bool ok = true;
    bool first = true;
    bool more = false;
    if (!r.next_element(first, more)) {
      ok = false;
    } else if (!more) {
      ok = r.fail_custom("invalid length 0, expected a tuple of size 2");
    } else if (!First::read(r, out.first)) {
      ok = false;
    } else if (!r.next_element(first, more)) {
      ok = false;
    } else if (!more) {
      ok = r.fail_custom("invalid length 1, expected a tuple of size 2");
    } else {
      ok = Second::read(r, out.second);
    }
    return r.end_sequence() && ok;
  }
  static bool read(const Value& value, value_type& out, ValueError& e) {
    if (value.kind != ValueKind::kArray)
      return e.fail(invalid_type(describe_value(value), "a tuple of size 2"));
    if (value.array.size() < 2)
      return e.fail("invalid length " + std::to_string(value.array.size()) +
                    ", expected a tuple of size 2");
    if (!First::read(value.array[0], out.first, e)) return false;
    if (!Second::read(value.array[1], out.second, e)) return false;
    return check_no_surplus(value, 2, e);
  }
};

// Any value as a tree.
struct ValueCodec {
  using value_type = Value;
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static bool read(const Value& value, Value& out, ValueError&) {
    out = value;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : unsigned char {
  kRequired,   // must be given in both forms
  kOptional,   // object form: absent means none; array form: needs its slot
  kDefaulted,  // absent (or left off the end of the array form): keeps its default
};
inline constexpr Presence kRequired = Presence::kRequired;
inline constexpr Presence kOptional = Presence::kOptional;
inline constexpr Presence kDefaulted = Presence::kDefaulted;

enum class Unknown : bool { kSkip, kRefuse };
inline constexpr Unknown kOpen = Unknown::kSkip;
inline constexpr Unknown kClosed = Unknown::kRefuse;

namespace detail {
template <typename C, typename M>
C class_of(M C::*);
template <typename C, typename M>
M member_type_of(M C::*);
}  // namespace detail

struct Member {
  std::string_view name;
  Presence presence = Presence::kRequired;
  bool (*read_text)(Reader&, void* record) = nullptr;
  bool (*read_value)(const Value&, void* record, ValueError&) = nullptr;
};

struct RecordSpec {
  // What a failure says was expected: "struct Name", or
  // "struct variant Enum::Variant" for the data of a variant.
  std::string_view expecting;
  Unknown unknown = Unknown::kSkip;
  std::span<const Member> members;
  // For a record that embeds another value's members at its own level:
  // every undeclared member is collected into one object, which this reads
  // after the record's own members are complete. Such a record has no array
  // form.
  bool (*read_rest)(const Value& rest, void* record, ValueError&) = nullptr;
};

// A `read_rest` that reads the collected members as the record's member
// `Ptr` with `RestCodec`.
template <auto Ptr, typename RestCodec = Codec<decltype(detail::member_type_of(Ptr))>>
bool read_rest_into(const Value& rest, void* record, ValueError& e);

// A member read by `MemberCodec` (the default codec of its type unless given).
template <auto Ptr, typename MemberCodec = Codec<decltype(detail::member_type_of(Ptr))>>
constexpr Member member(std::string_view name, Presence presence = Presence::kRequired) {
  using C = decltype(detail::class_of(Ptr));
  return Member{
      name,
      presence,
      [](Reader& r, void* record) { return MemberCodec::read(r, static_cast<C*>(record)->*Ptr); },
      [](const Value& v, void* record, ValueError& e) {
        return MemberCodec::read(v, static_cast<C*>(record)->*Ptr, e);
      },
  };
}

// Reads a record into `record` (a default-constructed object of the
// record's type, whose defaulted members hold their defaults).
bool read_record(Reader& r, const RecordSpec& spec, void* record);
bool read_record(const Value& value, const RecordSpec& spec, void* record, ValueError& e);

template <typename T>
concept JsonRecord = requires(const T* p) {
  { json_record_spec(p) } -> std::convertible_to<const RecordSpec&>;
};

template <JsonRecord T>
struct Codec<T> {
  using value_type = T;
  static bool read(Reader& r, T& out) {
    T record{};
    if (!read_record(r, json_record_spec(static_cast<const T*>(nullptr)), &record)) return false;
    out = std::move(record);
    return true;
  }
  static bool read(const Value& v, T& out, ValueError& e) {
    T record{};
    if (!read_record(v, json_record_spec(static_cast<const T*>(nullptr)), &record, e)) return false;
    out = std::move(record);
    return true;
  }
};

template <auto Ptr, typename RestCodec>
bool read_rest_into(const Value& rest, void* record, ValueError& e) {
  using C = decltype(detail::class_of(Ptr));
  return RestCodec::read(rest, static_cast<C*>(record)->*Ptr, e);
}

// ---------------------------------------------------------------------------
// Enumerations whose variants carry no data.

struct EnumSpec {
  std::span<const std::string_view> variants;  // names in declaration order
};

// The index of the named variant, or fails.
bool read_enum(Reader& r, const EnumSpec& spec, size_t& index);
bool read_enum(const Value& value, const EnumSpec& spec, size_t& index, ValueError& e);

template <typename E>
concept JsonEnum = std::is_enum_v<E> && requires(const E* p) {
  { json_enum_spec(p) } -> std::convertible_to<const EnumSpec&>;
};

template <JsonEnum E>
struct Codec<E> {
  using value_type = E;
  static bool read(Reader& r, E& out) {
    size_t index = 0;
    if (!read_enum(r, json_enum_spec(static_cast<const E*>(nullptr)), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read(const Value& v, E& out, ValueError& e) {
    size_t index = 0;
    if (!read_enum(v, json_enum_spec(static_cast<const E*>(nullptr)), index, e)) return false;
    out = static_cast<E>(index);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Enumerations with data: a std::variant whose alternative i is variant i.

enum class VariantShape : unsigned char {
  kUnit,     // written as its name (or {"Name": null})
  kNewtype,  // {"Name": value}
  kStruct,   // {"Name": record}; the payload type is a JsonRecord
};

struct VariantCase {
  std::string_view name;
  VariantShape shape = VariantShape::kUnit;
  // Reads the payload (nothing for a unit variant) and stores the
  // alternative into the std::variant at `out`.
  bool (*read_text)(Reader&, void* out) = nullptr;
  bool (*read_value)(const Value*, void* out, ValueError&) = nullptr;
};

struct VariantSpec {
  std::span<const VariantCase> cases;  // in declaration order
};

// Case `I` of the std::variant `V`.
template <typename V, size_t I, typename PayloadCodec = Codec<std::variant_alternative_t<I, V>>>
constexpr VariantCase variant_case(std::string_view name, VariantShape shape) {
  using Alt = std::variant_alternative_t<I, V>;
  return VariantCase{
      name,
      shape,
      [](Reader& r, void* out) {
        Alt payload{};
        if constexpr (!std::is_empty_v<Alt>) {
          if (!PayloadCodec::read(r, payload)) return false;
        }
        static_cast<V*>(out)->template emplace<I>(std::move(payload));
        return true;
      },
      [](const Value* v, void* out, ValueError& e) {
        Alt payload{};
        if constexpr (!std::is_empty_v<Alt>) {
          if (!PayloadCodec::read(*v, payload, e)) return false;
        }
        static_cast<V*>(out)->template emplace<I>(std::move(payload));
        return true;
      },
  };
}

bool read_variant(Reader& r, const VariantSpec& spec, void* out);
bool read_variant(const Value& value, const VariantSpec& spec, void* out, ValueError& e);

template <typename V>
concept JsonVariant = requires(const V* p) {
  { json_variant_spec(p) } -> std::convertible_to<const VariantSpec&>;
};

template <JsonVariant V>
struct Codec<V> {
  using value_type = V;
  static bool read(Reader& r, V& out) {
    V v{};
    if (!read_variant(r, json_variant_spec(static_cast<const V*>(nullptr)), &v)) return false;
    out = std::move(v);
    return true;
  }
  static bool read(const Value& value, V& out, ValueError& e) {
    V v{};
    if (!read_variant(value, json_variant_spec(static_cast<const V*>(nullptr)), &v, e))
      return false;
    out = std::move(v);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Untagged enumerations: the value is tried against each alternative of a
// std::variant in order; the first that reads wins.

using UntaggedAlternative = bool (*)(const Value&, void* out, ValueError&);

struct UntaggedSpec {
  // Failures read "data did not match any variant of untagged enum {name}".
  std::string_view name;
  std::span<const UntaggedAlternative> alternatives;
};

// Alternative `I` of the std::variant `V`, read by `AltCodec`.
template <typename V, size_t I, typename AltCodec = Codec<std::variant_alternative_t<I, V>>>
constexpr UntaggedAlternative untagged_alternative() {
  return [](const Value& v, void* out, ValueError& e) {
    std::variant_alternative_t<I, V> alt{};
    if (!AltCodec::read(v, alt, e)) return false;
    static_cast<V*>(out)->template emplace<I>(std::move(alt));
    return true;
  };
}

bool read_untagged(const Value& value, const UntaggedSpec& spec, void* out, ValueError& e);

template <typename V>
concept JsonUntagged = requires(const V* p) {
  { json_untagged_spec(p) } -> std::convertible_to<const UntaggedSpec&>;
};

template <JsonUntagged V>
struct Codec<V> {
  using value_type = V;
  static bool read(Reader& r, V& out) {
    Value value;
    if (!r.read_value(value)) return false;
    ValueError e;
    if (!read(value, out, e)) return r.fail_custom(std::move(e.message));
    return true;
  }
  static bool read(const Value& value, V& out, ValueError& e) {
    V v{};
    if (!read_untagged(value, json_untagged_spec(static_cast<const V*>(nullptr)), &v, e))
      return false;
    out = std::move(v);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Default codecs of plain types.

template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<uint8_t> : UnsignedCodec<uint8_t, 0xFF> {};
template <>
struct Codec<uint16_t> : UnsignedCodec<uint16_t, 0xFFFF> {};
template <>
struct Codec<uint32_t> : UnsignedCodec<uint32_t, 0xFFFFFFFF> {};
template <>
struct Codec<uint64_t> : UnsignedCodec<uint64_t, UINT64_MAX> {};
template <>
struct Codec<int32_t> : SignedCodec<int32_t> {};
template <>
struct Codec<int64_t> : SignedCodec<int64_t> {};
template <>
struct Codec<Value> : ValueCodec {};
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};
template <typename T>
struct Codec<std::vector<T>> : ListCodec<Codec<T>> {};
template <size_t N>
struct Codec<std::array<unsigned char, N>> : FixedBytesCodec<N> {};
template <typename A, typename B>
struct Codec<std::pair<A, B>> : PairCodec<Codec<A>, Codec<B>> {};

// ---------------------------------------------------------------------------
// Entry points.

// Parses one complete JSON text into a tree; a repeated name keeps its last
// value and is not noted, so records read from the tree take it.
Result<Value> parse_value(std::string_view text);

// Reads one complete text as a T: the value, then only whitespace.
template <typename T, typename C = Codec<T>>
Result<T> read_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (C::read(r, out) && r.finish()) return out;
  r.fix_position();
  return std::unexpected(r.error());
}

// Reads a T from a parsed value; failures carry no position.
template <typename T, typename C = Codec<T>>
Result<T> read_from_value(const Value& value) {
  ValueError e;
  T out{};
  if (C::read(value, out, e)) return out;
  return std::unexpected(Error(std::move(e.message), ErrorKind::kInvalidData));
}

}  // namespace vez::json
