#include "fsops/error_class.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

TEST(ErrorClass, OperatingSystemErrors) {
  const std::tuple<int, ErrorClass> table[] = {
      {ENOSPC, ErrorClass::kNoSpace},
      {EROFS, ErrorClass::kReadOnly},
      {EDQUOT, ErrorClass::kQuotaExceeded},
      {ENOENT, ErrorClass::kNotFound},
      {EPERM, ErrorClass::kPermissionDenied},
      {EACCES, ErrorClass::kPermissionDenied},
      {EEXIST, ErrorClass::kAlreadyExists},
      {EINVAL, ErrorClass::kInvalidInput},
      {ENOTDIR, ErrorClass::kOther},
      {EISDIR, ErrorClass::kOther},
      {ELOOP, ErrorClass::kOther},
      {ENAMETOOLONG, ErrorClass::kOther},
      {ENOTEMPTY, ErrorClass::kOther},
  };
  for (const auto& [code, cls] : table) {
    Error e = Error::os(code, "inner context");
    e.context("outer");
    ClassifiedError c = classify_error_chain(e);
    EXPECT_EQ(c.io_kind, cls) << code;
    EXPECT_EQ(c.raw_os_error, code);
    EXPECT_EQ(c.message, "outer: inner context: " + describe_os_error(code));
  }
  ClassifiedError exists =
      classify_error_chain(Error::os(EEXIST, "create atomic private state file"));
  EXPECT_EQ(exists.message, "create atomic private state file: File exists (os error 17)");
  EXPECT_EQ(exists.io_kind, ErrorClass::kAlreadyExists);
  EXPECT_EQ(exists.raw_os_error, 17);
}

TEST(ErrorClass, ProgramMadeAndPeerErrors) {
  ClassifiedError plain = classify_error_chain(Error("small copy exceeds its total byte limit"));
  EXPECT_EQ(plain, (ClassifiedError{"small copy exceeds its total byte limit", std::nullopt,
                                    std::nullopt}));

  ClassifiedError eof =
      classify_error_chain(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
  EXPECT_EQ(eof.io_kind, ErrorClass::kOther);
  EXPECT_EQ(eof.raw_os_error, std::nullopt);
  // A program-made error never claims a code-only class.
  EXPECT_EQ(classify_error_chain(Error::io(ErrorKind::kNoSpace, "full")).io_kind,
            ErrorClass::kOther);
  EXPECT_EQ(classify_error_chain(Error::io(ErrorKind::kNotFound, "gone")).io_kind,
            ErrorClass::kNotFound);

  Error remote =
      Error::peer("remote: Read-only file system (os error 30)", ErrorClass::kReadOnly, 30);
  remote.context("write destination");
  ClassifiedError peer = classify_error_chain(remote);
  EXPECT_EQ(peer.message, "write destination: remote: Read-only file system (os error 30)");
  EXPECT_EQ(peer.io_kind, ErrorClass::kReadOnly);
  EXPECT_EQ(peer.raw_os_error, 30);
  // The peer's record decides even over a local OS error further in.
  Error mixed = Error::os(ENOENT);
  mixed.wrap(Error::peer("peer", std::nullopt, std::nullopt));
  EXPECT_EQ(classify_error_chain(mixed).io_kind, std::nullopt);
}

TEST(ErrorClass, FirstIoErrorDecides) {
  Error e = Error::os(EEXIST, "inner");
  e.wrap(Error::os(ENOENT, "outer"));
  EXPECT_FALSE(error_chain_io_kind_is(e, ErrorKind::kAlreadyExists));
  EXPECT_TRUE(error_chain_io_kind_is(e, ErrorKind::kNotFound));
  EXPECT_TRUE(error_chain_io_kind_is(Error::os(EACCES, "x"), ErrorKind::kPermissionDenied));
  EXPECT_FALSE(error_chain_io_kind_is(Error("plain"), ErrorKind::kOther));
}

}  // namespace
}  // namespace vez
