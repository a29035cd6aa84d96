// Descriptor copies: `vez cp` with --src-fd, --as-fd or a named pipe as
// the source. The bytes of one stream move between a local stream endpoint
// (mapping/stream_endpoint.h) and either another local endpoint (one
// thread, part by part) or a stream entry of a path endpoint, local or over
// SSH, served by data workers on threads of their own, each with its own
// data connection: a download cuts the known source length into ranges and
// writes the returned blocks strictly in offset order; an upload reads the
// local source in parts and hands each part with its offset to the
// workers. The serving side writes a destination to a temporary file and
// publishes it only when the finish request finds it complete, and the
// finish request is sent only after the producer's commit byte when a
// commit descriptor is given, so an interrupted or uncommitted stream never
// replaces anything. With an S3 side the bytes go to or come from one
// object instead (cli/s3_stream_copy.h).
//
// Cancellation: one cancel flag per copy, set by SIGINT or SIGTERM and by
// the first failure; every read, write, wait for memory and wait for work
// checks it at least every 100 ms.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/bounded_channel.h"
#include "base/mutex.h"
#include "base/metadata_flags.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/handlers.h"
#include "cli/report_options.h"
#include "cli/s3_stream_copy.h"
#include "cli/stream_copy_engine.h"
#include "cli/stream_copy_parts.h"
#include "cli/value_parsers.h"
#include "fsops/descriptor_budget.h"
#include "fsops/metadata_apply.h"
#include "mapping/descriptor_session.h"
#include "mapping/stream_endpoint.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "destination/storage_signing.h"
#include "s3/authorization_request.h"
#include "s3/cancel_state.h"
#include "s3/s3_keys.h"
#include "s3/signal_gate.h"
#include "s3/storage_session.h"
#include "server/stream_source.h"
#include "session/connect.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/in_process_session.h"
#include "session/port_range.h"
#include "session/tcp_data_session.h"
#include "tune/tune_scheduler.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"
#include "tune/worker_tuning_policy.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

using mapping::StreamCancelFlag;
using mapping::StreamEndpoint;
using mapping::StreamReadMode;

// Capacity of each of the two channels of one copy: the work channel of ranges or parts waiting
// for a data worker, and the results channel of downloaded blocks waiting for the writer. The
// memory budget also limits how many bytes those items hold.
constexpr size_t kChannelCapacity = 64;

}  // namespace

// ---- Controls and report ----

StreamControls build_stream_controls(const NativeInvocation& inv, bool history) {
  // The request size starts at the configured size or 4,194,304, is cut by the bandwidth limit,
  // and is then capped at 2,097,152 when nothing was configured. Example: an unconfigured copy at
  // 1,000,000 B/s with the 125 ms interval gets min(4,194,304, max(512, 125,000)) = 125,000, which
  // stays under the cap. With no limit it gets 2,097,152. A configured 8,388,608 with no limit
  // stays 8,388,608.
  StreamControls c;
  const std::optional<TransferTuning>& tuning = inv.tuning;
  const bool configured_size = tuning && tuning->request_size;
  uint64_t size = configured_size ? *tuning->request_size : 4'194'304;
  c.bandwidth = inv.bwlimit_bytes;
  if (c.bandwidth > 0) {
    // Starts at 125 ms. Only interval-kind pacing in the tuning replaces it, with its own value,
    // which may be none. With none, the bandwidth does not cap the request size at all.
    std::optional<uint64_t> interval_ms = 125;
    if (tuning && tuning->bw_pacing &&
        tuning->bw_pacing->kind == BandwidthPacing::Kind::kIntervalMs) {
      interval_ms = tuning->bw_pacing->interval_ms;
    }
    if (interval_ms) {
      const long double product = static_cast<long double>(*interval_ms) * c.bandwidth / 1000;
      const uint64_t cap = product >= static_cast<long double>(UINT64_MAX)
                               ? UINT64_MAX
                               : static_cast<uint64_t>(product);
      size = std::min(size, std::max<uint64_t>(512, cap));
    }
  }
  // Applies only to a size nobody configured, so by default the 4 MiB start ends at 2 MiB. A
  // configured size is held only to the bandwidth cut above.
  if (!configured_size) size = std::min<uint64_t>(size, 2'097'152);
  c.request_size = size;
  if (tuning && tuning->pipeline_depth)
    c.pipeline_depth = static_cast<unsigned>(*tuning->pipeline_depth);
  if (inv.perms) c.preserve |= metadata_flag::kPermissions;
  if (inv.group) c.preserve |= metadata_flag::kGroup;
  if (inv.owner) c.preserve |= metadata_flag::kOwner;
  if (inv.times) c.preserve |= metadata_flag::kTimes;
  c.skip_newer = inv.update;
  c.only_new = inv.ignore_existing;
  c.only_existing = inv.existing;
  c.dry_run = inv.dry_run;
  c.quiet = inv.quiet;
  c.verbose = inv.verbose;
  if (tuning && tuning->workers) c.configured_workers = *tuning->workers;
  if (inv.limits && inv.limits->workers) c.worker_limit = *inv.limits->workers;
  // Only the presence of the variable counts here. Its value is not examined.
  c.restricted_grant = std::getenv("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT") != nullptr;
  c.progress = progress_reporter_for(inv);
  c.progress->set_streaming();
  c.progress->files_total.store(1);
  // A tuning-history run is recorded only when asked for, for a real copy that has no S3 target.
  if (history && !c.dry_run && !inv.s3_target) {
    std::optional<uint64_t> limit = c.worker_limit;
    if (c.restricted_grant) limit = std::min<uint64_t>(limit.value_or(128), 128);
    nlohmann::json summary = nlohmann::json::object();
    summary["policy_version"] = 7;
    summary["driver"] = "descriptor";
    summary["automatic"] = !c.configured_workers;
    summary["configured_workers"] =
        c.configured_workers ? nlohmann::json(*c.configured_workers) : nlohmann::json(nullptr);
    summary["worker_limit"] = limit ? nlohmann::json(*limit) : nlohmann::json(nullptr);
    summary["bandwidth_limit"] = c.bandwidth;
    summary["request_size"] = c.request_size;
    c.history = start_tuning_history_run(std::chrono::steady_clock::now(), summary);
    if (c.history) c.progress->attach_tuning_history(c.history);
  }
  // The request size and bandwidth lines are printed only at verbosity 2 or more, and never when
  // quiet.
  if (!c.quiet && c.verbose >= 2) {
    print_stderr_line(
        fmt::format("stream: up to {} bytes per request, no extra payload checks", c.request_size));
    if (c.bandwidth > 0)
      print_stderr_line(fmt::format("stream bandwidth limit: {} bytes/s", c.bandwidth));
  }
  return c;
}

namespace {

// Emits "stream_ready" at most once per report. The exchange leaves the flag set on the first
// call, even when no results stream exists. A report that belongs to a mapping entry never emits
// it and never sets the flag.
void report_stream_ready(StreamReport& report) {
  if (report.entry || report.ready_reported.exchange(true)) return;
  if (!report.results) return;
  write_results_record(report.results.get(), nlohmann::json{{"type", "stream_ready"}}, false);
}

// Checks run in this order: callback entry, descriptor, then path. A UTF-8 path is shown as its
// raw text. Any other path is shown as the JSON dump of its encoded value, quotes included.
std::string human_side(const nlohmann::json& side) {
  if (side.value("callback", false)) return "callback at mapping entry " + side["entry"].dump();
  if (side.contains("fd")) return "descriptor " + std::to_string(side["fd"].get<int64_t>());
  const nlohmann::json& path = side["path"];
  if (path.value("encoding", "") == "utf-8") return path["value"].get<std::string>();
  return "path (base64: " + path["value"].dump() + ")";
}

// Adds exactly one separator. "out" with "p" gives "out/p", "out/" with "p" gives "out/p", and an
// empty path gives just "p".
std::string join_name(std::string path, std::string_view name) {
  if (!path.empty() && !path.ends_with("/")) path.push_back('/');
  path += name;
  return path;
}

bool is_pathname_source(const DescriptorCopy& dc) {
  return dc.source == DescriptorCopy::Source::kPath;
}

// Builds the report's source and destination sides and opens the results stream. It also emits
// "stream_ready" at once when nothing can still hold the copy back before bytes flow; otherwise a
// later step reports readiness.
Result<std::unique_ptr<StreamReport>> open_descriptor_copy_report(const NativeInvocation& inv,
                                                                  const StreamControls& c) {
  const DescriptorCopy& dc = *inv.descriptor_copy;
  auto report = std::make_unique<StreamReport>();
  if (dc.source == DescriptorCopy::Source::kDescriptor) {
    report->source = {{"fd", dc.source_fd}};
  } else {
    report->source = {{"path", encode_results_path(dc.source_path)}};
  }
  if (dc.destination_fd) {
    report->destination = {{"fd", *dc.destination_fd}};
  } else {
    std::string target = dc.target;
    if (dc.placement == PlacementFamily::kInto && dc.source == DescriptorCopy::Source::kNamedPipe) {
      target = join_name(target, dc.source_name);
    }
    report->destination = {{"path", encode_results_path(target)}};
  }
  ResultsOptions options = results_options_for(inv);
  // The results stream may be empty when no results output was requested. Every later use checks
  // report->results first.
  VEZ_TRY(report->results, open_results_stream(options, ResultsRunKind::kCopy, false));
  if (report->results) c.progress->attach_results(report->results);
  report->dry_run = c.dry_run;
  report->quiet = c.quiet;
  // "Ready" is reported early only for a local source in a real copy with no preserve and no skip
  // condition. Each of those needs a look at the destination or at metadata before writing can
  // begin.
  if (!is_pathname_source(dc) && !c.dry_run && c.preserve == 0 && !c.skip_newer && !c.only_new &&
      !c.only_existing) {
    report_stream_ready(*report);
  }
  return report;
}

}  // namespace

