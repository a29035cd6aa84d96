// A copy of a handful of small files to an SSH host spends nearly all of
// its time in round trips: a scan, a plan, worker connections and one put
// per batch. Sending the whole copy in one request on the control
// connection, which is open anyway, cuts that to two exchanges (one read on
// the in-process source worker, one request to the helper). The limits
// (64 files, 1 MiB each, 4 MiB together) keep that request in one frame;
// everything outside them takes the ordinary engine, which is why every
// doubt here is a decline rather than an error.

#include "copy/small_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "copy/copy_report.h"
#include "copy/session_requests.h"
#include "copy/summary_text.h"
#include "fsops/error_class.h"
#include "fsops/hashing.h"
#include "fsops/partial_names.h"
#include "fsops/path_text.h"
#include "output/output.h"
#include "platform/unique_fd.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

bool names_directory_contents(std::string_view path) {
  return path.empty() || path == "." || path == ".." || path.ends_with("/") ||
         path.ends_with("/.") || path.ends_with("/..");
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return "";
  return std::string(name);
}

double seconds_since(uint64_t start_ns) {
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
  return static_cast<double>(now - std::min(now, start_ns)) / 1e9;
}

void debug_line(const std::string& line) {
  if (debug_output_enabled()) print_stderr_line(line);
}

// One file of the request as it was planned.
struct PlannedFile {
  const CopySource* source = nullptr;
  const RegisteredSourceRoot* root = nullptr;
  Entry entry;            // the stat before reading
  std::string name;       // below the request's directory
  std::string key;        // the records' path: the name, or empty with --as
  std::string display;    // the source's base name, terminal-safe
};

// Accounts one file's result (Published), in item order.
// A file held back from the request (its source moved while it was read)
// has no result.
void account_file(ProgressReporter& progress, const CopyWorkerOptions& options,
                  const PlannedFile& file, const SmallCopyFileResult* result) {
  const uint64_t size = file.entry.size;
  auto unchanged = [&] {
    progress.files_unchanged.fetch_add(1);
    progress.bytes_unchanged.fetch_add(size);
    if (result->error) {
      report_copy_error_message(progress, fmt::format("vez: {}", result->error->message));
    }
  };
  if (result != nullptr && (result->disposition == SmallCopyDisposition::kQuickChecked ||
                            result->disposition == SmallCopyDisposition::kContentMatched)) {
    unchanged();
    return;
  }
  progress.files_total.fetch_add(1);
  progress.bytes_total.fetch_add(size);
  std::optional<Error> failure;
  std::string_view retryable = "unknown";
  if (result == nullptr) {
    failure = Error("source changed during transfer (or vanished)");
    retryable = "yes";
  } else if (result->error) {
    failure = error_from_wire(*result->error).context("put");
  }
  ResultsStream* stream = progress.results();
  auto file_operation = [&](std::string_view disposition) {
    ResultsOperation op;
    op.action = "transfer_file";
    op.kind = "file";
    op.dst = file.key;
    op.disposition = disposition;
    op.attempts = 1;
    return op;
  };
  if (!failure) {
    progress.add_bytes_done(size);
    progress.files_done.fetch_add(1);
    progress.add_files_completed(1);
    if (options.verbosity >= 1 && !options.quiet) print_human_line(file.display);
    if (stream != nullptr) {
      ResultsOperation op = file_operation("succeeded");
      op.bytes = size;
      write_results_operation_result(stream, op);
    }
    return;
  }
  std::string message = failure->to_string();
  std::optional<std::string_view> os_kind = classify_error_for_results(*failure);
  report_copy_error(progress, fmt::format("vez: {}: {}", file.display, message), "io", os_kind);
  if (stream != nullptr) {
    ResultsOperation op = file_operation("failed");
    op.retryable = retryable;
    op.failure_class = "io";
    op.os_kind = os_kind;
    op.message = message;
    write_results_operation_result(stream, op);
  }
}

