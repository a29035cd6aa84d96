/*
 * Runs one copy from request to exit status through phases that run_copy calls in a fixed order:
 * open the sides, try the small-copy path, select, check and anchor the destination, plan, run the
 * workers, delete extras and finish. Every phase reads and writes one shared CopyRun, so a later
 * phase depends on fields an earlier one filled: sources and roots index alike, into and root_text
 * decide wire_root, and anchored must exist before destination workers open. Option and
 * destination errors return at once. Planning errors are stored and reported when workers would
 * start, so a summary and results record are still written. An outside stop is checked between
 * phases.
 */
#include "copy/driver.h"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <set>

#include "attest/receipt_frame.h"
#include "base/base64.h"
#include "base/text.h"
#include "bwlimit/bwlimit.h"
#include "copy/capacity.h"
#include "copy/copy_options.h"
#include "copy/copy_report.h"
#include "copy/copy_run.h"
#include "copy/copy_stop.h"
#include "copy/copy_tuning_frame.h"
#include "copy/data_transport.h"
#include "copy/deletions.h"
#include "copy/destination_selection.h"
#include "copy/file_list_sources.h"
#include "copy/mapping_sources.h"
#include "copy/planner.h"
#include "copy/remote_sides.h"
#include "copy/scheduler.h"
#include "copy/session_requests.h"
#include "copy/small_copy.h"
#include "copy/startup_sizing.h"
#include "copy/summary_text.h"
#include "copy/worker.h"
#include "copy/worker_launcher.h"
#include "fsops/error_class.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "mapping/descriptor_session.h"
#include "mapping/mapping_manifest.h"
#include "mapping/signed_mapping.h"
#include "output/output.h"
#include "platform/platform.h"
#include "report/progress.h"
#include "report/transport_report.h"
#include "session/endpoint_text.h"
#include "session/in_process_session.h"
#include "session/ssh_command.h"
#include "tune/copy_tuning.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"
#include "worker/source_roots.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

// Used as the scheduler's split minimum when the tuning gives no split_min_size; open_copy_sides
// then raises whichever value applies to at least twice the block size.
constexpr uint64_t kDefaultSplitMinimum = 33554432;
// Default files and bytes per worker for decide_copy_workers when the tuning sets no batch_files
// or batch_bytes; the byte figure also caps the size that still counts a file as small.
constexpr uint64_t kSmallFilesPerWorker = 128;
constexpr uint64_t kSmallBytesPerWorker = 16777216;
// Plans of at least this many files give their freed heap back before the copy.
constexpr uint64_t kTrimAfterPlannedFiles = 10000;

// True when the text names a directory's contents rather than the directory as a named child: "."
// and "..", or a trailing "/", "/." or "/..". For example "photos/" and "a/." are true, while
// "photos" is false. Such a source brings no name of its own, so it is skipped by the
// name-collision check and the rsync into rule, and is followed as a symlink at registration.
bool names_contents(std::string_view path) {
  return path == "." || path == ".." || path.ends_with("/") || path.ends_with("/.") ||
         path.ends_with("/..");
}

// A lone "/" is kept, so "a//" gives "a", "///" gives "/" and "" stays "".
std::string trim_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The last component after trimming, or "" when that component names no new entry. For example
// "a/b/" gives "b", "b" gives "b", and "a/..", "." and "/" all give "".
std::string basename_of(std::string_view path) {
  std::string trimmed = trim_trailing_slashes(std::string(path));
  size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // An empty name tells callers the path adds no child name: distinct_sources skips it and
  // suffixes and selections become "".
  if (name == "." || name == ".." || name == "/") return "";
  return name;
}

// Lexical parent of the trimmed text: "a/b/" gives "a", "b" gives ".", "/b" gives "/", and "/"
// (rfind finds slash 0) gives "/".
std::string parent_of(std::string_view path) {
  std::string trimmed = trim_trailing_slashes(std::string(path));
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// With VEZ_DEBUG: "vez: {what} at {:.2f}s" since the connect started.
void debug_progress_line(std::string_view what, std::chrono::steady_clock::time_point started) {
  // Returns before the clock is read when debug output is off, so these lines cost nothing in a
  // normal run.
  if (!debug_output_enabled()) return;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The elapsed time is clamped at zero, so the line never shows a negative figure.
  print_stderr_line(fmt::format("vez: {} at {:.2f}s", what, std::max(seconds, 0.0)));
}

// A session of the local file layer, in this process.
std::unique_ptr<InProcessSession> new_local_session(ConnectionKind kind) {
  // Each in-process session gets its own worker state and a fresh descriptor session, so local
  // sessions share no descriptors with each other.
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  return std::make_unique<InProcessSession>(std::move(state), kind);
}

// The in-process source worker for a local source side; it registers the same roots that the
// control session registered, so worker requests can name them.
Result<std::unique_ptr<RemoteSession>> open_local_source_worker(
    const std::vector<RegisteredSourceRoot>& roots) {
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  VEZ_TRY(init_source_worker_roots(*state, roots, true));
  return std::unique_ptr<RemoteSession>(
      std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kSourceWorker));
}

// The in-process destination worker looks up the root ticket that anchor_copy_destination (or the
// deferred-root callback) produced. It registers local sources only when run_copy_workers has
// filled them for a same-machine clone copy.
Result<std::unique_ptr<RemoteSession>> open_local_destination_worker(
    const DestinationRootTicket& root, const std::vector<RegisteredSourceRoot>& local_sources) {
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  VEZ_TRY(lookup_registered_root(*state, root));
  if (!local_sources.empty()) VEZ_TRY(init_local_copy_sources(*state, local_sources));
  return std::unique_ptr<RemoteSession>(
      std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kDestinationWorker));
}

}  // namespace

// Checks a source's entry kind against its selector. kContents and kDirectory accept only
// directories, and for a symlink the error names --follow-src. kNonDirectory refuses only
// directories, so a symlink or file passes. Any other selector, kPath included, accepts every
// kind.
Status validate_source_selector_kind(std::string_view path, SourceSelectorKind selector,
                                     EntryKind kind) {
  switch (selector) {
    case SourceSelectorKind::kContents:
      if (kind == EntryKind::kDir) return {};
      if (kind == EntryKind::kSymlink) {
        return fail(fmt::format(
            "selector {} is a symlink; pass --follow-src (or --follow) to resolve source symlinks",
            escape_path_for_display(path)));
      }
      return fail(
          fmt::format("contents selector {} is not a directory", escape_path_for_display(path)));
    case SourceSelectorKind::kNonDirectory:
      if (kind == EntryKind::kDir) {
        return fail(
            fmt::format("--src-non-dir selector {} is a directory", escape_path_for_display(path)));
      }
      return {};
    case SourceSelectorKind::kDirectory:
      if (kind == EntryKind::kDir) return {};
      if (kind == EntryKind::kSymlink) {
        return fail(fmt::format(
            "selector {} is a symlink; pass --follow-src (or --follow) to resolve source symlinks",
            escape_path_for_display(path)));
      }
      return fail(
          fmt::format("--src-dir selector {} is not a directory", escape_path_for_display(path)));
    default:
      return {};
  }
}

