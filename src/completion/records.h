// What every completion answer is made of, and how it reaches a shell
// adapter: NUL-terminated records on standard output.
//
// Records per candidate (details: VEZ_COMPLETION_DETAILS is exactly "1"):
//   bash  off  "f" or "p", the value
//   bash  on   "d", the display text (the value itself is not written)
//   zsh   off  "f" or "p", the value
//   zsh   on   "f" or "p", the value; then the display text
//   fish  off  the value
//   fish  on   the value, and a tab and the description when there is one
//              and the value holds neither a tab nor a newline
// "f" is a finished word (the shell adds a space), "p" a prefix (a
// directory, a host and ":"; no space). A value holding a NUL byte is
// dropped; a value already written is dropped (the first one wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

enum class CandidateKind : unsigned char { kFinal, kPrefix };

struct CompletionCandidate {
  std::string value;
  std::optional<std::string> description;  // a detail row for paths
  CandidateKind kind = CandidateKind::kFinal;

  friend bool operator==(const CompletionCandidate&, const CompletionCandidate&) = default;
};

using Candidates = std::vector<CompletionCandidate>;

enum class CompletionShell : unsigned char { kBash, kZsh, kFish };

// True when VEZ_COMPLETION_DETAILS is exactly "1".
bool completion_details_requested();

// The text a shell shows for a candidate: with a description, the
// description with the escaped value placed before its " -> " (or after it
// when there is none), two spaces apart; without, the escaped value.
std::string format_detail_display_text(std::string_view description, std::string_view value);
std::string candidate_display_text(const CompletionCandidate& candidate);

// `count` rows "[metadata unavailable]".
std::vector<std::string> unavailable_detail_rows(size_t count);

// The records of `candidates` for `shell`, as described above.
std::string render_completion_records(CompletionShell shell, const Candidates& candidates,
                                      bool details);

// Writes the records (details read from the environment) to standard
// output; the first write error is the result.
Status write_completion_records(CompletionShell shell, const Candidates& candidates);

// Points standard error at /dev/null for the rest of the process.
Status silence_completion_diagnostics();

}  // namespace vez
