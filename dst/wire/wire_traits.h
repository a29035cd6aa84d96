// Type traits for visitors over wire descriptions (wire/wire_kinds.h): which
// container a value is, and which form a kind names for a container's
// elements. Shared by the codecs, the text forms and the test generators.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/wire_kinds.h"

namespace vez::wire_traits {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;
template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;
template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<Box<T>> = true;

// The form of the value inside opt(K) or of the elements of seq(K).
template <class K>
struct Inner {
  using type = wire_kind::Auto;
};
template <class K>
struct Inner<wire_kind::Opt<K>> {
  using type = K;
};
template <class K>
struct Inner<wire_kind::Seq<K>> {
  using type = K;
};
template <class K>
using inner_t = typename Inner<K>::type;

// The forms of the two sides of result(KValue, KError).
template <class K>
struct ResultKinds {
  using value = wire_kind::Auto;
  using error = wire_kind::Auto;
};
template <class KV, class KE>
struct ResultKinds<wire_kind::Result<KV, KE>> {
  using value = KV;
  using error = KE;
};

// kText, kPath or kFsPath.
template <class K>
inline constexpr bool kIsStringKind = std::is_same_v<K, wire_kind::Text> ||
                                      std::is_same_v<K, wire_kind::Path> ||
                                      std::is_same_v<K, wire_kind::FsPath>;

}  // namespace vez::wire_traits
