// Descriptor copies: `vez cp` with --src-fd, --as-fd or a named pipe as
// the source, as a typed request the front end builds
// (cli/stream_request_builder). The bytes of one stream move between a
// local stream endpoint (mapping/stream_endpoint.h) and either another
// local endpoint, a path at this machine or an SSH host
// (streams/stream_copy_engine.h), or one S3 object
// (streams/s3_stream_copy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "report/results_stream.h"
#include "s3/s3_settings.h"
#include "streams/stream_settings.h"

namespace vez {

// Where the stream comes from.
enum class StreamSourceKind : unsigned char {
  kDescriptor,  // an inherited descriptor (--src-fd, /dev/stdin, /dev/fd/N)
  kNamedPipe,   // a FIFO named on the command line, opened by the copy
  kPath,        // one path at the path side, streamed to --as-fd
};

struct DescriptorCopyRequest {
  StreamSourceKind source = StreamSourceKind::kDescriptor;
  int32_t source_fd = -1;  // kDescriptor
  // kNamedPipe: the FIFO (below `source_root` when one is given); kPath:
  // the path at the path side, or the object key of an S3 source.
  std::string source_path;  // raw bytes
  std::string source_name;  // kNamedPipe: the name an --into placement gives it
  std::optional<std::string> source_root;
  // --as-fd: the stream goes to this descriptor instead of a target.
  std::optional<int32_t> output_fd;
  // The placed path, or the object key with an S3 side ("" is the bucket).
  std::string target;  // raw bytes
  PlacementKind placement = PlacementKind::kNone;
  PlacementCondition condition = PlacementCondition::kNone;
  // The path side: an SSH host, S3, or (neither) this machine.
  std::optional<CopyEndpoint> host;
  std::optional<S3Options> s3;
  // --auth-from @NAME (without "@"): the machine that signs S3 requests.
  std::optional<std::string> authorizing_machine;
  std::optional<int32_t> commit_fd;  // --stream-commit-fd

  StreamCopySettings settings;
  ResultsOptions results;  // --results / --results-fd
};

// Runs the copy: exit status 0, or the error the caller prints as
// "vez: {}" (exit 1); the results stream, when asked for, ends with its
// "stream_result" and summary records either way. Refused before any byte
// moves: "--preserve requires a regular-file destination; ..." for an
// output that is no regular file, "--skip-newer requires a regular-file
// source timestamp; ..." and "--preserve requires regular-file source
// metadata; ..." for a local source that is no regular file, S3 keys that
// are empty or not UTF-8, a path side at this machine with --tcp-congestion
// and an --rsh command that splits into nothing. SIGINT and SIGTERM end it
// with "descriptor copy cancelled" ("stream cancelled" with an S3 side).
Result<int> run_descriptor_copy(const DescriptorCopyRequest& request);

}  // namespace vez
