// The engine of stream copies, shared by the descriptor copy (one stream
// named on the command line) and the stream mapping run (one stream per
// callback entry): the copy's controls, its report, the local ends of the
// stream, the session with a path endpoint and the two copies (one thread
// between two local streams; data workers between a local stream and a
// path endpoint). descriptor_copy.cpp holds the bodies.
//
// Threads: a copy runs on the thread that calls it and starts its data
// workers itself; its cancel flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/metadata_flags.h"
#include "cli/invocation.h"
#include "fsops/metadata_apply.h"
#include "mapping/stream_endpoint.h"

namespace vez {

class ProgressReporter;
class ResultsStream;
class S3CancelState;
class StorageAuthorization;
class TuningHistory;
struct S3StreamCopy;
struct StorageAuthorizationRequest;

struct StreamControls {
  uint64_t request_size = 2'097'152;
  unsigned pipeline_depth = 4;
  MetadataFlags preserve = 0;
  bool skip_newer = false, only_new = false, only_existing = false;
  bool dry_run = false, quiet = false;
  uint8_t verbose = 0;
  std::optional<uint64_t> configured_workers;
  std::optional<uint64_t> worker_limit;
  bool restricted_grant = false;
  uint64_t bandwidth = 0;  // bytes per second, 0: none
  // What the producer promised and the digest the bytes must have (stream
  // mapping entries); every copy checks the stream against them.
  std::optional<uint64_t> promised;
  std::optional<DigestInput> expected_hash;
  std::shared_ptr<ProgressReporter> progress;
  std::shared_ptr<TuningHistory> history;  // none: the history is off, or a dry run
};

// The controls of `inv` (which must carry a descriptor copy or be the
// per-entry invocation of a stream mapping); with `history`, starts a
// tuning-history run unless this is a dry run or an S3 copy (a stream
// mapping's entries keep none: one run per entry would only bury the
// history in runs of a few bytes).
StreamControls build_stream_controls(const NativeInvocation& inv, bool history = true);

// The report of one stream: the descriptions of its two sides, and with
// `entry` the stream-mapping entry it belongs to (no "stream_ready" and no
// summary record then: the mapping writes its own totals).
struct StreamReport {
  nlohmann::json source, destination;
  std::optional<uint64_t> entry;
  std::shared_ptr<ResultsStream> results;
  bool dry_run = false, quiet = false;
  std::atomic<bool> skipped{false};
  std::atomic<bool> ready_reported{false};
};

// Sets the controls an S3 stream copy takes from `c`: preservation,
// skip and existence options, dry run, bandwidth, progress and the two
// cancel states.
void apply_stream_controls(S3StreamCopy& copy, const StreamControls& c,
                           const mapping::StreamCancelFlag& cancel,
                           const std::shared_ptr<S3CancelState>& s3_cancel);

// Asks the authorizing machine `name` to approve `request` for a stream
// copy and waits for its owner's decision; `cancel` ends the wait at once
// with "stream cancelled" (nothing reaches S3 then).
Result<std::shared_ptr<StorageAuthorization>> authorize_s3_stream_access(
    const StorageAuthorizationRequest& request, const std::string& name,
    const mapping::StreamCancelFlag& cancel);

// Writes the "stream_result" record (with "entry" and "message" for a
// mapping entry), the "error" record of a failure, the summary of a plain
// descriptor copy, and the human lines.
void finish_stream_copy_report(const StreamControls& c, StreamReport& report,
                               const std::optional<Error>& error);

// The local ends of one stream. `open_late` runs once the path endpoint
// has opened its side of the stream, before any byte moves (a mapping
// entry hands its pipe to the invoking program only then).
struct LocalSide {
  std::optional<mapping::StreamEndpoint> source;  // an upload's local source
  std::optional<mapping::StreamEndpoint> output;  // a download's local output
  std::optional<mapping::StreamEndpoint> commit;
  std::optional<FileMetadata> source_meta;
  std::function<Status(LocalSide&)> open_late;
};

// Copies `source` to `output` part by part on this thread, then awaits the
// producer's commit on `commit` when there is one.
Status copy_stream_single(mapping::StreamEndpoint& source, mapping::StreamEndpoint& output,
                          std::optional<mapping::StreamEndpoint>& commit,
                          const std::optional<FileMetadata>& source_meta, const StreamControls& c,
                          const std::atomic<bool>& cancelled);

// The session with the path endpoint of a stream copy: this machine (no
// endpoint) or an SSH endpoint. Opaque; owned by its caller.
struct PathEndpoint;
struct PathEndpointDeleter {
  void operator()(PathEndpoint* endpoint) const;
};
using PathEndpointHandle = std::unique_ptr<PathEndpoint, PathEndpointDeleter>;
Result<PathEndpointHandle> prepare_stream_copy_session(const NativeInvocation& inv,
                                                       const std::optional<ParsedEndpoint>& where);

// Checks and creates the container directory `path` at the endpoint before
// any entry of a stream mapping writes below it: "destination container
// already exists" when `mode` requires a new one, "destination container
// does not exist" when it requires an existing one; symbolic links are
// followed only with `follow`. A dry run creates nothing.
Status ensure_mapping_destination_container(PathEndpoint& endpoint, const std::string& path,
                                            PlacementMode mode, bool follow, bool dry_run);

// The parallel copy between the local side and the path endpoint of
// `inv.descriptor_copy`.
Status run_parallel_stream_copy(const NativeInvocation& inv, PathEndpoint& endpoint,
                                LocalSide& local, const StreamControls& c, StreamReport& report,
                                const mapping::StreamCancelFlag& cancel);

}  // namespace vez
