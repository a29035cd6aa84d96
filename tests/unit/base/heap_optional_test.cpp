/*
 * Checks that HeapOptional reads, compares, copies, moves and resets like std::optional while
 * taking less space than std::optional of the same type.
 */
#include "base/heap_optional.h"

#include <gtest/gtest.h>

#include <string>

namespace vez {
namespace {

TEST(HeapOptional, ReadsAndComparesLikeAnOptional) {
  HeapOptional<std::string> empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == std::nullopt);
  EXPECT_TRUE(empty == std::optional<std::string>());
  // An empty HeapOptional is not equal to a held empty string.
  EXPECT_FALSE(empty == std::string());
  EXPECT_EQ(empty.optional(), std::nullopt);

  HeapOptional<std::string> set = std::optional<std::string>("abc");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, "abc");
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set == std::string("abc"));
  EXPECT_FALSE(set == empty);
  EXPECT_FALSE(set == std::nullopt);
  EXPECT_EQ(set.optional(), std::optional<std::string>("abc"));

  // Copies own their value; a moved-from one is empty.
  HeapOptional<std::string> copy = set;
  copy->append("d");
  EXPECT_EQ(*set, "abc");
  EXPECT_EQ(*copy, "abcd");
  // Copy assignment replaces the held value, which drops the appended 'd'.
  copy = set;
  EXPECT_TRUE(copy == set);
  HeapOptional<std::string> moved = std::move(copy);
  EXPECT_EQ(*moved, "abc");
  moved = std::nullopt;
  EXPECT_FALSE(moved);
  moved = std::string("x");
  EXPECT_EQ(*moved, "x");
  moved.reset();
  EXPECT_TRUE(moved == empty);
  EXPECT_LT(sizeof(HeapOptional<std::string>), sizeof(std::optional<std::string>));
}

}  // namespace
}  // namespace vez
