// How wire records and messages describe themselves.
//
// Every record and message of the wire is described once, by a static member
// template that names its fields in wire order:
//
//   struct Meta {
//     uint32_t mode = 0;
//     ...
//     static constexpr std::string_view kWireName = "Meta";
//     template <class V, class S>
//     static void describe(V& v, S& s) {
//       v.field("mode", s.mode);
//       ...
//     }
//   };
//
// `S` is the record type or its const form. The exact-size computation, the
// growable-buffer and bounded encoders, the decoder with its decode-budget
// charges, the test generators and the diagnostic text forms are visitors
// over these descriptions, so they cannot drift apart. A visitor offers:
//
//   v.field(name, value [, kind])   a named field; the decoder charges its slot
//   v.value(value [, kind])         the one unnamed payload of a variant or
//                                   wrapper; no slot charge of its own
//   v.secret(name, value [, kind])  a named field no text form may show
//   v.local(name, value)            an in-memory field that never travels; a
//                                   decoded record leaves it default
//
// A type whose description is not its own member (a shared type from
// src/base) specialises WireDescription instead.
//
// The wire form of a value follows from its C++ type:
//   bool                      one byte, 0 or 1
//   uint8_t                   one raw byte
//   uint16_t, uint32_t, uint64_t   unsigned LEB128 varints
//   int32_t, int64_t          zigzag, then a varint
//   an enum with wire_variant_count(E)   its index as a varint
//   std::array<T, N>          N values, no count (byte arrays: raw bytes)
//   std::optional<T>          byte 0, or byte 1 and the value
//   std::vector<T>            varint count, then the elements
//   std::vector<uint8_t>      bulk bytes: varint length, then the bytes
//   PayloadWindow             bulk bytes kept in the frame they arrived in
//   std::variant<A...>        varint index, then the alternative's fields
//   std::expected<T, E>       index 0 and T, or index 1 and E
//   Box<T>                    T
//   a described record        its fields in order
// std::string has no default form: a description names it kText (UTF-8,
// refused otherwise), kPath (raw bytes: paths, names; shown as a list of
// byte values) or kFsPath (the same bytes on the wire, shown as a quoted
// path by the text forms). Containers of
// strings name their element's form: seq(kPath), opt(kText),
// result(kPath, kText), opt(seq(kPath)).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/descriptor_ticket.h"
#include "base/error.h"
#include "base/hash_algorithm.h"

// Opens the description of a record or variant named `name`:
//   struct Meta { ...; VEZ_WIRE_NAME("Meta") { v.field("mode", s.mode); ... } };
#define VEZ_WIRE_NAME(name)                           \
  static constexpr std::string_view kWireName = name; \
  template <class V, class S>                         \
  static void describe(V& v, S& s)

// A record or variant without fields.
#define VEZ_WIRE_UNIT(Type, name)                                    \
  struct Type {                                                      \
    static constexpr std::string_view kWireName = name;              \
    template <class V, class S>                                      \
    static void describe(V&, S&) {}                                  \
    friend bool operator==(const Type&, const Type&) = default;      \
  }

namespace vez {

namespace wire_kind {
struct Auto {};
struct Text {};
struct Path {};
struct FsPath {};
template <class K>
struct Opt {};
template <class K>
struct Seq {};
template <class KValue, class KError>
struct Result {};
}  // namespace wire_kind

inline constexpr wire_kind::Text kText{};
inline constexpr wire_kind::Path kPath{};
inline constexpr wire_kind::FsPath kFsPath{};
template <class K = wire_kind::Auto>
constexpr wire_kind::Opt<K> opt(K = {}) {
  return {};
}
template <class K = wire_kind::Auto>
constexpr wire_kind::Seq<K> seq(K = {}) {
  return {};
}
template <class KValue, class KError>
constexpr wire_kind::Result<KValue, KError> result(KValue, KError) {
  return {};
}

// The description of a wire type: its name and its fields. Types with a
// `kWireName` member and a `describe` member template are described by
// themselves.
template <class T>
struct WireDescription {};

template <class T>
  requires requires { T::kWireName; }
struct WireDescription<T> {
  static constexpr std::string_view kName = T::kWireName;
  template <class V, class S>
  static void describe(V& v, S& s) {
    T::describe(v, s);
  }
};

template <class T>
concept WireDescribed = requires { WireDescription<T>::kName; };

// Variant counts of the enumerations the wire carries as indices. An index
// at or above the count is refused on decode.
constexpr uint32_t wire_variant_count(ErrorClass) { return kErrorClassCount; }
constexpr uint32_t wire_variant_count(HashAlgorithm) { return kHashAlgorithmCount; }
constexpr uint32_t wire_variant_count(DescriptorTicketKind) {
  return kDescriptorTicketKindCount;
}

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_variant_count(e) } -> std::convertible_to<uint32_t>;
};

// A value kept on the heap so that a large, rarely sent message does not
// widen the variant it belongs to. Copies copy the value. A moved-from Box
// may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace vez
