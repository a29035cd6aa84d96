// What every stream copy takes from the command line, a descriptor copy and
// each callback entry of a stream mapping alike, as typed fields the front
// end fills; and what such a copy can honour of the copy options. A stream
// moves one object's bytes, so it has no file comparison, no small-file
// batches and, for S3, only the part controls. Nothing here knows the
// parsed command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "copy/copy_request.h"
#include "s3/s3_settings.h"
#include "tune/transfer_tuning.h"

namespace vez {

// How a stream copy reaches the SSH host of its path side and how its data
// travels there.
struct StreamTransport {
  bool compress = true;
  bool no_tcp = false;
  bool tcp_plain = false;
  std::string tcp_ports = "47600-47699";
  std::optional<std::string> tcp_congestion;
  std::optional<std::string> rsh;  // split into words when the session starts
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  std::optional<std::string> pscope;
  // The signed grant of a command-restricted receiver, as handed over.
  std::optional<std::string> restricted_grant;
};

struct StreamCopySettings {
  // --performance-tuning: its keys in command-line order, and the parsed
  // figures (none when the option is absent).
  std::vector<std::string> tuning_keys;
  std::optional<TransferTuning> tuning;
  // --resource-limits figures a stream copy reads.
  std::optional<uint64_t> worker_limit;
  std::optional<uint64_t> s3_request_limit;
  std::optional<uint64_t> s3_parts_per_object_limit;
  uint64_t bandwidth = 0;  // bytes per second, 0: none
  // --integrity-checking: compare names a digest; transfer names a digest.
  bool compares_content = false;
  bool transfer_check = false;

  // The metadata carried over; `times` only when asked for.
  Preservation preserve{.permissions = false, .times = false, .owner = false, .group = false};
  bool skip_newer = false, only_new = false, only_existing = false;
  // Symbolic links on the way to a source path or to the destination.
  bool follow_source = false, follow_destination = false;
  // This vez runs a copy of a command-restricted receiver's grant (a
  // delegated copy), which bounds its connections.
  bool restricted_receiver = false;
  StreamTransport transport;

  bool dry_run = false, quiet = false;
  uint8_t verbose = 0;
  bool progress = false, no_progress = false;
  std::optional<uint64_t> progress_width;
};

// Refuses the options a stream copy cannot honour, first failure wins:
// "--performance-tuning streaming copy paths cannot be combined with
// pipeline-depth", "--performance-tuning bw-pacing requires a nonzero
// resource-limits bandwidth", "--performance-tuning range copy paths cannot
// be combined with batch controls", "performance control {key} is not
// supported with this descriptor copy: ..." (keys other than workers,
// bw-pacing, request-size and pipeline-depth, or other than s3-* with an S3
// side), "descriptor copies always transfer the selected bytes; content
// comparison is not supported" and, with an S3 side, "extra S3 stream
// verification is not supported: ...". Then, with an S3 side (`s3`),
// lowers its per-object part concurrency to the s3-requests override and
// to the s3-requests and s3-parts-per-object limits.
Status check_stream_copy_controls(const StreamCopySettings& settings, std::optional<S3Options>& s3);

}  // namespace vez
