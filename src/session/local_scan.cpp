/*
 * Runs a tree scan in this process: it copies the ScanTreeRequest's fields into a wire Scan
 * request and serves that against the worker state, passing the batch, ignored and warning sinks
 * through.
 */
#include "session/local_scan.h"

#include "scan/scan_request.h"
#include "worker/worker_state.h"

namespace vez {

Status run_local_scan(WorkerSessionState& state, const ScanTreeRequest& request,
                      const ScanSinks& sinks) {
  req::Scan scan;
  scan.root = request.root;
  scan.source = request.source;
  scan.follow_root_symlink = request.follow_root_symlink;
  scan.ignore_patterns = request.ignore_patterns;
  scan.report_ignored = request.report_ignored;
  ScanProducerSinks producer_sinks{sinks.batch, sinks.ignored, sinks.warning};
  return serve_scan_request(state, scan, producer_sinks);
}

}  // namespace vez
