// Stream mappings: `vez cp --mapping M --stream-mapping-fd N`, a copy that
// another program drives over a control socket, as a typed request the
// front end builds (cli/stream_request_builder). The manifest's pathname
// lines are an ordinary mapping copy, which the front end runs; each
// callback line moves one byte stream that the invoking program produces
// or consumes through a pipe handed over on the control channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "report/results_stream.h"
#include "s3/s3_settings.h"
#include "s3/storage_authorization.h"
#include "streams/stream_settings.h"

namespace vez {

class CopyStopSwitch;
class S3CancelState;
class StorageAuthorization;
struct MappingManifest;

// The first (source) or last (destination) operand of the command line.
struct StreamMappingOperand {
  std::string path;                  // raw bytes
  std::optional<CopyEndpoint> host;  // an SSH host; none: this machine, or S3
  bool s3 = false;                   // the bucket of the command's S3 side
};

// Copy options the command line set that callback entries cannot honour;
// the run refuses the first it finds.
struct UnhonouredCopyOptions {
  bool remote_coordinator = false;  // --detach, --coordinate-at src or dst
  bool named_destination = false;   // an operand names a receiver (@NAME)
  bool prune = false;               // --prune
  bool inplace = false;             // --inplace
  bool content_comparison = false;  // --checksum, --integrity-checking compare=HASH
  bool tree_filters = false;        // --ignore, --ignore-from, --delete-excluded
  bool size_filters = false;        // --min-size, --max-size
};

// How the run hands its pathname lines to the ordinary copy.
struct PathnameCopyRun {
  std::shared_ptr<const MappingManifest> manifest;  // the pathname lines
  // The run checked and made the destination container already: the copy
  // drops its own new-or-existing condition.
  bool container_settled = false;
  std::optional<S3Options> s3;             // the S3 side, as the stream controls lowered it
  std::shared_ptr<ResultsStream> results;  // the copy's records go here
  // The copy stops with the run: a local or SSH copy when `stop` is pulled,
  // an S3 copy when `s3_cancel` is cancelled.
  CopyStopSwitch* stop = nullptr;
  std::shared_ptr<S3CancelState> s3_cancel;
  // Every S3 request of the copy is signed under the run's authorization.
  std::shared_ptr<StorageAuthorization> authorization;
};

// The ordinary copy of the pathname lines, as the front end runs the same
// command line with those lines as its manifest.
struct PathnameCopy {
  // What that copy would ask an authorizing machine to allow.
  std::function<Result<StorageAuthorizationRequest>(const PathnameCopyRun&)> authorization_request;
  // Runs it: its exit status (0 or 23 go on), or its error.
  std::function<Result<int>(const PathnameCopyRun&)> run;
};

struct StreamMappingRequest {
  int32_t control_fd = -1;              // --stream-mapping-fd
  std::optional<std::string> manifest;  // --mapping
  bool follow_manifest_links = false;   // --follow

  StreamMappingOperand source, destination;
  bool operands_remote = false;  // every operand names a host or S3
  std::optional<std::string> cwd, root;
  PlacementKind placement = PlacementKind::kNone;
  PlacementCondition condition = PlacementCondition::kNone;
  std::optional<S3Options> s3;
  // --auth-from @NAME (without "@") with an S3 side: the machine that signs.
  std::optional<std::string> authorizing_machine;
  bool coordinate_here = false;  // --coordinate-at local
  UnhonouredCopyOptions unhonoured;
  bool preserve_specials = false;  // --preserve specials (refused for callbacks)
  uint64_t stream_concurrency = 4;

  StreamCopySettings settings;
  ResultsOptions results;  // must name a results stream
  PathnameCopy pathname;
};

// Runs the mapping: exit status 0, 23 when some entry failed, or 1 when the
// run itself failed (printed as "vez: {}" and recorded); either way the
// control channel gets "end" and the results stream one final "result"
// record. Only a results stream that cannot be opened or is not asked for
// ("stream mapping requires an automation results descriptor") and a
// signal subscription that cannot be made are returned as errors. Refused before any entry
// starts: a missing or unreadable manifest, the unhonoured options, mixed
// remote pathname copies not coordinated here, the stream controls
// (check_stream_copy_controls), S3 keys that are not UTF-8, and metadata or
// --skip-newer a callback side cannot carry.
Result<int> run_stream_mapping(StreamMappingRequest request);

}  // namespace vez
