// Errors crossing the wire as WireError records.
//
// A failure of a request that the worker serves travels as a WireError:
// the whole printed chain as its message, and the class and
// operating-system code of the I/O failure underneath, when there is one.
// The receiving side turns it back into an Error that keeps both, so
// results records and retry decisions see the peer's failure as if it had
// happened locally.
#pragma once

#include <optional>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

// The class of an I/O error kind; kOther for every kind without a class
// of its own.
ErrorClass error_class_for_kind(ErrorKind kind);

// The WireError form of `error`: its printed chain; io_kind and
// raw_os_error from the innermost operating-system, I/O or peer link that
// carries them.
WireError wire_error_from(const Error& error);

// The error a peer reported, keeping its class and code.
Error error_from_wire(const WireError& error);

}  // namespace vez
