/*
 * Exercises Error, Result and Status. Context messages stack with the outermost first, and OS
 * errors carry a code and a kind derived from it. The VEZ_TRY macros either yield a value or
 * return the error early, and VEZ_TRY_CTX adds a message on the way. Small helpers build a chain
 * that can fail at different layers: parse_positive fails on zero and below, and boxed fails with
 * an OS error on negative input, so each test case chooses by its input which layer fails.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// The declaring form of VEZ_TRY_CTX: the value moves into the new variable,
// the error gains the message, and the message is built only on failure.
struct CountedMessage {
  int* built;
  std::string text;
  // Each conversion to std::string increments the counter, which lets the test see whether the
  // macro built the message.
  operator std::string() const {  // NOLINT: converts like the real call sites' strings
    ++*built;
    return text;
  }
};

CountedMessage counted(int* built, std::string text) { return {built, std::move(text)}; }

Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return fail_os(EACCES, "open box " + std::to_string(v));
  return std::make_unique<int>(v);
}

Result<int> unboxed(int v, int* built) {
  // When this step fails, the steps after it do not run, so the second counted message is never
  // built.
  VEZ_TRY_CTX(std::unique_ptr<int> box, boxed(v), counted(built, "unbox"));
  VEZ_TRY_CTX(const int checked_value, parse_positive(*box - 1),
              counted(built, "check " + std::to_string(*box)));
  return checked_value * 10;
}

Result<int> assigned(int v) {
  int target = -5;
  VEZ_TRY_CTX(target, parse_positive(v), "assign");
  return target;
}

Result<std::string> outer_layer(int v, int* built) {
  VEZ_TRY_CTX(auto value, unboxed(v, built), "outer " + std::to_string(v));
  return std::to_string(value);
}

TEST(Error, TryCtxDeclaresTheValueOrAddsContext) {
  struct Case {
    int input;
    const char* expected;  // value text, or the whole error text
    bool ok;
    int messages_built;
    ErrorKind kind;
    int os_code;
  };
  // Input 4: the box holds 4, parse_positive(3) gives 3, and the result is 30. Input 1:
  // parse_positive(0) fails, only that step's message is built, and the outer layer adds 'outer
  // 1'. Input -3 fails in boxed, so its EACCES kind and code survive both added contexts.
  const Case cases[] = {
      {4, "30", true, 0, ErrorKind::kOther, 0},
      {2, "10", true, 0, ErrorKind::kOther, 0},
      {1, "outer 1: check 1: value must be positive", false, 1, ErrorKind::kInvalidInput, 0},
      {-3, "outer -3: unbox: open box -3: Permission denied (os error 13)", false, 1,
       ErrorKind::kPermissionDenied, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int built = 0;
    auto r = outer_layer(c.input, &built);
    // The outer layer's message is a plain string, so the count covers only the counted messages
    // in unboxed.
    EXPECT_EQ(built, c.messages_built);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.expected);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
    EXPECT_TRUE(r.error().is(c.kind));
    // os_code is 0 for errors that did not come from the OS.
    EXPECT_EQ(r.error().os_code(), c.os_code);
  }
}

TEST(Error, TryCtxAssignsAnExistingVariable) {
  EXPECT_EQ(*assigned(7), 7);
  EXPECT_ERROR_TEXT(assigned(-2), "assign: value must be positive");
}

TEST(Error, WithContextOnlyTouchesErrors) {
  EXPECT_EQ(*with_context(parse_positive(2), "ctx"), 2);
  EXPECT_ERROR_TEXT(with_context(parse_positive(0), "ctx"), "ctx: value must be positive");
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

TEST(Error, LinksKeepTheirKinds) {
  Error inner = Error::os(ENOENT, "open a");
  // wrap puts the given error and its message outside the existing chain, so its text appears
  // after 'copy' and before the inner error.
  inner.wrap(Error::os(EACCES, "walk"));
  inner.context("copy");
  EXPECT_EQ(inner.to_string(),
            "copy: walk: Permission denied (os error 13): open a: No such file or directory (os error 2)");
  // The code and kind come from the outer OS link, EACCES, not from the innermost ENOENT.
  EXPECT_EQ(inner.os_code(), EACCES);
  EXPECT_TRUE(inner.is(ErrorKind::kPermissionDenied));
  // Five links: 'copy', 'walk', its OS cause, 'open a', and the ENOENT cause at index 4.
  ASSERT_EQ(inner.chain().size(), 5u);
  EXPECT_EQ(inner.chain()[4].type, ErrorCause::Type::kOs);
  EXPECT_EQ(inner.chain()[4].os_code, ENOENT);

  Error peer = Error::peer("remote failed", ErrorClass::kReadOnly, EROFS);
  peer.context("local");
  EXPECT_EQ(peer.to_string(), "local: remote failed");
  // A peer error carries a class in its own link, at index 1 after the 'local' context, yet
  // os_code stays 0.
  EXPECT_EQ(peer.os_code(), 0);
  EXPECT_TRUE(peer.chain()[1].has_class);
  EXPECT_EQ(peer.chain()[1].peer_class, ErrorClass::kReadOnly);

  Error eof = Error::io(ErrorKind::kOther, "failed to fill whole buffer");
  EXPECT_EQ(eof.chain()[0].type, ErrorCause::Type::kIo);
  EXPECT_EQ(error_class_name(ErrorClass::kQuotaExceeded), "quota_exceeded");
}

}  // namespace
}  // namespace vez
