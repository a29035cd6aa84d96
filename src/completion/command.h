// `vez completion`: prints the shell adapters, lists, forgets and clears the
// endpoint cache, and serves the two hidden request forms the adapters use
// (`__complete SHELL INDEX -- WORDS...` and `__complete-bash REPLACEMENT --
// LINE`), which write NUL-terminated candidate records.
//
// A completion request is quiet: unless VEZ_COMPLETION_DEBUG is set its
// standard error goes to /dev/null, and an engine error only means no
// candidates ("vez completion: {}" on standard error with the variable set).
// The request forms exactly as the adapters send them are read as bytes,
// without the parser (words need not be UTF-8); any other spelling goes
// through the parser, whose refusals are printed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args/command.h"
#include "base/error.h"
#include "completion/records.h"
#include "completion/services.h"

namespace vez {

// The definition as declared; the front end lays it out for help.
Command completion_command_definition();

// Runs one command line (the words after "completion"); the result is the
// exit status (2 for a refused command line, 0 for help), or an error for
// the caller to print as "vez completion: {}" with status 1.
Result<int> run_completion_command(const CompletionServices& services,
                                   std::span<const std::string> args);

// The words of a bash command line up to the cursor (quotes and
// backslashes resolved; a new command after newline, "&", "(", ")", ";" or
// "|"), and the index of the last word, the one under the cursor.
struct SplitLine {
  std::vector<std::string> words;
  size_t index = 0;
};
SplitLine split_completion_line(std::string_view line);

// Removes from every candidate the part of the current word in front of
// what readline replaces (keeping an "@" right before it).
void strip_replacement_prefix(std::string_view current, std::string_view replacement,
                              Candidates& candidates);

}  // namespace vez
