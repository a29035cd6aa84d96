/*
 * Decides which tree a scan request names, running the same checks a real walk would need. The
 * checks are the source scan target, then a path relative to the retained destination root, then a
 * plain path checked against the retained prefix and expanded. Each branch ends with a kNotBuilt
 * error. A request the checks refuse gets that refusal instead.
 */
#include "session/local_scan.h"

#include "fsops/path_text.h"
#include "worker/destination_root.h"
#include "worker/source_requests.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

// The scan producers are not part of this build yet; every walk ends here.
Error scans_not_built() {
  return Error("this build does not include scans yet", ErrorKind::kNotBuilt);
}

}  // namespace

Status run_local_scan(WorkerSessionState& state, const ScanTreeRequest& request,
                      const ScanSinks& sinks) {
  (void)sinks;
  // Errors from the source check, such as a refusal on a destination worker, come back before any
  // not-built error.
  VEZ_TRY(std::optional<SourceScanTarget> source,
          handle_source_scan_request(state, request.source));
  if (source) return fail(scans_not_built());
  VEZ_TRY(auto destination, resolve_destination_relative_path(state, request.root));
  if (destination) return fail(scans_not_built());
  // Reached only when neither a source target nor a destination-relative path applied.
  VEZ_TRY(std::string checked, check_destination_path_in_root(state, request.root));
  const std::string path = expand_home_path(checked);
  (void)path;
  return fail(scans_not_built());
}

}  // namespace vez
