/*
 * Finishes the options shared by native commands once parsing is done. check_shared_option_values
 * parses the tuning, resource-limit and integrity texts into the invocation and reconciles them
 * with each other and with --bwlimit and --checksum. It then fixes the worker count.
 * build_native_base builds a removal invocation and runs these same checks. merge_ignore_sources
 * puts typed --ignore and --ignore-from values back into command-line order, and
 * load_ignore_sources turns them into pattern lines. load_ignore_from_patterns applies that to an
 * invocation and empties its sources.
 */
#include "cli/shared_checks.h"

#include <algorithm>

#include "args/command.h"
#include "base/text.h"
#include "bwlimit/bwlimit.h"
#include "fsops/operator_files.h"
#include "platform/fd_io.h"

namespace vez {
namespace {

// For example {"a","b"} gives "a,b" and an empty span gives "". Repeated option values are joined
// so the parsers see one comma list.
std::string join_with_commas(std::span<const std::string> texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  return out;
}

// Splits text into lines the way a line reader does: each line loses its
// "\n" (and a "\r" before it); a final line without "\n" still counts; a
// text that ends with "\n" has no empty line after it.
std::vector<std::string> split_pattern_lines(std::string_view text) {
  // For example "a\r\nb" gives {"a","b"} and "a\n\nb\n" gives {"a","","b"}. Every trailing '\r' is
  // stripped, not just one.
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

Status check_shared_option_values(NativeInvocation& inv) {
  if (!inv.performance_tuning.empty()) {
    VEZ_TRY(inv.tuning, parse_performance_tuning_option(inv.performance_tuning));
  }
  if (!inv.resource_limits.empty()) {
    VEZ_TRY_CTX(auto limits, parse_resource_limits(join_with_commas(inv.resource_limits)),
                "invalid --resource-limits");
    inv.limits = std::move(limits);
  }
  if (!inv.integrity_checking.empty()) {
    VEZ_TRY_CTX(auto integrity, parse_integrity_checking(join_with_commas(inv.integrity_checking)),
                "invalid --integrity-checking");
    inv.integrity = integrity;
  }

  // workers is overwritten even when the tuning names none, which leaves it empty.
  if (inv.tuning) {
    const TransferTuning& tuning = *inv.tuning;
    if (!inv.s3_target && tuning.any_s3_key()) {
      return fail("S3 performance tuning requires an S3 endpoint");
    }
    if (inv.removal && tuning.any_key_besides_workers()) {
      return fail("removal supports only performance-tuning workers");
    }
    if (tuning.comparison_block_size) inv.block_size = *tuning.comparison_block_size;
    inv.workers = tuning.workers;
  }

  if (inv.limits) {
    // Without typed tuning, a default one is passed so the limit checks always have a tuning to
    // compare against.
    const TransferTuning empty;
    VEZ_TRY(check_resource_limits(*inv.limits, inv.tuning ? *inv.tuning : empty,
                                  inv.s3_target.has_value(), inv.removal));
    // A bandwidth from the limits is copied into bwlimit and parsed like a typed --bwlimit.
    // bwlimit_bytes is computed here only when resource limits were given.
    if (inv.bwlimit && inv.limits->bandwidth) {
      return fail("--bwlimit conflicts with --resource-limits bandwidth");
    }
    if (inv.limits->bandwidth) inv.bwlimit = inv.limits->bandwidth;
    if (inv.bwlimit) {
      VEZ_TRY(inv.bwlimit_bytes, parse_bandwidth_rate(*inv.bwlimit));
    } else {
      inv.bwlimit_bytes = 0;
    }
  }

  if (inv.integrity) {
    const IntegrityChoice compare = inv.integrity->compare;
    if (compare != IntegrityChoice::kKeyAbsent) {
      // BLAKE3 is allowed alongside --checksum, and any other compare choice conflicts with it. An
      // empty chosen_hash turns checksum off, leaving kBlake3 as the recorded hash.
      if (compare != IntegrityChoice::kBlake3 && inv.checksum) {
        return fail("--hash/--checksum conflicts with integrity-checking compare");
      }
      const std::optional<HashAlgorithm> hash = chosen_hash(compare);
      inv.checksum = hash.has_value();
      inv.compare_hash = hash.value_or(HashAlgorithm::kBlake3);
    }
    const IntegrityChoice transfer = inv.integrity->transfer;
    if (transfer != IntegrityChoice::kKeyAbsent) inv.transfer_hash = chosen_hash(transfer);
  }

  // With no worker count from tuning, the run is marked automatic and uses kDefaultWorkerCount.
  inv.workers_automatic = !inv.workers.has_value();
  inv.worker_count = inv.workers.value_or(kDefaultWorkerCount);
  return {};
}

// Always produces a removal invocation, checked by the same shared rules as other commands.
Result<NativeInvocation> build_native_base(const NativeBaseArgs& args) {
  NativeInvocation inv;
  inv.command = CommandKind::kRemoval;
  inv.removal = true;
  inv.removal_cwd = args.cwd;
  inv.removal_root = args.root;
  inv.results = args.results;
  inv.results_fd = args.results_fd;
  inv.vez_path = args.vez_path;
  inv.no_bootstrap = args.no_bootstrap;
  inv.performance_tuning = args.performance_tuning;
  inv.dry_run = args.dry_run;
  inv.quiet = args.quiet;
  inv.progress = args.progress;
  inv.no_progress = args.no_progress;
  inv.verbose = args.verbose;
  VEZ_TRY(check_shared_option_values(inv));
  return inv;
}

std::vector<IgnoreSource> merge_ignore_sources(const ArgMatches& matches,
                                               std::span<const std::string_view> pattern_ids,
                                               std::span<const std::string_view> file_ids) {
  // Values at position 0 were never typed and are skipped. The stable sort restores command-line
  // order across both kinds. For example "--ignore a --ignore-from f --ignore b" yields a, f, b.
  std::vector<std::pair<size_t, IgnoreSource>> positioned;
  const auto take = [&](std::string_view id, IgnoreSource::Tag tag) {
    for (const MatchedValue& v : matches.values(id)) {
      if (v.position == 0) continue;  // a default, never typed
      positioned.push_back({v.position, IgnoreSource{tag, v.text}});
    }
  };
  for (std::string_view id : pattern_ids) take(id, IgnoreSource::Tag::kPattern);
  for (std::string_view id : file_ids) take(id, IgnoreSource::Tag::kFile);
  std::stable_sort(positioned.begin(), positioned.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IgnoreSource> out;
  out.reserve(positioned.size());
  for (auto& [position, source] : positioned) out.push_back(std::move(source));
  return out;
}

// Pattern sources pass through unchanged. Each file is opened under the symlink policy, read whole
// and required to be UTF-8, and its lines are appended in order. The first failure stops the load,
// with the label and the displayed path as context.
Result<std::vector<std::string>> load_ignore_sources(std::span<const IgnoreSource> sources,
                                                     SymlinkPolicy policy,
                                                     std::string_view label) {
  std::vector<std::string> patterns;
  for (const IgnoreSource& source : sources) {
    if (source.tag == IgnoreSource::Tag::kPattern) {
      patterns.push_back(source.text);
      continue;
    }
    const std::string prefix =
        std::string(label) + " " + escape_path_for_display(source.text);
    VEZ_TRY_CTX(auto fd, open_operator_file_path(source.text, policy), prefix);
    VEZ_TRY_CTX(auto text, platform::read_to_end(fd.get()), prefix);
    if (!is_valid_utf8(text)) {
      return fail(Error::io(ErrorKind::kInvalidData, "stream did not contain valid UTF-8")
                      .context(prefix));
    }
    std::string_view body = text;
    // The UTF-8 byte order mark is dropped so it does not become part of the first pattern.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    for (std::string& line : split_pattern_lines(body)) patterns.push_back(std::move(line));
  }
  return patterns;
}

Status load_ignore_from_patterns(NativeInvocation& inv) {
  if (inv.ignore_sources.empty()) return {};
  // A moved-from vector is left in an unspecified state, so clearing it guarantees a later call
  // returns early. Symlinks in the pattern files are followed only with --follow.
  std::vector<IgnoreSource> sources = std::move(inv.ignore_sources);
  inv.ignore_sources.clear();
  VEZ_TRY(inv.ignore_patterns,
          load_ignore_sources(sources, inv.follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse,
                              "--ignore-from"));
  return {};
}

}  // namespace vez
