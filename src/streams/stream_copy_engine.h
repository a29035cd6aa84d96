// The engine of stream copies, shared by the descriptor copy (one stream
// named on the command line) and the stream mapping run (one stream per
// callback entry): the copy's controls, its report, the local ends of the
// stream, the session with a path endpoint and the two copies (one thread
// between two local streams; data workers between a local stream and a
// path endpoint). stream_report.cpp, path_endpoint.cpp and
// parallel_stream_copy.cpp hold the bodies.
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
#include "fsops/metadata_apply.h"
#include "mapping/stream_endpoint.h"
#include "report/results_stream.h"
#include "streams/stream_settings.h"

namespace vez {

class ProgressReporter;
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

// The progress reporter of `settings`: shown unless quiet, --no-progress or
// a dry run; --progress forces it.
std::shared_ptr<ProgressReporter> stream_progress_reporter(const StreamCopySettings& settings);

// The controls of a stream copy with `settings`; with `history`, starts a
// tuning-history run unless this is a dry run (the caller passes false for
// an S3 copy, and for a stream mapping's entries: one run per entry would
// only bury the history in runs of a few bytes).
StreamControls build_stream_controls(const StreamCopySettings& settings, bool history);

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

// Writes the one "stream_ready" record of a plain descriptor copy, once;
// nothing for a mapping entry or without a results stream.
void report_stream_ready(StreamReport& report);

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
// host) or an SSH host, reached as `settings` say. Opaque; owned by its
// caller. Refused before anything starts: "--tcp-congestion applies only
// to copies with a remote endpoint" for this machine, "empty -e command".
struct PathEndpoint;
struct PathEndpointDeleter {
  void operator()(PathEndpoint* endpoint) const;
};
using PathEndpointHandle = std::unique_ptr<PathEndpoint, PathEndpointDeleter>;
Result<PathEndpointHandle> prepare_stream_copy_session(const StreamCopySettings& settings,
                                                       const std::optional<CopyEndpoint>& host);

// Checks and creates the container directory `path` at the endpoint before
// any entry of a stream mapping writes below it: "destination container
// already exists" when `condition` requires a new one, "destination
// container does not exist" when it requires an existing one; symbolic
// links are followed only with `follow`. A dry run creates nothing.
Status ensure_mapping_destination_container(PathEndpoint& endpoint, const std::string& path,
                                            PlacementCondition condition, bool follow,
                                            bool dry_run);

// What the path endpoint opens for one stream: the source path of a
// download, or the target of an upload.
struct StreamPathSide {
  bool download = true;
  std::string path;                        // the source path, or the target
  std::optional<std::string> source_root;  // a download's confining root
  // An upload placed --into `path`: the name it takes there.
  std::optional<std::string> name;
  // An upload's existence condition: of the file for --as, of its
  // directory for --into.
  PlacementCondition condition = PlacementCondition::kNone;
  bool follow = false;  // symbolic links on the way to `path` are followed
};

// The parallel copy between the local side and the path side at `endpoint`.
Status run_parallel_stream_copy(PathEndpoint& endpoint, const StreamPathSide& side,
                                LocalSide& local, const StreamControls& c, StreamReport& report,
                                const mapping::StreamCancelFlag& cancel);

}  // namespace vez