// Hands the shared stream controls to an S3 copy. Both share the same cancel flag and S3 cancel
// state, so a signal stops either road.
void apply_stream_controls(S3StreamCopy& copy, const StreamControls& c,
                           const mapping::StreamCancelFlag& cancel,
                           const std::shared_ptr<S3CancelState>& s3_cancel) {
  copy.preserve = c.preserve;
  copy.skip_newer = c.skip_newer;
  copy.only_new = c.only_new;
  copy.only_existing = c.only_existing;
  copy.dry_run = c.dry_run;
  copy.bandwidth = c.bandwidth;
  copy.progress = c.progress;
  copy.cancel = cancel;
  copy.s3_cancel = s3_cancel;
}

void finish_stream_copy_report(const StreamControls& c, StreamReport& report,
                               const std::optional<Error>& error) {
  // Closes the progress counters before anything is printed. On success the byte total is pinned
  // to the bytes actually moved and one file is counted. A skip instead counts one excluded file.
  ProgressReporter& progress = *c.progress;
  const bool skipped = report.skipped.load();
  if (!error) {
    if (!c.dry_run && !skipped) {
      progress.bytes_total.store(progress.bytes_done());
      progress.add_files_completed(1);
    } else if (skipped) {
      progress.files_excluded.fetch_add(1);
    }
  }
  progress.errors.store(error ? 1 : 0);
  progress.set_stopped();
  finish_progress(progress, !error);

  const bool known = progress.totals_known();
  uint64_t bytes = progress.bytes_done();
  bool shown_skipped = false;
  // In a dry run, the bytes shown are the planned total, not the bytes moved, and the "Would copy"
  // line appears only when not skipped and not quiet.
  if (!error && c.dry_run) {
    bytes = progress.bytes_total.load();
    if (skipped) {
      shown_skipped = true;
    } else if (!c.quiet) {
      print_stderr_line(fmt::format(
          "Would copy stream {} to {}{}", human_side(report.source), human_side(report.destination),
          known ? fmt::format(" ({} bytes)", bytes) : std::string(" (length unknown)")));
    }
  } else {
    shown_skipped = !error && skipped;
  }
  if (shown_skipped && !c.quiet) {
    print_stderr_line("Skipped stream destination " + human_side(report.destination));
  }
  if (report.results) {
    nlohmann::json record{{"type", "stream_result"},
                          {"source", report.source},
                          {"destination", report.destination},
                          {"dry_run", c.dry_run}};
    // Precedence is failed, then skipped, then planned (dry run), then succeeded. For example, a
    // skipped dry run reports "skipped".
    record["disposition"] = error           ? "failed"
                            : shown_skipped ? "skipped"
                            : c.dry_run     ? "planned"
                                            : "succeeded";
    // A skip records 0 bytes. The count is omitted only for a successful dry run whose length was
    // unknown. Every other record carries the bytes counted above.
    if (shown_skipped) {
      record["bytes"] = 0;
    } else if (!(c.dry_run && !known && !error)) {
      record["bytes"] = bytes;
    }
    if (report.entry) {
      record["entry"] = *report.entry;
      if (error) record["message"] = error->to_string();
    }
    write_results_record(report.results.get(), std::move(record), false);
    if (error) write_results_error_record(report.results.get(), error->to_string());
  }
  if (report.results && !report.entry) {
    ResultsCopySummary summary;
    summary.status = error ? "failed" : "success";
    summary.exit_code = error ? 1 : 0;
    summary.dry_run = c.dry_run;
    summary.files_transferred = (!error && !shown_skipped) ? 1 : 0;
    summary.files_excluded = shown_skipped ? 1 : 0;
    summary.errors = error ? 1 : 0;
    summary.bytes_transferred = shown_skipped ? 0 : bytes;
    summary.elapsed_ms = progress.elapsed_ns() / 1'000'000;
    write_results_copy_summary(report.results.get(), summary, known);
  }
  if (c.history) {
    finish_tuning_history_run(*c.history, !error,
                              nlohmann::json{{"elapsed_ms", progress.elapsed_ns() / 1'000'000},
                                             {"bytes", progress.bytes_done()},
                                             {"files", progress.files_completed()},
                                             {"errors", error ? 1 : 0}});
  }
  // The elapsed time is floored at machine epsilon, so an instant copy does not divide by zero.
  // The rate line appears only for a real, unskipped copy at verbosity 1 or more.
  if (c.verbose > 0 && !c.quiet && !c.dry_run && !skipped) {
    const double seconds = std::max(static_cast<double>(progress.elapsed_ns()) / 1e9,
                                    std::numeric_limits<double>::epsilon());
    const double rate = static_cast<double>(progress.bytes_done()) / seconds;
    print_stderr_line(fmt::format("stream {}: {} bytes in {:.3f}s ({} bytes/s)",
                                  error ? "incomplete" : "complete", progress.bytes_done(), seconds,
                                  rate));
  }
}

namespace {

// ---- Pacing ----

// Holds the stream to the bandwidth limit: each part may end no earlier
// than its bytes allow since the first part started.
class StreamPacer {
 public:
  // Paces against one clock started by the first part. After N bytes in total, the current part
  // may not end before start + N/rate. Example: at 1,000,000 B/s with 250,000-byte parts, the
  // fourth part is due 1 s after the first began. A rate of 0 disables pacing.
  explicit StreamPacer(uint64_t rate) : rate_(rate) {}
  Status pace(uint64_t bytes, const std::atomic<bool>& cancelled) {
    if (rate_ == 0) return {};
    if (sent_ == 0) started_ = std::chrono::steady_clock::now();
    sent_ += bytes;
    const auto due = started_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                    static_cast<long double>(sent_) * 1e9L / rate_));
    while (std::chrono::steady_clock::now() < due) {
      if (cancelled.load()) return fail(mapping::stream_cancelled_error());
      // Sleeps in rounds no longer than the stream wait round, checking cancellation between
      // rounds. A cancelled copy therefore leaves a long pacing wait within one round.
      platform::sleep_for(std::min<std::chrono::steady_clock::duration>(
          mapping::kStreamWaitRound, due - std::chrono::steady_clock::now()));
    }
    return {};
  }

 private:
  uint64_t rate_;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point started_{};
};

// ---- Source metadata ----

