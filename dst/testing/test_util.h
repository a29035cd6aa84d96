// Helpers for unit tests: assertions that print a Result's whole error chain.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.h"

#define ASSERT_OK(expr)                                             \
  do {                                                              \
    const auto& vez_assert_result_ = (expr);                        \
    ASSERT_TRUE(vez_assert_result_.has_value())                     \
        << #expr << " failed: " << vez_assert_result_.error().to_string(); \
  } while (0)

#define EXPECT_OK(expr)                                             \
  do {                                                              \
    const auto& vez_expect_result_ = (expr);                        \
    EXPECT_TRUE(vez_expect_result_.has_value())                     \
        << #expr << " failed: " << vez_expect_result_.error().to_string(); \
  } while (0)

// Asserts that `expr` failed and that its printed error equals `text`.
#define EXPECT_ERROR_TEXT(expr, text)                                   \
  do {                                                                  \
    const auto& vez_expect_result_ = (expr);                            \
    ASSERT_FALSE(vez_expect_result_.has_value()) << #expr << " succeeded"; \
    EXPECT_EQ(vez_expect_result_.error().to_string(), (text));          \
  } while (0)

namespace vez::testing {

// A command line's words as strings.
inline std::vector<std::string> words(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace vez::testing
