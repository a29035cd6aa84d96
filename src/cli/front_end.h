// The front-end parse: the single entry for every copy-family command line.
// It picks the front end by the first word (cp, rm, map, clean-partials,
// rsync), answers help and version requests and the lifecycle options
// itself, and returns one complete NativeInvocation or what to print
// instead. It also owns the rules every native subcommand shares: the
// dash-value rule and the ordered source-selector list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/command.h"
#include "base/error.h"
#include "cli/invocation.h"

namespace vez {

// Why a front end returned no invocation: a refusal of its own (printed as
// "vez: {}", status 2; an entry point this build lacks gives status 1), or
// the parser's own ending (help, version or a parser refusal).
struct FrontEndStop {
  FrontEndStop(Error refusal) : what(std::move(refusal)) {}
  FrontEndStop(ParserExit exit) : what(std::move(exit)) {}
  std::variant<Error, ParserExit> what;
};

using FrontEndResult = std::expected<NativeInvocation, FrontEndStop>;

// Prints the stop and returns the exit status.
int print_front_end_stop(const FrontEndStop& stop);

// Parses the arguments after the program name (default options already
// inserted). Only the first word must be UTF-8.
FrontEndResult parse_front_end(std::span<const std::string> args);

// The dash-value rule for the words after cp, rm, map or clean-partials: a
// single-value path or pattern option directly followed by the word "-", or
// a "-" among the plain words after --srcs, --src-non-dirs or --src-dirs,
// before any "--", is refused with dash_value_error.
Status check_dash_values(std::span<const std::string> words);

// "a native path or pattern value beginning with `-` must be attached with
// `=`; use {option}=-" ("--cwd=-" for "-C").
Error dash_value_error(std::string_view option);

// One selector option and the kind its values get.
struct SelectorOption {
  std::string_view id;
  SelectorKind kind;
};
// The eight selector options of cp and map.
extern const SelectorOption kCopySelectorOptions[8];

// Every value of `options`, in the order typed (whatever option carried
// it), as selectors: trailing "/" removed while longer than one character,
// checked with check_source_selector, `endpoint` attached. No value at all
// fails with "native operations need at least one source selector".
Result<std::vector<SourceSelector>> collect_source_selectors(
    const ArgMatches& matches, std::span<const SelectorOption> options,
    const std::optional<ParsedEndpoint>& endpoint, bool beneath_root);

// "source selectors may not be empty", "source selector {} beneath --root
// must be relative" (absolute or "~" forms, with `beneath_root`), "source
// selector contains NUL"; otherwise the length of the text.
Result<size_t> check_source_selector(std::string_view text, bool beneath_root);

// The top-level help (short, or with `full` the full help) as a display.
ParserExit top_level_help_display(bool full);

}  // namespace vez