std::optional<FileMetadata> metadata_of(const struct stat& st) {
  // Keeps only the permission, set-id and sticky bits (07777), dropping the file-type bits,
  // together with owner, group and the modification time in seconds and nanoseconds. It always
  // returns a value.
  return FileMetadata{st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
                      static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Status apply_output_metadata(int fd, const FileMetadata& meta, MetadataFlags flags) {
  struct stat now;
  // The descriptor's current status is passed along with the wanted metadata, so the apply step
  // works from what the output holds now.
  if (::fstat(fd, &now) != 0) return fail_last_os();
  return apply_metadata_to_descriptor(fd, meta, flags, now);
}

}  // namespace

// ---- The single-path copy ----

Status copy_stream_single(StreamEndpoint& source, StreamEndpoint& output,
                          std::optional<StreamEndpoint>& commit,
                          const std::optional<FileMetadata>& source_meta, const StreamControls& c,
                          const std::atomic<bool>& cancelled) {
  // The one-thread road between two local endpoints. Each part is paced, accounted against the
  // promised length and expected hash, then written. A refusal from pacing or the check stops the
  // copy before that part reaches the output.
  mapping::StreamCheck check(c.promised, c.expected_hash);
  StreamPacer pacer(c.bandwidth);
  std::vector<unsigned char> part;
  for (;;) {
    // An available-mode read returns up to one request size. An empty part is the end of the
    // stream.
    VEZ_TRY(source.read_part(part, c.request_size, StreamReadMode::kAvailable));
    if (part.empty()) break;
    VEZ_TRY(pacer.pace(part.size(), cancelled));
    VEZ_TRY(check.account(part));
    VEZ_TRY(output.write_chunk(part));
    c.progress->add_bytes_done(part.size());
  }
  // The promised-length and hash check runs only after end of stream. The producer's commit is
  // awaited after that, so success needs both a complete stream and the commit.
  VEZ_TRY(check.complete());
  if (commit) VEZ_TRY(mapping::await_producer_commit(*commit));
  // Metadata goes only to a regular-file output, only when the source had metadata, and only when
  // some feature is preserved.
  if (output.is_regular() && source_meta && c.preserve != 0) {
    VEZ_TRY(apply_output_metadata(output.fd(), *source_meta, c.preserve));
  }
  return {};
}

// ---- Sessions of a path endpoint ----

// One session with a path endpoint, shared by every stream copy of a run
// (the entries of a stream mapping): its control requests one at a time,
// its data path set up once, its entries numbered, and the data
// connections its workers left behind kept for the next workers.
struct PathEndpoint {
  // Exactly one road is used: a spec means a remote endpoint over SSH, and `local` holds the
  // descriptor session of an in-process endpoint.
  std::optional<RemoteEndpointSpec> spec;  // none: this machine
  std::optional<mapping::DescriptorSession> local;
  // Overwritten by prepare_stream_copy_session from the invocation's compression setting.
  bool compress = true;
  // Set at the session's start, then only used under control_mu.
  std::unique_ptr<RemoteSession> control;
  Mutex control_mu;
  Mutex data_path_mu;
  // Set once the data path has been decided. A congestion-control refusal leaves it unset, so a
  // later copy tries again.
  bool data_path_settled GUARDED_BY(data_path_mu) = false;
  // Whether the data connections of this session use TCP. It is false for a local endpoint and
  // after a fall back to SSH.
  bool tcp GUARDED_BY(data_path_mu) = false;
  std::atomic<uint64_t> next_entry{1};
  Mutex pool_mu;
  // Created on first use by connections(), so its lease limit comes from the first copy that asks.
  std::unique_ptr<StreamConnectionPool> pool GUARDED_BY(pool_mu);

  // One control request and its answer; an error answer gets `context`.
  Result<WireResponse> request(WireRequest request, std::string_view context)
      EXCLUDES(control_mu) {
    // Holding control_mu across the whole round trip keeps one request and its answer together
    // when several copies share the session.
    MutexLock lock(control_mu);
    auto reply = control->round_trip(std::move(request));
    // A transport failure gets the context text here. An error answer from the serving side gets
    // it on the next line.
    if (!reply) return fail(std::move(reply.error()).context(std::string(context)));
    return error_with_context_message(std::move(*reply), context);
  }
  // The data connections of this session, limited to `limit` leases (the
  // limit of the first copy that asks; every copy of a run has the same).
  StreamConnectionPool& connections(std::optional<uint64_t> limit) EXCLUDES(pool_mu) {
    MutexLock lock(pool_mu);
    if (!pool) pool = std::make_unique<StreamConnectionPool>(limit);
    return *pool;
  }
};

// Defined here, where PathEndpoint is a complete type, so a handle can be destroyed outside this
// file.
void PathEndpointDeleter::operator()(PathEndpoint* endpoint) const { delete endpoint; }

namespace {

// Builds the SSH settings from the parsed host, user and port and the invocation's remote options.
// A --rsh text is split into shell words, so "ssh -p 2222" becomes three words. A text with no
// words is refused as "empty -e command".
Result<RemoteEndpointSpec> endpoint_spec_for(const NativeInvocation& inv,
                                             const ParsedEndpoint& endpoint) {
  SshEndpointOptions options;
  options.host = endpoint.host;
  options.user = endpoint.user;
  options.port = endpoint.port;
  if (inv.rsh) {
    VEZ_TRY(std::vector<std::string> words, split_shell_words(*inv.rsh));
    if (words.empty()) return fail("empty -e command");
    options.rsh = std::move(words);
  }
  options.vez_path = inv.vez_path;
  options.no_bootstrap = inv.no_bootstrap;
  options.pscope = inv.pscope;
  options.restricted_grant = inv.restricted_grant;
  options.quiet = inv.quiet;
  if (inv.tuning && inv.tuning->pipeline_depth) {
    options.pipeline_depth = static_cast<unsigned>(*inv.tuning->pipeline_depth);
  }
  return endpoint_ssh_settings(options);
}

}  // namespace

// A local endpoint gets an in-process control session over a fresh descriptor session. A remote
// one gets its control connection opened first, and its spec is kept only after that succeeds.
Result<PathEndpointHandle> prepare_stream_copy_session(const NativeInvocation& inv,
                                                       const std::optional<ParsedEndpoint>& parsed) {
  PathEndpointHandle handle(new PathEndpoint());
  PathEndpoint& endpoint = *handle;
  endpoint.compress = inv.compression == Compression::kCompressed;
  if (!parsed) {
    // Refused as a usage error because there is no TCP data path without a remote endpoint.
    if (inv.tcp_congestion) {
      return fail("--tcp-congestion applies only to copies with a remote endpoint",
                  ErrorKind::kUsage);
    }
    mapping::DescriptorSession descriptors = mapping::new_descriptor_session();
    auto state = std::make_unique<WorkerSessionState>(register_filesystem_observer(descriptors));
    endpoint.control =
        std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kControl);
    endpoint.local = descriptors;
    return handle;
  }
  VEZ_TRY(RemoteEndpointSpec spec, endpoint_spec_for(inv, *parsed));
  VEZ_TRY(endpoint.control,
          connect_remote_session(spec, endpoint.compress, false, WorkerRole(ControlRole{}), false));
  endpoint.spec = std::move(spec);
  return handle;
}

namespace {

// Sets up the endpoint's TCP data path, once per session; a failure other
// than a congestion-control refusal moves the data to SSH after one
// notice. Answers whether the data goes over TCP.
Result<bool> settle_stream_data_path(const NativeInvocation& inv, PathEndpoint& endpoint) {
  // data_path_mu is held for the whole setup, so copies that ask at the same time wait and then
  // reuse the outcome. control_mu is taken inside it, never the other way round.
  MutexLock settling(endpoint.data_path_mu);
  if (endpoint.data_path_settled) return endpoint.tcp;
  // Local endpoints and --no-tcp settle at once on no TCP, without touching the control session.
  if (!endpoint.spec || inv.no_tcp) {
    endpoint.data_path_settled = true;
    return false;
  }
  // A lambda, so each VEZ_TRY failure lands in `settled` rather than returning from the function.
  Status settled = [&]() -> Status {
    VEZ_TRY(PortRange ports, parse_tcp_port_range(inv.tcp_ports));
    MutexLock lock(endpoint.control_mu);
    VEZ_TRY(PendingDataPath pending,
            listen_for_data_connections(*endpoint.spec, *endpoint.control, inv.tcp_plain,
                                        ports.first, ports.last, inv.tcp_congestion));
    return select_reachable_data_paths(*endpoint.spec, std::move(pending));
  }();
  if (!settled) {
    // Only a congestion-control refusal becomes this copy's error. Every other setup failure
    // prints one notice unless quiet, and the session then stays on SSH.
    if (error_is_tcp_congestion_failure(settled.error())) return fail(std::move(settled.error()));
    if (!inv.quiet) {
      print_stderr_line(fmt::format("vez: stream data over SSH (TCP setup failed: {})",
                                    settled.error().to_string()));
    }
  } else {
    // TCP only when the selection actually left a transport other than SSH in force.
    endpoint.tcp = session_data_transport_kind(*endpoint.spec) != DataTransportKind::kSsh;
  }
  endpoint.data_path_settled = true;
  return endpoint.tcp;
}

// Opens a new data session bound to the entry's ticket. It runs over the local descriptor session
// in process, or through a new remote connection built from the endpoint's spec and compression
// setting.
Result<std::unique_ptr<RemoteSession>> open_stream_worker_session(const PathEndpoint& endpoint,
                                                                  const StreamFileTicket& ticket) {
  WorkerRole role(StreamFileRole{ticket});
  if (endpoint.local) {
    return init_local_source_worker(WorkerEndpoint(LocalWorkerEndpoint{*endpoint.local, nullptr}),
                                    false, std::move(role), false);
  }
  RemoteWorkerEndpoint remote{*endpoint.spec, [](const RemoteEndpointSpec& side, bool compress,
                                                 const WorkerRole& worker_role, bool multiplexing) {
                                return connect_remote_session(side, compress, true, worker_role,
                                                              multiplexing);
                              }};
  return init_local_source_worker(WorkerEndpoint(std::move(remote)), endpoint.compress,
                                  std::move(role), false);
}


// ---- The parallel copy ----

struct WorkItem {
  // For a download, offset and length name a range and `bytes` is filled by the worker with the
  // returned block. For an upload, `bytes` already holds the part.
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> bytes;  // an upload's part
  // Holds the item's share of the memory budget until it is released or the item is dropped. This
  // bounds the bytes waiting in both channels.
  StreamMemoryBudget::Permit permit;
};

// The copy as the worker tuner sees it: stopped once the copy ends or is
// cancelled; its work never "finishes" early.
class StreamTuneScheduler final : public TuneScheduler {
 public:
  // Gives the worker tuner a stop signal tied to this copy's cancel flag. It has no notion of
  // remaining work, so it counts as busy until stopped.
  explicit StreamTuneScheduler(StreamCancelFlag cancel) : cancel_(std::move(cancel)) {}
  bool is_stopped() override { return stopped_.load() || cancel_->load(); }
  bool is_finished() override { return false; }
  // Pending for as long as the copy runs. Tuning never ends early because of an empty queue.
  bool has_pending_work() override { return !is_stopped(); }
  void stop() override { stopped_.store(true); }
  void wait_for_event(std::chrono::milliseconds timeout) override {
    // Never waits longer than one stream wait round, so a cancel is noticed within that time.
    platform::sleep_for(std::min(timeout, std::chrono::milliseconds(mapping::kStreamWaitRound)));
  }
  uint64_t take_userspace_worker_requests() override { return 0; }
  SchedulerSample sample(uint64_t, uint64_t, uint64_t) override { return {}; }

