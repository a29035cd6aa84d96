#include "base/error.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value must be positive", ErrorKind::kInvalidInput);
  return v;
}

Result<int> doubled(int v) {
  VEZ_TRY(int x, parse_positive(v));
  return x * 2;
}

Status checked(int v) {
  VEZ_TRY_CTX(parse_positive(v), "checking " + std::to_string(v));
  return {};
}

TEST(Error, ChainPrintsOutermostFirst) {
  Error e("cause");
  e.context("inner").context("outer");
  EXPECT_EQ(e.to_string(), "outer: inner: cause");
  EXPECT_EQ(e.cause(), "cause");
}

TEST(Error, OsErrorNamesDescriptionAndCode) {
  Error e = Error::os(ENOENT, "opening /x");
  EXPECT_EQ(e.to_string(), "opening /x: No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_TRUE(e.is(ErrorKind::kNotFound));
  EXPECT_TRUE(Error::os(EACCES).is(ErrorKind::kPermissionDenied));
  EXPECT_TRUE(Error::os(EROFS).is(ErrorKind::kReadOnly));
}

TEST(Error, TryPropagatesAndKeepsKind) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kInvalidInput));
  EXPECT_ERROR_TEXT(checked(0), "checking 0: value must be positive");
  EXPECT_OK(checked(3));
}

TEST(Error, WithContextOnlyTouchesErrors) {
  EXPECT_EQ(*with_context(parse_positive(2), "ctx"), 2);
  EXPECT_ERROR_TEXT(with_context(parse_positive(0), "ctx"), "ctx: value must be positive");
}

}  // namespace
}  // namespace vez
