/*
 * Converts failures between local Error values and WireError records: wire_error_from prints the
 * whole chain as the message and takes the class and OS code from one link of the chain, and
 * error_from_wire rebuilds a peer Error that keeps both.
 */
#include "wire/wire_error.h"

namespace vez {

ErrorClass error_class_for_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return ErrorClass::kNotFound;
    case ErrorKind::kPermissionDenied:
      return ErrorClass::kPermissionDenied;
    case ErrorKind::kAlreadyExists:
      return ErrorClass::kAlreadyExists;
    case ErrorKind::kInvalidInput:
      return ErrorClass::kInvalidInput;
    case ErrorKind::kNoSpace:
      return ErrorClass::kNoSpace;
    case ErrorKind::kQuotaExceeded:
      return ErrorClass::kQuotaExceeded;
    case ErrorKind::kReadOnly:
      return ErrorClass::kReadOnly;
    default:
      return ErrorClass::kOther;
  }
}

WireError wire_error_from(const Error& error) {
  WireError out;
  out.message = error.to_string();
  const auto& chain = error.chain();
  // Walks the chain from its last link backwards and stops at the first OS, I/O or peer link, so
  // the innermost such cause decides both fields and outer links never override it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->type == ErrorCause::Type::kOs) {
      out.io_kind = error_class_for_kind(it->io_kind);
      out.raw_os_error = it->os_code;
      break;
    }
    if (it->type == ErrorCause::Type::kIo) {
      out.io_kind = error_class_for_kind(it->io_kind);
      break;
    }
    if (it->type == ErrorCause::Type::kPeer) {
      // A peer link passes on only what its own report carried; either field may stay unset.
      if (it->has_class) out.io_kind = it->peer_class;
      if (it->has_os_code) out.raw_os_error = it->os_code;
      break;
    }
  }
  return out;
}

Error error_from_wire(const WireError& error) {
  std::optional<int> code;
  if (error.raw_os_error) code = *error.raw_os_error;
  return Error::peer(error.message, error.io_kind, code);
}

}  // namespace vez