namespace {

// Checks that need only the request, in order: tuning conflicts, then source presence (so later
// code may use sources.front()), then the endpoint rules. For example, sources on host a with the
// destination on host b make remote_coordinated true unless the coordinator is local, and that
// case is refused below.
Status check_options(const CopyRequest& r) {
  if (r.workers.tuning) {
    const TransferTuning& t = *r.workers.tuning;
    // kStreaming counts as both streaming and range, so it hits both the pipeline-depth and the
    // batch-control refusals.
    bool streaming =
        t.copy_path == CopyPathMode::kStreaming || t.copy_path == CopyPathMode::kAutoStreaming;
    bool range = t.copy_path == CopyPathMode::kRanges || t.copy_path == CopyPathMode::kStreaming;
    if (streaming && t.pipeline_depth) {
      return fail(
          "--performance-tuning streaming copy paths cannot be combined with pipeline-depth");
    }
    if (t.bw_pacing && r.workers.bandwidth_bytes == 0) {
      return fail("--performance-tuning bw-pacing requires a nonzero resource-limits bandwidth");
    }
    if (range && (t.batch_files || t.batch_bytes)) {
      return fail("--performance-tuning range copy paths cannot be combined with batch controls");
    }
  }
  if (r.sources.empty()) return fail("need at least one source and a destination");
  // The rsync syntax refuses any pair of remote endpoints, even when both name the same host.
  if (r.syntax == CopySyntax::kRsync && r.sources.front().endpoint && r.destination.endpoint) {
    return fail("vez rsync does not support remote-to-remote transfers");
  }
  const bool both_remote = r.sources.front().endpoint && r.destination.endpoint;
  // Only a copy between two different hosts may be run by one of them.
  const bool remote_coordinated = both_remote &&
                                  r.sources.front().endpoint != r.destination.endpoint &&
                                  r.transport.coordinator != CopyCoordinator::kLocal;
  if ((r.transport.detach || r.transport.peer_auth_given) && !remote_coordinated) {
    return fail(
        "--detach and --peer-auth apply only to a direct copy between two different remote "
        "endpoints");
  }
  // Every source is compared with the first one, so one source on another host refuses the whole
  // request.
  for (const CopySource& s : r.sources) {
    if (s.endpoint != r.sources.front().endpoint)
      return fail("all sources must be on the same host");
  }
  // A signed receiver grant needs encrypted data connections, a local source and a remote
  // destination; any other shape fails here.
  if (r.transport.restricted_grant &&
      (r.transport.tcp_plain || r.sources.front().endpoint || !r.destination.endpoint)) {
    return fail(
        "a signed receiver grant is valid only for a local-to-remote coordinator using encrypted "
        "data connections");
  }
  // A list names entries below one base directory, so a second source has nowhere to go.
  if (r.selection.files_from && r.sources.size() > 1) {
    return fail("--files-from takes exactly one source directory");
  }
  if (remote_coordinated) {
    // Coordinating the copy on one of the two hosts is not part of this
    // build: say so rather than move every byte through here unasked.
    return fail(
        "copies between two remote endpoints coordinated on a remote host are not supported; "
        "pass --coordinate-at local to relay the data through this machine");
  }
  // For cp copies without two remote endpoints only the automatic coordinator passes; the rsync
  // syntax is not checked here.
  if (!both_remote && r.syntax == CopySyntax::kCp &&
      r.transport.coordinator != CopyCoordinator::kAuto) {
    return fail("--coordinate-at currently applies only to copies between two remote endpoints");
  }
  return {};
}

// A congestion-control algorithm is set on TCP data sockets, which only a
// copy with a host at one end has.
Status check_congestion_option(const CopyRequest& r, const CopySides& sides) {
  // Passes when no algorithm was asked for or either side is remote; only an all-local copy with
  // the option set fails.
  if (!r.transport.tcp_congestion || sides.any_remote()) return {};
  return fail(
      fmt::format("{} applies only to copies with a remote endpoint",
                  r.syntax == CopySyntax::kRsync ? "--vez-tcp-congestion" : "--tcp-congestion"));
}

// Repeated sources are dropped, then every source must bring its own name.
Result<std::vector<CopySource>> distinct_sources(const CopyRequest& r) {
  // Pass one drops exact repeats of a path and selector pair, keeping the first occurrence in
  // order. Pass two refuses two kept sources with the same basename. For example "a/x" given twice
  // becomes one source, while "a/x" and "b/x" both land at x and fail. Contents-style sources and
  // nameless ones such as ".." are skipped because they add no name of their own.
  std::vector<CopySource> out;
  for (const CopySource& s : r.sources) {
    bool repeated = std::any_of(out.begin(), out.end(), [&](const CopySource& o) {
      return o.path == s.path && o.selector == s.selector;
    });
    if (!repeated) out.push_back(s);
  }
  std::set<std::string> names;
  for (const CopySource& s : out) {
    if (s.selector == SourceSelectorKind::kContents || names_contents(s.path)) continue;
    std::string name = basename_of(s.path);
    if (name.empty()) continue;
    if (!names.insert(name).second) {
      return fail(fmt::format(
          "two sources named {} map to the same destination; rename one or copy them separately",
          escape_path_for_display(name)));
    }
  }
  return out;
}

// With the rsync syntax a directory named without a trailing slash is
// always copied into the destination, which is created when missing: the
// same command then gives dst/src on every run, as rsync does. (The cp
// syntax lets a single source become a missing destination.)
bool rsync_directory_goes_into(const CopyRequest& r, const CopySource& source,
                               const std::optional<Entry>& entry) {
  return r.syntax == CopySyntax::kRsync && r.selection.recursive && entry &&
         entry->kind == EntryKind::kDir && source.selector == SourceSelectorKind::kPath &&
         !names_contents(source.path);
}

struct RootPlacement {
  std::string selection;  // below the destination base
  bool contents = false;
};

// The -vv report of a copy between local trees: no remote side.
TransportDiagnosticsOptions local_transport_diagnostics(const CopyRequest& r, uint64_t workers) {
  TransportDiagnosticsOptions o;
  o.quiet = r.reporting.quiet;
  o.verbosity = r.reporting.verbose;
  o.rsync_syntax = r.syntax == CopySyntax::kRsync;
  o.dry_run = r.reporting.dry_run;
  o.requested_congestion = r.transport.tcp_congestion;
  o.no_tcp = r.transport.no_tcp;
  o.automatic_workers = r.workers.automatic;
  o.worker_count = workers;
  return o;
}

}  // namespace

// progress is bound to *reporter, so the reporter must be non-null; the shared pointer held by the
// run keeps it alive as long as progress is used.
CopyRun::CopyRun(const CopyRequest& request, std::shared_ptr<ProgressReporter> progress_reporter)
    : r(request), reporter(std::move(progress_reporter)), progress(*reporter) {}

CopyRun::~CopyRun() = default;

namespace {

// The copy-wide settings that the request and the sides decide.
Status set_copy_options(CopyRun& run) {
  // Runs after the sides and any manifest are known: same_machine reads the sides, and the
  // manifest fills the per-path expectations.
  const CopyRequest& r = run.r;
  CopyWorkerOptions& options = run.options;
  if (r.workers.tuning) options.tuning = *r.workers.tuning;
  // Each preserve flag adds its metadata bit; with none set the mask is 0.
  options.preserve_mask = (r.preserve.permissions ? metadata_flag::kPermissions : 0) |
                          (r.preserve.owner ? metadata_flag::kOwner : 0) |
                          (r.preserve.group ? metadata_flag::kGroup : 0) |
                          (r.preserve.times ? metadata_flag::kTimes : 0);
  options.restricted_grant = r.transport.restricted_grant.has_value();
  // Nanosecond time comparison only for the cp syntax with an explicit placement (--as or --into);
  // rsync-syntax and unplaced cp copies leave it off.
  options.compare_nanoseconds = r.syntax == CopySyntax::kCp && r.placement != PlacementKind::kNone;
  options.same_machine = !run.sides.any_remote();
  options.checksum = r.selection.checksum;
  options.inplace = r.inplace;
  options.dry_run = r.reporting.dry_run;
  options.quiet = r.reporting.quiet;
  options.verbose = r.reporting.verbose > 0 && !r.reporting.quiet;
  options.verbosity = r.reporting.verbose;
  options.recursive = r.selection.recursive;
  options.links = r.selection.links;
  options.specials = r.selection.specials;
  options.only_new = r.selection.only_new;
  options.only_existing = r.selection.only_existing;
  options.skip_newer = r.selection.skip_newer;
  options.max_size = r.selection.max_size;
  options.min_size = r.selection.min_size;
  if (run.manifest) {
    // Expected hashes and metadata overrides are keyed by each entry's destination path. A
    // nanosecond part is kept only when the entry also gives an mtime.
    for (const MappingEntry& e : run.manifest->entries) {
      if (e.expected_hash) options.expected_hashes[e.dst] = *e.expected_hash;
      if (e.metadata) {
        const MappingMetadata& m = *e.metadata;
        options.metadata_overrides[e.dst] = PathMetadataOverride{
            m.mtime, m.mtime ? m.mtime_nsec : std::nullopt, m.mode, m.uid, m.gid};
      }
    }
  }
  // cp refuses destination symlinks unless --follow-dst is given; the rsync syntax trusts symlinks
  // by owner.
  options.destination_symlink_mode =
      r.syntax == CopySyntax::kCp
          ? (r.links.follow_destination ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse)
          : SymlinkPolicy::kTrustedOwner;
  // When the process umask cannot be read, 022 is assumed.
  options.umask = platform::read_process_umask().value_or(022);
  // A failure to generate the identity fails the whole copy. The identity marks this run's partial
  // files, and discard_partials_after_shortage uses it to remove only those.
  VEZ_TRY(PartialIdentity identity, generate_partial_identity());
  std::copy(identity.bytes.begin(), identity.bytes.end(), options.partial_identity.begin());
  options.hash_policy =
      HashPolicy{r.integrity.comparison, r.integrity.transfer_verify, r.integrity.transfer_hash};
  // A tuning comparison block size overrides the request's, and the same value becomes both the
  // block size and the default request size.
  uint64_t block_size = options.tuning.comparison_block_size.value_or(r.block_size);
  options.block_size = block_size;
  options.default_request_size = block_size;
  // A limiter is created only for a nonzero bandwidth; zero means unlimited, and run_copy_workers
  // treats a present limiter as ruling out local cloning.
  if (r.workers.bandwidth_bytes > 0) {
    options.bandwidth = std::make_shared<BandwidthLimiter>(r.workers.bandwidth_bytes);
  }
  return {};
}

// Built three times per run: in open_copy_sides before the data transport is known, in
// anchor_copy_destination once tcp_data_ready is settled, and in decide_copy_workers with the
// planned load added.
CopyWorkerCountInputs worker_count_inputs(const CopyRun& run) {
  CopyWorkerCountInputs in;
  in.automatic = run.r.workers.automatic;
  in.count = run.r.workers.count;
  in.limit = run.r.workers.limit;
  in.processor_ceiling = default_copy_worker_limit();
  in.ssh_side = run.sides.any_remote();
  in.tcp_ready = run.tcp_data_ready;
  return in;
}

// Reopens only the destination's control session: the source is passed as nullopt, so the source
// control session and its registered roots stay in place.
Result<std::unique_ptr<RemoteSession>> open_control_sessions_again(CopyRun& run) {
  CopySides again{std::nullopt, run.sides.destination};
  VEZ_TRY(CopyControlSessions reconnected,
          open_copy_control_sessions(again, run.r, [] -> std::unique_ptr<RemoteSession> {
            return new_local_session(ConnectionKind::kControl);
          }));
  return std::move(reconnected.destination);
}

}  // namespace

