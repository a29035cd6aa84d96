// Generated values of every wire type, walked over the same descriptions
// the codecs use, so that new fields are covered without touching the
// tests. Values respect what decoders check (UTF-8 texts, safe registered
// paths, digest texts of the right length, enum indices in range);
// fields that never travel stay default.
#pragma once

#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/messages.h"
#include "wire/wire_traits.h"

namespace vez::testing {

class WireGenerator {
 public:
  // Seeding the Mersenne Twister makes the whole sequence of generated values repeat for the same
  // seed, so any failing case can be rebuilt from its seed alone.
  explicit WireGenerator(uint64_t seed) : rng_(seed) {}

  // field, secret and value are the callbacks a description invokes for each travelling member;
  // all three fill the member the same way, with the kind tag steering the choice of generator.
  template <class T, class K = wire_kind::Auto>
  void field(std::string_view, T& value, K kind = {}) {
    fill(value, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void secret(std::string_view, T& value, K kind = {}) {
    fill(value, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void value(T& value, K kind = {}) {
    fill(value, kind);
  }
  // Members that never travel are left untouched here, so they keep their default values.
  template <class T>
  void local(std::string_view, T&) {}

  // Fills a message with alternative `index` of its variant.
  template <class V>
  void fill_alternative(V& v, size_t index) {
    // The || fold stops at the first position equal to index, emplaces that alternative and fills
    // it; an index past the last alternative leaves v as it was.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (fill_described(v.template emplace<I>()), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }

  template <class T, class K = wire_kind::Auto>
  void fill(T& v, K kind = {}) {
    // Kind tags are tested before the type, so a string marked as text gets UTF-8 pieces while one
    // marked as a path gets raw bytes.
    if constexpr (std::is_same_v<K, wire_kind::Text>) {
      v = text();
    } else if constexpr (std::is_same_v<K, wire_kind::Path> ||
                         std::is_same_v<K, wire_kind::FsPath>) {
      v = bytes_string();
    } else if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (std::is_integral_v<T>) {
      v = integer<T>();
    } else if constexpr (WireEnum<T>) {
      // below returns zero up to one less than the enum's count, so the index always stays within
      // the enum's range.
      v = static_cast<T>(below(wire_variant_count(T{})));
    } else if constexpr (wire_traits::kIsArray<T>) {
      // Array elements get the default kind, since kind is not passed down to them.
      for (auto& e : v) fill(e);
    } else if constexpr (wire_traits::kIsOptional<T>) {
      if (coin()) {
        v.emplace();
        fill(*v, wire_traits::inner_t<K>{});
      } else {
        v.reset();
      }
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      // Byte buffers shrink to at most 3 bytes once more than two vectors deep, keeping nested
      // values small.
      v.resize(below(depth_ > 2 ? 4 : 300));
      for (auto& b : v) b = static_cast<uint8_t>(rng_());
    } else if constexpr (wire_traits::kIsVector<T>) {
      v.clear();
      // Past depth 3 vectors come out empty, which ends recursion through types that contain
      // themselves; depth_ is raised only while the elements are filled.
      size_t n = depth_ > 3 ? 0 : below(4);
      ++depth_;
      for (size_t i = 0; i < n; ++i) fill(v.emplace_back(), wire_traits::inner_t<K>{});
      --depth_;
    } else if constexpr (std::is_same_v<T, PayloadWindow>) {
      std::vector<uint8_t> b(below(2000));
      for (auto& x : b) x = static_cast<uint8_t>(rng_());
      v = PayloadWindow(std::move(b));
    } else if constexpr (wire_traits::kIsVariant<T>) {
      fill_alternative(v, below(std::variant_size_v<T>));
    } else if constexpr (wire_traits::kIsExpected<T>) {
      if (coin()) {
        v.emplace();
        // ResultKinds splits the kind into the tags for the success value and for the error value.
        fill(*v, typename wire_traits::ResultKinds<K>::value{});
      } else {
        v = std::unexpected(typename T::error_type{});
        fill(v.error(), typename wire_traits::ResultKinds<K>::error{});
      }
    } else if constexpr (wire_traits::kIsBox<T>) {
      fill(*v, kind);
    } else if constexpr (std::is_same_v<T, RegisteredPath>) {
      v.root = integer<uint64_t>();
      v.relative.clear();
      // Zero to two segments joined by '/', so an empty relative path is produced too.
      size_t parts = below(3);
      for (size_t i = 0; i < parts; ++i) {
        if (i) v.relative += '/';
        v.relative += "p" + std::to_string(below(1000)) + static_cast<char>(0xC3);
      }
    } else if constexpr (std::is_same_v<T, DigestInput>) {
      v.algorithm = static_cast<HashAlgorithm>(below(kHashAlgorithmCount));
      v.value.clear();
      // Two hex characters per digest byte, e.g. a 32-byte digest gives a 64-character text.
      for (size_t i = 0; i < 2 * hash_digest_length(v.algorithm); ++i) {
        v.value += "0123456789abcdef"[below(16)];
      }
    } else if constexpr (WireDescribed<T>) {
      fill_described(v);
    } else {
      // The condition depends on T, so this only fires for a type that actually reaches this
      // branch when instantiated.
      static_assert(sizeof(T) == 0, "no generator for this type");
    }
  }

 private:
  template <class T>
  void fill_described(T& v) {
    // describe calls back into field, secret, value or local on this generator for each member of
    // v.
    WireDescription<T>::describe(*this, v);
  }

  bool coin() { return rng_() & 1; }
  // Zero yields 0 instead of taking a modulus by zero.
  size_t below(size_t n) { return n ? rng_() % n : 0; }
  template <class T>
  T integer() {
    // Mix small values with values at the varint thresholds and extremes.
    switch (below(4)) {
      case 0:
        // Values below 128 fit in a single varint byte.
        return static_cast<T>(below(128));
      case 1:
        // The full 64-bit draw is narrowed to T, giving arbitrary bit patterns of T's width.
        return static_cast<T>(rng_());
      case 2:
        return std::numeric_limits<T>::max();
      default:
        return std::numeric_limits<T>::min();
    }
  }
  std::string text() {
    // Each piece is complete UTF-8, so any concatenation stays valid, and multi-byte characters
    // are mixed with quote, backslash and newline.
    static const char* const kPieces[] = {"a", "Z", " ", "é", "日本", "🙂", "\n", "\"", "\\"};
    std::string s;
    size_t n = below(6);
    for (size_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  std::string bytes_string() {
    std::string s(below(12), '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::mt19937_64 rng_;
  // Current nesting of vectors being filled, read by the size limits for vectors and byte buffers.
  int depth_ = 0;
};

}  // namespace vez::testing
