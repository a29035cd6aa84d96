/*
 * Defines the `vez _ls` command and runs it. The definition carries the help text, a required
 * positional path and a `--concurrency` option limited to 1 through 256 with a default of 32. The
 * shared S3 flags are then appended and the help of the `s3_header` flag is replaced.
 * run_ls_front_end parses the words against a definition, stops with the parser's status on help
 * or refusal, and otherwise fills S3ListSettings from the S3 flags, the path and the concurrency
 * before handing them to run_ls_command.
 */
#include "cli/ls_front_end.h"

#include "cli/s3_flags.h"
#include "s3/ls_command.h"

namespace vez {

Command define_ls_command() {
  Command cmd("vez _ls");
  cmd.about = "List matching S3 objects as NDJSON (experimental; interface may change)";
  cmd.long_about =
      "List matching S3 objects as newline-delimited JSON. This command is experimental: its "
      "spelling, arguments, patterns, and output may change or be removed between releases.\n\n"
      "Patterns match the whole key. Quote them: ? matches one non-slash character, * matches "
      "zero or more non-slash characters, and ** matches zero or more characters including "
      "slashes. Every other character is literal, including backslashes and trailing slashes. "
      "Use ** explicitly for recursive listing. In a/**/b, both slashes are required: it does "
      "not match a/b.\n\n"
      "Records arrive in unspecified order. Empty results succeed. A nonzero exit status means "
      "the listing is incomplete; stdout may already contain records. Objects are listed as "
      "stored, including directory markers; no virtual directories or filesystem metadata are "
      "inferred.";
  cmd.after_help =
      "Examples:\n"
      "  vez _ls 's3://bucket/logs/**'\n"
      "  vez _ls 's3://bucket/logs/2026-*/service-a/*.json'\n"
      "  vez _ls 's3://bucket/**'";
  cmd.add(Arg::positional("path").value_name("S3_PATH").require().help(
      "Literal S3 object key or quoted pattern"));
  cmd.add(Arg::value("concurrency")
              .long_option("concurrency")
              .value_name("CONCURRENCY")
              .unsigned_range(1, 256)
              .default_value("32")
              .help("Maximum concurrent listing tasks; 1 skips speculative prefix discovery"));
  // define_s3_flags takes the command by value and returns it, so the result must be assigned
  // back; the `s3_header` help override can only follow this call, and the null check skips it if
  // no such argument was added.
  cmd = define_s3_flags(std::move(cmd));
  if (Arg* header = cmd.find_arg("s3_header")) {
    header->help("Add a header before signing every S3 request (repeatable)");
  }
  return cmd;
}

Result<int> run_ls_front_end(const Command& definition, std::span<const std::string> args) {
  auto matches = parse_command_line(definition, args);
  // The parser's outcome goes through print_parser_exit and becomes the returned exit status, not
  // an error result.
  if (!matches) return print_parser_exit(matches.error());
  S3ListSettings settings;
  VEZ_TRY(settings.flags, read_s3_flags(*matches));
  // The fallbacks here only apply if the matches lack a value; the definition already requires the
  // path and defaults concurrency to 32.
  settings.path = matches->one("path").value_or("");
  settings.concurrency = matches->one_unsigned("concurrency").value_or(32);
  return run_ls_command(std::move(settings));
}

}  // namespace vez
