// The steps several front ends end with: the three KEY=VALUE options
// (--performance-tuning, --resource-limits, --integrity-checking) parsed and
// checked against each other and the command; the common base record of the
// removal commands; and the ignore rules, given as patterns and pattern files
// in any mix, merged in command-line order and loaded into one pattern list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/invocation.h"
#include "fsops/operator_path.h"

namespace vez {

class ArgMatches;

// Parses the raw tuning, limit and integrity texts of `invocation` into
// their fields and applies the rules between them:
// "S3 performance tuning requires an S3 endpoint", "removal supports only
// performance-tuning workers", the resource-limit rules, "--bwlimit
// conflicts with --resource-limits bandwidth", the bandwidth rate, "--hash/
// --checksum conflicts with integrity-checking compare"; then settles
// `workers_automatic` and `worker_count`. Parse errors carry the contexts
// "invalid --performance-tuning", "invalid --resource-limits" and "invalid
// --integrity-checking".
Status check_shared_option_values(NativeInvocation& invocation);

// The option groups a removal command shares with the base record.
struct NativeBaseArgs {
  std::optional<std::string> cwd, root;
  // Operational group.
  std::vector<std::string> performance_tuning;
  bool dry_run = false, quiet = false, progress = false, no_progress = false;
  uint8_t verbose = 0;
  // Remote-helper group.
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  // Results group.
  std::optional<std::string> results;
  std::optional<int32_t> results_fd;
};

// The internal defaults made a removal record (`command` Removal, `removal`
// set) with the given groups copied in, then checked by
// check_shared_option_values.
Result<NativeInvocation> build_native_base(const NativeBaseArgs& args);

// Every value of the pattern options becomes a pattern source and every
// value of the file options a file source, ordered by the position where it
// was typed, so patterns and pattern files interleave as typed. Option ids
// the definition does not have are skipped.
std::vector<IgnoreSource> merge_ignore_sources(const ArgMatches& matches,
                                               std::span<const std::string_view> pattern_ids,
                                               std::span<const std::string_view> file_ids);

// Loads the sources in order: a pattern is kept as it is; a file is opened
// as an operator file under `policy`, read whole as UTF-8 (a leading
// byte-order mark dropped) and split into lines, each losing its "\n" or
// "\r\n" ending and further trailing carriage returns; every line, empty
// ones included, becomes one pattern. A failure is "{label} {path}: {error}"
// and ends the loading.
Result<std::vector<std::string>> load_ignore_sources(std::span<const IgnoreSource> sources,
                                                     SymlinkPolicy policy,
                                                     std::string_view label);

// For the handlers that use ignore rules: takes `ignore_sources` out of the
// record and replaces `ignore_patterns` with what they load (label
// "--ignore-from", following links when `follow` is set, else refusing
// them). Nothing happens when there are no sources.
Status load_ignore_from_patterns(NativeInvocation& invocation);

}  // namespace vez