// The order matters here. Options are checked before distinct_sources, so sources are non-empty.
// The sides exist before the congestion check and set_copy_options. The manifest loads before the
// options take its hashes. The options are set before the block size feeds the scheduler.
Status open_copy_sides(CopyRun& run) {
  const CopyRequest& r = run.r;
  VEZ_TRY(check_options(r));
  VEZ_TRY(run.sources, distinct_sources(r));
  // The informational relay line is shown only for two different remote hosts, and not in quiet
  // mode.
  if (r.sources.front().endpoint && r.destination.endpoint &&
      r.sources.front().endpoint != r.destination.endpoint && !r.reporting.quiet) {
    print_stderr_line("vez: remote-to-remote transfer: relaying data through this machine");
  }
  VEZ_TRY(run.sides, copy_sides(r));
  VEZ_TRY(check_congestion_option(r, run.sides));
  // A list copy (--files-from, --mapping) names its entries below one source
  // directory; they land at their listed paths below the destination.
  run.list_copy = r.selection.files_from.has_value() || r.selection.mapping.has_value();
  if (r.selection.mapping) {
    // Only a restricted receiver is handed the manifest's bytes.
    VEZ_TRY(run.manifest,
            load_mapping_manifest(r.selection.mapping,
                                  r.links.follow_sources && r.links.follow_destination,
                                  r.selection.mapping_manifest,
                                  r.transport.restricted_grant ? MappingBytes::kKeep
                                                               : MappingBytes::kDrop));
  }
  VEZ_TRY(set_copy_options(run));
  run.workers = copy_worker_counts(worker_count_inputs(run));

  platform::keep_freed_heap_memory();

  // The control sessions of both sides.
  run.connect_started = std::chrono::steady_clock::now();
  // The same start instant in nanoseconds, handed to the small-copy path.
  run.connect_start_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(run.connect_started.time_since_epoch())
          .count());
  VEZ_TRY(CopyControlSessions controls,
          open_copy_control_sessions(run.sides, r, [] -> std::unique_ptr<RemoteSession> {
            return new_local_session(ConnectionKind::kControl);
          }));
  run.source_control = std::move(controls.source);
  run.destination_control = std::move(controls.destination);
  uint64_t block_size = run.options.block_size;
  // The split minimum is whichever is larger: the tuning's split size (or the default) or twice
  // the block size. For example, a tuning split of 1048576 with a block size of 1048576 gives
  // 2097152.
  run.scheduler = std::make_unique<CopyScheduler>(
      block_size,
      std::max(run.options.tuning.split_min_size.value_or(kDefaultSplitMinimum), 2 * block_size));

  // Source roots.
  req::RegisterSourceRoots registration;
  // An explicit root wins over the working directory; without either, no base is sent.
  if (r.root) {
    registration.base = SourceBase{*r.root, true};
  } else if (r.cwd) {
    registration.base = SourceBase{*r.cwd, false};
  }
  for (const CopySource& s : run.sources) {
    // A source naming contents follows a symlink at its own path, so "link/" copies what the link
    // points at. So does every list copy and every source when --follow-src is given.
    bool follow = (s.selector == SourceSelectorKind::kPath && names_contents(s.path)) ||
                  run.list_copy || r.links.follow_sources;
    registration.selections.push_back(SourceSelection{s.path, follow});
  }
  // cp follows or refuses source symlinks by --follow-src. The rsync syntax follows only with
  // insecure links on an all-local copy and otherwise trusts by owner.
  registration.mode =
      r.syntax == CopySyntax::kCp
          ? (r.links.follow_sources ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse)
          : (r.links.insecure_links && !run.sides.any_remote() ? SymlinkPolicy::kFollow
                                                               : SymlinkPolicy::kTrustedOwner);
  // run.roots is indexed like run.sources, and later phases read roots[i] together with
  // sources[i].
  VEZ_TRY(run.roots, register_source_roots(*run.source_control, registration));
  return {};
}

// Returns an exit status when the small path finished the copy, or nullopt to continue with the
// full pipeline; errors still propagate.
Result<std::optional<int>> try_small_copy(CopyRun& run) {
  const CopyRequest& r = run.r;
  if (!small_copy_eligible(r)) return std::nullopt;
  SmallCopyInputs small;
  small.request = &r;
  small.sources = run.sources;
  small.roots = run.roots;
  small.options = &run.options;
  small.source = run.source_control.get();
  small.destination = run.destination_control.get();
  small.progress = &run.progress;
  // Both callbacks capture run by reference and are used only inside run_small_copy, while run is
  // alive.
  small.open_source_worker = [&run] { return open_local_source_worker(run.roots); };
  small.report_transport = [&run] {
    const CopyRequest& r = run.r;
    if (r.reporting.quiet || r.reporting.verbose < 2) return;  // describing runs `ssh -V`
    std::optional<SideDiagnostics> remote;
    if (run.sides.destination) remote = copy_side_diagnostics(*run.sides.destination, false);
    print_small_copy_transport_diagnostics(local_transport_diagnostics(r, run.workers.configured),
                                           remote ? &*remote : nullptr);
  };
  small.connect_start_ns = run.connect_start_ns;
  VEZ_TRY(SmallCopyResult outcome, run_small_copy(small));
  // A completed small copy records its path in the tuning history, when one exists, before its
  // status is turned into the exit code.
  if (auto* done = std::get_if<SmallCopyCompleted>(&outcome)) {
    if (auto history = run.progress.tuning_history<TuningHistory>()) {
      record_tuning_event(*history, "copy_path",
                          {{"path", "fused_control_copy"}, {"tuning", "not_started"}});
    }
    return exit_status_with_results(run.progress, done->status);
  }
  // This outcome leaves the destination without a usable control session for the full pipeline, so
  // a fresh one replaces it before select_copy_destination starts the listeners.
  if (std::holds_alternative<SmallCopyDeclinedNewControl>(outcome)) {
    VEZ_TRY(run.destination_control, open_control_sessions_again(run));
  }
  return std::nullopt;
}

namespace {

// Whether the sources go into the destination (or become it), by the
// placement options and what the destination is.
Result<bool> place_sources(const CopyRun& run) {
  const CopyRequest& r = run.r;
  const std::string& path = run.destination_path;
  if (r.condition == PlacementCondition::kExisting && !run.exists) {
    return fail(fmt::format(
        "target {} does not exist, but the selected placement requires an existing path",
        escape_path_for_display(path)));
  }
  if (r.condition == PlacementCondition::kNew && run.exists) {
    return fail(
        fmt::format("target {} already exists, but the selected placement requires a new path",
                    escape_path_for_display(path)));
  }
  bool into = false;
  switch (r.placement) {
    case PlacementKind::kNone:
      // With no placement and a missing destination, the sources go into it when there are several
      // sources, the destination is written in directory form, it is a list copy, or the rsync
      // directory rule applies. For example, cp with one file a and a missing b gives into false,
      // so b becomes the file; rsync -r with directory src and a missing dst gives dst/src.
      if (!run.exists) {
        into = run.sources.size() > 1 || r.destination_in_directory_form || run.list_copy ||
               rsync_directory_goes_into(r, run.sources.front(), run.source_entries.front());
      } else if (!run.is_directory) {
        // An existing non-directory can only be replaced by a single source.
        if (run.sources.size() > 1) {
          return fail("destination must be a directory when copying multiple sources");
        }
      } else {
        into = true;
      }
      break;
    case PlacementKind::kAs:
      into = false;
      break;
    case PlacementKind::kInto:
      // A symlink entry remains only when the lookup did not follow it, which for cp means
      // --follow-dst was not given.
      if (run.exists && run.destination_entry->kind == EntryKind::kSymlink) {
        return fail(fmt::format(
            "--into destination {} is a symlink; pass --follow-dst (or --follow) to resolve "
            "destination symlinks",
            escape_path_for_display(path)));
      }
      if (run.exists && !run.is_directory) {
        return fail(fmt::format("--into target {} exists but is not a directory",
                                escape_path_for_display(path)));
      }
      if (r.condition == PlacementCondition::kExisting && !run.is_directory) {
        return fail(fmt::format("--into-existing target {} is not an existing directory",
                                escape_path_for_display(path)));
      }
      into = true;
      break;
  }
  // The final guard catches --as with several sources, and any other case where the destination
  // would be replaced.
  if (!into && run.sources.size() > 1) {
    return fail("destination must be a directory when copying multiple sources");
  }
  // destination_entry is non-null here because exists is checked first.
  if (r.selection.files_from && run.exists && !run.is_directory) {
    return fail(fmt::format("--files-from needs a directory destination; {} is a {}",
                            escape_path_for_display(path),
                            entry_kind_name(run.destination_entry->kind)));
  }
  // Source checks (cp): every source exists and fits its selector.
  if (r.syntax == CopySyntax::kCp) {
    // source_entries[i] is empty when the stat found nothing, so a missing cp source fails before
    // any resolution or anchoring.
    for (size_t i = 0; i < run.sources.size(); ++i) {
      if (!run.source_entries[i]) {
        return fail(
            fmt::format("source {} does not exist", escape_path_for_display(run.sources[i].path)));
      }
      VEZ_TRY(validate_source_selector_kind(run.sources[i].path, run.sources[i].selector,
                                            run.source_entries[i]->kind));
    }
  }
  return into;
}

}  // namespace

