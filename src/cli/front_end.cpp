/*
 * Routes a command line by its first word and holds the checks that native subcommands share.
 * parse_front_end answers help, version and the lifecycle options by itself. For cp, rm, map and
 * clean-partials it first applies check_dash_values, which uses the two option tables on the words
 * before "--". collect_source_selectors merges the values of several selector options back into
 * typed order and checks each one with check_source_selector. Each outcome is a NativeInvocation
 * or a FrontEndStop, and print_front_end_stop turns a stop into output and a status.
 */
#include "cli/front_end.h"

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "cli/front_ends.h"
#include "cli/top_level.h"
#include "output/output.h"

namespace vez {
namespace {

// Options whose value is one path or pattern: a lone "-" after them is
// refused before parsing.
constexpr std::string_view kSingleValueOptions[] = {
    "-C",
    "--as",
    "--cwd",
    "--src",
    "--root",
    "--srcs",
    "--into",
    "--as-new",
    "--ignore",
    "--pscope",
    "--srcs-in",
    "--src-dir",
    "--results",
    "--src-dirs",
    "--into-new",
    "--vez-path",
    "--src-non-dir",
    "--as-existing",
    "--ignore-from",
    "--src-non-dirs",
    "--into-existing",
};

// Options that go on taking plain words as further values.
constexpr std::string_view kMultiValueOptions[] = {"--srcs", "--src-non-dirs", "--src-dirs"};

// Matches a multi-value option either bare or with "=" attached. "--srcs=a" matches "--srcs", but
// "--srcs-in" does not, because the character after "--srcs" is '-' rather than '='.
std::optional<std::string_view> starts_value_run(std::string_view word) {
  for (std::string_view option : kMultiValueOptions) {
    if (word == option) return option;
    if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=') {
      return option;
    }
  }
  return std::nullopt;
}

// Only the two lifecycle flags are read, so every other invocation field keeps its default.
FrontEndResult parse_lifecycle_only(std::span<const std::string> args) {
  auto matches = parse_command_line(define_install_lifecycle_args(), args);
  if (!matches) return std::unexpected(std::move(matches).error());
  NativeInvocation invocation;
  VEZ_TRY(invocation.self_update, matches->flag("self_update"));
  VEZ_TRY(invocation.register_standalone_install, matches->flag("register_standalone_install"));
  return invocation;
}

}  // namespace

constexpr SelectorOption kCopySelectorOptions[8] = {
    {"sources", SelectorKind::kAnyType},
    {"src", SelectorKind::kAnyType},
    {"srcs", SelectorKind::kAnyType},
    {"srcs_in", SelectorKind::kContents},
    {"src_non_dir", SelectorKind::kNonDirectory},
    {"src_non_dirs", SelectorKind::kNonDirectory},
    {"src_dir", SelectorKind::kDirectory},
    {"src_dirs", SelectorKind::kDirectory},
};

int print_front_end_stop(const FrontEndStop& stop) {
  // The front end's own refusals end with 2, except kNotBuilt, which ends with 1. Parser endings
  // keep the status that print_parser_exit gives.
  if (const Error* error = std::get_if<Error>(&stop.what)) {
    print_error_line("vez: ", *error);
    return error->is(ErrorKind::kNotBuilt) ? 1 : 2;
  }
  return print_parser_exit(std::get<ParserExit>(stop.what));
}

ParserExit top_level_help_display(bool full) {
  return ParserExit{render_help(top_level_help_command(full), full), 0};
}

Error dash_value_error(std::string_view option) {
  // "-C" has no "=" form of its own, so the hint names its long spelling.
  const std::string hint = option == "-C" ? std::string("--cwd=-") : std::string(option) + "=-";
  return Error(
      "a native path or pattern value beginning with `-` must be attached with `=`; use " + hint,
      ErrorKind::kUsage);
}

