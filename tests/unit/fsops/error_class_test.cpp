/*
 * Checks how an error chain is reduced to a message, a class and a raw OS code. OS errors map by
 * errno, program-made errors map only to classes that do not depend on an OS code, and a peer's
 * own record wins over local codes. It also checks the short names written to results records, and
 * which error in a chain decides a kind test.
 */
#include "fsops/error_class.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// Errno values without a class of their own fall to kOther, yet still keep their raw code in the
// loop below.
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
    // The added context goes in front, so the message reads outer, then the OS error's own
    // context, then the OS description.
    e.context("outer");
    ClassifiedError c = classify_error_chain(e);
    EXPECT_EQ(c.io_kind, cls) << code;
    EXPECT_EQ(c.raw_os_error, code);
    EXPECT_EQ(c.message, "outer: inner context: " + describe_os_error(code));
  }
  // Without outer context, the message is the single context followed by the OS description and
  // its number.
  ClassifiedError exists =
      classify_error_chain(Error::os(EEXIST, "create atomic private state file"));
  EXPECT_EQ(exists.message, "create atomic private state file: File exists (os error 17)");
  EXPECT_EQ(exists.io_kind, ErrorClass::kAlreadyExists);
  EXPECT_EQ(exists.raw_os_error, 17);
}

TEST(ErrorClass, ProgramMadeAndPeerErrors) {
  // A plain error carries neither a class nor a code, so both optionals are empty.
  ClassifiedError plain = classify_error_chain(Error("small copy exceeds its total byte limit"));
  EXPECT_EQ(plain, (ClassifiedError{"small copy exceeds its total byte limit", std::nullopt,
                                    std::nullopt}));

  // An end-of-data kind has no class of its own, so it reads as kOther with no raw code.
  ClassifiedError eof =
      classify_error_chain(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
  EXPECT_EQ(eof.io_kind, ErrorClass::kOther);
  EXPECT_EQ(eof.raw_os_error, std::nullopt);
  // A program-made error never claims a code-only class.
  EXPECT_EQ(classify_error_chain(Error::io(ErrorKind::kNoSpace, "full")).io_kind,
            ErrorClass::kOther);
  // kNotFound, unlike kNoSpace, is kept for a program-made error.
  EXPECT_EQ(classify_error_chain(Error::io(ErrorKind::kNotFound, "gone")).io_kind,
            ErrorClass::kNotFound);

  // The peer supplies its message, class and code as one record; local context is only prefixed to
  // the message.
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

// The "os_kind" names of results records, for the chains failures arrive in.
TEST(ErrorClass, NamesForResults) {
  // Adds two contexts, as a copy failure would carry them, to show that wrapping leaves the class
  // name unchanged.
  auto two_contexts = [](Error e) {
    e.context("open source");
    e.context("copy a/b");
    return e;
  };
  // The peer error sits inside, wrapped by an outer local ENOENT; the table row expects the peer's
  // read_only.
  Error peer_inside = Error::peer("remote: read-only", ErrorClass::kReadOnly, EROFS);
  peer_inside.wrap(Error::os(ENOENT, "outer"));
  const std::tuple<const char*, Error, std::optional<std::string_view>> table[] = {
      {"ENOENT in two contexts", two_contexts(Error::os(ENOENT, "open")), "not_found"},
      {"EACCES", Error::os(EACCES), "permission_denied"},
      {"EPERM", Error::os(EPERM), "permission_denied"},
      {"EEXIST", Error::os(EEXIST), "already_exists"},
      {"EINVAL", Error::os(EINVAL), "invalid_input"},
      {"ENOSPC", two_contexts(Error::os(ENOSPC, "write")), "no_space"},
      {"EDQUOT", Error::os(EDQUOT, "write"), "quota_exceeded"},
      {"EROFS", Error::os(EROFS, "write"), "read_only"},
      {"EIO", Error::os(EIO, "read"), "other"},
      {"peer class beats an outer OS error", peer_inside, "read_only"},
      {"program-made not found", Error::io(ErrorKind::kNotFound, "gone"), "not_found"},
      {"program-made end of data", Error::io(ErrorKind::kUnexpectedEof, "short"), "other"},
      {"plain refusal", Error("--max-delete must be a number", ErrorKind::kUsage), std::nullopt},
  };
  // A nullopt name means the error gets no os_kind at all, as the plain usage refusal shows.
  for (const auto& [name, error, expected] : table) {
    EXPECT_EQ(classify_error_for_results(error), expected) << name;
  }
}

TEST(ErrorClass, FirstIoErrorDecides) {
  Error e = Error::os(EEXIST, "inner");
  // After wrap, the ENOENT error is outermost and is the one tested, so the inner EEXIST never
  // matches.
  e.wrap(Error::os(ENOENT, "outer"));
  EXPECT_FALSE(error_chain_io_kind_is(e, ErrorKind::kAlreadyExists));
  EXPECT_TRUE(error_chain_io_kind_is(e, ErrorKind::kNotFound));
  EXPECT_TRUE(error_chain_io_kind_is(Error::os(EACCES, "x"), ErrorKind::kPermissionDenied));
  // An error made without any I/O kind matches no kind, not even kOther.
  EXPECT_FALSE(error_chain_io_kind_is(Error("plain"), ErrorKind::kOther));
}

}  // namespace
}  // namespace vez
