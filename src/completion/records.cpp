/*
 * Turns completion candidates into the NUL-terminated records a shell adapter reads, and writes
 * them to standard output. The write path reads the details flag from the environment, renders the
 * whole buffer in one pass, and sends it with a single write. Values holding a NUL and repeated
 * values are dropped. Display text splices the escaped value into a candidate's description. A
 * separate call points the process's standard error at /dev/null so later diagnostics do not reach
 * the shell's screen.
 */
#include "completion/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace vez {

bool completion_details_requested() {
  const char* value = std::getenv("VEZ_COMPLETION_DETAILS");
  // An unset variable gives null and is checked first; any other text, such as "true" or "01",
  // leaves details off.
  return value && std::string_view(value) == "1";
}

std::string format_detail_display_text(std::string_view description, std::string_view value) {
  const std::string escaped = escape_path_for_display(value);
  // Only the first " -> " splits the description. With escaped value E, "x -> y" becomes "x  E ->
  // y" and "x" becomes "x  E".
  const size_t arrow = description.find(" -> ");
  if (arrow == std::string_view::npos) return std::string(description) + "  " + escaped;
  // arrow + 4 skips the four characters of " -> ", which are written back after the value.
  return std::string(description.substr(0, arrow)) + "  " + escaped + " -> " +
         std::string(description.substr(arrow + 4));
}

std::string candidate_display_text(const CompletionCandidate& candidate) {
  if (candidate.description) {
    return format_detail_display_text(*candidate.description, candidate.value);
  }
  return escape_path_for_display(candidate.value);
}

std::vector<std::string> unavailable_detail_rows(size_t count) {
  return std::vector<std::string>(count, "[metadata unavailable]");
}

std::string render_completion_records(CompletionShell shell, const Candidates& candidates,
                                      bool details) {
  std::string out;
  // The set holds views into the candidates' own strings, which stay alive and unchanged for the
  // whole loop.
  std::unordered_set<std::string_view> written;
  for (const CompletionCandidate& candidate : candidates) {
    // Records end at NUL, so a NUL inside a value would split it into two records on the reading
    // side.
    if (candidate.value.find('\0') != std::string::npos) continue;
    // A failed insert means the value was already written; the first candidate wins even if a
    // later one differs in kind or description.
    if (!written.insert(candidate.value).second) continue;
    const char letter = candidate.kind == CandidateKind::kPrefix ? 'p' : 'f';
    switch (shell) {
      case CompletionShell::kBash:
        // A bash details record carries only the display text, so the value and its f/p letter are
        // not written.
        if (details) {
          out += 'd';
          out += candidate_display_text(candidate);
        } else {
          out += letter;
          out += candidate.value;
        }
        break;
      case CompletionShell::kZsh:
        out += letter;
        out += candidate.value;
        if (details) {
          // With zsh details, each candidate spans two NUL-terminated fields: the letter and
          // value, then the display text.
          out += '\0';
          out += candidate_display_text(candidate);
        }
        break;
      case CompletionShell::kFish:
        out += candidate.value;
        // Fish splits the value from the description at the tab, so a value holding a tab or
        // newline is written without its description; the description itself is not checked.
        if (details && candidate.description &&
            candidate.value.find_first_of("\t\n") == std::string::npos) {
          out += '\t';
          out += *candidate.description;
        }
        break;
    }
    out += '\0';
  }
  return out;
}

Status write_completion_records(CompletionShell shell, const Candidates& candidates) {
  const std::string records =
      render_completion_records(shell, candidates, completion_details_requested());
  // An empty buffer means no candidate survived; success is returned without writing anything.
  if (records.empty()) return {};
  return platform::write_all(STDOUT_FILENO, records);
}

Status silence_completion_diagnostics() {
  // O_CLOEXEC keeps this descriptor out of exec'd children; UniqueFd closes it on return, after
  // dup2 has copied it onto standard error.
  platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return fail_last_os("open /dev/null");
  if (::dup2(null.get(), STDERR_FILENO) < 0) {
    return fail_last_os("silence completion diagnostics");
  }
  return {};
}

}  // namespace vez
