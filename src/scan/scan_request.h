// The serving side of a scan request: which producer walks what.
//
// Every session that serves file-system requests (the in-process session
// of a local endpoint and the server session of a helper) answers a Scan
// request through serve_scan_request: a request naming a registered source
// walks that source beneath its pinned root (descriptor scan, source mode);
// otherwise, on a session with a registered destination root, the path is
// resolved beneath that root (descriptor scan, destination mode); otherwise
// the path, "~" expanded, is walked as a plain path. The sinks receive the
// batches, ignored paths and warnings on the calling thread; the function
// returns when the scan has ended (ScanDone on success, Err with the whole
// cause chain on failure is the session's business).
//
// Runs on the session's request thread; the state is only read.
#pragma once

#include "base/error.h"
#include "worker/worker_state.h"
#include "scan/scan_producer.h"
#include "wire/messages.h"

namespace vez {

Status serve_scan_request(const WorkerSessionState& state, const req::Scan& request,
                          ScanProducerSinks& sinks);

}  // namespace vez
