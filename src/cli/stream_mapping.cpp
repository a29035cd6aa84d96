// Stream mappings: `vez cp --mapping M --stream-mapping-fd N`, a copy that
// another program drives over a control socket. The manifest's pathname
// lines are an ordinary mapping copy; each callback line moves one byte
// stream that the invoking program produces or consumes through a pipe
// handed over on the control channel ("start" with the pipe end and the
// end of a completion socket, then exactly one "transferred").
//
// The run is a short list of phases over one run state. Everything that
// can refuse the run (the options callbacks cannot honour, the manifest,
// the destination container) is settled before the first entry starts, so
// a refused run hands out no pipe. The destination container is checked
// and created here for every destination kind, once, which is why the
// pathname copy may then drop its own new-or-existing condition.
//
// With --auth-from @NAME and an S3 side, another machine signs every S3
// request. The run asks it once, then, while it is connected, checks the
// container, prepares every S3 entry (inspection, a multipart upload made
// in advance, all requests signed) and runs the pathname copy's own
// preparation; then the ready notice lets that machine go and the entries
// run from what was signed. Uploads prepared for entries that never ran
// are aborted at the end.
//
// Callback entries run on up to --stream-concurrency threads, taking
// entries in manifest order. The first SIGINT or SIGTERM sets the run's
// cancel flag and every entry's: running entries end with "stream
// cancelled", waiting ones are never admitted. Entry failures are counted,
// never returned, so the run ends "partial" (exit 23); a failure of the run
// itself ends it "failed" (exit 1). Either way the control channel gets
// "end" and the results stream one final "result" record.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/mutex.h"
#include "cli/cli.h"
#include "cli/handlers.h"
#include "cli/report_options.h"
#include "cli/s3_request.h"
#include "cli/s3_stream_copy.h"
#include "cli/stream_controls.h"
#include "cli/stream_copy_engine.h"
#include "copy/copy_stop.h"
#include "fsops/path_text.h"
#include "mapping/stream_channel.h"
#include "mapping/stream_mapping_manifest.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/authorization_request.h"
#include "s3/cancel_state.h"
#include "s3/s3_keys.h"
#include "s3/signal_gate.h"
#include "s3/storage_session.h"

namespace vez {
namespace {

using mapping::StreamCancelFlag;
using mapping::StreamEndpoint;
using mapping::StreamEntryDirection;
using mapping::StreamEntryHandle;

constexpr std::string_view kCancelledBeforeAdmission =
    "stream mapping cancelled before callback admission";

constexpr std::string_view kCounters[] = {
    "files_transferred",  "files_unchanged",  "files_excluded", "directories_created",
    "symlinks_created",   "specials_created", "errors",         "bytes_transferred",
    "bytes_unchanged",
};

uint64_t counter(const nlohmann::json& record, std::string_view name) {
  auto found = record.find(name);
  if (found == record.end() || !found->is_number_unsigned()) return 0;
  return found->get<uint64_t>();
}

void add_counter(nlohmann::json& record, std::string_view name, uint64_t amount) {
  record[std::string(name)] = counter(record, name) + amount;
}

bool is_path(const StreamEndpointSide& side) { return std::holds_alternative<std::string>(side); }
const std::string& path_of(const StreamEndpointSide& side) { return std::get<std::string>(side); }

bool names_s3(const SourceSelector& operand) {
  return operand.endpoint && operand.endpoint->host.starts_with("s3://");
}

// An S3 entry prepared under the run's storage authorization, kept until
// its entry runs: the stream and the copy it was prepared with, or the
// text of its preparation's failure.
struct PreparedEntry {
  S3StreamCopy copy;
  std::shared_ptr<PreparedS3Stream> stream;
  std::optional<FileMetadata> source_meta;  // what the prepared upload records
  std::optional<std::string> failure;
};

// The state of one run, shared by every entry thread (read-only while
// entries run, apart from the atomics, the prepared entries and the
// channel's own lock).
struct MappingRun {
  NativeInvocation inv;
  std::shared_ptr<ResultsStream> results;
  std::shared_ptr<mapping::StreamMappingChannel> channel;
  StreamMappingManifest manifest;
  nlohmann::json record;
  std::shared_ptr<ProgressReporter> progress;
  std::shared_ptr<S3CancelState> s3_cancel = std::make_shared<S3CancelState>();
  // Set with --auth-from @NAME and an S3 side: every S3 request of the run
  // is signed by that machine. Also in `inv`, for the pathname copy.
  std::shared_ptr<StorageAuthorization> authorization;
  mapping::StreamCancelFlag stop = mapping::new_stream_cancel_flag();
  // The pathname copy's own stop (an S3 pathname copy stops with s3_cancel).
  CopyStopSwitch pathname_stop;

