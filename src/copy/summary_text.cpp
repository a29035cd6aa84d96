/*
 * Builds the closing texts of a copy. copy_summary_line makes one line from the CopySummary
 * counters, the elapsed clock and the average byte rate. dry_run_summary_lines builds the dry-run
 * block line by line, leaving out zero counts. Counts go through format_count_grouped and sizes
 * through format_byte_size.
 */
#include "copy/summary_text.h"

#include "report/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>

namespace vez {
namespace {

// The singular is used only for exactly 1, so zero reads as "0 files".
std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", format_count_grouped(n), n == 1 ? one : many);
}

uint64_t clamp_round(double value) {
  // Negative values, zero and NaN all give 0, because a comparison with NaN is false.
  if (!(value > 0)) return 0;
  double rounded = std::round(value);
  // The literal rounds to 2^64 as a double, so any value that large saturates instead of
  // overflowing in the cast.
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

}  // namespace

std::string copy_summary_line(const CopySummary& s, const std::string& extra,
                              double elapsed_seconds) {
  // For example, 125 s shows as "2:05" and 3725 s as "1:02:05".
  uint64_t total = clamp_round(elapsed_seconds);
  std::string clock =
      total < 3600 ? fmt::format("{}:{:02}", total / 60, total % 60)
                   : fmt::format("{}:{:02}:{:02}", total / 3600, total % 3600 / 60, total % 60);
  // The 1 ms floor keeps a zero or negative elapsed time from dividing by zero. For example, 5000
  // bytes at 0 s reports 5,000,000 bytes/s.
  double divisor = std::max(elapsed_seconds, 0.001);
  double rate_value = static_cast<double>(s.bytes_transferred) / divisor;
  uint64_t rate = rate_value >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(rate_value);
  // The errors suffix appears only when there was at least one error.
  std::string errors = s.errors == 0 ? "" : fmt::format(", {} errors", s.errors);
  return fmt::format(
      "vez: transferred {} files ({}), {} unchanged ({} files), {} dirs created{}, {} at {}/s{}",
      format_count_grouped(s.files_transferred), format_byte_size(s.bytes_transferred),
      format_byte_size(s.bytes_unchanged), format_count_grouped(s.files_unchanged),
      format_count_grouped(s.directories_created), extra, clock, format_byte_size(rate), errors);
}

std::vector<std::string> dry_run_summary_lines(const DryRunSummary& s) {
  std::vector<std::string> lines = {"vez: dry-run summary"};
  for (const std::string& m : s.mappings) lines.push_back("  mapping: " + m);
  std::vector<std::string> parts;
  if (s.files) parts.push_back(counted(s.files, "regular file", "regular files"));
  if (s.directories) parts.push_back(counted(s.directories, "directory", "directories"));
  if (s.symlinks) parts.push_back(counted(s.symlinks, "symlink", "symlinks"));
  if (s.specials) parts.push_back(counted(s.specials, "special file", "special files"));
  if (s.metadata_only) {
    parts.push_back(counted(s.metadata_only, "metadata-only entry", "metadata-only entries"));
  }
  // Type replacements are counted among the other changes, so they are listed only when some other
  // part exists.
  if (!parts.empty() && s.type_replacements) {
    parts.push_back(fmt::format(
        "{} among them", counted(s.type_replacements, "type replacement", "type replacements")));
  }
  // Parts are joined with "; ", for example "3 regular files; 1 directory".
  lines.push_back("  changes: " + (parts.empty() ? std::string("none")
                                                 : fmt::format("{}", fmt::join(parts, "; "))));
  lines.push_back("  deletions: " + s.deletions);
  lines.push_back(fmt::format(
      "  logical data: {} in {} needing content work (upper bound); {} in {} with unchanged "
      "content",
      format_byte_size(s.bytes_total), counted(s.files_total, "file", "files"),
      format_byte_size(s.bytes_unchanged), counted(s.files_unchanged, "file", "files")));
  std::vector<std::string> excluded;
  if (s.ignored) {
    excluded.push_back(fmt::format("{} skipped by ignore rules",
                                   counted(s.ignored, "path/subtree", "paths/subtrees")));
  }
  if (s.excluded) excluded.push_back(counted(s.excluded, "other entry", "other entries"));
  // With no exclusion counts, the line still says whether ignore rules were in force.
  lines.push_back(
      "  exclusions: " +
      (excluded.empty()
           ? std::string(s.ignore_rules_active ? "none matched (ignore rules active)" : "none")
           : fmt::format("{}", fmt::join(excluded, "; "))));
  lines.push_back("  route: " + s.route);
  return lines;
}

}  // namespace vez
