/*
 * Builds and prints errors as a kind plus a chain of causes kept outermost first. Constructors
 * push the innermost cause, context and wrap insert in front, and to_string joins the links with
 * ": ". Operating-system failures keep their errno in a kOs link whose kind comes from the errno.
 */
#include "base/error.h"

#include <cstring>

namespace vez {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(ErrorCause{.message = std::move(message)});
}

// The context link precedes the OS link so it prints first: os(ENOENT, "open x") prints "open x:
// {description} (os error 2)" with kind kNotFound.
Error Error::os(int code, std::string context) {
  Error e;
  e.kind_ = error_kind_for_errno(code);
  if (!context.empty()) e.chain_.push_back(ErrorCause{.message = std::move(context)});
  e.chain_.push_back(ErrorCause{.message = describe_os_error(code),
                                .type = ErrorCause::Type::kOs,
                                .os_code = code,
                                .io_kind = e.kind_});
  return e;
}

// errno is read when this runs, so call it before anything that may change errno.
Error Error::last_os(std::string context) { return os(errno, std::move(context)); }

Error Error::invalid_data(std::string message) {
  return io(ErrorKind::kInvalidData, std::move(message));
}

Error Error::io(ErrorKind kind, std::string message) {
  Error e;
  e.kind_ = kind;
  e.chain_.push_back(
      ErrorCause{.message = std::move(message), .type = ErrorCause::Type::kIo, .io_kind = kind});
  return e;
}

// The kind stays kOther; the class and code are flagged only when given.
Error Error::peer(std::string message, std::optional<ErrorClass> cls,
                  std::optional<int> raw_os_error) {
  Error e;
  ErrorCause c{.message = std::move(message), .type = ErrorCause::Type::kPeer};
  if (raw_os_error) {
    c.has_os_code = true;
    c.os_code = *raw_os_error;
  }
  if (cls) {
    c.has_class = true;
    c.peer_class = *cls;
  }
  e.chain_.push_back(std::move(c));
  return e;
}

// Only a kOs link counts, so a peer error's raw code is never returned here.
int Error::os_code() const {
  for (const auto& c : chain_) {
    if (c.type == ErrorCause::Type::kOs) return c.os_code;
  }
  return 0;
}

Error& Error::context(std::string message) & {
  // Each call inserts at the front: adding "a" then "b" to cause "c" prints "b: a: c".
  chain_.insert(chain_.begin(), ErrorCause{.message = std::move(message)});
  return *this;
}

Error&& Error::context(std::string message) && {
  context(std::move(message));
  return std::move(*this);
}

Error& Error::wrap(Error outer) & {
  // The kind changes only when the outer kind is not kOther.
  if (outer.kind_ != ErrorKind::kOther) kind_ = outer.kind_;
  chain_.insert(chain_.begin(), std::make_move_iterator(outer.chain_.begin()),
                std::make_move_iterator(outer.chain_.end()));
  return *this;
}

Error&& Error::wrap(Error outer) && {
  wrap(std::move(outer));
  return std::move(*this);
}

Error& Error::set_kind(ErrorKind kind) & {
  kind_ = kind;
  return *this;
}

Error&& Error::set_kind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

std::string_view Error::cause() const {
  // A default-constructed Error has no links.
  if (chain_.empty()) return {};
  return chain_.back().message;
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i].message;
  }
  return out;
}

std::string_view error_class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::kNotFound:
      return "not_found";
    case ErrorClass::kPermissionDenied:
      return "permission_denied";
    case ErrorClass::kAlreadyExists:
      return "already_exists";
    case ErrorClass::kInvalidInput:
      return "invalid_input";
    case ErrorClass::kNoSpace:
      return "no_space";
    case ErrorClass::kQuotaExceeded:
      return "quota_exceeded";
    case ErrorClass::kReadOnly:
      return "read_only";
    case ErrorClass::kOther:
      return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from a wire index above 7.
  return "other";
}

ErrorKind error_kind_for_errno(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EINVAL:
      return ErrorKind::kInvalidInput;
    case ENOSPC:
      return ErrorKind::kNoSpace;
    case EDQUOT:
      return ErrorKind::kQuotaExceeded;
    case EROFS:
      return ErrorKind::kReadOnly;
    case EINTR:
      return ErrorKind::kInterrupted;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ENOTSUP:
      return ErrorKind::kUnsupported;
    default:
      // Any errno not listed above, including EAGAIN, maps to kOther.
      return ErrorKind::kOther;
  }
}

std::string describe_os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // A null pointer falls back to "Unknown error"; the result always ends in " (os error {code})".
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

}  // namespace vez