namespace {

// A command-restricted receiver refuses to select, inspect or anchor a
// directory, and to be asked about anything outside the copy's signed
// destination: the copy writes beneath the directory that holds that
// destination (the receiver's enrolled root, which the receiver pins
// itself), named by its path, and the receiver checks every request
// against its grant. An --as copy therefore looks at nothing but its exact
// target, and a missing --into directory is made by the copy itself, as
// the ordinary copy makes it.
Status select_confined_destination(CopyRun& run) {
  // This only marks the run confined. select_copy_destination returns through here before
  // resolution, so selected, filesystem and the resolved ticket stay empty, and
  // anchor_copy_destination keeps root_text as the wire root.
  run.root_confined = true;
  return {};
}

// The missing --into directory below a command-restricted receiver, made
// as the ordinary copy makes it (new where the placement wants a new one);
// the receiver makes it private and gives it its mode when the copy ends.
Status create_confined_root(CopyRun& run) {
  // A --new placement sends the creation with a NewPath precondition, so an existing directory at
  // that path is refused by the receiver.
  PathPrecondition precondition = NoPrecondition{};
  if (run.r.condition == PlacementCondition::kNew) precondition = NewPath{};
  std::vector<DestinationMutation> creation;
  creation.push_back(mutation::CreateDirectory{run.root_text, 0755, precondition});
  VEZ_TRY(auto results,
          send_destination_changes(*run.destination_control, std::move(creation), std::nullopt));
  // Only a single failed result counts as an error; an empty result means the directory was made.
  if (results.size() != 1 || !results.front()) return {};
  // The grant names the destination and what lies beneath it, never a
  // level above it that the ordinary copy would make too.
  if (results.front()->raw_os_error == ENOENT) {
    return fail(fmt::format(
        "the directory that holds {} does not exist; a command-restricted receiver makes the "
        "destination directory itself, not the levels above it",
        escape_path_for_display(run.destination_text)));
  }
  return fail(error_from_wire(*results.front()).context("create destination directory"));
}

}  // namespace

// Runs after try_small_copy, so it may use a replaced destination control session. The steps run
// in order: start listeners, admit any manifest, look up the destination, stat each source, place,
// derive the root texts, then resolve the root directory.
Status select_copy_destination(CopyRun& run) {
  const CopyRequest& r = run.r;
  // The remote sides listen for data connections (after the small-copy
  // attempt, which may replace the destination's control session); their
  // addresses are probed while the copy is planned.
  VEZ_TRY(run.data_listeners,
          start_copy_data_listeners(run.sides, run.source_control.get(),
                                    run.destination_control.get(), r, run.connect_started));

  // A restricted receiver touches nothing under a signed mapping before it
  // holds the manifest's exact bytes.
  if (r.transport.restricted_grant && run.manifest) {
    // Chunks go to the receiver one round trip at a time through its control session; a failed
    // chunk fails the copy.
    RemoteSession& receiver = *run.destination_control;
    VEZ_TRY(admit_mapping_manifest(run.manifest->bytes, [&receiver](req::AdmitMapping chunk) {
      return receiver.round_trip(std::move(chunk));
    }));
  }
  // The destination: looked up, placed, resolved.
  VEZ_TRY(DestinationLookup lookup, look_up_copy_destination(*run.destination_control, r));
  run.destination_path = std::move(lookup.path);
  run.destination_entry = std::move(lookup.entry);
  debug_progress_line("destination stat complete", run.connect_started);
  // Both flags describe the entry after any symlink following done by the lookup, so an rsync
  // destination symlink to a directory counts as a directory.
  run.exists = run.destination_entry.has_value();
  run.is_directory = run.exists && run.destination_entry->kind == EntryKind::kDir;
  // What each source is (the rsync syntax places a directory by it; the cp
  // syntax checks it after the placement checks).
  run.source_entries.assign(run.sources.size(), std::nullopt);
  for (size_t i = 0; i < run.sources.size(); ++i) {
    VEZ_TRY(auto found, remote_stat_paths(*run.source_control, {run.sources[i].path},
                                          std::vector<RegisteredPath>{run.roots[i].selection},
                                          r.links.follow_sources));
    if (!found.empty()) run.source_entries[i] = found.front();
  }
  VEZ_TRY(run.into, place_sources(run));
  const bool into = run.into;

  // For example "backup/" copied into gives destination_text "backup", with root_text and
  // destination_base both "backup". "out/f.txt" not copied into gives root_text "out" and base
  // "out/f.txt".
  run.destination_text = trim_trailing_slashes(run.destination_path);
  run.root_text = into ? run.destination_text : parent_of(run.destination_text);
  run.destination_base =
      into ? run.root_text : join_path_text(run.root_text, basename_of(run.destination_text));
  // A missing root is possible only when copying into; otherwise the parent must already exist,
  // which the check below enforces.
  run.root_missing = into ? !run.exists : false;
  // The directory the copy writes into; an existing one on a host that the
  // sources reach from here is also reported on and anchored in the same
  // turn (nothing below compares it with a source on that host).
  DestinationDirectoryInputs resolving;
  resolving.directory = run.root_text;
  resolving.display = run.destination_text;
  resolving.into = into;
  resolving.missing = run.root_missing;
  resolving.entry = run.destination_entry;
  resolving.mode = run.options.destination_symlink_mode;
  // A filesystem report is asked for an existing directory the sources go into or a root still to
  // be created, and never with --existing.
  resolving.want_filesystem = (into && run.is_directory) || run.root_missing;
  resolving.want_filesystem = resolving.want_filesystem && !r.selection.only_existing;
  // Only for a remote destination session with a local source side, copying into an existing
  // directory; resolve_destination_directory falls back to separate steps when the anchor is
  // refused.
  resolving.combined = run.destination_control->is_remote() && !run.sides.source && into &&
                       run.is_directory && !r.selection.only_existing;
  if (r.transport.restricted_grant) return select_confined_destination(run);
  VEZ_TRY(DestinationDirectory resolved,
          resolve_destination_directory(*run.destination_control, resolving));
  run.selected = std::move(resolved.selection);
  // The entry may have been renewed by a second lookup when the resolved directory differed from
  // the first.
  run.destination_entry = std::move(resolved.entry);
  run.filesystem = std::move(resolved.filesystem);
  run.resolved_ticket = std::move(resolved.ticket);
  debug_progress_line("destination selection complete", run.connect_started);
  // Without into, the parent directory must exist; a missing into root is created later by
  // anchor_copy_destination or by the deferred callback.
  if (!into && !run.selected) {
    return fail(Error(fmt::format("destination directory {} does not exist",
                                  escape_path_for_display(run.root_text))));
  }
  return {};
}

Status check_copy_ancestry(CopyRun& run) {
  const CopyRequest& r = run.r;
  // Runs only when a destination directory was resolved and both sides share a server; otherwise
  // no relation is asked for.
  if (!run.selected || !sides_share_a_server(r)) return {};
  // A mapping copies only its lines, never the tree of its source base, so
  // a destination inside that base (or the base itself) cannot copy into
  // itself. (Pruning, which could reach the base's own files, keeps the
  // checks; the front ends refuse it with a mapping today.)
  if (run.manifest && !r.deletion.enabled) return {};
  std::vector<RelationSource> relations;
  std::vector<size_t> asked;
  for (size_t i = 0; i < run.sources.size(); ++i) {
    const std::optional<Entry>& entry = run.source_entries[i];
    // Only directory sources are compared, skipping any root that has an expected leaf; asked
    // remembers the source index that each answer belongs to.
    if (run.roots[i].expected_leaf || !entry || entry->kind != EntryKind::kDir) continue;
    const CopySource& s = run.sources[i];
    bool contents = run.list_copy || s.selector == SourceSelectorKind::kContents ||
                    (s.selector == SourceSelectorKind::kPath && names_contents(s.path));
    // The suffix is the name the source takes below the resolved root. For example, into with
    // "a/photos" gives "photos", into with "a/photos/" gives "", and not into with destination
    // "x/new" gives "new".
    std::string suffix = run.into && !contents ? basename_of(s.path) : "";
    if (!run.into) suffix = basename_of(run.destination_text);
    relations.push_back(RelationSource{run.roots[i].ticket, true, {suffix}});
    asked.push_back(i);
  }
  if (relations.empty()) return {};
  VEZ_TRY(auto answers, recheck_destination_ancestry(*run.destination_control, relations));
  // Answers are matched to asked by position, so a count mismatch cannot be paired and fails the
  // copy.
  if (answers.size() != asked.size()) {
    return fail(fmt::format("destination returned {} ancestry results for {} directory sources",
                            answers.size(), asked.size()));
  }
  const std::string destination = escape_path_for_display(run.destination_text);
  for (size_t k = 0; k < asked.size(); ++k) {
    const std::string source = escape_path_for_display(run.sources[asked[k]].path);
    for (DirectoryRelation relation : answers[k]) {
      if (relation == DirectoryRelation::kSame) {
        return fail(fmt::format("source and destination are the same directory {}", destination));
      }
      if (relation == DirectoryRelation::kDescendant) {
        return fail(fmt::format(
            "destination {} maps inside source {} — that would copy the directory into itself",
            destination, source));
      }
      // Pruning a destination that holds a source would delete that source.
      if (relation == DirectoryRelation::kAncestor && r.deletion.enabled) {
        return fail(
            fmt::format("cannot prune destination {}: it contains source {}", destination, source));
      }
      // With pruning, an unsearchable source ancestor only warns and sets ancestry_unchecked,
      // which delete_copy_extras passes on to the deletion step.
      if (relation == DirectoryRelation::kSourceUnsearchable && r.deletion.enabled) {
        report_copy_error_message(
            run.progress,
            fmt::format("vez: cannot check pruning overlap for source {}: a source ancestor "
                        "cannot be searched",
                        source));
        run.ancestry_unchecked = true;
      }
    }
  }
  return {};
}

