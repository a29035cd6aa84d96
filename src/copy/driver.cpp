#include "copy/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>

#include "base/text.h"
#include "bwlimit/bwlimit.h"
#include "output/output.h"
#include "copy/capacity.h"
#include "copy/copy_options.h"
#include "copy/copy_report.h"
#include "copy/copy_tuning_frame.h"
#include "copy/data_transport.h"
#include "copy/deletions.h"
#include "copy/destination_selection.h"
#include "copy/file_list_sources.h"
#include "copy/mapping_sources.h"
#include "copy/worker_launcher.h"
#include "copy/planner.h"
#include "copy/remote_sides.h"
#include "copy/scheduler.h"
#include "copy/small_copy.h"
#include "copy/startup_sizing.h"
#include "copy/session_requests.h"
#include "copy/summary_text.h"
#include "copy/worker.h"
#include "fsops/error_class.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "worker/source_roots.h"
#include "worker/worker_state.h"
#include "mapping/descriptor_session.h"
#include "mapping/mapping_manifest.h"
#include "platform/platform.h"
#include "report/progress.h"
#include "report/transport_report.h"
#include "session/in_process_session.h"
#include "tune/copy_tuning.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

constexpr uint64_t kDefaultSplitMinimum = 33554432;
constexpr uint64_t kSmallFilesPerWorker = 128;
constexpr uint64_t kSmallBytesPerWorker = 16777216;
constexpr uint64_t kSshAutomaticWorkers = 8;

bool names_contents(std::string_view path) {
  return path == "." || path == ".." || path.ends_with("/") || path.ends_with("/.") ||
         path.ends_with("/..");
}

std::string trim_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string basename_of(std::string_view path) {
  std::string trimmed = trim_trailing_slashes(std::string(path));
  size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return "";
  return name;
}

std::string parent_of(std::string_view path) {
  std::string trimmed = trim_trailing_slashes(std::string(path));
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// With VEZ_DEBUG: "vez: {what} at {:.2f}s" since the connect started.
void debug_progress_line(std::string_view what, std::chrono::steady_clock::time_point started) {
  if (!debug_output_enabled()) return;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  print_stderr_line(fmt::format("vez: {} at {:.2f}s", what, std::max(seconds, 0.0)));
}

// A session of the local file layer, in this process.
std::unique_ptr<InProcessSession> new_local_session(ConnectionKind kind) {
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  return std::make_unique<InProcessSession>(std::move(state), kind);
}

Result<std::unique_ptr<RemoteSession>> open_local_source_worker(
    const std::vector<RegisteredSourceRoot>& roots) {
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  VEZ_TRY(init_source_worker_roots(*state, roots, true));
  return std::unique_ptr<RemoteSession>(
      std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kSourceWorker));
}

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

