/*
 * Classifies source selectors by their spelling: whether they name a directory's contents, and
 * whether they leave a basename to use as the target name. It also builds the usage error for a
 * source with no such basename. typed_selector_texts recovers the typed texts of several selector
 * options in command-line order, and trim_trailing_slashes normalizes a typed target.
 */
#include "cli/placement.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace vez {
namespace {

// Checks spelling only, without touching the filesystem. "dir/", ".", "a/." and "a/.." spell
// contents; "a/.b" and "..x" do not.
bool spells_contents(std::string_view path) {
  return path.ends_with("/") || path == "." || path == ".." || path.ends_with("/.") ||
         path.ends_with("/..");
}

}  // namespace

bool is_contents_operand(const SourceSelector& selector) {
  if (selector.kind == SelectorKind::kContents) return true;
  if (selector.kind != SelectorKind::kRsyncOperand || selector.path.empty()) return false;
  return spells_contents(selector.path);
}

bool has_target_basename(std::string_view text, SelectorKind kind) {
  if (kind == SelectorKind::kContents) return true;
  // A contents-spelled rsync operand needs no basename. Otherwise the last segment decides: "a/b"
  // gives "b" and passes, "a/." gives "." and fails, and "/" gives "" and fails.
  if (kind == SelectorKind::kRsyncOperand && spells_contents(text)) return true;
  const size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

Error no_target_basename_error(std::string_view text) {
  return Error("named source " + debug_quote(text) +
                   " has no target basename; use --srcs-in to select directory contents",
               ErrorKind::kUsage);
}

std::vector<std::string> typed_selector_texts(const ArgMatches& matches,
                                              std::span<const SelectorOption> options) {
  std::vector<std::pair<size_t, std::string>> typed;
  for (const SelectorOption& option : options) {
    for (const MatchedValue& value : matches.values(option.id)) {
      typed.push_back({value.position, value.text});
    }
  }
  // stable_sort by command-line position merges the values of several options into typed order.
  // Values with equal positions keep their option order.
  std::stable_sort(typed.begin(), typed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  texts.reserve(typed.size());
  for (auto& [position, text] : typed) texts.push_back(std::move(text));
  return texts;
}

std::string trim_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.ends_with("/")) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace vez