// Decides whether the destination is fresh, creates the root now or defers it, anchors the root,
// then settles the data transport and recounts the workers.
Status anchor_copy_destination(CopyRun& run) {
  const CopyRequest& r = run.r;
  const bool dry_run = r.reporting.dry_run;
  debug_progress_line("source/destination ancestry checked", run.connect_started);

  // Fresh destination, creation and anchoring of the root.
  run.fresh = run.root_missing;
  // A fresh destination is one that is missing or that the filesystem report calls empty; an
  // unknown emptiness does not count.
  if (!run.root_missing && run.filesystem && run.filesystem->empty && *run.filesystem->empty) {
    run.fresh = true;
  }
  // What the copy creates in a fresh destination is counted and checked
  // against the free space before anything is written.
  if (run.fresh && run.filesystem) {
    // Totals are kept only when a filesystem report exists, because the capacity check needs its
    // device. root_already_created marks an empty root that existed before the copy.
    run.fresh_totals = FreshDestinationTotals{};
    run.fresh_totals->root_already_created = !run.root_missing;
    run.fresh_device = run.filesystem->device;
  }
  // With several sources the plan is held back until every source is known,
  // and a missing root is created only when no collision was refused.
  run.defer_planning = run.sources.size() > 1 || (run.fresh_totals && !dry_run);
  // selected is empty here only for a missing into root or a confined receiver, since a not-into
  // copy without a parent already failed.
  const bool make_root = !dry_run && !run.selected && !r.selection.only_existing;
  // When planning is deferred, the root is made only once the whole plan passes its checks,
  // through the planner's create_deferred_root callback.
  run.defer_root = run.defer_planning && make_root && !run.root_confined;
  if (make_root && run.root_confined) {
    // A confined root is created only when it was missing; root_created then tells the planner
    // that the copy made it.
    run.root_created = run.root_missing;
    if (run.root_created) VEZ_TRY(create_confined_root(run));
  } else if (make_root && !run.defer_root) {
    VEZ_TRY(run.selected, create_destination_directory(*run.destination_control));
  }
  run.wire_root = run.root_text;
  // A ticket from the combined turn is used as is. Otherwise an existing or just-created root is
  // anchored here, except in a dry run whose root is missing, which leaves nothing anchored.
  if (run.resolved_ticket) {
    run.wire_root = run.selected->path;
    run.anchored = DestinationRootTicket{std::move(*run.resolved_ticket), run.wire_root};
  } else if (run.root_confined) {
    // Requests name the root as the grant does.
  } else if (run.selected && !(dry_run && run.root_missing)) {
    VEZ_TRY(DescriptorTicket ticket,
            anchor_destination_root(*run.destination_control, *run.selected));
    run.wire_root = run.selected->path;
    run.anchored = DestinationRootTicket{std::move(ticket), run.wire_root};
  }
  debug_progress_line("destination preflight complete", run.connect_started);
  // The base below the wire root, such as "<root>/f.txt" for a not-into copy whose destination is
  // "out/f.txt".
  run.wire_base =
      run.into ? run.wire_root : join_path_text(run.wire_root, basename_of(run.destination_text));

  // The listeners are consumed here; tcp_data_ready then feeds the worker count recomputed on the
  // next line.
  VEZ_TRY(run.tcp_data_ready, settle_copy_data_transport(std::move(run.data_listeners), run.sides,
                                                         r, run.connect_started));
  // Direct TCP data connections start an automatic copy wider.
  run.workers = copy_worker_counts(worker_count_inputs(run));
  print_copy_transport_diagnostics(local_transport_diagnostics(r, run.workers.transport_start),
                                   run.sides);
  return {};
}

namespace {

// The planner holds pointers into run (options, sessions, scheduler, progress), so it must not
// outlive the run that owns it.
std::unique_ptr<DestinationPlanner> new_copy_planner(CopyRun& run) {
  const CopyRequest& r = run.r;
  PlannerSetup setup;
  setup.options = &run.options;
  setup.destination = run.destination_control.get();
  setup.scheduler = run.scheduler.get();
  setup.progress = &run.progress;
  setup.destination_root = run.wire_root;
  setup.destination_display_root = run.root_text;
  setup.fresh_destination = run.fresh;
  setup.fresh_totals = run.fresh_totals;
  setup.fresh_root_exists = run.fresh && !run.root_missing;
  setup.defer_planning = run.defer_planning;
  // Claims are tracked whenever two planned entries could target the same path (several sources or
  // a list) or pruning needs to know what the copy owns.
  setup.track_claims = run.sources.size() > 1 || run.list_copy || r.deletion.enabled;
  setup.claim_directories_only =
      run.manifest != nullptr && run.sources.size() <= 1 && !r.deletion.enabled;
  setup.explicit_list = run.list_copy;
  setup.socket_nodes = destination_creates_socket_nodes(run.sides);
  setup.relative_directory_lines = r.syntax == CopySyntax::kRsync;
  setup.confined_root_created = run.root_created;
  if (run.defer_root) {
    // Creates and anchors the root when the deferred plan is accepted, sets run.anchored for the
    // workers, and returns the created path for the planner to use as its root.
    setup.create_deferred_root = [&run]() -> Result<std::string> {
      VEZ_TRY(DirectoryAnchor created, create_destination_directory(*run.destination_control));
      VEZ_TRY(DescriptorTicket ticket, anchor_destination_root(*run.destination_control, created));
      run.anchored = DestinationRootTicket{std::move(ticket), created.path};
      return created.path;
    };
  }
  return std::make_unique<DestinationPlanner>(std::move(setup));
}

// A --mapping or --files-from copy: the listed entries below the one source.
Status plan_listed_sources(CopyRun& run) {
  const CopyRequest& r = run.r;
  std::string source_text = trim_trailing_slashes(run.sources.front().path);
  std::string shown_source = escape_path_for_display(run.sources.front().path);
  std::string shown_base = escape_path_for_display(run.destination_base);
  if (run.manifest) {
    MappingSources mapping;
    mapping.planner = run.planner.get();
    mapping.source = run.source_control.get();
    mapping.progress = &run.progress;
    mapping.manifest = run.manifest.get();
    mapping.source_reference = run.roots.front().selection;
    mapping.source_text = source_text;
    mapping.destination_base = run.wire_base;
    mapping.dry_run = r.reporting.dry_run;
    run.mappings.push_back(
        fmt::format("{} -> {} (entries selected by --mapping)", shown_source, shown_base));
    return plan_mapping_sources(mapping);
  }
  FileListSources list;
  list.planner = run.planner.get();
  list.source = run.source_control.get();
  list.progress = &run.progress;
  list.source_reference = run.roots.front().selection;
  list.source_text = source_text;
  list.destination_base = run.wire_base;
  list.paths = r.selection.files_from_entries;
  list.recurse = r.selection.recursive_given;
  list.quiet = r.reporting.quiet;
  list.dry_run = r.reporting.dry_run;
  list.scan_errors = &run.scan_errors;
  run.mappings.push_back(
      fmt::format("{} -> {} (paths selected by --files-from)", shown_source, shown_base));
  return plan_files_from_sources(std::move(list));
}

// Source i scanned, each batch planned at the destination.
Status plan_scanned_source(CopyRun& run, size_t i) {
  const CopyRequest& r = run.r;
  const CopySource& s = run.sources[i];
  const bool into = run.into;
  const bool quiet = r.reporting.quiet;
  bool contents = s.selector == SourceSelectorKind::kContents ||
                  (s.selector == SourceSelectorKind::kPath && names_contents(s.path));
  bool first = true;
  bool skip_root = false;
  bool have_root = false;
  PlannedSource planned{s.path, run.roots[i].selection};
  std::string selection;
  ScanSinks sinks;
  sinks.batch = [&](std::vector<Entry> batch) -> Status {
    if (skip_root) return {};
    if (first && !batch.empty()) {
      first = false;
      have_root = true;
      const Entry& root = batch.front();
      bool directory = root.kind == EntryKind::kDir;
      VEZ_TRY(validate_source_selector_kind(s.path, s.selector, root.kind));
      // An --as copy cannot turn an existing directory into a file; the check waits for the
      // scanned root because only then is the source kind known here.
      if (r.placement == PlacementKind::kAs && run.is_directory && !directory) {
        return fail(fmt::format(
            "destination {} is an existing directory; cannot replace it with non-directory "
            "source {}",
            escape_path_for_display(run.destination_text), escape_path_for_display(s.path)));
      }
      // For example, into with "a/photos" gives "photos", into with "a/photos/" gives "", and a
      // file "a/f.txt" into gives "f.txt"; without into it is always "".
      selection = into && !contents ? basename_of(s.path) : "";
      if (!directory && !into) selection.clear();
      std::string label = !into        ? "exact destination path"
                          : !directory ? "entry inside destination directory"
                          : contents   ? "directory contents"
                                       : "directory as child";
      run.mappings.push_back(fmt::format(
          "{} -> {} ({})", escape_path_for_display(s.path),
          escape_path_for_display(join_path_text(run.destination_base, selection)), label));
      // Without recursion a directory source is skipped with a notice, and later batches of it are
      // ignored.
      if (directory && !run.options.recursive) {
        if (!quiet)
          print_stderr_line(fmt::format("skipping directory {}", escape_path_for_display(s.path)));
        skip_root = true;
        return {};
      }
      if (directory && r.deletion.enabled) {
        // Each prune root pairs a path relative to the planner's root with its display form. For
        // example, into "backup" with selection "photos" pairs the relative "photos" with
        // "backup/photos".
        run.prune_roots.emplace_back(
            join_path_text(into ? "" : basename_of(run.destination_text), selection),
            into ? join_path_text(run.destination_base, selection) : run.destination_text);
      }
    }
    // Scanned entries are counted before planning, so a batch that fails to plan is still counted.
    run.progress.scanned.fetch_add(batch.size());
    return run.planner->plan_destination_batch(std::move(batch), planned, selection, run.wire_base);
  };
  sinks.ignored = [&](std::vector<std::string> paths) -> Status {
    run.progress.ignored.fetch_add(paths.size());
    return {};
  };
  // A warning keeps its place after the batches collected before it, which
  // the planning thread may still be planning.
  sinks.warning = [&](std::string text) {
    run.planner->in_planning_order([&run, quiet, text = std::move(text)] {
      // Skip notices are printed unless quiet; any other warning marks scan errors and counts as a
      // copy error.
      if (text.starts_with("skipping ")) {
        if (!quiet) print_stderr_line(fmt::format("vez: {}", text));
        return;
      }
      run.scan_errors = true;
      report_copy_error_message(run.progress, fmt::format("vez: {}", text));
    });
  };
  ScanTreeRequest scan;
  scan.root = s.path;
  scan.source = run.roots[i].selection;
  scan.ignore_patterns = r.selection.ignore_patterns;
  scan.report_ignored = r.reporting.dry_run;
  // The next batch is collected while the planning thread plans this one.
  run.planner->begin_planning_thread();
  Status scanned = run.source_control->scan_tree(scan, sinks);
  // The planning thread is always ended, even after a failed scan, so it is joined before return;
  // a scan error is reported in preference to a planning error.
  Status planning = run.planner->end_planning_thread();
  if (!scanned) return scanned;
  if (!planning) return planning;
  // A scan that sent no batch at all, and was not skipped, is an error rather than an empty copy.
  if (!have_root && !skip_root) return fail("source scan returned no root entry");
  return {};
}

// The checks of the whole plan: capacity of a fresh destination, then
// collisions of two sources on one name.
Status check_copy_plan(CopyRun& run) {
  DestinationPlanner& planner = *run.planner;
  const bool dry_run = run.r.reporting.dry_run;
  VEZ_TRY(planner.finish_destination_planning());
  if (planner.stopped()) return {};
  if (planner.fresh_totals()) {
    VEZ_TRY(auto record, check_fresh_destination_limits(*run.destination_control,
                                                        *planner.fresh_totals(), run.fresh_device));
    if (record) {
      run.capacity = *record;
      run.capacity_short = capacity_is_short(*run.capacity);
      if (run.capacity_short && !dry_run) return fail(check_destination_capacity(*run.capacity));
    }
  }
  if (planner.stopped()) return {};
  VEZ_TRY(planner.refuse_destination_collisions());
  if (planner.stopped()) return {};
  // A dry run reports the shortage after the collision check, below its
  // summary.
  run.dry_run_short = dry_run && run.capacity_short;
  // This failure stores planning_error, so workers never start; finish_copy still prints the
  // dry-run summary because dry_run_short is set.
  if (run.dry_run_short) return fail(check_destination_capacity(*run.capacity));
  return {};
}

}  // namespace