// Sends the request (behind the hashing settings) and reads both answers:
// nothing with the file results filled in, or the decline the answer asks
// for.
Result<std::optional<SmallCopyResult>> exchange(const SmallCopyInputs& in,
                                                const HashPolicy& hashing, SmallCopy request,
                                                uint64_t total,
                                                std::vector<SmallCopyFileResult>& results) {
  const size_t count = request.files.size();
  debug_line(fmt::format("vez: small copy: sending {} files ({} bytes) in one turn at {:.2f}s",
                         count, total, seconds_since(in.connect_start_ns)));
  // The hashing settings travel right ahead of the request, in the same
  // turn; a refusal of them shows in the request's own answer.
  VEZ_TRY(in.destination->send_request(req::SetHashPolicy{hashing}));
  VEZ_TRY(in.destination->send_request(req::SmallCopy{std::move(request)}));
  VEZ_TRY(WireResponse hashing_reply, in.destination->read_response());
  VEZ_TRY(WireResponse reply, in.destination->read_response());
  if (auto refused = error_with_context_message(std::move(hashing_reply), "configure hashing");
      !refused) {
    debug_line(fmt::format("vez: small copy: {}", refused.error().to_string()));
  }
  if (auto* refused = std::get_if<resp::EndpointError>(&reply)) {
    debug_line(fmt::format("vez: small copy declined: {}", refused->error.message));
    return SmallCopyResult(SmallCopyDeclined{});
  }
  if (auto* refused = std::get_if<resp::Err>(&reply)) {
    debug_line(fmt::format("vez: small copy declined: {}", refused->message));
    return SmallCopyResult(SmallCopyDeclined{});
  }
  auto* copied = std::get_if<resp::SmallFilesCopied>(&reply);
  if (copied == nullptr) return fail(unexpected_response(reply));
  SmallCopyOutcome& outcome = copied->response.outcome;
  if (std::holds_alternative<SmallCopyUnsupportedTarget>(outcome)) {
    debug_line("vez: small copy: a destination is not a regular file; using the ordinary engine");
    return SmallCopyResult(SmallCopyDeclined{});
  }
  if (std::holds_alternative<SmallCopyCapacityShort>(outcome)) {
    debug_line("vez: small copy: capacity preflight would refuse; using the ordinary engine");
    return SmallCopyResult(SmallCopyDeclined{});
  }
  if (auto* staging = std::get_if<SmallCopyStagingFailed>(&outcome)) {
    debug_line(fmt::format(
        "vez: small copy: staging failed ({}); using the ordinary engine on a new control "
        "connection",
        staging->error.message));
    return SmallCopyResult(SmallCopyDeclinedNewControl{});
  }
  results = std::move(std::get<SmallCopyPublished>(outcome).results);
  if (results.size() != count) return fail("small copy returned a mismatched result count");
  debug_line(fmt::format("vez: small copy: published at {:.2f}s", seconds_since(in.connect_start_ns)));

  return std::optional<SmallCopyResult>();
}

// The sources as they are before reading, under their placed names; none
// when one is not a regular file that fits (the ordinary engine takes it).
std::optional<std::vector<PlannedFile>> small_copy_files(const SmallCopyInputs& in,
                                                         const SmallCopyPlacement& placement) {
  std::vector<PlannedFile> files;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < in.sources.size(); ++i) {
    const CopySource& s = in.sources[i];
    auto found = remote_stat_paths(*in.source, {s.path},
                                   std::vector<RegisteredPath>{in.roots[i].selection},
                                   in.request->links.follow_sources);
    if (!found || found->size() != 1 || !found->front()) return std::nullopt;
    const Entry& entry = *found->front();
    if (entry.kind != EntryKind::kFile || s.selector == SourceSelectorKind::kDirectory) {
      return std::nullopt;
    }
    sizes.push_back(entry.size);
    if (!small_copy_sizes_fit(sizes)) return std::nullopt;
    PlannedFile file;
    file.source = &s;
    file.root = &in.roots[i];
    file.entry = entry;
    file.name = placement.names[i];
    file.key = placement.leaf ? "" : file.name;
    file.display = escape_path_for_display(base_name(s.path));
    files.push_back(std::move(file));
  }
  return files;
}

