/*
 * Defines the `vez tuning-cache` command line and runs it. The words are parsed against the
 * definition, and the chosen subcommand becomes a TuningCacheRequest. run_tuning_cache_request
 * then produces text, and a callback writes it to standard output. A reader that closes the pipe
 * ends the command with 0 instead of an error.
 */
#include "cli/tuning_cache_front_end.h"

#include <cerrno>
#include <cstdint>

#include "cli/help_layout.h"
#include "platform/fd_io.h"
#include "tune/tuning_cache_command.h"

namespace vez {

Command tuning_cache_command() {
  Command cmd("vez tuning-cache");
  cmd.about = "Inspect and clear local transfer tuning history";
  cmd.subcommand_required = true;

  Command list("list");
  list.about = "List recent transfers";
  list.add(Arg::value("limit")
               .long_option("limit")
               .value_name("LIMIT")
               .unsigned_range(0, UINT32_MAX)
               .default_value("50")
               .help("Show at most this many transfers, newest first"));
  cmd.add_subcommand(std::move(list));

  Command show("show");
  show.about = "Show a transfer's measurements and decisions";
  // show requires an ID; export takes one optionally and covers every transfer without it.
  show.add(Arg::positional("id").value_name("ID").signed_range(INT64_MIN, INT64_MAX).require());
  show.add(Arg::flag("html").long_option("html").help(
      "Write a standalone interactive timeline to stdout"));
  cmd.add_subcommand(std::move(show));

  Command exported("export");
  exported.about = "Export history as NDJSON; omit ID for every transfer";
  exported.add(Arg::positional("id").value_name("ID").signed_range(INT64_MIN, INT64_MAX));
  cmd.add_subcommand(std::move(exported));

  Command clear("clear");
  clear.about = "Delete recorded history and filesystem startup hints";
  cmd.add_subcommand(std::move(clear));

  return render_command_help(std::move(cmd));
}

Result<int> run_tuning_cache_command(std::span<const std::string> words) {
  const Command definition = tuning_cache_command();
  auto parsed = parse_command_line(definition, words);
  // print_parser_exit prints parser refusals and help displays and turns them into the exit code.
  if (!parsed) return print_parser_exit(parsed.error());
  const ArgMatches* sub = parsed->subcommand();
  const std::string_view name = parsed->subcommand_name();
  if (sub == nullptr) return fail("a subcommand is required");

  TuningCacheRequest request;
  if (name == "list") {
    request.kind = TuningCacheRequest::Kind::kList;
    // The definition's default of 50 normally supplies the value, and the fallback applies only
    // when none comes back. The range check of 0 to UINT32_MAX keeps the cast lossless.
    request.limit = static_cast<uint32_t>(sub->one_unsigned("limit").value_or(50));
  } else if (name == "show") {
    request.kind = TuningCacheRequest::Kind::kShow;
    request.id = sub->one_signed("id");
    VEZ_TRY(request.html, sub->flag("html"));
  } else if (name == "export") {
    request.kind = TuningCacheRequest::Kind::kExport;
    request.id = sub->one_signed("id");
  } else {
    request.kind = TuningCacheRequest::Kind::kClear;
  }
  // A reader that closed the pipe (`... | head`) has all it wanted: the
  // listing stops there, quietly.
  bool reader_gone = false;
  Status done = run_tuning_cache_request(request, [&](std::string_view text) -> Status {
    Status written = platform::write_all(1, text);
    // EPIPE is remembered, but the write error is still returned, so the request stops at that
    // write.
    if (!written && written.error().os_code() == EPIPE) reader_gone = true;
    return written;
  });
  // Once a write has hit EPIPE, the request's failure is dropped and the command returns 0.
  if (!done && !reader_gone) return fail(std::move(done.error()));
  return 0;
}

}  // namespace vez