// Always returns success. A planning failure is kept in planning_error, and copy_may_start_workers
// reports it later, so the copy still reaches its summary and results record. The ticker starts
// here so that progress covers planning.
Status plan_copy(CopyRun& run) {
  run.ticker = start_progress_ticker(run.reporter);
  run.planner = new_copy_planner(run);
  DestinationPlanner& planner = *run.planner;
  Status planned;
  if (run.list_copy) planned = plan_listed_sources(run);
  // A list copy plans only through its list; the loop ends at the first failed source or a stopped
  // planner.
  for (size_t i = 0; i < run.sources.size() && !run.list_copy && planned && !planner.stopped();
       ++i) {
    planned = plan_scanned_source(run, i);
  }
  if (planned && !planner.stopped()) planned = check_copy_plan(run);
  if (!planned) run.planning_error = std::move(planned.error());
  // The partial-name warning appears only for a plan that succeeded and was not stopped, and not
  // in quiet mode.
  if (planner.partial_name_count() > 0 && !run.r.reporting.quiet && !run.planning_error &&
      !planner.stopped()) {
    uint64_t n = planner.partial_name_count();
    print_stderr_line(fmt::format(
        "vez: warning: source contains {} recognizable VEZ partial path{}; {} treated as ordinary "
        "payload",
        n, n == 1 ? "" : "s", n == 1 ? "it is" : "they are"));
  }
  return {};
}

// Builds the planned load for the worker count. A copy is all-small when every planned file fits
// under the smaller of the request size and the per-worker bytes and has no destination entry. For
// example, a request size of 65536 and batch bytes of 1048576 give a limit of 65536, so one
// 70000-byte file rules it out.
void decide_copy_workers(CopyRun& run, uint64_t starting) {
  CopyScheduler& scheduler = *run.scheduler;
  const CopyWorkerOptions& options = run.options;
  PlannedWorkLoad load;
  load.starting = starting;
  load.files = scheduler.planned_file_count();
  load.bytes = scheduler.planned_files_total_size(load.files);
  load.files_per_worker = options.tuning.batch_files.value_or(kSmallFilesPerWorker);
  load.bytes_per_worker = options.tuning.batch_bytes.value_or(kSmallBytesPerWorker);
  // Small files only: the workers of a remote side then share its ssh master.
  uint64_t limit = std::min(options.tuning.request_size.value_or(options.default_request_size),
                            load.bytes_per_worker);
  // With no planned files all_small starts false, so an empty plan never counts as small.
  load.all_small = load.files > 0;
  for (uint64_t f = 0; f < load.files && load.all_small; ++f) {
    load.all_small = scheduler.file_size(f) <= limit && !scheduler.destination_entry(f);
  }
  load.fresh = run.fresh;
  load.minimum_split = scheduler.minimum_split();
  if (!load.all_small) {
    // Sizes are collected only when the copy is not all-small, so the count can weigh large files.
    load.sizes.reserve(load.files);
    for (uint64_t f = 0; f < load.files; ++f) load.sizes.push_back(scheduler.file_size(f));
  }
  // small_files_only is read when the session-opening callback is made, so it must be set before
  // launch_copy_workers builds it.
  run.small_files_only = load.all_small;
  CopyWorkerCountInputs in = worker_count_inputs(run);
  in.planned = std::move(load);
  run.workers = copy_worker_counts(in);
}

