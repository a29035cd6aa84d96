/*
 * Chooses which producer serves a Scan request by trying three resolutions in a fixed order and
 * using the first that applies. An error from any resolution step ends the request before a
 * producer starts.
 */
#include "scan/scan_request.h"

#include "worker/destination_root.h"
#include "fsops/path_text.h"
#include "worker/source_requests.h"

namespace vez {

Status serve_scan_request(const WorkerSessionState& state, const req::Scan& request,
                          ScanProducerSinks& sinks) {
  ScanOptions options;
  options.follow_root_symlink = request.follow_root_symlink;
  options.ignore_patterns = request.ignore_patterns;
  options.report_ignored = request.report_ignored;

  // A request naming a source is always served from it, and request.root is then never examined.
  VEZ_TRY(auto source, handle_source_scan_request(state, request.source));
  if (source) {
    return start_descriptor_scan_producer(source->target.root, source->relative,
                                          source->target.expected_leaf, options, sinks);
  }
  VEZ_TRY(auto destination, resolve_destination_relative_path(state, request.root));
  if (destination) {
    return start_descriptor_scan_producer(destination->first, destination->second, std::nullopt,
                                          options, sinks);
  }
  VEZ_TRY(std::string root, check_destination_path_in_root(state, request.root));
  return start_scan_producer(expand_home_path(root), options, sinks);
}

}  // namespace vez