 private:
  StreamCancelFlag cancel_;
  std::atomic<bool> stopped_{false};
};

// What the data workers of one copy share.
struct WorkerShared {
  // The tuner begins with the plan's start as its worker target.
  WorkerShared(StreamCancelFlag flag, StreamConnectionPool& connections, uint64_t start)
      : cancel(flag), scheduler(flag), pool(connections), tuner(new_worker_tuner(start)) {}

  const PathEndpoint* endpoint = nullptr;
  StreamFileTicket ticket;
  bool download = true;
  unsigned depth = 1;
  const StreamControls* controls = nullptr;
  StreamCancelFlag cancel;
  StreamTuneScheduler scheduler;
  StreamConnectionPool& pool;  // the endpoint session's
  std::shared_ptr<WorkerTuner> tuner;
  BoundedChannel<WorkItem> work{kChannelCapacity};
  BoundedChannel<WorkItem> results{kChannelCapacity};
  Mutex mu;
  std::optional<Error> first_error GUARDED_BY(mu);
  // Workers counted as started but not yet ended. worker_ended closes the channels when this
  // reaches 0.
  size_t running GUARDED_BY(mu) = 0;

  // Keeps only the first error and then sets the cancel flag. Every loop that polls the flag stops
  // within one wait round.
  void record_error(Error error) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!first_error) first_error = std::move(error);
    }
    cancel->store(true);
  }
  std::optional<Error> error() EXCLUDES(mu) {
    MutexLock lock(mu);
    return first_error;
  }
  // One worker fewer; the last one closes both channels, so that nobody
  // waits for work that no worker takes or for blocks no worker sends.
  void worker_ended() EXCLUDES(mu) {
    // spawn() raises the count before the thread exists, so an early-ending worker cannot bring it
    // to zero while others are still being started.
    bool last = false;
    {
      MutexLock lock(mu);
      last = --running == 0;
    }
    if (last) {
      // Closing the work receiver makes the range producer's or uploader's push fail. Closing the
      // results sender makes the writer's pop see kClosed.
      work.close_receiver();
      results.close_sender();
    }
  }
};

// The next work item: none once the channel is closed or the tuner retired
// `slot`; "stream cancelled" once the copy is. Waits in 100 ms rounds.
Result<std::optional<WorkItem>> next_work_item(WorkerShared& shared, size_t slot) {
  // Cancellation is checked before each wait. A slot at or above the tuner's target keeps running
  // only if the tuner admits it. Otherwise the worker ends cleanly with no item.
  for (;;) {
    if (shared.cancel->load()) return fail(mapping::stream_cancelled_error());
    if (slot >= shared.tuner->target() &&
        !shared.tuner->wait_for_worker_admission(slot, shared.scheduler)) {
      return std::optional<WorkItem>();
    }
    WorkItem item;
    // Polls with a deadline of one wait round. A timeout or an empty channel loops back to the
    // cancel and admission checks.
    switch (shared.work.pop_until(item, std::chrono::steady_clock::now() + mapping::kStreamWaitRound)) {
      case ChannelPop::kItem:
        return std::optional<WorkItem>(std::move(item));
      case ChannelPop::kClosed:
        return std::optional<WorkItem>();
      case ChannelPop::kTimedOut:
      case ChannelPop::kEmpty:
        break;
    }
  }
}

// Keeps up to `depth` read requests in flight. Answers arrive in the order the requests were sent,
// so the front of the deque always matches the next reply. Example: depth 4 with 2 MiB ranges
// keeps up to 8 MiB requested per worker.
Status run_download_worker(WorkerShared& shared, RemoteSession& session, size_t slot) {
  std::deque<WorkItem> in_flight;
  bool closed = false;
  uint64_t read_bytes = 0;
  while (true) {
    while (!closed && in_flight.size() < shared.depth) {
      std::optional<WorkItem> item;
      if (in_flight.empty()) {
        // With nothing in flight the worker waits for work. With requests pending it only takes
        // what is already queued, so it never delays reading replies it is owed.
        VEZ_TRY(item, next_work_item(shared, slot));
      } else {
        WorkItem taken;
        const ChannelPop popped = shared.work.try_pop(taken);
        if (popped == ChannelPop::kEmpty) break;
        if (popped == ChannelPop::kItem) item = std::move(taken);
      }
      if (!item) {
        closed = true;
        break;
      }
      req::ReadBlock read;
      read.offset = item->offset;
      read.length = static_cast<uint32_t>(item->length);
      VEZ_TRY(session.send_request(WireRequest(std::move(read))));
      in_flight.push_back(std::move(*item));
    }
    if (in_flight.empty()) break;
    VEZ_TRY_CTX(WireResponse raw, session.read_response(), "read stream range");
    VEZ_TRY(WireResponse reply, error_with_context_message(std::move(raw), "read stream range"));
    WorkItem done = std::move(in_flight.front());
    in_flight.pop_front();
    auto* block = std::get_if<resp::Block>(&reply);
    // A reply must be a block at exactly the requested offset and length. Anything else fails the
    // worker, which then cancels the copy.
    if (!block || block->off != done.offset || block->data.size() != done.length) {
      return fail("invalid stream range response");
    }
    read_bytes += block->data.size();
    done.bytes = std::move(block->data);
    // The push fails only when the writer has closed the results channel after its own failure.
    if (!shared.results.push(std::move(done))) return fail("stream output closed");
  }
  if (shared.controls->verbose >= 2 && !shared.controls->quiet) {
    print_stderr_line(fmt::format("stream worker {}: read {} bytes", slot, read_bytes));
  }
  return {};
}

// Keeps up to `depth` write requests unanswered. When the limit is reached it reads one reply
// before sending more, and at the end it drains every remaining reply. Each reply must be a plain
// Ok.
Status run_upload_worker(WorkerShared& shared, RemoteSession& session, size_t slot) {
  uint64_t outstanding = 0, requests = 0, sent = 0;
  auto read_one = [&]() -> Status {
    VEZ_TRY_CTX(WireResponse raw, session.read_response(), "write stream range");
    VEZ_TRY(WireResponse reply, error_with_context_message(std::move(raw), "write stream range"));
    --outstanding;
    if (!std::holds_alternative<resp::Ok>(reply)) return fail("invalid stream range response");
    return {};
  };
  while (true) {
    VEZ_TRY(std::optional<WorkItem> item, next_work_item(shared, slot));
    if (!item) break;
    req::WriteRange write;
    write.offset = item->offset;
    const size_t length = item->bytes.size();
    write.data = PayloadWindow(std::move(item->bytes));
    VEZ_TRY(session.send_request(WireRequest(std::move(write))));
    ++outstanding;
    ++requests;
    sent += length;
    // The part's memory goes back once its bytes have been handed on.
    item->permit.release();
    if (outstanding >= shared.depth) VEZ_TRY(read_one());
  }
  while (outstanding > 0) VEZ_TRY(read_one());
  if (shared.controls->verbose >= 2 && !shared.controls->quiet) {
    print_stderr_line(
        fmt::format("stream worker {}: sent {} bytes in {} requests", slot, sent, requests));
  }
  return {};
}