namespace {

// Whether the planned copy can start its workers; says why not.
bool copy_may_start_workers(CopyRun& run) {
  if (run.planning_error) {
    report_copy_error(run.progress, fmt::format("vez: {}", run.planning_error->to_string()), "io",
                      classify_error_for_results(*run.planning_error));
    return false;
  }
  if (run.planner->stopped()) return false;
  // When files are planned but nothing is anchored and the receiver is not confined, workers would
  // have no root to write under.
  if (run.scheduler->planned_file_count() > 0 && !run.anchored && !run.root_confined) {
    report_copy_error_message(run.progress,
                              "vez: destination root is missing and cannot be anchored");
    return false;
  }
  return true;
}

// The tune history's starting count for an automatic copy (the configured
// count otherwise, which the history still learns with the route).
uint64_t choose_starting_workers(CopyRun& run, CopyWorkerLaunch& launch) {
  const CopyRequest& r = run.r;
  const uint64_t configured = run.workers.configured;
  const uint64_t limit = r.workers.limit.value_or(UINT64_MAX);
  if (r.workers.automatic) {
    launch.tuner = new_worker_tuner(configured);
    if (run.history) launch.tuner->attach_tuning_history(run.history);
    CopyTuningStartInputs inputs = copy_tuning_start_inputs(r, run.workers.transport_start, limit);
    describe_tuning_sides(run.sides, inputs);
    run.tuning_start = choose_copy_starting_workers(run.history, *launch.tuner, inputs);
    if (run.history) record_tuning_preflights(*run.history, run.sides);
    return run.tuning_start->starting_count;
  }
  if (run.history) {
    auto explicit_count = new_worker_tuner(configured);
    CopyTuningStartInputs inputs = copy_tuning_start_inputs(r, configured, limit);
    describe_tuning_sides(run.sides, inputs);
    choose_copy_starting_workers(run.history, *explicit_count, inputs);
    record_tuning_preflights(*run.history, run.sides);
  }
  return configured;
}

// The starting count is chosen before decide_copy_workers, whose result run.workers.started sets
// how many workers spawn. Each spawned worker opens its pair of sessions through open_sessions.
void launch_copy_workers(CopyRun& run) {
  const CopyRequest& r = run.r;
  CopyScheduler& scheduler = *run.scheduler;
  CopyWorkerLaunch launch;
  launch.scheduler = &scheduler;
  launch.progress = run.reporter;
  launch.options = &run.options;
  launch.batch_file_ceiling = run.options.tuning.batch_files.value_or(2048);
  launch.statistics = run.statistics;
  if (r.reporting.stats) launch.lifetimes = run.lifetimes;
  uint64_t starting = choose_starting_workers(run, launch);
  decide_copy_workers(run, starting);
  // shared_master is copied when the callback is made, after decide_copy_workers has set
  // small_files_only.
  launch.open_sessions = [&run, shared_master = run.small_files_only](
                             bool primary) -> Result<WorkerSessionPair> {
    // Every worker of an all-small copy joins the master; otherwise the
    // primary ones do, and the rest open connections of their own.
    const bool over_master = shared_master || primary;
    VEZ_TRY(auto source, run.sides.source ? open_remote_source_worker(*run.sides.source, run.r,
                                                                      run.roots, over_master)
                                          : open_local_source_worker(run.roots));
    VEZ_TRY(auto destination,
            run.sides.destination
                ? open_remote_destination_worker(*run.sides.destination, run.r, run.anchored,
                                                 over_master)
                : open_local_destination_worker(*run.anchored, run.local_sources));
    return WorkerSessionPair(std::move(source), std::move(destination));
  };
  if (r.transport.restricted_grant && !is_named_route(*r.transport.restricted_grant) &&
      run.destination_control) {
    // Every connection of a copy under a signed grant belongs to the one
    // receiver that redeemed it; once that receiver has ended (revoked,
    // past the grant's finish-by time, or failed), nothing can join it
    // again and the grant cannot be redeemed twice.
    launch.far_end_gone = [control = run.destination_control.get()]()
        -> std::optional<std::string> {
      if (!control->connection_closed()) return std::nullopt;
      return "the command-restricted receiver has ended; its connections cannot be reopened";
    };
  }
  const uint64_t count = run.workers.started;
  // A limited startup keeps reserve workers back and may cap range splits; the verbose line
  // reports the reduced count.
  if (run.workers.startup.limited) {
    scheduler.set_reserve_workers(run.workers.startup.reserve_workers);
    if (run.workers.startup.split_budget > 0) {
      scheduler.set_split_budget(run.workers.startup.split_budget);
    }
    if (r.reporting.verbose >= 2 && !r.reporting.quiet) {
      print_stderr_line(fmt::format(
          "vez: SSH startup limited to {} workers by available files and ranges", count));
    }
  }
  launch.fixed_worker_target = count;
  std::shared_ptr<WorkerTuner> tuner = launch.tuner;
  run.launcher = std::make_unique<CopyWorkerLauncher>(std::move(launch));
  // With a tuner, spawning goes through the tuning policy and its controller; otherwise slots 0 to
  // count-1 are spawned at once.
  if (tuner) {
    WorkerSpawner spawn = [l = run.launcher.get()](size_t slot) { l->spawn(slot); };
    std::optional<WorkerTuningPolicy> policy = start_copy_tuning(
        run.history, true, *tuner, spawn, count, run.tuning_start->hint, run.workers.ceiling);
    if (policy) run.launcher->start_tune_controller(std::move(*policy));
  } else {
    for (uint64_t w = 0; w < count; ++w) run.launcher->spawn(w);
  }
}

// After running out of space: the partials this run began hold the space
// the next run needs.
void discard_partials_after_shortage(CopyRun& run) {
  // Collects the destination paths of every file that still has a partial and asks the destination
  // to discard this run's partials there; a failure is counted as a copy error, not returned.
  std::vector<std::string> unfinished;
  for (uint64_t file : run.scheduler->files_with_partials()) {
    unfinished.push_back(run.scheduler->file_record(file)->destination_path);
  }
  Status discarded =
      discard_partials_of_run(*run.destination_control, unfinished, run.options.partial_identity);
  if (!discarded) {
    report_copy_error_message(
        run.progress, fmt::format("vez: remove partial files after running out of space: {}",
                                  discarded.error().to_string()));
  }
}

}  // namespace

// Statistics, TCP lifetimes and the history are created before any launch, which copies them. If
// workers may not start, the scheduler is stopped so that the copy ends as stopped. Otherwise
// workers launch only for a non-empty plan with an anchored or confined root, and the scan is
// marked done either way.
Status run_copy_workers(CopyRun& run) {
  const CopyWorkerOptions& options = run.options;
  CopyScheduler& scheduler = *run.scheduler;
  run.statistics = std::make_shared<SharedWorkerStatistics>();
  run.lifetimes = std::make_shared<TcpLifetimeLog>();
  run.history = run.progress.tuning_history<TuningHistory>();
  run.progress.set_totals_known();
  if (!copy_may_start_workers(run)) {
    scheduler.stop();
  } else {
    // Local sources are handed to the destination worker only for a same-machine clone copy with
    // no checksum, in-place, bandwidth limit or dry run.
    if (options.same_machine && options.clone_enabled && !options.checksum && !options.inplace &&
        !options.bandwidth && !options.dry_run) {
      run.local_sources = run.roots;
    }
    // Planning a large tree leaves most of the heap free but held (batches
    // kept until the whole plan was known, then planned and dropped); it
    // goes back before the workers add their own.
    if (scheduler.planned_file_count() >= kTrimAfterPlannedFiles) malloc_trim(0);
    if (scheduler.planned_file_count() > 0 && (run.anchored || run.root_confined)) {
      launch_copy_workers(run);
    }
    scheduler.mark_scan_done();
  }
  // All workers are joined before the stop state is read, so none still changes the scheduler.
  if (run.launcher) run.launcher->join_all();
  // A panicked worker stopped the scheduler so that nobody waits for what
  // it held; the copy is then partial, not aborted.
  run.stopped = scheduler.is_stopped() && !(run.launcher && run.launcher->stopped_by_panic());
  if (run.r.reporting.dry_run) run.planner->trace_planned_directory_creations();
  if (scheduler.stopped_for_space() && !run.r.reporting.dry_run) {
    discard_partials_after_shortage(run);
  }
  scheduler.reset();
  return {};
}

// Runs only with pruning enabled. The inputs tell the deletion step whether the copy stopped,
// planning failed, scanning reported errors, ancestry went unchecked or files failed. Each prune
// root is joined under the planner's destination root, which may be a root created by the deferred
// callback.
Status delete_copy_extras(CopyRun& run) {
  const CopyRequest& r = run.r;
  if (!r.deletion.enabled) return {};
  ProgressReporter& progress = run.progress;
  DestinationPlanner& planner = *run.planner;
  DeletionSettings settings;
  settings.session = run.destination_control.get();
  settings.destination_root = planner.destination_root();
  settings.dry_run = r.reporting.dry_run;
  settings.verbose = run.options.verbose;
  settings.delete_excluded = r.deletion.delete_excluded;
  settings.ignore_patterns = r.selection.ignore_patterns;
  settings.max_delete = r.deletion.max_delete;
  settings.max_delete_minus_one = r.deletion.max_delete_minus_one;
  DeletionReporting reporting;
  reporting.planned = &progress.deletions_planned;
  reporting.completed = &progress.deletions_completed;
  reporting.blocked = &progress.deletions_blocked;
  reporting.results = progress.results();
  reporting.report_error = [&progress](std::string_view line,
                                       std::optional<std::string_view> failure_class) {
    report_copy_error(progress, line, failure_class, std::nullopt);
  };
  CopyDeletionInputs inputs;
  inputs.stopped = run.stopped;
  inputs.planning_failed = run.planning_error.has_value() || planner.stopped();
  inputs.source_scan_errors = run.scan_errors;
  inputs.ancestry_unchecked = run.ancestry_unchecked;
  inputs.copy_errors = progress.errors.load() > 0;
  inputs.recheck_placement = [&planner] { return planner.recheck_placement_precondition(); };
  for (const auto& [relative, display] : run.prune_roots) {
    inputs.roots.push_back(
        PruneRoot{join_path_text(planner.destination_root(), relative), display});
  }
  // targets lives in this frame and is passed by pointer, so it stays valid only for the
  // run_copy_deletions call.
  PlannedTargets targets = planner.planned_targets();
  inputs.targets = &targets;
  VEZ_TRY(run.deletions, run_copy_deletions(settings, reporting, std::move(inputs)));
  return {};
}