  std::atomic<bool> cancelled{false};
  Mutex cancels_mu;
  std::vector<StreamCancelFlag> entry_cancels GUARDED_BY(cancels_mu);  // one per callback entry

  // Called from the signal thread: nothing starts from now on, and every
  // entry's stream stops.
  void cancel() EXCLUDES(cancels_mu) {
    cancelled.store(true);
    stop->store(true);
    cancel_s3_requests(*s3_cancel);
    pathname_stop.pull();
    MutexLock lock(cancels_mu);
    for (const StreamCancelFlag& flag : entry_cancels) flag->store(true);
  }
  StreamCancelFlag entry_cancel(size_t at) EXCLUDES(cancels_mu) {
    MutexLock lock(cancels_mu);
    return entry_cancels[at];
  }

  // The sessions with the local or SSH operands, one per side (the
  // destination's also checks the container), made by the first entry that
  // needs one and shared by every later one.
  Mutex endpoints_mu;
  std::map<bool, PathEndpointHandle> endpoints GUARDED_BY(endpoints_mu);  // by "destination side"
  Result<PathEndpoint*> endpoint_for(bool destination, const NativeInvocation& copy)
      EXCLUDES(endpoints_mu) {
    MutexLock lock(endpoints_mu);
    auto found = endpoints.find(destination);
    if (found != endpoints.end()) return found->second.get();
    const SourceSelector& operand = destination ? inv.selectors.back() : inv.selectors.front();
    VEZ_TRY(PathEndpointHandle made, prepare_stream_copy_session(copy, operand.endpoint));
    return endpoints.emplace(destination, std::move(made)).first->second.get();
  }