// One data worker: a connection lease (a spare connection rebound to the
// entry, or a new one), then ranges or parts until the work ends or the
// tuner retires its slot; a clean end leaves the connection as a spare.
void stream_data_worker(WorkerShared& shared, size_t slot) {
  WorkerTuner& tuner = *shared.tuner;
  tuner.mark_tuning_worker_warming(slot);
  std::unique_ptr<RemoteSession> session;
  bool leased = false;
  Status ran = [&]() -> Status {
    VEZ_TRY(session, shared.pool.lease(*shared.cancel));
    leased = true;
    if (session) {
      // A spare connection left by an earlier worker is rebound to this entry's ticket instead of
      // opening a new one.
      VEZ_TRY(bind_spare_stream_connection(*session, shared.ticket));
    } else {
      auto opened = open_stream_worker_session(*shared.endpoint, shared.ticket);
      if (!opened) return fail(std::move(opened.error()).context("bind stream entry"));
      session = std::move(*opened);
    }
    tuner.mark_tuning_worker_ready(slot);
    const StreamControls& c = *shared.controls;
    if (c.verbose >= 2 && !c.quiet) {
      const std::string_view transport =
          shared.endpoint->spec
              ? data_transport_kind_name(session_data_transport_kind(*shared.endpoint->spec))
              : std::string_view("local");
      print_stderr_line(fmt::format("stream data worker {} ready ({})", slot, transport));
    }
    VEZ_TRY(shared.download ? run_download_worker(shared, *session, slot)
                            : run_upload_worker(shared, *session, slot));
    // Only a worker that finished cleanly releases its connection. It is handed back as a spare,
    // while a failed worker hands back nothing, so a broken connection is never reused.
    return release_stream_connection(*session);
  }();
  if (leased) shared.pool.give_back(ran ? std::move(session) : nullptr);
  if (!ran) shared.record_error(std::move(ran.error()));
  // The tuner learns that the slot is vacant before the running count drops, so the last worker's
  // channel closing comes after.
  tuner.mark_tuning_worker_absent(slot);
  shared.worker_ended();
}

// Owns the data-worker threads of one copy. The destructor joins them, so no thread outlives the
// WorkerShared it uses.
class WorkerSet {
 public:
  explicit WorkerSet(WorkerShared& shared) : shared_(shared) {}
  ~WorkerSet() { join(); }
  // Starts the worker of `slot` on a thread "stream-{slot}".
  void spawn(size_t slot) {
    {
      MutexLock lock(shared_.mu);
      ++shared_.running;
    }
    auto thread = platform::start_thread("stream-" + std::to_string(slot),
                                         [this, slot] { stream_data_worker(shared_, slot); });
    // A thread that never started is undone like an ended worker: slot vacant, error recorded
    // (which cancels), count lowered.
    if (!thread) {
      shared_.tuner->mark_tuning_worker_absent(slot);
      shared_.record_error(std::move(thread.error()).context("start stream data worker"));
      shared_.worker_ended();
      return;
    }
    threads_.push_back(std::move(*thread));
  }
  void join() {
    // Stops the tuner's scheduler first, so no worker stays waiting for admission while the join
    // waits for it.
    shared_.scheduler.stop();
    for (platform::Thread& thread : threads_) {
      // A false join result is recorded as a panic. It goes through record_error, so only the
      // first error survives.
      if (thread.joinable() && !thread.join())
        shared_.record_error(Error("stream worker panicked"));
    }
    threads_.clear();
  }

 private:
  WorkerShared& shared_;
  std::vector<platform::Thread> threads_;
};

// The worker-count tuning of an automatic copy: every 2.5 s the bytes
// moved since the window started become a rate; a complete sample moves
// the policy, a decrease applies at once and an increase once its new
// workers are all ready.
class StreamTuning {
 public:
  // Starts `initial` of the plan's workers (all of them when none is given).
  StreamTuning(WorkerShared& shared, WorkerSet& workers, const StreamWorkerPlan& plan,
               std::optional<uint64_t> initial = std::nullopt)
      : shared_(shared),
        workers_(workers),
        automatic_(plan.automatic),
        start_(plan.start),
        started_(std::min(plan.start, initial.value_or(plan.start))) {
    // Only an automatic copy gets a tuning policy, bounded between 1 worker and the plan's ceiling
    // (unlimited when none).
    if (automatic_) {
      policy_ = new_worker_tuning_policy(plan.start, 1, plan.ceiling.value_or(kUnlimitedWorkers));
    }
    history_ = shared_.controls->history;
    if (history_) {
      shared_.tuner->attach_tuning_history(history_);
      record_tuning_event(
          *history_, "workers_start",
          nlohmann::json{
              {"workers", plan.start}, {"active", plan.start}, {"automatic", plan.automatic}});
    }
    // Starts the first started_ workers. With an initial count of 1 and a plan of 8, only slot 0
    // runs at first.
    for (size_t slot : shared_.tuner->begin_warming_tuning_workers(started_)) {
      workers_.spawn(slot);
    }
    restart(false);
  }

  // Adds one more of the plan's workers when parts pile up (more than one
  // waits) while every worker started so far is ready: a stream of unknown
  // length starts with one worker and gets as many as it keeps busy, so a
  // short one never pays for workers it cannot use.
  void grow_for_waiting_parts() {
    // Grows by at most one worker per call, and only while fewer than the plan's start run, at
    // least two parts wait, and every started worker is ready.
    if (started_ >= start_ || shared_.work.waiting() < 2) return;
    if (!shared_.tuner->tuning_workers_all_ready(started_)) return;
    ++started_;
    for (size_t slot : shared_.tuner->begin_warming_tuning_workers(started_)) {
      workers_.spawn(slot);
    }
  }

  // Every kTuningSampleMs it samples the rate of the current window. The requested target is
  // applied only once all its workers are ready. A window under 1.25 s, or the first window after
  // a change, is discarded rather than sampled.
  void tick() {
    if (!automatic_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_tick_ < std::chrono::milliseconds(kTuningSampleMs)) return;
    last_tick_ = now;
    WorkerTuner& tuner = *shared_.tuner;
    const double elapsed = std::chrono::duration<double>(now - window_start_).count();
    const uint64_t done = shared_.controls->progress->bytes_done();
    const uint64_t bytes = done >= window_bytes_ ? done - window_bytes_ : 0;
    if (!tuner.tuning_workers_all_ready(policy_.requested)) return;
    // An increase chosen by the policy takes effect here, once its new workers are all ready. The
    // window restarts in warmup so their ramp-up is not measured.
    if (tuner.target() != policy_.requested) {
      tuner.set_tuned_worker_target(policy_.requested);
      event("candidate_ready", nlohmann::json{{"workers", policy_.requested}});
      restart(true);
      return;
    }
    if (elapsed < 1.25) return;
    if (warmup_) {
      restart(false);
      return;
    }
    // Bytes per second of the window. For example, 50,000,000 bytes over 2.5 s gives 20,000,000.
    // The window restarts after each sample whether or not that completes a step.
    const StreamSampleStep step = samples_.push(static_cast<double>(bytes) / elapsed);
    restart(false);
    if (!step.complete) return;
    const uint64_t count = observe_tuning_score(policy_, *step.complete);
    const StreamWorkerTargets targets =
        next_stream_worker_targets(tuner.target(), tuner.peak_target(), count);
    // A decrease lowers the target and the limits at once. Workers above the target end at their
    // next admission check.
    if (targets.decreased) {
      tuner.set_tuned_worker_target(targets.target);
      tuner.set_tuning_worker_limits(targets.peak, targets.peak);
      event("decrease_activated",
            nlohmann::json{{"workers", targets.target}, {"peak", targets.peak}});
    }
    for (size_t slot : tuner.begin_warming_tuning_workers(count)) workers_.spawn(slot);
    restart(true);
  }

 private:
  void event(std::string_view kind, nlohmann::json data) {
    if (history_) record_tuning_event(*history_, kind, std::move(data));
  }
  // Begins a new measuring window from the current byte count. With warmup set, the next full
  // window is thrown away.
  void restart(bool warmup) {
    window_start_ = std::chrono::steady_clock::now();
    window_bytes_ = shared_.controls->progress->bytes_done();
    warmup_ = warmup;
  }

  WorkerShared& shared_;
  WorkerSet& workers_;
  bool automatic_;
  uint64_t start_;    // the plan's start
  uint64_t started_;  // started so far (grows up to start_)
  WorkerTuningPolicy policy_;
  std::shared_ptr<TuningHistory> history_;
  StreamSampleWindow samples_;
  std::chrono::steady_clock::time_point window_start_{};
  std::chrono::steady_clock::time_point last_tick_ = std::chrono::steady_clock::now();
  uint64_t window_bytes_ = 0;
  bool warmup_ = false;
};

}  // namespace

