// Unsigned 64-bit arithmetic that stops at the largest value (or at zero)
// instead of wrapping. Counters of bytes, nanoseconds and work units use it:
// a total that cannot be represented reads as "as large as can be", never as
// a small number.
#pragma once

#include <cstdint>
#include <limits>

namespace vez {

// The value a saturated sum or product takes.
inline constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}

constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > kSaturated / a ? kSaturated : a * b;
}

}  // namespace vez
