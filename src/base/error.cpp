#include "base/error.h"

#include <cstring>

namespace vez {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::os(int code, std::string context) {
  Error e;
  e.kind_ = error_kind_for_errno(code);
  e.os_code_ = code;
  if (!context.empty()) e.chain_.push_back(std::move(context));
  e.chain_.push_back(describe_os_error(code));
  return e;
}

Error Error::last_os(std::string context) {
  return os(errno, std::move(context));
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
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
  if (chain_.empty()) return {};
  return chain_.back();
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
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
      return ErrorKind::kOther;
  }
}

std::string describe_os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

}  // namespace vez
