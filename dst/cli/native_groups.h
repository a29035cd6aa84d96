// The option groups the native copy-family commands share, each declared
// once by its builder and read back by its reader: the source selection
// options (cp, map), and the operational, results and remote-helper options
// (cp, rm, clean-partials). Builders take a definition and return it with
// the group declared first and then its options; readers take the parsed
// arguments of a definition that contains the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// -C/--cwd, --root (conflicting), --follow, --follow-src, the repeatable
// selectors --src, --srcs-in, --src-non-dir, --src-dir, the several-value
// selectors --src-non-dirs, --src-dirs, --srcs, and the positional sources.
// Every value is a raw OS string.
struct NativeSourceArgs {
  std::optional<std::string> cwd, root;
  bool follow = false, follow_src = false;
  std::vector<std::string> src, srcs_in, src_non_dir, src_dir, src_non_dirs, src_dirs, srcs,
      sources;

  // The number of values of all eight selector lists.
  size_t selector_count() const;
};

// -n/--dry-run, -v/--verbose (count), -q/--quiet, the repeatable
// --performance-tuning KEY=VALUE,..., --progress (overriding --no-progress
// both ways) and --no-progress.
struct NativeOperationalArgs {
  bool dry_run = false;
  uint8_t verbose = 0;
  bool quiet = false;
  std::vector<std::string> performance_tuning;
  bool progress = false, no_progress = false;
};

// --results FILE (raw) and --results-fd FD (any 32-bit number; the rule
// "above 2" belongs to the front ends), conflicting.
struct NativeResultsArgs {
  std::optional<std::string> results;
  std::optional<int32_t> results_fd;
};

// --vez-path PATH and --no-bootstrap, conflicting.
struct NativeRemoteHelperArgs {
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
};

// The help texts of the selection options, which each command words for
// itself.
struct SelectionHelp {
  std::string_view cwd, root, follow, follow_src, src, srcs_in, src_non_dir, src_dir, src_non_dirs,
      src_dirs, srcs, sources;
};

// -C/--cwd DIR (raw, conflicting with --root) and --root DIR (raw).
Arg cwd_option(std::string help);
Arg root_option(std::string help);

// Adds -C/--cwd, --root, --follow, --follow-src, the seven selector options
// and the positional sources with the given texts (no group).
Command add_selection_options(Command command, const SelectionHelp& help);

Command define_native_source_args(Command command);
Command define_native_operational_args(Command command);
Command define_native_results_args(Command command);
Command define_native_remote_helper_args(Command command);

// The readers fail only on a definition that lacks the group, with "the
// following required argument was not provided: {id}" naming the first
// flag or count without a value.
Result<NativeSourceArgs> read_native_source_args(const ArgMatches& matches);
Result<NativeOperationalArgs> read_native_operational_args(const ArgMatches& matches);
NativeResultsArgs read_native_results_args(const ArgMatches& matches);
Result<NativeRemoteHelperArgs> read_native_remote_helper_args(const ArgMatches& matches);

// "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and
// stderr); open one in the caller, e.g. --results-fd 3 3>run.ndjson" for a
// descriptor of 2 or below.
Status check_results_fd(std::optional<int32_t> results_fd);

// The text of a value that the definition defaults (so it always has one
// after a parse), else "the following required argument was not provided:
// {id}".
Result<std::string> read_defaulted(const ArgMatches& matches, std::string_view id);

}  // namespace vez