namespace {

// The summary of a dry run: what would be created, copied and deleted.
void print_dry_run_summary(const CopyRun& run) {
  const CopyRequest& r = run.r;
  const ProgressReporter& progress = run.progress;
  const DestinationPlanner& planner = *run.planner;
  bool root_explained =
      std::any_of(planner.dry_run_directories().begin(), planner.dry_run_directories().end(),
                  [&](const auto& d) { return d.first == run.destination_text; });
  if (run.options.verbose && run.root_missing && !root_explained) {
    std::string text = escape_path_for_display(run.destination_text);
    if (text.empty() || text.back() != '/') text += '/';
    print_human_line(fmt::format("create directory {} (destination missing)", text));
  }
  DryRunSummary d;
  d.mappings = run.mappings;
  d.deletions =
      dry_run_deletion_text(run.deletions, r.deletion.max_delete, r.deletion.max_delete_minus_one);
  const DryRunCounts& counts = planner.dry_run_counts();
  d.files = counts.files;
  d.directories = counts.directories;
  d.symlinks = counts.symlinks;
  d.specials = counts.specials;
  d.metadata_only = counts.metadata_only;
  d.type_replacements = counts.type_replacements;
  d.bytes_total = progress.bytes_total.load();
  d.files_total = progress.files_total.load();
  d.bytes_unchanged = progress.bytes_unchanged.load();
  d.files_unchanged = progress.files_unchanged.load();
  d.ignored = progress.ignored.load();
  d.excluded = progress.files_excluded.load();
  d.ignore_rules_active = !r.selection.ignore_patterns.empty();
  if (run.capacity) d.capacity = capacity_summary_line(*run.capacity);
  d.route = copy_route_description(run.sides, run.workers.transport_start, r.workers.automatic);
  for (const std::string& line : dry_run_summary_lines(d)) print_human_line(line);
}

// With --stats: the copying interval and the statistics block.
void print_copy_statistics(const CopyRun& run, const std::optional<WorkerTuningPolicy>* tuned) {
  const CopyRequest& r = run.r;
  if (!r.reporting.dry_run && !r.reporting.suppress_summary) {
    if (auto line = copying_interval_line(run.progress)) print_human_line(*line);
  }
  if (run.stopped) return;
  std::string tcp;
  {
    MutexLock lock(run.lifetimes->mutex);
    tcp = format_tcp_lifetime_report(run.lifetimes->records, some_side_uses_ssh_data(run.sides));
  }
  // With a tuning policy the connection text comes from it; otherwise it is the configured worker
  // count.
  std::string connections =
      tuned && *tuned ? tuned_connections_text(**tuned) : std::to_string(run.workers.configured);
  for (const std::string& line :
       copy_statistics_lines(run.progress, r.reporting.dry_run, connections, tcp)) {
    print_human_line(line);
  }
}

// A copy under a restricted receiver's grant asks the receiver for the
// grant's one receipt and writes every frame of it, as it arrives, to
// standard output as one "vez-receipt:" line (standard Base64 without
// padding), for the machine that signed the grant to open and check. Every
// failure is a counted copy error and ends the reading.
void relay_restricted_receipt(CopyRun& run) {
  // Only a copy under a restricted grant with a live control session asks for a receipt.
  if (!run.r.transport.restricted_grant || !run.destination_control) return;
  RemoteSession& session = *run.destination_control;
  auto counted = [&run](std::string_view prefix, const Error& error) {
    report_copy_error_message(run.progress, fmt::format("vez: {}{}", prefix, error.to_string()));
  };
  // A named destination's receipt is checked here instead: it must report
  // a clean copy.
  if (run.r.transport.receipt_check) {
    if (Status clean = run.r.transport.receipt_check->check(session); !clean) {
      counted("receipt: ", clean.error());
    }
    return;
  }
  if (Status sent = session.send_request(req::IssueReceipt{}); !sent) {
    return counted("receipt: ", sent.error());
  }
  // Frames are read until one is terminal; that frame is written before the loop ends, so every
  // frame reaches standard output in order.
  for (;;) {
    Result<WireResponse> reply = session.read_response();
    if (!reply) return counted("receipt: ", reply.error());
    Result<WireResponse> answer = error_with_context_message(std::move(*reply), "receipt");
    if (!answer) return counted("", answer.error());
    auto* receipt = std::get_if<resp::Receipt>(&*answer);
    if (!receipt) return counted("receipt: ", unexpected_response(*answer));
    const std::string frame(receipt->bytes.begin(), receipt->bytes.end());
    Result<bool> terminal = attest::is_receipt_frame_terminal(frame);
    if (!terminal) return counted("receipt: ", terminal.error());
    if (Status written =
            write_stdout_line("vez-receipt:" + encode_base64(frame, Base64Padding::kForbidden));
        !written) {
      return counted("write receipt: ", written.error());
    }
    if (*terminal) return;
  }
}

}  // namespace

// Deferred directory metadata is applied first, and only for a copy neither stopped nor dry-run.
// Then the receipt is relayed, progress is stopped, and the exit status is decided from the stop,
// the error count and refused deletions. The tuning result, summaries and results record follow.
Result<int> finish_copy(CopyRun& run) {
  const CopyRequest& r = run.r;
  ProgressReporter& progress = run.progress;
  const bool dry_run = r.reporting.dry_run;
  const bool stopped = run.stopped;
  // Deferred directory metadata.
  if (!stopped && !dry_run) VEZ_TRY(run.planner->apply_destination_changes());
  relay_restricted_receipt(run);

  progress.set_stopped();
  (void)stop_progress_ticker(std::move(run.ticker));
  CopyStatus copy_status =
      decide_copy_status(stopped, progress.errors.load(), run.deletions.refused);
  int status = copy_status_exit_code(copy_status);
  finish_progress(progress, copy_status == CopyStatus::kSuccess);
  const std::optional<WorkerTuningPolicy>* tuned = run.launcher ? &run.launcher->tuned() : nullptr;
  if (tuned && *tuned && run.tuning_start) {
    CopyTuningEndInputs end;
    // Only a clean run without a worker limit counts: no errors, no stop, not a dry run, and
    // planning neither failed nor stopped.
    end.clean = progress.errors.load() == 0 && !stopped && !dry_run && !run.planning_error &&
                !run.planner->stopped() && !r.workers.limit;
    end.overrides = r.workers.tuning.has_value();
    end.mode = copy_tuning_mode(r);
    end.source = tuning_endpoint(run.sides.source);
    end.destination = tuning_endpoint(run.sides.destination);
    record_copy_tuning_result(run.history, *run.tuning_start, **tuned, end);
  }
  double elapsed = static_cast<double>(progress.elapsed_ns()) / 1e9;
  if (!r.reporting.quiet && !r.reporting.suppress_summary) {
    if (!dry_run && !stopped) {
      CopySummary summary = copy_summary_counters(progress);
      print_human_line(
          copy_summary_line(summary,
                            format_deletion_summary(run.deletions, r.deletion.max_delete,
                                                    r.deletion.max_delete_minus_one),
                            elapsed));
    } else if (dry_run && (!stopped || run.dry_run_short)) {
      print_dry_run_summary(run);
    }
  }
  if (r.reporting.stats && !r.reporting.quiet) print_copy_statistics(run, tuned);
  write_results_copy_summary(progress.results(),
                             copy_summary_record(progress, copy_status_text(copy_status), status,
                                                 dry_run, r.deletion.enabled),
                             progress.totals_known());
  return exit_status_with_results(progress, status);
}

namespace {

// Ties an outside stop to the copy's scheduler while the copy runs.
class AttachedStop {
 public:
  // The stop is attached to the scheduler made by open_copy_sides and detached on every return
  // from run_copy, including early errors.
  AttachedStop(CopyStopSwitch* stop, CopyScheduler* scheduler) : stop_(stop) {
    if (stop_) stop_->attach(scheduler);
  }
  ~AttachedStop() {
    if (stop_) stop_->detach();
  }
  AttachedStop(const AttachedStop&) = delete;
  AttachedStop& operator=(const AttachedStop&) = delete;

  // A phase that has not begun yet never begins once the stop is pulled.
  Status check() const {
    if (stop_ && stop_->pulled()) return fail("copy cancelled", ErrorKind::kInterrupted);
    return {};
  }

 private:
  CopyStopSwitch* stop_;
};

}  // namespace

// The phases run in the order the CopyRun fields need. A stop is checked before the small copy,
// before selection, before anchoring and before the workers. A stop pulled while workers run is
// instead seen by the attached scheduler and reported once they have joined.
Result<int> run_copy(const CopyRequest& request, std::shared_ptr<ProgressReporter> reporter,
                     CopyStopSwitch* stop) {
  CopyRun run(request, std::move(reporter));
  VEZ_TRY(open_copy_sides(run));
  AttachedStop attached(stop, run.scheduler.get());
  VEZ_TRY(attached.check());
  VEZ_TRY(std::optional<int> small_status, try_small_copy(run));
  if (small_status) return *small_status;
  VEZ_TRY(attached.check());
  VEZ_TRY(select_copy_destination(run));
  VEZ_TRY(check_copy_ancestry(run));
  VEZ_TRY(attached.check());
  VEZ_TRY(anchor_copy_destination(run));
  VEZ_TRY(plan_copy(run));
  VEZ_TRY(attached.check());
  // A detached launch waits for this marker to report the copy started.
  VEZ_TRY(write_detach_ready_marker());
  VEZ_TRY(run_copy_workers(run));
  // Cancellation is counted as a copy error after the workers joined, so the exit status and
  // summary reflect it.
  if (stop && stop->pulled()) report_copy_error_message(run.progress, "vez: copy cancelled");
  VEZ_TRY(delete_copy_extras(run));
  return finish_copy(run);
}

}  // namespace vez