// One read for every file with contents, in file order; none when a read
// failed, which means the source changed or vanished since its stat (the
// ordinary engine reports it properly).
Result<std::optional<std::vector<SmallBlock>>> read_small_files(
    RemoteSession& reader, const std::vector<PlannedFile>& files) {
  std::vector<SmallBlock> blocks;
  req::ReadSmallBlocks reads;
  for (const PlannedFile& f : files) {
    if (f.entry.size == 0) continue;
    reads.reads.push_back(SmallBlockRead{f.source->path, f.root->selection, 0,
                                         static_cast<uint32_t>(f.entry.size)});
  }
  const size_t wanted = reads.reads.size();
  if (wanted == 0) return blocks;
  VEZ_TRY(WireResponse reply, reader.round_trip(std::move(reads)));
  VEZ_TRY(WireResponse answer, error_with_context_message(std::move(reply), "read small batch"));
  auto* small = std::get_if<resp::SmallBlocks>(&answer);
  if (small == nullptr || small->blocks.size() != wanted) return fail(unexpected_response(answer));
  for (SmallBlockResult& block : small->blocks) {
    if (!block) return std::optional<std::vector<SmallBlock>>();
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Accounts every file (the ones held back from the request have no
// result), closes the progress, prints the summary and writes its record;
// returns the exit code.
int report_small_copy(const SmallCopyInputs& in, const std::vector<PlannedFile>& files,
                      const std::vector<size_t>& sent,
                      const std::vector<SmallCopyFileResult>& results) {
  ProgressReporter& progress = *in.progress;
  const CopyWorkerOptions& options = *in.options;
  progress.record_first_data_time();
  for (size_t i = 0, k = 0; i < files.size(); ++i) {
    bool was_sent = k < sent.size() && sent[k] == i;
    account_file(progress, options, files[i], was_sent ? &results[k++] : nullptr);
  }

  progress.set_totals_known();
  progress.record_last_data_time();
  progress.set_stopped();
  const bool clean = progress.errors.load() == 0;
  const CopyStatus status = clean ? CopyStatus::kSuccess : CopyStatus::kPartial;
  const int exit_code = copy_status_exit_code(status);
  finish_progress(progress, clean);
  double elapsed = static_cast<double>(progress.elapsed_ns()) / 1e9;
  if (!options.quiet && !in.request->reporting.suppress_summary) {
    CopySummary summary = copy_summary_counters(progress);
    print_human_line(copy_summary_line(summary, "", elapsed));
  }
  write_results_copy_summary(
      progress.results(),
      copy_summary_record(progress, copy_status_text(status), exit_code, false, false));
  return exit_code;
}

}  // namespace

bool small_copy_eligible(const CopyRequest& r) {
  if (r.syntax != CopySyntax::kCp) return false;
  if (r.workers.tuning) {
    const TransferTuning& t = *r.workers.tuning;
    if (t.copy_path == CopyPathMode::kRanges || t.copy_path == CopyPathMode::kStreaming) {
      return false;
    }
    if (t.batch_files || t.batch_bytes) return false;
  }
  if (!r.destination.endpoint) return false;
  // A restricted receiver answers one grant with one receipt: the copy
  // runs on the ordinary path, which asks for it at the end.
  if (r.transport.restricted_grant) return false;
  if (r.placement == PlacementKind::kNone || r.condition != PlacementCondition::kNone) {
    return false;
  }
  for (const CopySource& s : r.sources) {
    if (s.endpoint) return false;
  }
  if (r.reporting.dry_run || r.reporting.stats || r.selection.checksum || r.inplace ||
      r.deletion.enabled || r.selection.skip_newer || r.selection.only_new ||
      r.selection.only_existing) {
    return false;
  }
  if (r.selection.files_from || r.selection.mapping || !r.selection.ignore_patterns.empty() ||
      r.workers.bandwidth_bytes > 0 || r.selection.max_size || r.selection.min_size ||
      r.links.follow_destination) {
    return false;
  }
  if (r.sources.empty() || r.sources.size() > kSmallCopyMaxFiles) return false;
  for (const CopySource& s : r.sources) {
    if (s.selector == SourceSelectorKind::kContents) return false;
    if (s.selector == SourceSelectorKind::kPath && names_directory_contents(s.path)) return false;
  }
  if (r.placement == PlacementKind::kAs && r.sources.size() != 1) return false;
  return normalize_small_copy_path(r.destination.path) != "~";
}

std::string normalize_small_copy_path(std::string_view text) {
  std::string out;
  if (text.starts_with("/")) out = "/";
  for (std::string_view piece : path_pieces(text)) {
    if (piece == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<SmallCopyPlacement> small_copy_placement(const CopyRequest& request,
                                                       std::span<const CopySource> sources) {
  SmallCopyPlacement placement;
  std::string destination = normalize_small_copy_path(request.destination.path);
  if (request.placement == PlacementKind::kAs) {
    if (sources.size() != 1) return std::nullopt;
    std::string leaf = base_name(destination);
    if (leaf.empty() || destination == "/") return std::nullopt;
    size_t slash = destination.rfind('/');
    placement.directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : destination.substr(0, slash);
    placement.leaf = leaf;
    placement.names.push_back(std::move(leaf));
    return placement;
  }
  placement.directory = destination;
  for (const CopySource& s : sources) {
    std::string name = base_name(s.path);
    if (name.empty()) return std::nullopt;
    if (std::find(placement.names.begin(), placement.names.end(), name) != placement.names.end()) {
      return std::nullopt;
    }
    placement.names.push_back(std::move(name));
  }
  return placement;
}

bool small_copy_sizes_fit(std::span<const uint64_t> sizes) {
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    if (size > kSmallCopyMaxFileBytes) return false;
    total += size;
    if (total > kSmallCopyMaxTotalBytes) return false;
  }
  return true;
}

uint32_t small_copy_file_mode(uint32_t source_mode, bool preserve_permissions, uint32_t umask) {
  if (preserve_permissions) return source_mode & 07777;
  return source_mode & ~umask & 0777;
}

MetadataFlags small_copy_flags(MetadataFlags preserve_mask) {
  MetadataFlags flags = preserve_mask & (metadata_flag::kPermissions | metadata_flag::kOwner |
                                         metadata_flag::kGroup | metadata_flag::kTimes);
  if (!(preserve_mask & metadata_flag::kPermissions)) flags |= metadata_flag::kReceiverMode;
  return flags;
}

SmallCopySourceState small_copy_source_state(const Entry& planned,
                                             const std::optional<Entry>& current) {
  if (!current || current->kind != EntryKind::kFile || current->size != planned.size ||
      current->mtime != planned.mtime) {
    return SmallCopySourceState::kChanged;
  }
  if (current->mtime_nsec != planned.mtime_nsec) return SmallCopySourceState::kNanosecondsDiffer;
  return SmallCopySourceState::kUnchanged;
}

Result<SmallCopyResult> run_small_copy(const SmallCopyInputs& in) {
  const CopyRequest& r = *in.request;
  const CopyWorkerOptions& options = *in.options;

  for (const CopySource& s : in.sources) {
    if (is_partial_file_name(base_name(s.path))) return SmallCopyDeclined{};
  }
  std::optional<SmallCopyPlacement> placement = small_copy_placement(r, in.sources);
  if (!placement) return SmallCopyDeclined{};

  std::optional<std::vector<PlannedFile>> planned = small_copy_files(in, *placement);
  if (!planned) return SmallCopyDeclined{};
  const std::vector<PlannedFile>& files = *planned;

  auto worker = in.open_source_worker();
  if (!worker) return SmallCopyDeclined{};
  RemoteSession& reader = **worker;
  // The helper checks every file's digest against its own session's
  // policy, so both ends hash alike, and always: a small copy's digests
  // cost little and its bytes are never checked otherwise.
  HashPolicy hashing = options.hash_policy;
  hashing.transfer_integrity = true;
  VEZ_TRY(configure_session_hashing(reader, hashing));

  VEZ_TRY(std::optional<std::vector<SmallBlock>> read, read_small_files(reader, files));
  if (!read) return SmallCopyDeclined{};
  std::vector<SmallBlock>& blocks = *read;

  // The sources again, before anything is sent: only a file whose source
  // held still while it was read is published; the others are reported.
  std::vector<std::string> paths;
  std::vector<RegisteredPath> references;
  for (const PlannedFile& f : files) {
    paths.push_back(f.source->path);
    references.push_back(f.root->selection);
  }
  VEZ_TRY(std::vector<std::optional<Entry>> current,
          remote_stat_paths(*in.source, paths, references, r.links.follow_sources));
  if (current.size() != files.size()) {
    return fail(fmt::format("stat reply count {} does not match request count {}", current.size(),
                            files.size()));
  }

  SmallCopy request;
  request.directory = placement->directory;
  request.prefix = placement->directory;
  request.mode = options.destination_symlink_mode;
  request.copy_id = options.partial_identity;
  request.leaf = placement->leaf;
  request.flags = small_copy_flags(options.preserve_mask);
  const bool preserve_permissions = options.preserve_mask & metadata_flag::kPermissions;
  const HashAlgorithm algorithm = hashing.transfer_hash_type.value_or(hashing.algorithm);
  uint64_t total = 0;
  size_t next_block = 0;
  std::vector<size_t> sent;  // the files of the request, by index
  for (size_t i = 0; i < files.size(); ++i) {
    const PlannedFile& f = files[i];
    SmallCopyFile item;
    item.path = join_path_text(placement->directory, f.name);
    if (f.entry.size == 0) {
      item.hash = digest_bytes(algorithm, std::string_view());
    } else {
      SmallBlock& block = blocks[next_block++];
      if (block.data.size() != f.entry.size) return SmallCopyDeclined{};
      item.data = std::move(block.data);
      item.hash = block.hash;
    }
    if (small_copy_source_state(f.entry, current[i]) != SmallCopySourceState::kUnchanged) continue;
    sent.push_back(i);
    item.meta = Meta{small_copy_file_mode(f.entry.mode, preserve_permissions, options.umask),
                     f.entry.uid, f.entry.gid, f.entry.mtime, f.entry.mtime_nsec};
    total += f.entry.size;
    request.files.push_back(std::move(item));
  }
  worker->reset();

  std::vector<SmallCopyFileResult> results;
  if (!sent.empty()) {
    VEZ_TRY(std::optional<SmallCopyResult> declined,
            exchange(in, hashing, std::move(request), total, results));
    if (declined) return *declined;
  }
  VEZ_TRY(write_detach_ready_marker());
  if (in.report_transport) in.report_transport();

  return SmallCopyCompleted{report_small_copy(in, files, sent, results)};
}

Status write_detach_ready_marker() {
  const char* path = std::getenv("VEZ_INTERNAL_DETACH_READY");
  if (path == nullptr) return {};
  platform::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail_last_os(fmt::format("create detached-readiness marker {}", path));
  std::string_view text = "ready\n";
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os(fmt::format("write detached-readiness marker {}", path));
    if (n == 0) return fail("failed to write whole buffer");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vez
