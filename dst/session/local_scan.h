// The scan of a tree on this machine, as a session serves it: the
// in-process session's scan_tree and the helper's Scan request both end
// here.
//
// Which tree is walked: a registered source path is resolved on the
// session (a destination worker refuses it with "source scan is not valid
// on a destination worker") and its tree walked beneath the registered
// root; without one, a session that retains a destination root walks the
// root text beneath that root ("destination path is outside the retained
// root" and the relative-path errors apply); otherwise the text, checked
// against the retained prefix and with "~" expanded (an empty text is
// "."), is walked as a plain path. The ignore patterns, the scan option and
// the sinks go to the scan producer unchanged; the producer runs to its end
// (its threads joined) before the call returns, and its error is the
// result.
//
// Runs on the session's thread; the sinks are called on it.
#pragma once

#include "base/error.h"
#include "session/remote_session.h"

namespace vez {

struct WorkerSessionState;

Status run_local_scan(WorkerSessionState& state, const ScanTreeRequest& request,
                      const ScanSinks& sinks);

}  // namespace vez
