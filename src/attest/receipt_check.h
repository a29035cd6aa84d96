// Holding a receipt's spool to its verified terminal: every record is read
// once, checked for form, sequence and consistency, hashed and counted,
// and the receipt is accepted only when count, bytes, hash, summary,
// coverage, closure and status all agree with the terminal.
#pragma once

#include "attest/receipt_frame.h"
#include "base/error.h"

namespace vez::attest {

// Checks the spool at `fd` (any position) against `terminal`; on success
// the descriptor is back at offset 0. The first refusal is returned.
Status check_receipt_stream(int fd, const ReceiptTerminal& terminal);

}  // namespace vez::attest
