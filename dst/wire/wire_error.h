// Errors crossing the wire as WireError records.
//
// A failure of a request that the worker serves travels as a WireError:
// the whole printed chain as its message, and the class and
// operating-system code of the failure underneath, when there is one (the
// sending side builds it with classify_error_chain). The receiving side
// turns it back into an Error that keeps both, so results records and
// retry decisions see the peer's failure as if it had happened locally.
#pragma once

#include <optional>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

// The error a peer reported, keeping its class and code.
Error error_from_wire(const WireError& error);

}  // namespace vez
