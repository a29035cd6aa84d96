/*
 * Reduces an Error's cause chain to a message, an optional class and an optional errno.
 * classify_error_chain makes two passes: the first peer cause, if any, decides alone; otherwise
 * the first OS or I/O cause decides. The results helper reuses that result, and
 * error_chain_io_kind_is applies the same first-I/O-cause rule to a kind.
 */
#include "fsops/error_class.h"

namespace vez {
namespace {

bool is_io_cause(const ErrorCause& c) {
  return c.type == ErrorCause::Type::kOs || c.type == ErrorCause::Type::kIo;
}

// Only four kinds have a class of their own; every other kind becomes kOther.
ErrorClass class_of_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return ErrorClass::kNotFound;
    case ErrorKind::kPermissionDenied:
      return ErrorClass::kPermissionDenied;
    case ErrorKind::kAlreadyExists:
      return ErrorClass::kAlreadyExists;
    case ErrorKind::kInvalidInput:
      return ErrorClass::kInvalidInput;
    default:
      return ErrorClass::kOther;
  }
}

}  // namespace

ClassifiedError classify_error_chain(const Error& error) {
  ClassifiedError out{error.to_string(), std::nullopt, std::nullopt};
  for (const auto& c : error.chain()) {
    // A peer cause returns at once even when it carries neither class nor code, leaving both
    // absent and ignoring later I/O causes.
    if (c.type != ErrorCause::Type::kPeer) continue;
    if (c.has_class) out.io_kind = c.peer_class;
    if (c.has_os_code) out.raw_os_error = c.os_code;
    return out;
  }
  for (const auto& c : error.chain()) {
    if (!is_io_cause(c)) continue;
    if (c.type == ErrorCause::Type::kOs) {
      out.raw_os_error = c.os_code;
      // These three codes get their own classes before the kind mapping; raw_os_error is kept
      // either way.
      switch (c.os_code) {
        case ENOSPC:
          out.io_kind = ErrorClass::kNoSpace;
          return out;
        case EROFS:
          out.io_kind = ErrorClass::kReadOnly;
          return out;
        case EDQUOT:
          out.io_kind = ErrorClass::kQuotaExceeded;
          return out;
        default:
          break;
      }
      out.io_kind = class_of_kind(error_kind_for_errno(c.os_code));
      return out;
    }
    // A program-made I/O cause has no errno, so raw_os_error stays empty.
    out.io_kind = class_of_kind(c.io_kind);
    return out;
  }
  return out;
}

std::optional<std::string_view> classify_error_for_results(const Error& error) {
  std::optional<ErrorClass> cls = classify_error_chain(error).io_kind;
  if (!cls) return std::nullopt;
  return error_class_name(*cls);
}

bool error_chain_io_kind_is(const Error& error, ErrorKind kind) {
  for (const auto& c : error.chain()) {
    if (!is_io_cause(c)) continue;
    // Unlike classify_error_chain, peer causes are skipped here, and only the first OS or I/O
    // cause is compared.
    ErrorKind k = c.type == ErrorCause::Type::kOs ? error_kind_for_errno(c.os_code) : c.io_kind;
    return k == kind;
  }
  return false;
}

}  // namespace vez
