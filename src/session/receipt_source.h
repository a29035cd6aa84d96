// A receipt as it arrives over a session: a receiving server answers with
// one `Receipt` reply per frame, the terminal frame last. The source reads
// one reply per call and ends the receipt after the terminal frame, an
// error or an unexpected reply; later calls answer the end without reading.
#pragma once

#include "attest/receipt_delivery.h"

namespace vez {

class RemoteSession;

// The frame source over `session`, which must outlive it. Yields a
// `Receipt` reply's frame bytes; an `Err` reply as its message; any other
// reply as "unexpected receipt response"; a frame that does not decode as
// its decoding error; the session's own errors as they are.
attest::ReceiptFrameSource receipt_frame_source(RemoteSession& session);

}  // namespace vez