// Only the words before the first "--" are examined. run holds the multi-value option whose plain
// words are still being read. A "-" there is refused, other plain words are skipped, and a word
// starting with "-" ends the run and is then checked itself. For example, "--srcs a - b" fails
// with the hint "--srcs=-".
Status check_dash_values(std::span<const std::string> words) {
  const auto end = std::find(words.begin(), words.end(), "--");
  const std::span<const std::string> examined(words.begin(), end);
  std::optional<std::string_view> run;
  for (size_t i = 0; i < examined.size(); ++i) {
    const std::string& word = examined[i];
    if (run) {
      if (word == "-") return fail(dash_value_error(*run));
      if (!word.starts_with("-")) continue;
      run.reset();
    }
    const bool single = std::find(std::begin(kSingleValueOptions), std::end(kSingleValueOptions),
                                  word) != std::end(kSingleValueOptions);
    // A single-value option as the last word is left for the parser to report.
    if (single && i + 1 < examined.size() && examined[i + 1] == "-") {
      return fail(dash_value_error(word));
    }
    // "--srcs=a" also starts a run, so "--srcs=a -" is refused as well.
    run = starts_value_run(word);
  }
  return {};
}

Result<size_t> check_source_selector(std::string_view text, bool beneath_root) {
  if (text.empty()) return fail("source selectors may not be empty", ErrorKind::kUsage);
  // Beneath --root, "/x", "~" and "~/x" are refused, but "~x" passes.
  if (beneath_root && (text.starts_with("/") || text == "~" || text.starts_with("~/"))) {
    return fail("source selector " + debug_quote(text) + " beneath --root must be relative",
                ErrorKind::kUsage);
  }
  if (text.find('\0') != std::string_view::npos) {
    return fail("source selector contains NUL", ErrorKind::kUsage);
  }
  return text.size();
}

Result<std::vector<SourceSelector>> collect_source_selectors(
    const ArgMatches& matches, std::span<const SelectorOption> options,
    const std::optional<ParsedEndpoint>& endpoint, bool beneath_root) {
  // position is where the value was typed. stable_sort orders by it, so values given under
  // different options return to command-line order.
  struct Typed {
    size_t position;
    const std::string* text;
    SelectorKind kind;
  };
  std::vector<Typed> typed;
  for (const SelectorOption& option : options) {
    for (const MatchedValue& value : matches.values(option.id)) {
      typed.push_back({value.position, &value.text, option.kind});
    }
  }
  std::stable_sort(typed.begin(), typed.end(),
                   [](const Typed& a, const Typed& b) { return a.position < b.position; });
  if (typed.empty()) {
    return fail("native operations need at least one source selector", ErrorKind::kUsage);
  }
  std::vector<SourceSelector> selectors;
  selectors.reserve(typed.size());
  for (const Typed& t : typed) {
    std::string_view path = *t.text;
    while (path.size() > 1 && path.ends_with("/")) path.remove_suffix(1);
    VEZ_TRY(check_source_selector(path, beneath_root));
    selectors.push_back(SourceSelector{std::string(path), endpoint, std::nullopt, t.kind});
  }
  return selectors;
}

FrontEndResult parse_front_end(std::span<const std::string> args) {
  // With no words at all, the short top-level help is shown with status 0.
  if (args.empty()) return std::unexpected(top_level_help_display(false));
  const std::string& first = args.front();
  if (!is_valid_utf8(first)) {
    return std::unexpected(Error("command name is not valid UTF-8", ErrorKind::kUsage));
  }
  const std::span<const std::string> rest = args.subspan(1);
  // Only these four commands get the dash-value check, so rsync words go straight to parse_rsync.
  if (first == "cp" || first == "rm" || first == "map" || first == "clean-partials") {
    VEZ_TRY(check_dash_values(rest));
    if (first == "cp") return parse_cp(rest);
    if (first == "rm") return parse_rm(rest);
    if (first == "map") return parse_map(rest);
    return parse_clean_partials(rest);
  }
  if (first == "rsync") return parse_rsync(rest);
  if (first == "-h" || first == "--help") return std::unexpected(top_level_help_display(false));
  if (first == "--help-all") return std::unexpected(top_level_help_display(true));
  if (first == "-V" || first == "--version") {
    return std::unexpected(ParserExit{"vez " + std::string(kVezVersion) + "\n", 0});
  }
  if (first == "--self-update" || first == "--register-standalone-install") {
    // The lifecycle parse receives the whole list, including the first word, because that word is
    // itself one of the options.
    return parse_lifecycle_only(args);
  }
  return std::unexpected(Error("unrecognized command or option " + debug_quote(first) +
                                   "; run `vez --help` for commands and standalone options such "
                                   "as `--self-update`",
                               ErrorKind::kUsage));
}

}  // namespace vez
