#pragma once

// Compares two byte strings for a test without gtest's line diff, whose
// cost grows with the product of the line counts: a failed comparison of
// two large binary files would otherwise take minutes and gigabytes. On a
// mismatch it says the sizes and the first offset that differs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace vez::testing {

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
