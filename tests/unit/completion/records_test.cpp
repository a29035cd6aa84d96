/*
 * Tests render_completion_records, which turns candidates into NUL-terminated records shaped for
 * one shell, optionally carrying each candidate's detail row. It also tests the helpers that build
 * display text and placeholder rows.
 */
#include "completion/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vez {
namespace {

using namespace std::string_literals;

const CompletionCandidate kFile{"a b", "-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC",
                                CandidateKind::kFinal};
const CompletionCandidate kDir{"dir/", "drwxr-xr-x root root — 2024-05-01 10:22 UTC",
                               CandidateKind::kPrefix};
const CompletionCandidate kLink{"cur", "lrwxrwxrwx root root — 2024-05-01 10:22 UTC -> 2024",
                                CandidateKind::kFinal};

// Bash gives one record per candidate: "f" or "p" for the kind plus the value, or with details
// "d", the row, two spaces and the value. A link row's " -> target" part moves after the value.
// Zsh gives a kind-prefixed value record followed by a display record. Fish writes the value, a
// tab and the row. A candidate without a row shows only its value.
TEST(CompletionRecords, FormsByShellAndDetails) {
  struct Case {
    CompletionShell shell;
    bool details;
    std::string records;
  };
  const Candidates candidates = {kFile, kDir, kLink, {"plain", std::nullopt, {}}};
  const std::vector<Case> cases = {
      {CompletionShell::kBash, false, "fa b\0pdir/\0fcur\0fplain\0"s},
      {CompletionShell::kBash, true,
       "d-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC  a b\0"
       "ddrwxr-xr-x root root — 2024-05-01 10:22 UTC  dir/\0"
       "dlrwxrwxrwx root root — 2024-05-01 10:22 UTC  cur -> 2024\0"
       "dplain\0"s},
      {CompletionShell::kZsh, false, "fa b\0pdir/\0fcur\0fplain\0"s},
      {CompletionShell::kZsh, true,
       "fa b\0-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC  a b\0"
       "pdir/\0drwxr-xr-x root root — 2024-05-01 10:22 UTC  dir/\0"
       "fcur\0lrwxrwxrwx root root — 2024-05-01 10:22 UTC  cur -> 2024\0"
       "fplain\0plain\0"s},
      {CompletionShell::kFish, false, "a b\0dir/\0cur\0plain\0"s},
      {CompletionShell::kFish, true,
       "a b\t-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC\0"
       "dir/\tdrwxr-xr-x root root — 2024-05-01 10:22 UTC\0"
       "cur\tlrwxrwxrwx root root — 2024-05-01 10:22 UTC -> 2024\0"
       "plain\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_completion_records(c.shell, candidates, c.details), c.records)
        << static_cast<int>(c.shell) << " " << c.details;
  }
}

// A repeated value keeps only its first candidate, and a value holding NUL is dropped. An empty
// value stays. An empty list renders as empty text.
TEST(CompletionRecords, DropsRepeatsAndNulValues) {
  const Candidates candidates = {{"x", std::nullopt, CandidateKind::kPrefix},
                                 {"x", "row", CandidateKind::kFinal},
                                 {"a\0b"s, std::nullopt, {}},
                                 {"", std::nullopt, {}},
                                 {"y", std::nullopt, {}}};
  EXPECT_EQ(render_completion_records(CompletionShell::kBash, candidates, false), "px\0f\0fy\0"s);
  EXPECT_EQ(render_completion_records(CompletionShell::kBash, {}, true), "");
}

// The description is split at its first " -> ", so the value sits before the link target. Newlines
// and control bytes in the value are shown escaped.
TEST(CompletionRecords, DisplayTextEscapesTheValue) {
  EXPECT_EQ(format_detail_display_text("desc", "a b"), "desc  a b");
  EXPECT_EQ(format_detail_display_text("desc", "a\nb"), "desc  a\\nb");
  EXPECT_EQ(format_detail_display_text("l -> x -> y", "v"), "l  v -> x -> y");
  EXPECT_EQ(format_detail_display_text("d", "\x1b[31m"), "d  \\u{1b}[31m");
  // Fish gets no description when the value holds a tab or a newline.
  EXPECT_EQ(render_completion_records(CompletionShell::kFish,
                                      {{"a\tb", "row", {}}, {"a\nb", "row", {}}}, true),
            "a\tb\0a\nb\0"s);
  // Without a description the escaped value is shown; the value record
  // keeps its bytes.
  EXPECT_EQ(render_completion_records(CompletionShell::kZsh, {{"\xff", std::nullopt, {}}}, true),
            "f\xff\0\xEF\xBF\xBD\0"s);
  // Gives one placeholder row per requested count.
  EXPECT_EQ(unavailable_detail_rows(2),
            (std::vector<std::string>{"[metadata unavailable]", "[metadata unavailable]"}));
}

}  // namespace
}  // namespace vez