  // By entry index; an entry takes its own out when it runs, so what is
  // left at the end belongs to entries that never ran.
  Mutex prepared_mu;
  std::map<uint64_t, PreparedEntry> prepared GUARDED_BY(prepared_mu);
  std::optional<PreparedEntry> take_prepared(uint64_t index) EXCLUDES(prepared_mu) {
    MutexLock lock(prepared_mu);
    auto found = prepared.find(index);
    if (found == prepared.end()) return std::nullopt;
    PreparedEntry entry = std::move(found->second);
    prepared.erase(found);
    return entry;
  }
};

// ---- Refusals ----

Status refuse_unsupported_options(const MappingRun& run) {
  const NativeInvocation& inv = run.inv;
  if (inv.detach || inv.coordinate_at == CoordinateAt::kSrc ||
      inv.coordinate_at == CoordinateAt::kDst) {
    return fail("Stream callbacks run on the invoking machine; use --coordinate-at local",
                ErrorKind::kUsage);
  }
  for (const SourceSelector& operand : inv.selectors) {
    if (operand.endpoint && operand.endpoint->is_named_destination()) {
      return fail(
          "callback mappings require unrestricted endpoints; named receiver grants authorize "
          "pathname entries",
          ErrorKind::kUsage);
    }
  }
  if (inv.delete_extraneous) {
    return fail(
        "callback mappings cannot prune a tree: byte streams do not describe its complete "
        "contents",
        ErrorKind::kUsage);
  }
  if (inv.inplace) {
    return fail(
        "callback mappings publish only after the producer succeeds; --inplace cannot provide "
        "that behavior",
        ErrorKind::kUsage);
  }
  const bool compares_content = inv.integrity &&
                                inv.integrity->compare != IntegrityChoice::kKeyAbsent &&
                                inv.integrity->compare != IntegrityChoice::kNonHash;
  if (inv.checksum || compares_content) {
    return fail(
        "callback mappings cannot compare content before invoking producers; use expected_hash "
        "to check produced bytes",
        ErrorKind::kUsage);
  }
  if (!inv.ignore.empty() || !inv.ignore_from.empty() || !inv.ignore_sources.empty() ||
      !inv.ignore_patterns.empty() || inv.delete_excluded) {
    return fail(
        "callback mappings have no source tree to filter; filter the mapping entries in the "
        "script",
        ErrorKind::kUsage);
  }
  if (inv.min_size || inv.max_size) {
    return fail(
        "callback mappings require explicit entry selection; filter promised sizes in the script",
        ErrorKind::kUsage);
  }
  const bool all_remote =
      !inv.selectors.empty() &&
      std::all_of(inv.selectors.begin(), inv.selectors.end(),
                  [](const SourceSelector& operand) { return operand.endpoint.has_value(); });
  if (!run.manifest.pathname_manifest->entries.empty() && all_remote &&
      inv.coordinate_at != CoordinateAt::kLocal && !inv.s3_target) {
    return fail(
        "mixed remote pathname copies require --coordinate-at local; callbacks must not "
        "silently change the data route",
        ErrorKind::kUsage);
  }
  return {};
}

bool preserves_any(const NativeInvocation& inv) {
  return inv.perms || inv.times_requested || inv.owner || inv.group || inv.devices;
}

// The S3 key of an entry's path side: below the source base for a source,
// below the destination operand's path for a destination.
std::optional<std::string_view> s3_base(const NativeInvocation& inv, bool destination) {
  std::optional<std::string_view> base;
  if (destination) {
    base = inv.selectors.back().path;
  } else if (inv.root) {
    base = *inv.root;
  } else if (inv.cwd) {
    base = *inv.cwd;
  }
  if (base && (base->empty() || *base == ".")) base.reset();
  return base;
}

Status check_callback_entries(const MappingRun& run) {
  const NativeInvocation& inv = run.inv;
  for (const StreamMappingEntry& entry : run.manifest.stream_entries) {
    if (is_path(entry.source) && names_s3(inv.selectors.front())) {
      VEZ_TRY(s3_key_to_utf8(s3_base(inv, false), path_of(entry.source)));
    }
    if (is_path(entry.destination) && names_s3(inv.selectors.back())) {
      VEZ_TRY(s3_key_to_utf8(s3_base(inv, true), path_of(entry.destination)));
    }
    if (!is_path(entry.source)) {
      if (inv.update) {
        return fail(
            "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices "
            "have no payload timestamp",
            ErrorKind::kUsage);
      }
      if (preserves_any(inv)) {
        return fail(
            "--preserve requires regular-file source metadata; a byte stream cannot preserve a "
            "pipe, socket, or device node",
            ErrorKind::kUsage);
      }
    } else if (!is_path(entry.destination)) {
      if (inv.perms || inv.times_requested || inv.owner || inv.group) {
        return fail(
            "--preserve requires a regular-file destination; an output pipe, socket, or device "
            "cannot carry file metadata",
            ErrorKind::kUsage);
      }
      if (inv.update) {
        return fail(
            "--skip-newer requires a named destination; a callback consumer has no destination "
            "timestamp",
            ErrorKind::kUsage);
      }
    }
  }
  return {};
}

// ---- Destination container ----

bool callbacks_write_paths(const MappingRun& run) {
  return std::any_of(
      run.manifest.stream_entries.begin(), run.manifest.stream_entries.end(),
      [](const StreamMappingEntry& entry) { return is_path(entry.destination); });
}

// Checks the placement's existence condition on the destination container
// and creates it, before any entry writes below it.
Status open_stream_mapping_destination(MappingRun& run) {
  if (!callbacks_write_paths(run)) return {};
  const NativeInvocation& inv = run.inv;
  const SourceSelector& destination = inv.selectors.back();
  if (names_s3(destination)) {
    if (inv.placement != PlacementFamily::kInto) return {};
    return check_s3_container_condition(*inv.s3_target, destination.path, inv.placement_mode,
                                        run.s3_cancel, run.authorization);
  }
  VEZ_TRY(PathEndpoint * endpoint, run.endpoint_for(true, inv));
  return ensure_mapping_destination_container(*endpoint, destination.path, inv.placement_mode,
                                              inv.follow || inv.follow_dst, inv.dry_run);
}

// ---- Pathname phase ----

// The ordinary mapping copy of the manifest's pathname lines.
NativeInvocation pathname_invocation(const MappingRun& run) {
  NativeInvocation copy = run.inv;
  copy.stream_mapping_fd.reset();
  copy.mapping_manifest = run.manifest.pathname_manifest;
  // The container was checked and made for the whole run already.
  if (callbacks_write_paths(run)) copy.placement_mode = PlacementMode::kPlain;
  return copy;
}

Status run_pathname_phase(MappingRun& run) {
  if (run.manifest.pathname_manifest->entries.empty()) return {};
  NativeInvocation copy = pathname_invocation(run);
  std::shared_ptr<ResultsStream> capture = new_capturing_results_stream(run.results);
  // The copy stops with the run's cancellation rather than ending the
  // process on the signal itself, so the run still sends "end" and writes
  // its "result".
  Result<int> status = copy.s3_target
                           ? run_s3_transfer_command_into(std::move(copy), capture, run.s3_cancel)
                           : copy_entry_point_into(std::move(copy), capture, &run.pathname_stop);
  std::optional<nlohmann::json> summary = take_captured_summary_record(*capture);
  if (summary) {
    for (std::string_view name : kCounters) add_counter(run.record, name, counter(*summary, name));
  }
  if (!status) return fail(std::move(status.error()));
  if (*status != 0 && *status != 23) {
    return fail(fmt::format("pathname phase failed with exit status {}", *status));
  }
  return {};
}

// ---- One callback entry ----

// The metadata a callback entry's line gives the file it publishes: each
// field it names is applied as if preserved from a source that had it;
// fields it does not name are left as publishing makes them.
MetadataFlags published_metadata_flags(const std::optional<MappingMetadata>& m) {
  MetadataFlags flags = 0;
  if (!m) return flags;
  if (m->mode) flags |= metadata_flag::kPermissions;
  if (m->uid) flags |= metadata_flag::kOwner | metadata_flag::kOwnerRequired;
  if (m->gid) flags |= metadata_flag::kGroup | metadata_flag::kGroupRequired;
  if (m->mtime) flags |= metadata_flag::kTimes;
  return flags;
}

// The values behind published_metadata_flags. An S3 object records every
// field, so the ones the line leaves out take a new file's: mode 0644, this
// process's owner and group, the current time.
FileMetadata published_metadata(const MappingMetadata& m) {
  FileMetadata values;
  values.mode = m.mode.value_or(0644);
  values.uid = m.uid.value_or(::geteuid());
  values.gid = m.gid.value_or(::getegid());
  if (m.mtime) {
    values.mtime = *m.mtime;
    values.mtime_nsec = m.mtime_nsec.value_or(0);
  } else {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    values.mtime = seconds.count();
    values.mtime_nsec = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count());
  }
  return values;
}

std::string join_destination(const std::string& base, const std::string& path) {
  return base == "." ? path : join_path_text(base, path);
}

// The invocation one entry's stream copy runs with: no progress line of its
// own, no verbose lines, times kept only when asked for by name.
NativeInvocation entry_invocation(const NativeInvocation& inv) {
  NativeInvocation copy = inv;
  copy.stream_mapping_fd.reset();
  copy.progress = false;
  copy.no_progress = true;
  copy.verbose = 0;
  copy.times = inv.times_requested;
  copy.mapping_manifest.reset();
  return copy;
}

void close_stream(StreamEndpoint& endpoint) { StreamEndpoint closing = std::move(endpoint); }

Status error_of(const Status& status, std::optional<std::string>& text) {
  text = status ? std::nullopt : std::optional<std::string>(status.error().to_string());
  return status;
}

// Producer to consumer: both sides are the invoking program's.
Status run_callback_pair(const MappingRun& run, StreamEntryHandle& handle,
                         const StreamControls& c, StreamReport& report,
                         const StreamCancelFlag& cancel) {
  if (c.only_new) {
    report.skipped.store(true);
    return {};
  }
  if (run.inv.dry_run) return {};
  VEZ_TRY(mapping::StreamEntryPipe producer,
          open_stream_mapping_pipe(handle, StreamEntryDirection::kProduce, cancel));
  VEZ_TRY(mapping::StreamEntryPipe consumer,
          open_stream_mapping_pipe(handle, StreamEntryDirection::kConsume, cancel));
  std::optional<StreamEndpoint> commit(std::move(producer.completion));
  Status moved = copy_stream_single(producer.data, consumer.data, commit, std::nullopt, c, *cancel);
  close_stream(consumer.data);
  if (moved) c.progress->bytes_total.store(c.progress->bytes_done());
  VEZ_TRY(moved);
  VEZ_TRY(mapping::report_stream_entry_transferred(handle, std::nullopt));
  return mapping::await_producer_commit(consumer.completion);
}

// The controls of one callback entry: what its line promises and expects,
// and the metadata its line gives the file it publishes.
StreamControls entry_controls(const NativeInvocation& inv, const StreamMappingEntry& entry) {
  StreamControls c = build_stream_controls(inv, false);
  if (const auto* callback = std::get_if<StreamCallback>(&entry.source);
      callback && callback->size) {
    c.promised = callback->size;
    c.progress->bytes_total.store(*callback->size);
    c.progress->set_totals_known();
  }
  c.expected_hash = entry.expected_hash;
  c.preserve |= published_metadata_flags(entry.metadata);
  return c;
}

// Whether the entry's pathname side lies below an S3 operand.
bool is_s3_entry(const MappingRun& run, const StreamMappingEntry& entry) {
  if (is_path(entry.destination)) return names_s3(run.inv.selectors.back());
  return is_path(entry.source) && names_s3(run.inv.selectors.front());
}

// The S3 stream of an entry with its pathname side below an S3 operand.
Result<S3StreamCopy> entry_s3_copy(const MappingRun& run, const StreamMappingEntry& entry,
                                   const NativeInvocation& inv, const StreamControls& c,
                                   const StreamCancelFlag& cancel) {
  const bool upload = is_path(entry.destination);
  S3StreamCopy copy;
  copy.s3 = *inv.s3_target;
  if (!upload && copy.s3.route.kind == S3Route::Kind::kS3ToS3) {
    copy.s3.bucket = copy.s3.route.source_bucket;
  }
  VEZ_TRY(copy.key, s3_key_to_utf8(s3_base(inv, upload),
                                   path_of(upload ? entry.destination : entry.source)));
  copy.upload = upload;
  apply_stream_controls(copy, c, cancel, run.s3_cancel);
  copy.authorization = run.authorization;
  return copy;
}

// An upload's object records the line's metadata. (Computed once: a
// prepared upload's signed PUT covers the metadata headers.)
std::optional<FileMetadata> entry_source_meta(const StreamMappingEntry& entry) {
  if (!is_path(entry.destination) || !entry.metadata) return std::nullopt;
  return published_metadata(*entry.metadata);
}

// A callback on one side, an object below an S3 operand on the other: the
// bytes go between the pipe and S3 with no copy engine between. Under a
// storage authorization the entry runs what was prepared for it.
Status run_s3_entry(MappingRun& run, const StreamMappingEntry& entry, const NativeInvocation& inv,
                    StreamEntryHandle& handle, const StreamControls& c, StreamReport& report,
                    const StreamCancelFlag& cancel) {
  const bool upload = is_path(entry.destination);
  VEZ_TRY(S3StreamCopy copy, entry_s3_copy(run, entry, inv, c, cancel));
  copy.report_ready = [] {};
  copy.skipped = &report.skipped;

  std::optional<StreamEndpoint> source, output, commit, consumer_commit;
  S3StreamEnds ends;
  ends.source = &source;
  ends.output = &output;
  ends.commit = &commit;
  ends.promised = c.promised;
  ends.expected = c.expected_hash;
  ends.source_meta = entry_source_meta(entry);
  std::optional<PreparedEntry> prepared;
  if (run.authorization) {
    prepared = run.take_prepared(entry.index);
    if (!prepared) return fail("missing stream authorization preparation");
    if (prepared->failure) return fail(*prepared->failure);
    ends.source_meta = prepared->source_meta;
  }
  ends.open_source = [&]() -> Result<StreamEndpoint> {
    VEZ_TRY(mapping::StreamEntryPipe pipe,
            open_stream_mapping_pipe(handle, StreamEntryDirection::kProduce, cancel));
    commit = std::move(pipe.completion);
    return std::move(pipe.data);
  };
  ends.open_output = [&]() -> Result<StreamEndpoint> {
    VEZ_TRY(mapping::StreamEntryPipe pipe,
            open_stream_mapping_pipe(handle, StreamEntryDirection::kConsume, cancel));
    consumer_commit = std::move(pipe.completion);
    return std::move(pipe.data);
  };
  Status moved = prepared ? run_prepared_s3_stream_copy(copy, ends, *prepared->stream)
                          : run_s3_stream_copy(copy, ends);
  output.reset();
  source.reset();
  VEZ_TRY(moved);
  if (upload || !consumer_commit) return {};
  VEZ_TRY(mapping::report_stream_entry_transferred(handle, std::nullopt));
  return mapping::await_producer_commit(*consumer_commit);
}

// A callback on one side, a path of a local or SSH operand on the other.
Status run_path_entry(MappingRun& run, const StreamMappingEntry& entry, const NativeInvocation& inv,
                      StreamEntryHandle& handle, const StreamControls& c, StreamReport& report,
                      const StreamCancelFlag& cancel) {
  const bool produce = is_path(entry.destination);
  const SourceSelector& operand = produce ? inv.selectors.back() : inv.selectors.front();
  if (names_s3(operand)) return run_s3_entry(run, entry, inv, handle, c, report, cancel);
  NativeInvocation copy = inv;
  DescriptorCopy dc;
  if (produce) {
    dc.source = DescriptorCopy::Source::kDescriptor;
    dc.target = join_destination(operand.path, path_of(entry.destination));
    dc.placement = PlacementFamily::kAs;
    dc.placement_mode = PlacementMode::kPlain;
  } else {
    dc.source = DescriptorCopy::Source::kPath;
    const std::string& path = path_of(entry.source);
    dc.source_path = inv.cwd ? push_path(*inv.cwd, path) : path;
    dc.source_cwd = inv.cwd;
    dc.source_root = inv.root;
  }
  copy.descriptor_copy = std::move(dc);
  VEZ_TRY(PathEndpoint * endpoint, run.endpoint_for(produce, copy));

  std::optional<StreamEndpoint> consumer_commit;
  LocalSide local;
  if (produce && entry.metadata) local.source_meta = published_metadata(*entry.metadata);
  local.open_late = [&](LocalSide& side) -> Status {
    const StreamEntryDirection direction =
        produce ? StreamEntryDirection::kProduce : StreamEntryDirection::kConsume;
    VEZ_TRY(mapping::StreamEntryPipe pipe, open_stream_mapping_pipe(handle, direction, cancel));
    if (produce) {
      side.source = std::move(pipe.data);
      side.commit = std::move(pipe.completion);
    } else {
      side.output = std::move(pipe.data);
      consumer_commit = std::move(pipe.completion);
    }
    return {};
  };
  Status moved = run_parallel_stream_copy(copy, *endpoint, local, c, report, cancel);
  // The consumer sees the end of the stream only once vez's end is closed.
  local.output.reset();
  local.source.reset();
  VEZ_TRY(moved);
  if (produce || !consumer_commit) return {};
  VEZ_TRY(mapping::report_stream_entry_transferred(handle, std::nullopt));
  return mapping::await_producer_commit(*consumer_commit);
}

struct EntryOutcome {
  bool succeeded = false;
  bool skipped = false;
  uint64_t bytes = 0;
};

EntryOutcome run_callback_entry_task(MappingRun& run, const StreamMappingEntry& entry,
                                     const StreamCancelFlag& cancel) {
  StreamEntryHandle handle(run.channel, entry.index);
  const NativeInvocation inv = entry_invocation(run.inv);
  StreamControls c = entry_controls(inv, entry);
  StreamReport report;
  report.source = describe_stream_mapping_endpoint(entry.source, entry.index);
  report.destination = describe_stream_mapping_endpoint(entry.destination, entry.index);
  report.entry = entry.index;
  report.results = run.results;
  report.dry_run = c.dry_run;
  report.quiet = c.quiet;

  Status moved = [&]() -> Status {
    if (run.cancelled.load() || cancel->load()) {
      return fail(std::string(kCancelledBeforeAdmission), ErrorKind::kInterrupted);
    }
    if (!is_path(entry.source) && !is_path(entry.destination)) {
      return run_callback_pair(run, handle, c, report, cancel);
    }
    return run_path_entry(run, entry, inv, handle, c, report, cancel);
  }();
  std::optional<std::string> text;
  (void)error_of(moved, text);
  if (Status sent = mapping::report_stream_entry_transferred(handle, text); moved && !sent) {
    moved = std::move(sent);
  }
  std::optional<Error> error;
  if (!moved) error = moved.error();
  finish_stream_copy_report(c, report, error);
  return EntryOutcome{moved.has_value(), report.skipped.load(), c.progress->bytes_done()};
}

// ---- Storage authorization ----

// With --auth-from @NAME the run asks once, before any S3 request, for what
// the pathname copy would ask (the destination operand of an upload, the
// source base of a download): every callback entry's object lies below the
// same operand, so the one approval covers the whole run.
Status authorize_run(MappingRun& run) {
  const NativeInvocation& inv = run.inv;
  if (!inv.s3_target || !inv.auth_from || inv.auth_from->kind != AuthFrom::Kind::kNamed) return {};
  NativeInvocation copy = pathname_invocation(run);
  VEZ_TRY(S3CopyRequest request, s3_copy_request_for(copy));
  VEZ_TRY(StorageAuthorizationRequest asked, storage_authorization_request_for_copy(request));
  VEZ_TRY(run.authorization, authorize_s3_stream_access(asked, inv.auth_from->name, run.stop));
  run.inv.storage_authorization = run.authorization;
  return {};
}

// Under a storage authorization every S3 entry is prepared while the
// authorizing machine is connected: its object inspected, a multipart
// upload created when the stream may need one, and every request it may
// send signed. One entry's failure is its own, reported when it runs.
Status prepare_authorized_entries(MappingRun& run) {
  if (!run.authorization) return {};
  const std::vector<StreamMappingEntry>& entries = run.manifest.stream_entries;
  for (size_t at = 0; at < entries.size(); ++at) {
    const StreamMappingEntry& entry = entries[at];
    if (!is_s3_entry(run, entry)) continue;
    // The entries left unprepared are never admitted.
    if (run.cancelled.load()) break;
    const NativeInvocation inv = entry_invocation(run.inv);
    const StreamControls c = entry_controls(inv, entry);
    PreparedEntry prepared;
    VEZ_TRY(prepared.copy, entry_s3_copy(run, entry, inv, c, run.entry_cancel(at)));
    prepared.source_meta = entry_source_meta(entry);
    S3StreamEnds ends;
    ends.promised = c.promised;
    ends.source_meta = prepared.source_meta;
    Result<std::shared_ptr<PreparedS3Stream>> made = prepare_s3_stream_copy(prepared.copy, ends);
    if (made) {
      prepared.stream = std::move(*made);
    } else {
      prepared.failure = made.error().to_string();
    }
    prepared.copy.progress.reset();
    MutexLock lock(run.prepared_mu);
    run.prepared.insert_or_assign(entry.index, std::move(prepared));
  }
  return {};
}

// Aborts the multipart uploads prepared for entries that never ran. Never
// fails the run: each failed abort is one line on standard error.
void cleanup_unused_stream_uploads(MappingRun& run) {
  std::map<uint64_t, PreparedEntry> left;
  {
    MutexLock lock(run.prepared_mu);
    left.swap(run.prepared);
  }
  for (const auto& [index, entry] : left) {
    if (!entry.stream || !prepared_s3_stream_upload(*entry.stream)) continue;
    if (Status aborted = abort_prepared_s3_stream(entry.copy, *entry.stream); !aborted) {
      print_stderr_line(fmt::format("vez: unused stream upload cleanup failed for {}: {}",
                                    entry.copy.key, aborted.error().to_string()));
    }
  }
}

// ---- Callback phase ----

void run_callback_entries(MappingRun& run) {
  const std::vector<StreamMappingEntry>& entries = run.manifest.stream_entries;
  std::atomic<size_t> next{0};
  Mutex mu;
  nlohmann::json& record = run.record;
  auto body = [&] {
    for (size_t at = next.fetch_add(1); at < entries.size(); at = next.fetch_add(1)) {
      const EntryOutcome outcome =
          run_callback_entry_task(run, entries[at], run.entry_cancel(at));
      MutexLock lock(mu);
      if (!outcome.succeeded) {
        add_counter(record, "errors", 1);
        run.progress->errors.fetch_add(1);
      } else if (outcome.skipped) {
        add_counter(record, "files_excluded", 1);
        run.progress->files_excluded.fetch_add(1);
      } else {
        add_counter(record, "files_transferred", 1);
        run.progress->add_files_completed(1);
      }
      add_counter(record, "bytes_transferred", outcome.bytes);
      run.progress->add_bytes_done(outcome.bytes);
    }
  };
  const size_t threads =
      std::min<size_t>(std::max<uint64_t>(run.inv.stream_concurrency, 1), entries.size());
  std::vector<platform::Thread> started;
  for (size_t i = 1; i < threads; ++i) {
    auto thread = platform::start_thread("stream-entry-" + std::to_string(i), body);
    if (thread) started.push_back(std::move(*thread));
  }
  body();
  for (platform::Thread& thread : started) (void)thread.join();
}

// ---- The run ----

Result<std::string> read_manifest_bytes(const NativeInvocation& inv) {
  if (!inv.mapping) return fail("missing stream mapping manifest", ErrorKind::kUsage);
  return read_mapping_manifest_bytes(*inv.mapping, inv.follow);
}

Status run_phases(MappingRun& run) {
  VEZ_TRY(std::string bytes, read_manifest_bytes(run.inv));
  VEZ_TRY(run.manifest, parse_stream_mapping_manifest(bytes));
  VEZ_TRY(refuse_unsupported_options(run));
  NativeInvocation checked = run.inv;
  checked.progress = false;
  checked.no_progress = true;
  checked.times = checked.times_requested;
  VEZ_TRY(validate_stream_copy_controls(checked));
  // The part concurrency as the controls lowered it.
  run.inv.s3_target = checked.s3_target;
  VEZ_TRY(check_callback_entries(run));
  {
    MutexLock lock(run.cancels_mu);
    for (size_t i = 0; i < run.manifest.stream_entries.size(); ++i) {
      run.entry_cancels.push_back(mapping::new_stream_cancel_flag());
    }
  }
  VEZ_TRY(authorize_run(run));
  VEZ_TRY(open_stream_mapping_destination(run));
  VEZ_TRY(prepare_authorized_entries(run));
  // A pathname copy signs its own requests and ends the preparation itself.
  VEZ_TRY(run_pathname_phase(run));
  if (run.authorization && storage_session_open(*run.authorization)) {
    VEZ_TRY(print_storage_authorization_ready(*run.authorization));
  }

  run.progress = progress_reporter_for(run.inv);
  run.progress->set_streaming();
  run.progress->files_total.store(run.manifest.stream_entries.size() +
                                  counter(run.record, "files_transferred") +
                                  counter(run.record, "files_unchanged") +
                                  counter(run.record, "files_excluded"));
  run.progress->add_bytes_done(counter(run.record, "bytes_transferred"));
  std::unique_ptr<ProgressTicker> ticker = start_progress_ticker(run.progress);
  run_callback_entries(run);
  run.progress->set_stopped();
  (void)stop_progress_ticker(std::move(ticker));
  if (run.inv.verbose > 0 && !run.inv.quiet) {
    print_stderr_line(fmt::format(
        "mapping complete: {} bytes transferred, {} unchanged files, {} excluded files, {} errors",
        run.record["bytes_transferred"].dump(), run.record["files_unchanged"].dump(),
        run.record["files_excluded"].dump(), run.record["errors"].dump()));
  }
  return {};
}

S3SignalGate& stream_mapping_gate() {
  // Never destroyed: the shutdown thread may wait on it while the process
  // exits.
  static S3SignalGate* gate = new S3SignalGate();
  return *gate;
}

int finish_record(MappingRun& run, const Status& outcome,
                  std::chrono::steady_clock::time_point started) {
  nlohmann::json& record = run.record;
  if (!outcome) {
    const std::string message = outcome.error().to_string();
    write_results_error_record(run.results.get(), message);
    print_stderr_line("vez: " + message);
    add_counter(record, "errors", 1);
    record["status"] = "failed";
    record["exit_code"] = 1;
  } else if (counter(record, "errors") > 0) {
    record["status"] = "partial";
    record["exit_code"] = 23;
  } else {
    record["status"] = "success";
    record["exit_code"] = 0;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  record["elapsed_ms"] = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  const int status = record["exit_code"].get<int>();
  write_results_record(run.results.get(), record, true);
  return results_stream_failed(run.results.get()) ? 1 : status;
}

}  // namespace

Result<int> run_stream_mapping(NativeInvocation invocation) {
  const auto started = std::chrono::steady_clock::now();
  // Parts come and go by the megabyte: freed memory is kept for the next.
  platform::keep_freed_heap_memory();
  VEZ_TRY(std::shared_ptr<ResultsStream> results,
          open_results_stream(results_options_for(invocation), ResultsRunKind::kCopy, true));
  if (!results) return fail("stream mapping requires an automation results descriptor");

  MappingRun run;
  run.results = std::move(results);
  run.record = nlohmann::json{{"type", "result"}, {"status", "success"}, {"exit_code", 0},
                              {"dry_run", invocation.dry_run}};
  for (std::string_view name : kCounters) run.record[std::string(name)] = 0;
  run.record["elapsed_ms"] = 0;
  const int control_fd = *invocation.stream_mapping_fd;
  run.inv = std::move(invocation);

  S3SignalGate& gate = stream_mapping_gate();
  VEZ_TRY(platform::SignalSubscription subscription,
          guard_with_s3_signal_gate(gate, [&run] { run.cancel(); }));
  Status outcome = [&]() -> Status {
    VEZ_TRY(run.channel, mapping::open_stream_mapping_channel(control_fd, run.stop));
    return run_phases(run);
  }();
  if (run.authorization) {
    // A failed run lets the authorizing machine go as well; the aborts of
    // unused uploads were signed with their preparation.
    (void)finish_storage_session(*run.authorization);
  }
  cleanup_unused_stream_uploads(run);
  if (run.channel) {
    Status ended = run.channel->send(mapping::stream_control_end_body());
    if (outcome && !ended) outcome = std::move(ended);
  }
  const int status = finish_record(run, outcome, started);
  close_s3_signal_gate(gate, std::move(subscription));
  return finish_s3_signal_gate(gate, status);
}

}  // namespace vez