// Moves one stream between a local side and an entry of a path endpoint. It opens the entry,
// chooses a data path and worker plan, pumps with the data workers, then finishes the entry. An
// upload waits for the commit before finishing; a download finishes and then awaits the commit and
// applies metadata.
Status run_parallel_stream_copy(const NativeInvocation& inv, PathEndpoint& endpoint,
                                LocalSide& local, const StreamControls& c, StreamReport& report,
                                const StreamCancelFlag& cancel) {
  const DescriptorCopy& dc = *inv.descriptor_copy;
  // A path source means a download from the endpoint. Otherwise the local side is uploaded to it.
  const bool download = dc.source == DescriptorCopy::Source::kPath;
  StreamOptions options{c.request_size, HashAlgorithm::kBlake3, false};

  DescriptorStreamOpen open;
  open.entry_id = endpoint.next_entry.fetch_add(1);
  open.open_flags = {c.dry_run, c.only_new, c.only_existing};
  open.destination = !download;
  // A download follows symlinks on the source side (--follow or --follow-src). An upload follows
  // them on the destination side (--follow or --follow-dst).
  open.extra_flag = download ? (inv.follow || inv.follow_src) : (inv.follow || inv.follow_dst);
  open.options = options;
  if (download) {
    open.path = dc.source_path;
    open.source_root = dc.source_root;
  } else {
    open.path = dc.target;
    if (dc.placement == PlacementFamily::kInto) open.base.path = dc.source_name;
    {
      // The serving side reads the mode as the existence condition: of the
      // file for --as, of its directory for --into.
      open.base.mode =
          static_cast<SymlinkPolicy>(dc.placement_mode == PlacementMode::kNew        ? 1
                                     : dc.placement_mode == PlacementMode::kExisting ? 2
                                                                                     : 0);
    }
    // Only an upload sends preserve flags and source metadata, so the serving side can apply them
    // to the file it publishes.
    open.metadata_options.flags = c.preserve;
    open.metadata_options.skip_newer = c.skip_newer;
    if (local.source_meta) {
      const FileMetadata& m = *local.source_meta;
      open.metadata = Meta{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
    }
  }
  const uint64_t entry_id = open.entry_id;
  VEZ_TRY(WireResponse opened,
          endpoint.request(WireRequest(req::DescriptorStream{DescriptorStreamOp(std::move(open))}),
                           "open stream"));
  std::optional<uint64_t> size;
  std::optional<Meta> remote_meta;
  // An inspection instead of an open is only valid for a dry run or a skip. It returns early with
  // no entry opened, so there is nothing to abort. A download's size still fills the dry-run
  // total.
  if (auto* inspected = std::get_if<resp::DescriptorInspected>(&opened)) {
    if (!c.dry_run && !inspected->skipped) return fail("stream was not opened");
    if (download && inspected->size) {
      c.progress->bytes_total.store(*inspected->size);
      c.progress->set_totals_known();
    }
    if (inspected->skipped) report.skipped.store(true);
    return {};
  }
  auto* answer = std::get_if<resp::DescriptorOpened>(&opened);
  if (!answer) return fail("unexpected stream open response");
  // An entry that does not finish is closed at once, not left open (with
  // its temporary file) on a session later entries go on using.
  bool finished = false;
  // Declared after the entry opened, so every early return from here on sends an abort for the
  // entry. An abort that itself fails is ignored.
  struct AbortUnfinished {
    PathEndpoint& endpoint;
    uint64_t entry_id;
    const bool& finished;
    ~AbortUnfinished() {
      if (!finished) {
        (void)endpoint.request(
            WireRequest(req::DescriptorStream{DescriptorStreamOp(DescriptorStreamAbort{entry_id})}),
            "abort stream entry");
      }
    }
  } abort_unfinished{endpoint, entry_id, finished};
  // Any deferred opening of the local side runs only after the entry has opened on the serving
  // side.
  if (local.open_late) VEZ_TRY(local.open_late(local));
  if (download) {
    // Parallel downloads cut the known length into ranges, so a source that reports no length is
    // refused.
    if (!answer->size) return fail("stream source did not report its length");
    size = answer->size;
    remote_meta = answer->metadata;
    c.progress->bytes_total.store(*size);
    c.progress->set_totals_known();
  }
  VEZ_TRY(const bool tcp, settle_stream_data_path(inv, endpoint));
  StreamWorkerPlanInputs plan_inputs;
  // An upload's length is known when its producer promised one.
  plan_inputs.size = download ? size : c.promised;
  plan_inputs.request_size = c.request_size;
  plan_inputs.remote = endpoint.spec.has_value();
  plan_inputs.tcp = tcp;
  plan_inputs.configured = c.configured_workers;
  plan_inputs.limit = c.worker_limit;
  plan_inputs.restricted_grant = c.restricted_grant;
  plan_inputs.local_default = default_copy_worker_limit();
  const StreamWorkerPlan plan = plan_stream_workers(plan_inputs);
  // A configured worker count is first checked against the descriptor budget.
  if (c.configured_workers) VEZ_TRY(check_source_descriptor_budget(1, 0, *c.configured_workers));
  // An upload whose length nobody promised starts with one worker and
  // grows as parts pile up (StreamTuning::grow_for_waiting_parts).
  std::optional<uint64_t> initial;
  if (!download && !plan_inputs.size) initial = 1;
  const uint64_t starting = std::min(plan.start, initial.value_or(plan.start));
  // Reports the workers actually started, which may be fewer than the plan when an upload of
  // unknown length begins with one.
  if (c.verbose > 0 && !c.quiet) {
    print_stderr_line(fmt::format("stream: {} data worker{}{}", starting, starting == 1 ? "" : "s",
                                  plan.automatic ? " (automatic)" : ""));
  }
  // "Ready" is reported only after the entry is open and the plan made, just before bytes begin to
  // move.
  report_stream_ready(report);

  std::optional<uint64_t> connection_limit = c.configured_workers;
  if (!connection_limit) {
    connection_limit = c.worker_limit;
    if (c.restricted_grant)
      connection_limit = std::min<uint64_t>(connection_limit.value_or(128), 128);
  }
  WorkerShared shared(cancel, endpoint.connections(connection_limit), plan.start);
  shared.endpoint = &endpoint;
  shared.ticket = StreamFileTicket{answer->ticket, options};
  shared.download = download;
  // A local endpoint gets depth 1. A remote one gets the pipeline depth, at least 1.
  shared.depth = endpoint.spec ? std::max(1u, c.pipeline_depth) : 1;
  shared.controls = &c;
  // One budget for the whole copy. Permits are taken before items enter the work channel, so
  // memory waiting in flight stays bounded.
  StreamMemoryBudget budget;
  StreamPacer pacer(c.bandwidth);
  uint64_t moved = 0;

  // The WorkerSet and StreamTuning live only inside this lambda. Leaving it by any path joins
  // every worker before finishing starts.
  Status pumped = [&]() -> Status {
    WorkerSet workers(shared);
    StreamTuning tuning(shared, workers, plan, initial);
    if (download) {
      const uint64_t length = *size;
      Status produced_status;
      // Cuts the known length into ranges of at most the request size. For example, 5 MiB with 2
      // MiB requests gives ranges at 0, 2 MiB and 4 MiB, the last 1 MiB long. Each range waits for
      // its memory permit first.
      auto producer = platform::start_thread("stream-ranges", [&] {
        uint64_t offset = 0;
        while (offset < length) {
          const uint64_t range = std::min<uint64_t>(c.request_size, length - offset);
          auto permit = budget.acquire(range, *cancel);
          if (!permit) {
            produced_status = fail(std::move(permit.error()));
            break;
          }
          // The push fails once the channel's receiver is closed, either by the writer's failure
          // or by the last worker ending. The producer then stops early.
          if (!shared.work.push(WorkItem{offset, range, {}, std::move(*permit)})) break;
          offset += range;
        }
        shared.work.close_sender();
      });
      // Without a producer the work channel is closed at once, so the workers' waits end. The
      // WorkerSet destructor then joins them.
      if (!producer) {
        shared.work.close_sender();
        return fail(std::move(producer.error()));
      }
      // Blocks arrive from many workers in any order. The reorder buffer hands them out only in
      // contiguous offset order, so the output is written strictly sequentially.
      StreamReorder reorder;
      Status written = [&]() -> Status {
        mapping::StreamCheck check(c.promised, c.expected_hash);
        while (reorder.next_offset() < length) {
          // The first recorded worker error is preferred over a plain "stream cancelled".
          if (cancel->load()) return fail(shared.error().value_or(mapping::stream_cancelled_error()));
          tuning.tick();
          WorkItem block;
          const ChannelPop popped =
              shared.results.pop_until(block, std::chrono::steady_clock::now() + mapping::kStreamWaitRound);
          // A timeout still goes round the loop, so tuning ticks and cancellation is rechecked.
          if (popped == ChannelPop::kTimedOut || popped == ChannelPop::kEmpty) continue;
          if (popped == ChannelPop::kClosed) {
            // Every worker has ended while bytes before the known length are still missing.
            return fail(shared.error().value_or(Error("stream workers stopped before EOF")));
          }
          VEZ_TRY(reorder.insert(block.offset, std::move(block.bytes)));
          while (auto next = reorder.take_next()) {
            VEZ_TRY(pacer.pace(next->size(), *cancel));
            VEZ_TRY(check.account(*next));
            VEZ_TRY(local.output->write_chunk(*next));
            c.progress->add_bytes_done(next->size());
            moved += next->size();
          }
        }
        VEZ_TRY(check.complete());
        return {};
      }();
      // On a write-side failure, cancelling and closing the results receiver make any worker
      // blocked on pushing a block fail instead of waiting.
      if (!written) {
        cancel->store(true);
        shared.results.close_receiver();
      }
      // Closing the work receiver unblocks a producer waiting to push. The producer is joined
      // first, then the workers.
      shared.work.close_receiver();
      producer->join();
      workers.join();
      VEZ_TRY(written);
      // Returns a failure to get a memory permit, which the producer could only record.
      if (!produced_status) return produced_status;
    } else {
      // The memory permit is taken before reading, so reading stops while the budget is exhausted.
      // Parts get consecutive offsets from 0 in reading order.
      Status read = [&]() -> Status {
        mapping::StreamCheck check(c.promised, c.expected_hash);
        uint64_t offset = 0;
        std::vector<unsigned char> part;
        for (;;) {
          VEZ_TRY(StreamMemoryBudget::Permit permit, budget.acquire(c.request_size, *cancel));
          VEZ_TRY(local.source->read_part(part, c.request_size, StreamReadMode::kAvailable));
          if (part.empty()) break;
          tuning.tick();
          VEZ_TRY(pacer.pace(part.size(), *cancel));
          VEZ_TRY(check.account(part));
          const uint64_t length = part.size();
          // The push fails once all workers have ended, so the first worker error is reported when
          // there is one.
          if (!shared.work.push(WorkItem{offset, length, std::move(part), std::move(permit)})) {
            return fail(shared.error().value_or(Error("stream workers stopped")));
          }
          tuning.grow_for_waiting_parts();
          // The moved-from vector is reset so the next read starts from an empty buffer.
          part = {};
          c.progress->add_bytes_done(length);
          offset += length;
        }
        // check.complete() supplies the total bytes read, which the finish request reports.
        VEZ_TRY(moved, check.complete());
        return {};
      }();
      // Closing the sender lets workers drain the queued parts and then end. On failure the
      // receiver is closed as well, so queued parts are dropped.
      shared.work.close_sender();
      if (!read) {
        cancel->store(true);
        shared.work.close_receiver();
      }
      workers.join();
      VEZ_TRY(read);
    }
    // A worker may have failed after the local side finished cleanly. That error still fails the
    // copy.
    if (std::optional<Error> failed = shared.error()) return fail(std::move(*failed));
    return {};
  }();
  VEZ_TRY(pumped);

  const auto finish = [&]() -> Status {
    // The serving side closes the entry with this request, whatever it answers.
    finished = true;
    VEZ_TRY(endpoint.request(WireRequest(req::DescriptorStream{
                                 DescriptorStreamOp(DescriptorStreamComplete{entry_id, moved})}),
                             "finish stream"));
    return {};
  };
  if (!download) {
    // End of stream alone never publishes: the producer's commit comes first.
    if (local.commit) VEZ_TRY(mapping::await_producer_commit(*local.commit));
    return finish();
  }
  // For a download the entry is finished first. Then the producer's commit is awaited, and finally
  // the remote file's metadata goes to a regular local output when preserving.
  VEZ_TRY(finish());
  if (local.commit) VEZ_TRY(mapping::await_producer_commit(*local.commit));
  if (c.preserve != 0 && remote_meta && local.output->is_regular()) {
    VEZ_TRY(
        apply_output_metadata(local.output->fd(),
                              FileMetadata{remote_meta->mode, remote_meta->uid, remote_meta->gid,
                                           remote_meta->mtime, remote_meta->mtime_nsec},
                              c.preserve));
  }
  return {};
}

// The wait for the owner's decision may be long: the asking thread is left
// to finish on its own when the copy is cancelled.
Result<std::shared_ptr<StorageAuthorization>> authorize_s3_stream_access(
    const StorageAuthorizationRequest& request, const std::string& name,
    const StreamCancelFlag& cancel) {
  // Shared with the detached thread through a shared_ptr, so the result slot outlives a wait that
  // gave up on cancellation.
  struct Outcome {
    Mutex mutex;
    CondVar changed;
    std::optional<Result<std::shared_ptr<StorageAuthorization>>> result GUARDED_BY(mutex);
  };
  auto outcome = std::make_shared<Outcome>();
  // The request and name are copied into the thread, which may still be running after this
  // function has returned.
  VEZ_TRY(platform::start_detached_thread("vez-s3-authorize", [outcome, request, name] {
    auto begun =
        begin_storage_authorization(request, name, destination::request_storage_authorization);
    {
      MutexLock lock(outcome->mutex);
      outcome->result = std::move(begun);
    }
    outcome->changed.notify_all();
  }));
  MutexLock lock(outcome->mutex);
  // Checks cancellation every 50 ms while the decision is pending.
  while (!outcome->result) {
    if (cancel->load()) return fail(mapping::stream_cancelled_error());
    (void)outcome->changed.wait_for(outcome->mutex, std::chrono::milliseconds(50));
  }
  return std::move(*outcome->result);
}

namespace {

// ---- The body ----

constexpr std::string_view kSourceSkipNewer =
    "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices have no "
    "payload timestamp";
constexpr std::string_view kSourcePreserve =
    "--preserve requires regular-file source metadata; a byte stream cannot preserve a pipe, "
    "socket, or device node";

// Resolves the FIFO beneath --root when given. An entry with no parent is refused as not a FIFO,
// and only then is the FIFO opened, with cancellation.
Result<StreamEndpoint> open_named_pipe(const DescriptorCopy& dc, bool follow,
                                       const StreamCancelFlag& cancel) {
  std::optional<std::string_view> root;
  if (dc.source_root) root = *dc.source_root;
  VEZ_TRY(StreamSourceEntry entry, open_stream_source_root(dc.source_path, root, follow));
  if (!entry.parent) return fail("pipe source is not a FIFO");
  return mapping::open_source_fifo(entry.parent.get(), entry.name, cancel);
}

// The object key of an S3 side, under the rules of every S3 key: the
// source key of a download; the target (without trailing "/") of an
// upload, for --into joined with the pipe's name.
Result<std::string> s3_stream_key(const DescriptorCopy& dc) {
  std::string key;
  // A destination descriptor means a download, so the key is the source path as given.
  if (dc.destination_fd) {
    key = dc.source_path;
  } else {
    // "." names the bucket root. Trailing slashes are removed, so "out/" with --into pipe "p"
    // gives "out/p" and "." with "p" gives "p".
    key = dc.target == "." ? std::string() : dc.target;
    while (key.ends_with("/")) key.pop_back();
    if (dc.placement == PlacementFamily::kInto) {
      if (!is_valid_utf8(dc.source_name)) {
        return fail(Error(describe_invalid_utf8(dc.source_name), ErrorKind::kInvalidInput)
                        .context("S3 keys must be UTF-8"));
      }
      key = join_s3_key(key, dc.source_name);
    }
  }
  VEZ_TRY(key, s3_key_from_relative_path(key));
  // An empty key would address the bucket itself.
  if (key.empty()) return fail("S3 object key must not be empty");
  return key;
}

Status copy_s3_descriptor_stream(const NativeInvocation& inv, const StreamControls& c,
                                 StreamReport& report, const StreamCancelFlag& cancel,
                                 const std::shared_ptr<S3CancelState>& s3_cancel, LocalSide& local,
                                 std::optional<uint64_t> promised) {
  const DescriptorCopy& dc = *inv.descriptor_copy;
  S3StreamCopy copy;
  copy.s3 = *inv.s3_target;
  VEZ_TRY(copy.key, s3_stream_key(dc));
  // Without a destination descriptor the S3 side is the destination, so the copy is an upload.
  copy.upload = !dc.destination_fd;
  if (copy.upload && dc.placement == PlacementFamily::kInto) {
    copy.container = dc.target == "." ? std::string() : dc.target;
  }
  copy.condition = dc.placement_mode;
  apply_stream_controls(copy, c, cancel, s3_cancel);
  copy.report_ready = [&report] { report_stream_ready(report); };
  copy.skipped = &report.skipped;
  S3StreamEnds ends;
  ends.source = &local.source;
  if (dc.source == DescriptorCopy::Source::kNamedPipe) {
    const bool follow = inv.follow || inv.follow_src;
    // The FIFO is not opened here. The S3 copy opens it through this callback when it needs the
    // source.
    ends.open_source = [&dc, follow, &cancel] { return open_named_pipe(dc, follow, cancel); };
  }
  ends.source_meta = local.source_meta;
  ends.promised = promised;
  ends.output = &local.output;
  ends.commit = &local.commit;
  if (inv.auth_from && inv.auth_from->kind == AuthFrom::Kind::kNamed) {
    // Create-only when the placement requires a new object or --ignore-existing asks for only new
    // ones.
    const bool create_only = copy.condition == PlacementMode::kNew || copy.only_new;
    // The existence condition of an --into-new or --into-existing container
    // looks at the container, outside the object's own scope.
    // (--into-new of the bucket root inspects nothing).
    std::optional<std::string> inspected;
    // Examples: --into-existing "dir" inspects "dir". --into-new "dir/" inspects "dir/".
    // --into-new at the bucket root ("" or only slashes) inspects nothing.
    if (copy.container && (copy.condition == PlacementMode::kExisting ||
                           (copy.condition == PlacementMode::kNew &&
                            copy.container->find_first_not_of('/') != std::string::npos))) {
      inspected = copy.container;
    }
    VEZ_TRY(copy.authorization,
            authorize_s3_stream_access(storage_authorization_request_for_stream(
                                           copy.s3, copy.key, copy.upload, copy.dry_run,
                                           create_only, std::move(inspected)),
                                       inv.auth_from->name, cancel));
  }
  return run_s3_stream_copy(copy, ends);
}

// Adopts the given descriptors, refuses metadata options the sides cannot carry, then picks the
// road: S3, local to local, or a path endpoint.
Status copy_descriptor_streams(const NativeInvocation& inv, const StreamControls& c,
                               StreamReport& report, const StreamCancelFlag& cancel,
                               const std::shared_ptr<S3CancelState>& s3_cancel) {
  const DescriptorCopy& dc = *inv.descriptor_copy;
  LocalSide local;
  if (dc.stream_commit_fd) {
    // The commit descriptor is adopted first, so it belongs to the copy before any data
    // descriptor.
    VEZ_TRY(local.commit, mapping::adopt_stream_descriptor(*dc.stream_commit_fd, true, cancel));
  }
  if (dc.source == DescriptorCopy::Source::kDescriptor) {
    VEZ_TRY(local.source, mapping::adopt_stream_descriptor(dc.source_fd, true, cancel));
  }
  if (dc.destination_fd) {
    VEZ_TRY(local.output, mapping::adopt_stream_descriptor(*dc.destination_fd, false, cancel));
  }
  // Source metadata is kept only for a regular-file descriptor. A named pipe has no source
  // endpoint yet here.
  if (local.source && local.source->is_regular())
    local.source_meta = metadata_of(local.source->status());
  if (local.output && !local.output->is_regular() && c.preserve != 0) {
    return fail(
        "--preserve requires a regular-file destination; an output pipe, socket, or device "
        "cannot carry file metadata");
  }
  const bool local_source = dc.source != DescriptorCopy::Source::kPath;
  const bool regular_source = local.source && local.source->is_regular();
  // A named pipe, or a descriptor that is not a regular file, has no timestamp or metadata to
  // compare or preserve. Both options are therefore refused before anything moves.
  if (local_source && !regular_source) {
    if (c.skip_newer) return fail(std::string(kSourceSkipNewer));
    if (c.preserve != 0) return fail(std::string(kSourcePreserve));
  }
  std::optional<uint64_t> remaining;
  // A regular source's remaining length from its current offset becomes the known total. It also
  // becomes the promised length of an S3 copy.
  if (regular_source) {
    VEZ_TRY(remaining, local.source->remaining_from_offset());
    if (remaining) {
      c.progress->bytes_total.store(*remaining);
      c.progress->set_totals_known();
    }
  }
  if (inv.s3_target) {
    return copy_s3_descriptor_stream(inv, c, report, cancel, s3_cancel, local, remaining);
  }
  const bool follow_pipe = inv.follow || inv.follow_src;
  if (local.output && local_source) {
    // Both sides are local streams: no path endpoint.
    if (c.only_new || report.skipped.load()) {
      report.skipped.store(true);
      return {};
    }
    // In a real copy, "ready" is reported before the FIFO is opened.
    if (!c.dry_run) report_stream_ready(report);
    if (dc.source == DescriptorCopy::Source::kNamedPipe) {
      VEZ_TRY(local.source, open_named_pipe(dc, follow_pipe, cancel));
    }
    if (!local.source) return fail("missing stream source");
    // A dry run between local streams stops here, after opening any named pipe, without moving
    // bytes.
    if (c.dry_run) return {};
    return copy_stream_single(*local.source, *local.output, local.commit, local.source_meta, c,
                              *cancel);
  }
  // A named pipe to a path endpoint is opened before the session is prepared, except in a dry run.
  if (dc.source == DescriptorCopy::Source::kNamedPipe && !c.dry_run) {
    VEZ_TRY(local.source, open_named_pipe(dc, follow_pipe, cancel));
  }
  // No parsed endpoint means the path endpoint is this machine.
  VEZ_TRY(std::optional<ParsedEndpoint> where, parse_endpoint_arg(dc.remote_endpoint));
  VEZ_TRY(PathEndpointHandle endpoint, prepare_stream_copy_session(inv, where));
  if (!c.dry_run && local_source && !local.source) return fail("missing stream source");
  if (!local_source && !local.output) return fail("missing stream output");
  return run_parallel_stream_copy(inv, *endpoint, local, c, report, cancel);
}

// Heap-allocated and never freed, so it is never destroyed while the shutdown thread may still use
// it.
S3SignalGate& descriptor_copy_gate() {
  // Never destroyed: the shutdown thread may wait on it while the process
  // exits.
  static S3SignalGate* gate = new S3SignalGate();
  return *gate;
}

}  // namespace

// Selects the mapping's destination directory on the endpoint, then applies the placement mode. An
// existing directory is refused under kNew. A missing one is refused under kExisting, is left
// alone in a dry run, and is otherwise created with mode 0755, exclusively when kNew.
Status ensure_mapping_destination_container(PathEndpoint& endpoint, const std::string& path,
                                            PlacementMode mode, bool follow, bool dry_run) {
  const SymlinkPolicy policy = follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  VEZ_TRY(WireResponse reply, endpoint.request(WireRequest(req::SelectDirectory{path, true, policy}),
                                               "mapping destination container"));
  auto* selected = std::get_if<resp::DirectorySelection>(&reply);
  if (!selected) return fail("unexpected destination container response");
  if (selected->anchor) {
    if (mode == PlacementMode::kNew) {
      return fail("destination container already exists", ErrorKind::kAlreadyExists);
    }
    return {};
  }
  if (mode == PlacementMode::kExisting) {
    return fail("destination container does not exist", ErrorKind::kNotFound);
  }
  if (dry_run) return {};
  VEZ_TRY(WireResponse created,
          endpoint.request(
              WireRequest(req::CreateDestinationDirectory{0755, mode == PlacementMode::kNew}),
              "mapping destination container"));
  if (!std::holds_alternative<resp::DirectorySelection>(created)) {
    return fail("unexpected destination container response");
  }
  return {};
}

// The order matters: subscribe to signals, open the report (which may report "ready"), start the
// ticker and copy. Then close the gate, set cancel, finish the report and stop the ticker, and
// return through the gate.
Result<int> run_descriptor_copy(NativeInvocation invocation) {
  // Parts come and go by the megabyte: freed memory is kept for the next.
  platform::keep_freed_heap_memory();
  const StreamControls controls = build_stream_controls(invocation);
  StreamCancelFlag cancel = mapping::new_stream_cancel_flag();
  auto s3_cancel = std::make_shared<S3CancelState>();
  // Subscribed before "stream_ready" can tell the caller to start, so that
  // a signal from then on always ends the copy as a cancelled one.
  S3SignalGate& gate = descriptor_copy_gate();
  VEZ_TRY(platform::SignalSubscription subscription,
          guard_with_s3_signal_gate(gate, [cancel, s3_cancel] {
            // A signal cancels both the stream loops and any S3 requests in flight.
            cancel->store(true);
            cancel_s3_requests(*s3_cancel);
          }));
  auto report = open_descriptor_copy_report(invocation, controls);
  if (!report) {
    // A report that failed to open still closes the subscription, and the error returns through
    // the gate like any other result.
    close_s3_signal_gate(gate, std::move(subscription));
    return finish_s3_signal_gate(gate, fail(std::move(report.error())));
  }
  std::unique_ptr<ProgressTicker> ticker = start_progress_ticker(controls.progress);
  Status copied = copy_descriptor_streams(invocation, controls, **report, cancel, s3_cancel);
  const int signo = close_s3_signal_gate(gate, std::move(subscription));
  // A signal seen while the gate was open overrides the copy's own result, even a success. An S3
  // copy reports it as a stream cancellation, and other copies as an interrupted descriptor copy.
  if (signo != 0) {
    copied = invocation.s3_target ? fail(mapping::stream_cancelled_error())
                                  : fail("descriptor copy cancelled", ErrorKind::kInterrupted);
  }
  // Set once the copy has returned, whatever its outcome, so anything still polling this flag
  // stops.
  cancel->store(true);
  std::optional<Error> error;
  if (!copied) error = copied.error();
  finish_stream_copy_report(controls, **report, error);
  (void)stop_progress_ticker(std::move(ticker));
  Result<int> result = copied ? Result<int>(0) : Result<int>(std::unexpected(*error));
  return finish_s3_signal_gate(gate, std::move(result));
}

}  // namespace vez
