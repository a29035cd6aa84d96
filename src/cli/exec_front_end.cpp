/*
 * Defines the `vez exec` command line and runs it. exec_command_definition builds the options
 * (--on, -C/--cwd and the program words) and lays them out for help. run_exec_front_end parses the
 * words against that definition, then checks the raw words to make sure the program came after
 * "--". It passes the name, argv, working directory and recorded command line to
 * destination::run_exec_command.
 */
#include "cli/exec_front_end.h"

#include <algorithm>

#include "cli/cli.h"
#include "cli/help_layout.h"
#include "destination/exec_command.h"
#include "output/output.h"

namespace vez {
namespace {

// The program comes after "--", which the usage shows.
constexpr std::string_view kExecUsage = "vez exec [OPTIONS] --on <@NAME> -- <PROGRAM>...";

}  // namespace

// Parsing builds the definition again on each call, so help and parsing always read one
// definition.
Command exec_command_definition() {
  Command exec("vez exec");
  exec.about = "Run a command on a named receiving machine after local approval";
  exec.usage_override = std::string(kExecUsage);
  exec.add(Arg::value("on")
               .long_option("on")
               .value_name("@NAME")
               .require()
               .help("Receiving name; requires a live return connection (never falls back to "
                     "SSH)"));
  exec.add(Arg::value("cwd")
               .long_option("cwd")
               .letter('C')
               .value_name("DIR")
               .raw()
               .default_value(".")
               .help("Working directory on that machine, relative to its receiving directory"));
  exec.add(Arg::positional("argv")
               .value_name("PROGRAM")
               .raw()
               .multiple_values()
               .require()
               .help("Program and literal arguments; use sh -c explicitly for shell syntax"));
  return render_command_help(std::move(exec));
}

Result<int> run_exec_front_end(std::span<const std::string> words) {
  // Parser endings, such as help or a refused line, are printed here, and their status is returned
  // as the result.
  const Command definition = exec_command_definition();
  auto parsed = parse_command_line(definition, words);
  if (!parsed) return print_parser_exit(parsed.error());
  // Everything of the program comes after "--", so that its own options
  // can never be taken for ours.
  const auto separator = std::find(words.begin(), words.end(), "--");
  std::vector<std::string> argv = parsed->all("argv");
  // The number of words after the first "--" must equal the number of parsed program words. For
  // example, `vez exec --on @a -- ls -l` leaves two words after "--" and argv {"ls", "-l"}, so it
  // is accepted. A line with no "--" is refused with status 2.
  if (separator == words.end() ||
      static_cast<size_t>(words.end() - separator - 1) != argv.size()) {
    print_stderr_line("error: the program and its arguments must follow \"--\"\n\nUsage: " +
                      std::string(kExecUsage) + "\n\nFor more information, try '--help'.");
    return 2;
  }
  // --on is marked required, so a successful parse always has it. The value_or repeats the "."
  // default of --cwd.
  return destination::run_exec_command(*parsed->one("on"), std::move(argv),
                                       parsed->one("cwd").value_or("."), recorded_command_line());
}

}  // namespace vez
