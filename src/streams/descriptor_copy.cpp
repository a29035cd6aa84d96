// A descriptor copy as a short list of steps: its controls and report, the
// local ends of the stream (adopted descriptors, a named pipe opened only
// when the bytes are about to move), then one of three copies: between
// two local streams on this thread, to or from one S3 object, or in
// parallel with a path at this machine or an SSH host. The first SIGINT or
// SIGTERM cancels the copy; its report is written either way.
#include "streams/descriptor_copy.h"

#include <sys/stat.h>

#include <memory>

#include "base/text.h"
#include "mapping/stream_endpoint.h"
#include "platform/platform.h"
#include "report/progress.h"
#include "s3/authorization_request.h"
#include "s3/cancel_state.h"
#include "s3/s3_keys.h"
#include "s3/signal_gate.h"
#include "server/stream_source.h"
#include "streams/s3_stream_copy.h"
#include "streams/stream_copy_engine.h"

namespace vez {
namespace {

using mapping::StreamCancelFlag;
using mapping::StreamEndpoint;

constexpr std::string_view kSourceSkipNewer =
    "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices have no "
    "payload timestamp";
constexpr std::string_view kSourcePreserve =
    "--preserve requires regular-file source metadata; a byte stream cannot preserve a pipe, "
    "socket, or device node";

// ---- Report ----

std::string join_name(std::string path, std::string_view name) {
  if (!path.empty() && !path.ends_with("/")) path.push_back('/');
  path += name;
  return path;
}

Result<std::unique_ptr<StreamReport>> open_descriptor_copy_report(
    const DescriptorCopyRequest& request, const StreamControls& c) {
  auto report = std::make_unique<StreamReport>();
  if (request.source == StreamSourceKind::kDescriptor) {
    report->source = {{"fd", request.source_fd}};
  } else {
    report->source = {{"path", encode_results_path(request.source_path)}};
  }
  if (request.output_fd) {
    report->destination = {{"fd", *request.output_fd}};
  } else {
    std::string target = request.target;
    if (request.placement == PlacementKind::kInto &&
        request.source == StreamSourceKind::kNamedPipe) {
      target = join_name(target, request.source_name);
    }
    report->destination = {{"path", encode_results_path(target)}};
  }
  VEZ_TRY(report->results, open_results_stream(request.results, ResultsRunKind::kCopy, false));
  if (report->results) c.progress->attach_results(report->results);
  report->dry_run = c.dry_run;
  report->quiet = c.quiet;
  if (request.source != StreamSourceKind::kPath && !c.dry_run && c.preserve == 0 && !c.skip_newer &&
      !c.only_new && !c.only_existing) {
    report_stream_ready(*report);
  }
  return report;
}

// ---- Local ends ----

std::optional<FileMetadata> metadata_of(const struct stat& st) {
  return FileMetadata{st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
                      static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Result<StreamEndpoint> open_named_pipe(const DescriptorCopyRequest& request,
                                       const StreamCancelFlag& cancel) {
  std::optional<std::string_view> root;
  if (request.source_root) root = *request.source_root;
  VEZ_TRY(StreamSourceEntry entry,
          open_stream_source_root(request.source_path, root, request.settings.follow_source));
  if (!entry.parent) return fail("pipe source is not a FIFO");
  return mapping::open_source_fifo(entry.parent.get(), entry.name, cancel);
}

bool has_local_source(const DescriptorCopyRequest& request) {
  return request.source != StreamSourceKind::kPath;
}

// Adopts the inherited descriptors and refuses what they cannot carry.
// Answers the bytes a regular-file source holds from its offset.
Result<std::optional<uint64_t>> adopt_local_ends(const DescriptorCopyRequest& request,
                                                 const StreamControls& c, LocalSide& local,
                                                 const StreamCancelFlag& cancel) {
  if (request.commit_fd) {
    VEZ_TRY(local.commit, mapping::adopt_stream_descriptor(*request.commit_fd, true, cancel));
  }
  if (request.source == StreamSourceKind::kDescriptor) {
    VEZ_TRY(local.source, mapping::adopt_stream_descriptor(request.source_fd, true, cancel));
  }
  if (request.output_fd) {
    VEZ_TRY(local.output, mapping::adopt_stream_descriptor(*request.output_fd, false, cancel));
  }
  if (local.source && local.source->is_regular())
    local.source_meta = metadata_of(local.source->status());
  if (local.output && !local.output->is_regular() && c.preserve != 0) {
    return fail(
        "--preserve requires a regular-file destination; an output pipe, socket, or device "
        "cannot carry file metadata");
  }
  const bool regular_source = local.source && local.source->is_regular();
  if (has_local_source(request) && !regular_source) {
    if (c.skip_newer) return fail(std::string(kSourceSkipNewer));
    if (c.preserve != 0) return fail(std::string(kSourcePreserve));
  }
  std::optional<uint64_t> remaining;
  if (regular_source) {
    VEZ_TRY(remaining, local.source->remaining_from_offset());
    if (remaining) {
      c.progress->bytes_total.store(*remaining);
      c.progress->set_totals_known();
    }
  }
  return remaining;
}

// ---- S3 side ----

// The object key of an S3 side, under the rules of every S3 key: the
// source key of a download; the target (without trailing "/") of an
// upload, for --into joined with the pipe's name.
Result<std::string> s3_stream_key(const DescriptorCopyRequest& request) {
  std::string key;
  if (request.output_fd) {
    key = request.source_path;
  } else {
    key = request.target == "." ? std::string() : request.target;
    while (key.ends_with("/")) key.pop_back();
    if (request.placement == PlacementKind::kInto) {
      if (!is_valid_utf8(request.source_name)) {
        return fail(Error(describe_invalid_utf8(request.source_name), ErrorKind::kInvalidInput)
                        .context("S3 keys must be UTF-8"));
      }
      key = join_s3_key(key, request.source_name);
    }
  }
  VEZ_TRY(key, s3_key_from_relative_path(key));
  // An empty key would address the bucket itself.
  if (key.empty()) return fail("S3 object key must not be empty");
  return key;
}

// What the authorizing machine is asked to allow for the object: its key,
// and the container an --into-new or --into-existing condition inspects,
// outside the object's own scope (--into-new of the bucket root inspects
// nothing).
StorageAuthorizationRequest stream_authorization_request(const S3StreamCopy& copy) {
  const bool create_only = copy.condition == PlacementCondition::kNew || copy.only_new;
  std::optional<std::string> inspected;
  if (copy.container && (copy.condition == PlacementCondition::kExisting ||
                         (copy.condition == PlacementCondition::kNew &&
                          copy.container->find_first_not_of('/') != std::string::npos))) {
    inspected = copy.container;
  }
  return storage_authorization_request_for_stream(copy.s3, copy.key, copy.upload, copy.dry_run,
                                                  create_only, std::move(inspected));
}

Status copy_s3_descriptor_stream(const DescriptorCopyRequest& request, const StreamControls& c,
                                 StreamReport& report, const StreamCancelFlag& cancel,
                                 const std::shared_ptr<S3CancelState>& s3_cancel, LocalSide& local,
                                 std::optional<uint64_t> promised) {
  S3StreamCopy copy;
  copy.s3 = *request.s3;
  VEZ_TRY(copy.key, s3_stream_key(request));
  copy.upload = !request.output_fd;
  if (copy.upload && request.placement == PlacementKind::kInto) {
    copy.container = request.target == "." ? std::string() : request.target;
  }
  copy.condition = request.condition;
  apply_stream_controls(copy, c, cancel, s3_cancel);
  copy.report_ready = [&report] { report_stream_ready(report); };
  copy.skipped = &report.skipped;
  S3StreamEnds ends;
  ends.source = &local.source;
  if (request.source == StreamSourceKind::kNamedPipe) {
    ends.open_source = [&request, &cancel] { return open_named_pipe(request, cancel); };
  }
  ends.source_meta = local.source_meta;
  ends.promised = promised;
  ends.output = &local.output;
  ends.commit = &local.commit;
  if (request.authorizing_machine) {
    VEZ_TRY(copy.authorization, authorize_s3_stream_access(stream_authorization_request(copy),
                                                           *request.authorizing_machine, cancel));
  }
  return run_s3_stream_copy(copy, ends);
}

// ---- Local and path-endpoint sides ----

// Both sides are local streams: no path endpoint.
Status copy_between_local_streams(const DescriptorCopyRequest& request, const StreamControls& c,
                                  StreamReport& report, const StreamCancelFlag& cancel,
                                  LocalSide& local) {
  if (c.only_new || report.skipped.load()) {
    report.skipped.store(true);
    return {};
  }
  if (!c.dry_run) report_stream_ready(report);
  if (request.source == StreamSourceKind::kNamedPipe) {
    VEZ_TRY(local.source, open_named_pipe(request, cancel));
  }
  if (!local.source) return fail("missing stream source");
  if (c.dry_run) return {};
  return copy_stream_single(*local.source, *local.output, local.commit, local.source_meta, c,
                            *cancel);
}

StreamPathSide path_side_of(const DescriptorCopyRequest& request) {
  StreamPathSide side;
  side.download = request.source == StreamSourceKind::kPath;
  if (side.download) {
    side.path = request.source_path;
    side.source_root = request.source_root;
    side.follow = request.settings.follow_source;
    return side;
  }
  side.path = request.target;
  if (request.placement == PlacementKind::kInto) side.name = request.source_name;
  side.condition = request.condition;
  side.follow = request.settings.follow_destination;
  return side;
}

Status copy_with_path_endpoint(const DescriptorCopyRequest& request, const StreamControls& c,
                               StreamReport& report, const StreamCancelFlag& cancel,
                               LocalSide& local) {
  if (request.source == StreamSourceKind::kNamedPipe && !c.dry_run) {
    VEZ_TRY(local.source, open_named_pipe(request, cancel));
  }
  VEZ_TRY(PathEndpointHandle endpoint, prepare_stream_copy_session(request.settings, request.host));
  const bool local_source = has_local_source(request);
  if (!c.dry_run && local_source && !local.source) return fail("missing stream source");
  if (!local_source && !local.output) return fail("missing stream output");
  return run_parallel_stream_copy(*endpoint, path_side_of(request), local, c, report, cancel);
}

Status copy_descriptor_streams(const DescriptorCopyRequest& request, const StreamControls& c,
                               StreamReport& report, const StreamCancelFlag& cancel,
                               const std::shared_ptr<S3CancelState>& s3_cancel) {
  LocalSide local;
  VEZ_TRY(std::optional<uint64_t> remaining, adopt_local_ends(request, c, local, cancel));
  if (request.s3) {
    return copy_s3_descriptor_stream(request, c, report, cancel, s3_cancel, local, remaining);
  }
  if (local.output && has_local_source(request)) {
    return copy_between_local_streams(request, c, report, cancel, local);
  }
  return copy_with_path_endpoint(request, c, report, cancel, local);
}

S3SignalGate& descriptor_copy_gate() {
  // Never destroyed: the shutdown thread may wait on it while the process
  // exits.
  static S3SignalGate* gate = new S3SignalGate();
  return *gate;
}

}  // namespace

Result<int> run_descriptor_copy(const DescriptorCopyRequest& request) {
  // Parts come and go by the megabyte: freed memory is kept for the next.
  platform::keep_freed_heap_memory();
  const StreamControls controls = build_stream_controls(request.settings, !request.s3);
  StreamCancelFlag cancel = mapping::new_stream_cancel_flag();
  auto s3_cancel = std::make_shared<S3CancelState>();
  // Subscribed before "stream_ready" can tell the caller to start, so that
  // a signal from then on always ends the copy as a cancelled one.
  S3SignalGate& gate = descriptor_copy_gate();
  VEZ_TRY(platform::SignalSubscription subscription,
          guard_with_s3_signal_gate(gate, [cancel, s3_cancel] {
            cancel->store(true);
            cancel_s3_requests(*s3_cancel);
          }));
  auto report = open_descriptor_copy_report(request, controls);
  if (!report) {
    close_s3_signal_gate(gate, std::move(subscription));
    return finish_s3_signal_gate(gate, fail(std::move(report.error())));
  }
  std::unique_ptr<ProgressTicker> ticker = start_progress_ticker(controls.progress);
  Status copied = copy_descriptor_streams(request, controls, **report, cancel, s3_cancel);
  const int signo = close_s3_signal_gate(gate, std::move(subscription));
  if (signo != 0) {
    copied = request.s3 ? fail(mapping::stream_cancelled_error())
                        : fail("descriptor copy cancelled", ErrorKind::kInterrupted);
  }
  cancel->store(true);
  std::optional<Error> error;
  if (!copied) error = copied.error();
  finish_stream_copy_report(controls, **report, error);
  (void)stop_progress_ticker(std::move(ticker));
  Result<int> result = copied ? Result<int>(0) : Result<int>(std::unexpected(*error));
  return finish_s3_signal_gate(gate, std::move(result));
}

}  // namespace vez
