#pragma once

// Byte strings for tests: content that is the same for the same seed, and a
// comparison that reports where two contents part.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vez::testing {

// `n` bytes drawn from a generator seeded with `seed`.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Compares two byte strings without gtest's line diff, whose cost grows
// with the product of the line counts: a failed comparison of two large
// binary files would otherwise take minutes and gigabytes. On a mismatch
// it says the sizes and the first offset that differs.
inline ::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t common = std::min(actual.size(), expected.size());
  size_t at = std::mismatch(actual.begin(), actual.begin() + common, expected.begin()).first -
              actual.begin();
  return ::testing::AssertionFailure() << "bytes differ: " << actual.size() << " bytes against "
                                       << expected.size() << " expected, first difference at offset "
                                       << at;
}

}  // namespace vez::testing