Status check_options(const CopyRequest& r) {
  if (r.workers.tuning) {
    const TransferTuning& t = *r.workers.tuning;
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
  for (const CopySource& s : r.sources) {
    if (s.endpoint != r.sources.front().endpoint)
      return fail("all sources must be on the same host");
  }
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
  if (!both_remote && r.syntax == CopySyntax::kCp &&
      r.transport.coordinator != CopyCoordinator::kAuto) {
    return fail("--coordinate-at currently applies only to copies between two remote endpoints");
  }
  return {};
}

// A congestion-control algorithm is set on TCP data sockets, which only a
// copy with a host at one end has.
Status check_congestion_option(const CopyRequest& r, const CopySides& sides) {
  if (!r.transport.tcp_congestion || sides.any_remote()) return {};
  return fail(
      fmt::format("{} applies only to copies with a remote endpoint",
                  r.syntax == CopySyntax::kRsync ? "--vez-tcp-congestion" : "--tcp-congestion"));
}

// Repeated sources are dropped, then every source must bring its own name.
Result<std::vector<CopySource>> distinct_sources(const CopyRequest& r) {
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

Result<int> run_copy(const CopyRequest& r, std::shared_ptr<ProgressReporter> reporter) {
  VEZ_TRY(check_options(r));
  VEZ_TRY(std::vector<CopySource> sources, distinct_sources(r));
  if (r.sources.front().endpoint && r.destination.endpoint &&
      r.sources.front().endpoint != r.destination.endpoint && !r.reporting.quiet) {
    print_stderr_line("vez: remote-to-remote transfer: relaying data through this machine");
  }
  VEZ_TRY(CopySides sides, copy_sides(r));
  VEZ_TRY(check_congestion_option(r, sides));
  // A list copy (--files-from, --mapping) names its entries below one source
  // directory; they land at their listed paths below the destination.
  const bool list_copy = r.selection.files_from.has_value() || r.selection.mapping.has_value();
  std::shared_ptr<const MappingManifest> manifest;
  if (r.selection.mapping) {
    VEZ_TRY(manifest, load_mapping_manifest(r.selection.mapping,
                                            r.links.follow_sources && r.links.follow_destination,
                                            r.selection.mapping_manifest));
  }

  ProgressReporter& progress = *reporter;
  const bool dry_run = r.reporting.dry_run;
  const bool quiet = r.reporting.quiet;

  // The copy-wide settings.
  CopyWorkerOptions options;
  if (r.workers.tuning) options.tuning = *r.workers.tuning;
  options.preserve_mask = (r.preserve.permissions ? metadata_flag::kPermissions : 0) |
                          (r.preserve.owner ? metadata_flag::kOwner : 0) |
                          (r.preserve.group ? metadata_flag::kGroup : 0) |
                          (r.preserve.times ? metadata_flag::kTimes : 0);
  options.compare_nanoseconds = r.syntax == CopySyntax::kCp && r.placement != PlacementKind::kNone;
  options.same_machine = !sides.any_remote();
  options.checksum = r.selection.checksum;
  options.inplace = r.inplace;
  options.dry_run = dry_run;
  options.quiet = quiet;
  options.verbose = r.reporting.verbose > 0 && !quiet;
  options.verbosity = r.reporting.verbose;
  options.recursive = r.selection.recursive;
  options.links = r.selection.links;
  options.specials = r.selection.specials;
  options.only_new = r.selection.only_new;
  options.only_existing = r.selection.only_existing;
  options.skip_newer = r.selection.skip_newer;
  options.max_size = r.selection.max_size;
  options.min_size = r.selection.min_size;
  if (manifest) {
    for (const MappingEntry& e : manifest->entries) {
      if (e.expected_hash) options.expected_hashes[e.dst] = *e.expected_hash;
      if (e.metadata) {
        const MappingMetadata& m = *e.metadata;
        options.metadata_overrides[e.dst] =
            PathMetadataOverride{m.mtime, m.mtime ? m.mtime_nsec : std::nullopt, m.mode, m.uid,
                                 m.gid};
      }
    }
  }
  options.destination_symlink_mode =
      r.syntax == CopySyntax::kCp
          ? (r.links.follow_destination ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse)
          : SymlinkPolicy::kTrustedOwner;
  options.umask = platform::read_process_umask().value_or(022);
  VEZ_TRY(PartialIdentity identity, generate_partial_identity());
  std::copy(identity.bytes.begin(), identity.bytes.end(), options.partial_identity.begin());
  options.hash_policy =
      HashPolicy{r.integrity.comparison, r.integrity.transfer_verify, r.integrity.transfer_hash};
  uint64_t block_size = options.tuning.comparison_block_size.value_or(r.block_size);
  options.block_size = block_size;
  options.default_request_size = block_size;
  if (r.workers.bandwidth_bytes > 0) {
    options.bandwidth = std::make_shared<BandwidthLimiter>(r.workers.bandwidth_bytes);
  }

  // An automatic copy starts with at most 8 workers when a host is at one
  // end (each is an SSH connection until TCP data is ready); the tune
  // controller may still grow it to the local ceiling.
  uint64_t worker_limit = r.workers.limit.value_or(UINT64_MAX);
  uint64_t ceiling = r.workers.automatic
                         ? std::min<uint64_t>(default_copy_worker_limit(), worker_limit)
                         : r.workers.count;
  ceiling = std::max<uint64_t>(ceiling, 1);
  uint64_t configured = ceiling;
  if (r.workers.automatic && sides.any_remote()) {
    configured = std::max<uint64_t>(std::min<uint64_t>(kSshAutomaticWorkers, worker_limit), 1);
  }

  platform::keep_freed_heap_memory();

  // The control sessions of both sides.
  const auto connect_started = std::chrono::steady_clock::now();
  const uint64_t connect_start_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(connect_started.time_since_epoch())
          .count());
  VEZ_TRY(CopyControlSessions controls,
          open_copy_control_sessions(sides, r, [] -> std::unique_ptr<RemoteSession> {
            return new_local_session(ConnectionKind::kControl);
          }));
  std::unique_ptr<RemoteSession> source_control = std::move(controls.source);
  std::unique_ptr<RemoteSession> destination_control = std::move(controls.destination);
  CopyScheduler scheduler(
      block_size,
      std::max(options.tuning.split_min_size.value_or(kDefaultSplitMinimum), 2 * block_size));

  // Source roots.
  req::RegisterSourceRoots registration;
  if (r.root) {
    registration.base = SourceBase{*r.root, true};
  } else if (r.cwd) {
    registration.base = SourceBase{*r.cwd, false};
  }
  for (const CopySource& s : sources) {
    bool follow = (s.selector == SourceSelectorKind::kPath && names_contents(s.path)) ||
                  list_copy || r.links.follow_sources;
    registration.selections.push_back(SourceSelection{s.path, follow});
  }
  registration.mode =
      r.syntax == CopySyntax::kCp
          ? (r.links.follow_sources ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse)
          : (r.links.insecure_links && !sides.any_remote() ? SymlinkPolicy::kFollow
                                                            : SymlinkPolicy::kTrustedOwner);
  VEZ_TRY(std::vector<RegisteredSourceRoot> roots,
          register_source_roots(*source_control, registration));

  // A few small files to a host go in one request on the control connection.
  if (small_copy_eligible(r)) {
    SmallCopyInputs small;
    small.request = &r;
    small.sources = sources;
    small.roots = roots;
    small.options = &options;
    small.source = source_control.get();
    small.destination = destination_control.get();
    small.progress = &progress;
    small.open_source_worker = [&roots] { return open_local_source_worker(roots); };
    small.report_transport = [&] {
      if (r.reporting.quiet || r.reporting.verbose < 2) return;  // describing runs `ssh -V`
      std::optional<SideDiagnostics> remote;
      if (sides.destination) remote = copy_side_diagnostics(*sides.destination, false);
      print_small_copy_transport_diagnostics(local_transport_diagnostics(r, configured),
                                             remote ? &*remote : nullptr);
    };
    small.connect_start_ns = connect_start_ns;
    VEZ_TRY(SmallCopyResult outcome, run_small_copy(small));
    if (auto* done = std::get_if<SmallCopyCompleted>(&outcome)) {
      if (auto history = progress.tuning_history<TuningHistory>()) {
        record_tuning_event(*history, "copy_path",
                            {{"path", "fused_control_copy"}, {"tuning", "not_started"}});
      }
      return exit_status_with_results(progress, done->status);
    }
    if (std::holds_alternative<SmallCopyDeclinedNewControl>(outcome)) {
      CopySides again{std::nullopt, sides.destination};
      VEZ_TRY(CopyControlSessions reconnected,
              open_copy_control_sessions(again, r, [] -> std::unique_ptr<RemoteSession> {
                return new_local_session(ConnectionKind::kControl);
              }));
      destination_control = std::move(reconnected.destination);
    }
  }

  // The remote sides listen for data connections (after the small-copy
  // attempt, which may replace the destination's control session); their
  // addresses are probed while the copy is planned.
  VEZ_TRY(CopyDataListeners data_listeners,
          start_copy_data_listeners(sides, source_control.get(), destination_control.get(), r,
                                    connect_started));

  // The destination: looked up, placed, resolved.
  VEZ_TRY(DestinationLookup lookup, look_up_copy_destination(*destination_control, r));
  std::string destination_path = std::move(lookup.path);
  std::optional<Entry> destination_entry = std::move(lookup.entry);
  debug_progress_line("destination stat complete", connect_started);
  bool exists = destination_entry.has_value();
  bool is_directory = exists && destination_entry->kind == EntryKind::kDir;
  // What each source is (the rsync syntax places a directory by it; the cp
  // syntax checks it after the placement checks).
  std::vector<std::optional<Entry>> source_entries(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    VEZ_TRY(auto found, remote_stat_paths(*source_control, {sources[i].path},
                                          std::vector<RegisteredPath>{roots[i].selection},
                                          r.links.follow_sources));
    source_entries[i] = found.empty() ? std::nullopt : found.front();
  }
  if (r.condition == PlacementCondition::kExisting && !exists) {
    return fail(fmt::format(
        "target {} does not exist, but the selected placement requires an existing path",
        escape_path_for_display(destination_path)));
  }
  if (r.condition == PlacementCondition::kNew && exists) {
    return fail(
        fmt::format("target {} already exists, but the selected placement requires a new path",
                    escape_path_for_display(destination_path)));
  }
  bool into = false;
  switch (r.placement) {
    case PlacementKind::kNone:
      if (!exists) {
        into = sources.size() > 1 || r.destination_in_directory_form || list_copy ||
               rsync_directory_goes_into(r, sources.front(), source_entries.front());
      } else if (!is_directory) {
        if (sources.size() > 1) {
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
      if (exists && destination_entry->kind == EntryKind::kSymlink) {
        return fail(fmt::format(
            "--into destination {} is a symlink; pass --follow-dst (or --follow) to resolve "
            "destination symlinks",
            escape_path_for_display(destination_path)));
      }
      if (exists && !is_directory) {
        return fail(fmt::format("--into target {} exists but is not a directory",
                                escape_path_for_display(destination_path)));
      }
      if (r.condition == PlacementCondition::kExisting && !is_directory) {
        return fail(fmt::format("--into-existing target {} is not an existing directory",
                                escape_path_for_display(destination_path)));
      }
      into = true;
      break;
  }
  if (!into && sources.size() > 1) {
    return fail("destination must be a directory when copying multiple sources");
  }
  if (r.selection.files_from && exists && !is_directory) {
    return fail(fmt::format("--files-from needs a directory destination; {} is a {}",
                            escape_path_for_display(destination_path),
                            entry_kind_name(destination_entry->kind)));
  }

  // Source checks (cp): every source exists and fits its selector.
  if (r.syntax == CopySyntax::kCp) {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!source_entries[i]) {
        return fail(
            fmt::format("source {} does not exist", escape_path_for_display(sources[i].path)));
      }
      VEZ_TRY(validate_source_selector_kind(sources[i].path, sources[i].selector,
                                            source_entries[i]->kind));
    }
  }

  std::string destination_text = trim_trailing_slashes(destination_path);
  std::string root_text = into ? destination_text : parent_of(destination_text);
  std::string destination_base =
      into ? root_text : join_path_text(root_text, basename_of(destination_text));
  bool root_missing = into ? !exists : false;
  // The directory the copy writes into; an existing one on a host that the
  // sources reach from here is also reported on and anchored in the same
  // turn (nothing below compares it with a source on that host).
  DestinationDirectoryInputs resolving;
  resolving.directory = root_text;
  resolving.display = destination_text;
  resolving.into = into;
  resolving.missing = root_missing;
  resolving.entry = destination_entry;
  resolving.mode = options.destination_symlink_mode;
  resolving.want_filesystem = (into && is_directory) || root_missing;
  resolving.want_filesystem = resolving.want_filesystem && !r.selection.only_existing;
  resolving.combined = destination_control->is_remote() && !sides.source && into && is_directory &&
                       !r.selection.only_existing;
  VEZ_TRY(DestinationDirectory resolved,
          resolve_destination_directory(*destination_control, resolving));
  std::optional<DirectoryAnchor> selected = std::move(resolved.selection);
  destination_entry = std::move(resolved.entry);
  debug_progress_line("destination selection complete", connect_started);
  if (!into && !selected) {
    return fail(Error(fmt::format("destination directory {} does not exist",
                                  escape_path_for_display(root_text))));
  }

  // Ancestry: no directory source may contain the destination, and a
  // pruned destination may not contain a source.
  bool ancestry_unchecked = false;
  if (selected && sides_share_a_server(r)) {
    std::vector<RelationSource> relations;
    std::vector<size_t> asked;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (roots[i].expected_leaf || !source_entries[i] ||
          source_entries[i]->kind != EntryKind::kDir) {
        continue;
      }
      bool contents =
          list_copy || sources[i].selector == SourceSelectorKind::kContents ||
          (sources[i].selector == SourceSelectorKind::kPath && names_contents(sources[i].path));
      std::string suffix = into && !contents ? basename_of(sources[i].path) : "";
      if (!into) suffix = basename_of(destination_text);
      relations.push_back(RelationSource{roots[i].ticket, true, {suffix}});
      asked.push_back(i);
    }
    if (!relations.empty()) {
      VEZ_TRY(auto answers, recheck_destination_ancestry(*destination_control, relations));
      if (answers.size() != asked.size()) {
        return fail(fmt::format("destination returned {} ancestry results for {} directory sources",
                                answers.size(), asked.size()));
      }
      for (size_t k = 0; k < asked.size(); ++k) {
        for (DirectoryRelation relation : answers[k]) {
          const std::string& source_path = sources[asked[k]].path;
          if (relation == DirectoryRelation::kSame) {
            return fail(fmt::format("source and destination are the same directory {}",
                                    escape_path_for_display(destination_text)));
          }
          if (relation == DirectoryRelation::kDescendant) {
            return fail(fmt::format(
                "destination {} maps inside source {} — that would copy the directory into itself",
                escape_path_for_display(destination_text), escape_path_for_display(source_path)));
          }
          // Pruning a destination that holds a source would delete that
          // source.
          if (relation == DirectoryRelation::kAncestor && r.deletion.enabled) {
            return fail(fmt::format("cannot prune destination {}: it contains source {}",
                                    escape_path_for_display(destination_text),
                                    escape_path_for_display(source_path)));
          }
          if (relation == DirectoryRelation::kSourceUnsearchable && r.deletion.enabled) {
            report_copy_error_message(
                progress, fmt::format("vez: cannot check pruning overlap for source {}: a source "
                                      "ancestor cannot be searched",
                                      escape_path_for_display(source_path)));
            ancestry_unchecked = true;
          }
        }
      }
    }
  }

  debug_progress_line("source/destination ancestry checked", connect_started);

  // Fresh destination, creation and anchoring of the root.
  bool fresh = root_missing;
  std::optional<DestinationFilesystemInfo> filesystem = std::move(resolved.filesystem);
  if (!root_missing && filesystem && filesystem->empty && *filesystem->empty) fresh = true;
  // What the copy creates in a fresh destination is counted and checked
  // against the free space before anything is written.
  std::optional<FreshDestinationTotals> fresh_totals;
  uint64_t fresh_device = 0;
  if (fresh && filesystem) {
    fresh_totals = FreshDestinationTotals{};
    fresh_totals->root_already_created = !root_missing;
    fresh_device = filesystem->device;
  }
  std::optional<DestinationRootTicket> anchored;
  // With several sources the plan is held back until every source is known,
  // and a missing root is created only when no collision was refused.
  bool defer_planning = sources.size() > 1 || (fresh_totals && !dry_run);
  bool defer_root = defer_planning && !dry_run && !selected && !r.selection.only_existing;
  if (!dry_run && !selected && !defer_root) {
    if (!r.selection.only_existing) {
      VEZ_TRY(DirectoryAnchor created, create_destination_directory(*destination_control));
      selected = std::move(created);
    }
  }
  std::string wire_root = root_text;
  if (resolved.ticket) {
    wire_root = selected->path;
    anchored = DestinationRootTicket{std::move(*resolved.ticket), wire_root};
  } else if (selected && !(dry_run && root_missing)) {
    VEZ_TRY(DescriptorTicket ticket, anchor_destination_root(*destination_control, *selected));
    wire_root = selected->path;
    anchored = DestinationRootTicket{std::move(ticket), wire_root};
  }
  debug_progress_line("destination preflight complete", connect_started);
  std::string wire_base =
      into ? wire_root : join_path_text(wire_root, basename_of(destination_text));

  VEZ_TRY(bool tcp_data_ready,
          settle_copy_data_transport(std::move(data_listeners), sides, r, connect_started));
  // Direct TCP data connections start an automatic copy wider.
  uint64_t default_start = configured;
  if (tcp_data_ready && r.workers.automatic) default_start = tcp_starting_workers(r);
  print_copy_transport_diagnostics(local_transport_diagnostics(r, default_start), sides);
  std::unique_ptr<ProgressTicker> ticker = start_progress_ticker(reporter);

  // Planning.
  PlannerSetup setup;
  setup.options = &options;
  setup.destination = destination_control.get();
  setup.scheduler = &scheduler;
  setup.progress = &progress;
  setup.destination_root = wire_root;
  setup.destination_display_root = root_text;
  setup.fresh_destination = fresh;
  setup.fresh_totals = fresh_totals;
  setup.fresh_root_exists = fresh && !root_missing;
  setup.defer_planning = defer_planning;
  setup.track_claims = sources.size() > 1 || list_copy || r.deletion.enabled;
  setup.explicit_list = list_copy;
  setup.socket_nodes = destination_creates_socket_nodes(sides);
  setup.relative_directory_lines = r.syntax == CopySyntax::kRsync;
  if (defer_root) {
    setup.create_deferred_root = [&]() -> Result<std::string> {
      VEZ_TRY(DirectoryAnchor created, create_destination_directory(*destination_control));
      VEZ_TRY(DescriptorTicket ticket, anchor_destination_root(*destination_control, created));
      anchored = DestinationRootTicket{std::move(ticket), created.path};
      return created.path;
    };
  }
  DestinationPlanner planner(std::move(setup));

  std::optional<Error> planning_error;
  bool scan_errors = false;
  std::vector<std::string> mappings;
  // Prune roots: below the destination root, and as messages show them.
  std::vector<std::pair<std::string, std::string>> prune_roots;
  if (manifest) {
    MappingSources mapping;
    mapping.planner = &planner;
    mapping.source = source_control.get();
    mapping.progress = &progress;
    mapping.manifest = manifest.get();
    mapping.source_reference = roots.front().selection;
    mapping.source_text = trim_trailing_slashes(sources.front().path);
    mapping.destination_base = wire_base;
    mapping.dry_run = dry_run;
    mappings.push_back(fmt::format("{} -> {} (entries selected by --mapping)",
                                   escape_path_for_display(sources.front().path),
                                   escape_path_for_display(destination_base)));
    if (Status planned = plan_mapping_sources(mapping); !planned) {
      planning_error = std::move(planned.error());
    }
  } else if (r.selection.files_from) {
    FileListSources list;
    list.planner = &planner;
    list.source = source_control.get();
    list.progress = &progress;
    list.source_reference = roots.front().selection;
    list.source_text = trim_trailing_slashes(sources.front().path);
    list.destination_base = wire_base;
    list.paths = r.selection.files_from_entries;
    list.recurse = r.selection.recursive_given;
    list.quiet = quiet;
    list.dry_run = dry_run;
    list.scan_errors = &scan_errors;
    mappings.push_back(fmt::format("{} -> {} (paths selected by --files-from)",
                                   escape_path_for_display(sources.front().path),
                                   escape_path_for_display(destination_base)));
    if (Status planned = plan_files_from_sources(std::move(list)); !planned) {
      planning_error = std::move(planned.error());
    }
  }
  for (size_t i = 0; i < sources.size() && !list_copy && !planning_error && !planner.stopped();
       ++i) {
    const CopySource& s = sources[i];
    bool contents = s.selector == SourceSelectorKind::kContents ||
                    (s.selector == SourceSelectorKind::kPath && names_contents(s.path));
    bool first = true;
    bool skip_root = false;
    bool have_root = false;
    PlannedSource planned{s.path, roots[i].selection};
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
        if (r.placement == PlacementKind::kAs && is_directory && !directory) {
          return fail(fmt::format(
              "destination {} is an existing directory; cannot replace it with non-directory "
              "source {}",
              escape_path_for_display(destination_text), escape_path_for_display(s.path)));
        }
        selection = into && !contents ? basename_of(s.path) : "";
        if (!directory && !into) selection.clear();
        std::string label = !into        ? "exact destination path"
                            : !directory ? "entry inside destination directory"
                            : contents   ? "directory contents"
                                         : "directory as child";
        mappings.push_back(fmt::format(
            "{} -> {} ({})", escape_path_for_display(s.path),
            escape_path_for_display(join_path_text(destination_base, selection)), label));
        if (directory && !options.recursive) {
          if (!quiet)
            print_stderr_line(
                fmt::format("skipping directory {}", escape_path_for_display(s.path)));
          skip_root = true;
          return {};
        }
        if (directory && r.deletion.enabled) {
          prune_roots.emplace_back(
              join_path_text(into ? "" : basename_of(destination_text), selection),
              into ? join_path_text(destination_base, selection) : destination_text);
        }
      }
      progress.scanned.fetch_add(batch.size());
      return planner.plan_destination_batch(std::move(batch), planned, selection, wire_base);
    };
    sinks.ignored = [&](std::vector<std::string> paths) -> Status {
      progress.ignored.fetch_add(paths.size());
      return {};
    };
    sinks.warning = [&](std::string text) {
      if (text.starts_with("skipping ")) {
        if (!quiet) print_stderr_line(fmt::format("vez: {}", text));
        return;
      }
      scan_errors = true;
      report_copy_error_message(progress, fmt::format("vez: {}", text));
    };
    ScanTreeRequest scan;
    scan.root = s.path;
    scan.source = roots[i].selection;
    scan.ignore_patterns = r.selection.ignore_patterns;
    scan.report_ignored = dry_run;
    Status scanned = source_control->scan_tree(scan, sinks);
    if (!scanned) {
      planning_error = std::move(scanned.error());
    } else if (!have_root && !skip_root) {
      planning_error = Error("source scan returned no root entry");
    }
  }
  if (!planning_error && !planner.stopped()) {
    if (auto finished = planner.finish_destination_planning(); !finished) {
      planning_error = std::move(finished.error());
    }
  }
  std::optional<CapacityRecord> capacity;
  bool capacity_short = false;
  if (!planning_error && !planner.stopped() && planner.fresh_totals()) {
    auto record =
        check_fresh_destination_limits(*destination_control, *planner.fresh_totals(), fresh_device);
    if (!record) {
      planning_error = std::move(record.error());
    } else if (*record) {
      capacity = **record;
      capacity_short = capacity_is_short(*capacity);
      if (capacity_short && !dry_run) planning_error = check_destination_capacity(*capacity);
    }
  }
  if (!planning_error && !planner.stopped()) {
    if (auto refused = planner.refuse_destination_collisions(); !refused) {
      planning_error = std::move(refused.error());
    }
  }
  // A dry run reports the shortage after the collision check, below its
  // summary.
  bool dry_run_short = dry_run && capacity_short && !planning_error && !planner.stopped();
  if (dry_run_short) planning_error = check_destination_capacity(*capacity);
  if (planner.partial_name_count() > 0 && !quiet && !planning_error && !planner.stopped()) {
    uint64_t n = planner.partial_name_count();
    print_stderr_line(fmt::format(
        "vez: warning: source contains {} recognizable VEZ partial path{}; {} treated as ordinary "
        "payload",
        n, n == 1 ? "" : "s", n == 1 ? "it is" : "they are"));
  }

  // Workers.
  auto statistics = std::make_shared<SharedWorkerStatistics>();
  auto lifetimes = std::make_shared<TcpLifetimeLog>();
  uint64_t count = configured;
  std::vector<RegisteredSourceRoot> local_sources;
  std::unique_ptr<CopyWorkerLauncher> launcher;
  std::optional<CopyTuningStartDecision> tuning_start;
  std::shared_ptr<TuningHistory> history = progress.tuning_history<TuningHistory>();
  progress.set_totals_known();
  if (planning_error) {
    report_copy_error(progress, fmt::format("vez: {}", planning_error->to_string()), "io",
                      classify_error_for_results(*planning_error));
    scheduler.stop();
  } else if (planner.stopped()) {
    scheduler.stop();
  } else if (scheduler.planned_file_count() > 0 && !anchored) {
    report_copy_error_message(progress, "vez: destination root is missing and cannot be anchored");
    scheduler.stop();
  } else {
    uint64_t files = scheduler.planned_file_count();
    uint64_t bytes = scheduler.planned_files_total_size(files);
    bool all_small = false;  // workers of a remote side then share its ssh master
    if (files > 0) {
      uint64_t limit = std::min(options.tuning.request_size.value_or(options.default_request_size),
                                options.tuning.batch_bytes.value_or(kSmallBytesPerWorker));
      all_small = true;
      for (uint64_t f = 0; f < files && all_small; ++f) {
        all_small = scheduler.file_record(f)->size <= limit && !scheduler.destination_entry(f);
      }
    }
    if (options.same_machine && options.clone_enabled && !options.checksum && !options.inplace &&
        !options.bandwidth && !options.dry_run) {
      local_sources = roots;
    }
    if (files > 0 && anchored) {
      CopyWorkerLaunch launch;
      launch.scheduler = &scheduler;
      launch.progress = reporter;
      launch.options = &options;
      launch.batch_file_ceiling = options.tuning.batch_files.value_or(2048);
      launch.statistics = statistics;
      if (r.reporting.stats) launch.lifetimes = lifetimes;
      launch.open_sessions = [&sides, &r, &roots, &anchored, &local_sources,
                              all_small]() -> Result<WorkerSessionPair> {
        VEZ_TRY(auto source, sides.source
                                 ? open_remote_source_worker(*sides.source, r, roots, all_small)
                                 : open_local_source_worker(roots));
        VEZ_TRY(auto destination,
                sides.destination
                    ? open_remote_destination_worker(*sides.destination, r, *anchored, all_small)
                    : open_local_destination_worker(*anchored, local_sources));
        return WorkerSessionPair(std::move(source), std::move(destination));
      };
      uint64_t starting = configured;
      if (r.workers.automatic) {
        launch.tuner = new_worker_tuner(configured);
        if (history) launch.tuner->attach_tuning_history(history);
        CopyTuningStartInputs inputs = copy_tuning_start_inputs(r, default_start, worker_limit);
        describe_tuning_sides(sides, inputs);
        tuning_start = choose_copy_starting_workers(history, *launch.tuner, inputs);
        if (history) record_tuning_preflights(*history, sides);
        starting = tuning_start->starting_count;
      } else if (history) {
        // An explicit count: the history still learns the route and the count.
        auto explicit_count = new_worker_tuner(configured);
        CopyTuningStartInputs inputs = copy_tuning_start_inputs(r, configured, worker_limit);
        describe_tuning_sides(sides, inputs);
        choose_copy_starting_workers(history, *explicit_count, inputs);
        record_tuning_preflights(*history, sides);
      }
      if (all_small) {
        count = small_file_worker_bound(starting, files, bytes,
                                        options.tuning.batch_files.value_or(kSmallFilesPerWorker),
                                        options.tuning.batch_bytes.value_or(kSmallBytesPerWorker));
      } else {
        SshStartupInputs startup;
        startup.starting = starting;
        startup.automatic = r.workers.automatic;
        startup.fresh = fresh;
        startup.tcp_ready = tcp_data_ready;
        startup.ssh_side = sides.any_remote();
        startup.minimum_split = scheduler.minimum_split();
        startup.sizes.reserve(files);
        for (uint64_t f = 0; f < files; ++f) {
          startup.sizes.push_back(scheduler.file_record(f)->size);
        }
        SshStartup sized = ssh_startup_sizing(startup);
        count = sized.limited ? sized.workers : std::min<uint64_t>(starting, files);
        if (sized.limited) {
          scheduler.set_reserve_workers(sized.reserve_workers);
          if (sized.split_budget > 0) scheduler.set_split_budget(sized.split_budget);
          if (r.reporting.verbose >= 2 && !quiet) {
            print_stderr_line(fmt::format(
                "vez: SSH startup limited to {} workers by available files and ranges", count));
          }
        }
      }
      launch.fixed_worker_target = count;
      std::shared_ptr<WorkerTuner> tuner = launch.tuner;
      launcher = std::make_unique<CopyWorkerLauncher>(std::move(launch));
      if (tuner) {
        WorkerSpawner spawn = [l = launcher.get()](size_t slot) { l->spawn(slot); };
        std::optional<WorkerTuningPolicy> policy =
            start_copy_tuning(history, true, *tuner, spawn, count, tuning_start->hint, ceiling);
        if (policy) launcher->start_tune_controller(std::move(*policy));
      } else {
        for (uint64_t w = 0; w < count; ++w) launcher->spawn(w);
      }
    }
    scheduler.mark_scan_done();
  }
  if (launcher) launcher->join_all();
  // A panicked worker stopped the scheduler so that nobody waits for what
  // it held; the copy is then partial, not aborted.
  bool stopped = scheduler.is_stopped() && !(launcher && launcher->stopped_by_panic());
  if (dry_run) planner.trace_planned_directory_creations();
  if (scheduler.stopped_for_space() && !dry_run) {
    // The partials this run began hold the space the next run needs.
    std::vector<std::string> unfinished;
    for (uint64_t file : scheduler.files_with_partials()) {
      unfinished.push_back(scheduler.file_record(file)->destination_path);
    }
    Status discarded =
        discard_partials_of_run(*destination_control, unfinished, options.partial_identity);
    if (!discarded) {
      report_copy_error_message(
          progress, fmt::format("vez: remove partial files after running out of space: {}",
                                discarded.error().to_string()));
    }
  }
  scheduler.reset();

  // Deletions of destination-only entries.
  DeletionOutcome deletions;
  if (r.deletion.enabled) {
    DeletionSettings settings;
    settings.session = destination_control.get();
    settings.destination_root = planner.destination_root();
    settings.dry_run = dry_run;
    settings.verbose = options.verbose;
    settings.delete_excluded = r.deletion.delete_excluded;
    settings.ignore_patterns = r.selection.ignore_patterns;
    settings.max_delete = r.deletion.max_delete;
    settings.max_delete_minus_one = r.deletion.max_delete_minus_one;
    DeletionReporting reporting;
    reporting.planned = &progress.deletions_planned;
    reporting.completed = &progress.deletions_completed;
    reporting.blocked = &progress.deletions_blocked;
    reporting.results = progress.results();
    reporting.report_error = [&](std::string_view line,
                                 std::optional<std::string_view> failure_class) {
      report_copy_error(progress, line, failure_class, std::nullopt);
    };
    CopyDeletionInputs inputs;
    inputs.stopped = stopped;
    inputs.planning_failed = planning_error.has_value() || planner.stopped();
    inputs.source_scan_errors = scan_errors;
    inputs.ancestry_unchecked = ancestry_unchecked;
    inputs.copy_errors = progress.errors.load() > 0;
    inputs.recheck_placement = [&] { return planner.recheck_placement_precondition(); };
    for (const auto& [relative, display] : prune_roots) {
      inputs.roots.push_back(
          PruneRoot{join_path_text(planner.destination_root(), relative), display});
    }
    PlannedTargets targets = planner.planned_targets();
    inputs.targets = &targets;
    VEZ_TRY(deletions, run_copy_deletions(settings, reporting, std::move(inputs)));
  }

  // Deferred directory metadata.
  if (!stopped && !dry_run) VEZ_TRY(planner.apply_destination_changes());

  progress.set_stopped();
  (void)stop_progress_ticker(std::move(ticker));
  CopyStatus copy_status = decide_copy_status(stopped, progress.errors.load(), deletions.refused);
  int status = copy_status_exit_code(copy_status);
  finish_progress(progress, copy_status == CopyStatus::kSuccess);
  const std::optional<WorkerTuningPolicy>* tuned = launcher ? &launcher->tuned() : nullptr;
  if (tuned && *tuned && tuning_start) {
    CopyTuningEndInputs end;
    end.clean = progress.errors.load() == 0 && !stopped && !dry_run && !planning_error &&
                !planner.stopped() && !r.workers.limit;
    end.overrides = r.workers.tuning.has_value();
    end.mode = copy_tuning_mode(r);
    end.source = tuning_endpoint(sides.source);
    end.destination = tuning_endpoint(sides.destination);
    record_copy_tuning_result(history, *tuning_start, **tuned, end);
  }
  double elapsed = static_cast<double>(progress.elapsed_ns()) / 1e9;
  if (!quiet && !r.reporting.suppress_summary) {
    if (!dry_run && !stopped) {
      CopySummary summary = copy_summary_counters(progress);
      print_human_line(copy_summary_line(summary,
                                         format_deletion_summary(deletions, r.deletion.max_delete,
                                                                 r.deletion.max_delete_minus_one),
                                         elapsed));
    } else if (dry_run && (!stopped || dry_run_short)) {
      bool root_explained =
          std::any_of(planner.dry_run_directories().begin(), planner.dry_run_directories().end(),
                      [&](const auto& d) { return d.first == destination_text; });
      if (options.verbose && root_missing && !root_explained) {
        std::string text = escape_path_for_display(destination_text);
        if (text.empty() || text.back() != '/') text += '/';
        print_human_line(fmt::format("create directory {} (destination missing)", text));
      }
      DryRunSummary d;
      d.mappings = mappings;
      d.deletions =
          dry_run_deletion_text(deletions, r.deletion.max_delete, r.deletion.max_delete_minus_one);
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
      if (capacity) d.capacity = capacity_summary_line(*capacity);
      d.route = copy_route_description(sides, default_start, r.workers.automatic);
      for (const std::string& line : dry_run_summary_lines(d)) print_human_line(line);
    }
  }
  if (r.reporting.stats && !quiet) {
    if (!dry_run && !r.reporting.suppress_summary) {
      if (auto line = copying_interval_line(progress)) print_human_line(*line);
    }
    if (!stopped) {
      std::string tcp;
      {
        MutexLock lock(lifetimes->mutex);
        tcp = format_tcp_lifetime_report(lifetimes->records, some_side_uses_ssh_data(sides));
      }
      for (const std::string& line :
           copy_statistics_lines(progress, dry_run,
                                 tuned && *tuned ? tuned_connections_text(**tuned)
                                                 : std::to_string(configured),
                                 tcp)) {
        print_human_line(line);
      }
    }
  }
  write_results_copy_summary(
      progress.results(),
      copy_summary_record(progress, copy_status_text(copy_status), status, dry_run,
                          r.deletion.enabled),
      progress.totals_known());
  (void)scan_errors;
  return exit_status_with_results(progress, status);
}

}  // namespace vez
