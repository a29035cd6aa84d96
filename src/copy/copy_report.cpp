/*
 * Reads the progress reporter's counters into the human summary, the final result record and the
 * --stats lines. Counters are loaded atomically one at a time, so values read while other threads
 * still run need not agree with each other. In a dry run the stats lines are relabelled and show
 * planned bytes instead of moved ones.
 */
#include "copy/copy_report.h"

#include <fmt/format.h>

#include "report/progress.h"

namespace vez {

CopySummary copy_summary_counters(const ProgressReporter& reporter) {
  CopySummary summary;
  summary.files_transferred = reporter.files_done.load();
  summary.bytes_transferred = reporter.bytes_done();
  summary.bytes_unchanged = reporter.bytes_unchanged.load();
  summary.files_unchanged = reporter.files_unchanged.load();
  summary.directories_created = reporter.directories_created.load();
  summary.errors = reporter.errors.load();
  return summary;
}

ResultsCopySummary copy_summary_record(const ProgressReporter& reporter, std::string_view status,
                                       int exit_code, bool dry_run, bool deletions_requested) {
  ResultsCopySummary s;
  s.status = status;
  s.exit_code = exit_code;
  s.dry_run = dry_run;
  s.files_transferred = reporter.files_done.load();
  s.files_unchanged = reporter.files_unchanged.load();
  s.files_excluded = reporter.files_excluded.load();
  s.directories_created = reporter.directories_created.load();
  s.symlinks_created = reporter.symlinks_created.load();
  s.specials_created = reporter.specials_created.load();
  s.errors = reporter.errors.load();
  s.bytes_transferred = reporter.bytes_done();
  s.bytes_unchanged = reporter.bytes_unchanged.load();
  // Integer division truncates, so 1999999 ns is written as 1 ms.
  s.elapsed_ms = reporter.elapsed_ns() / 1000000;
  // copying_ms is set only for a real run that moved bytes and only when the reporter has an
  // interval. Otherwise it keeps the struct's default.
  if (!dry_run && s.bytes_transferred > 0) {
    if (auto copying = reporter.copying_ns()) s.copying_ms = *copying / 1000000;
  }
  // Without requested deletions, the deletion counters keep the struct's defaults.
  if (deletions_requested) {
    s.deletions_planned = reporter.deletions_planned.load();
    s.deletions_completed = reporter.deletions_completed.load();
    s.deletions_blocked = reporter.deletions_blocked.load();
  }
  return s;
}

std::vector<std::string> copy_statistics_lines(const ProgressReporter& reporter, bool dry_run,
                                               std::string_view connections,
                                               std::string_view tcp_lifetime) {
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("  scanned entries: {}", format_count_grouped(reporter.scanned.load())));
  lines.push_back(fmt::format("  {}: {}", dry_run ? "files needing content work" : "files to transfer",
                              format_count_grouped(reporter.files_total.load())));
  lines.push_back(
      fmt::format("  {}: {}", dry_run ? "files with unchanged content" : "files unchanged",
                  format_count_grouped(reporter.files_unchanged.load())));
  lines.push_back(
      fmt::format("  files excluded: {}", format_count_grouped(reporter.files_excluded.load())));
  // A dry run moves nothing, so it reports bytes_total, the bytes needing content work, instead of
  // bytes_done.
  lines.push_back(fmt::format(
      "  {}: {}", dry_run ? "logical bytes needing content work" : "bytes transferred",
      format_count_grouped(dry_run ? reporter.bytes_total.load() : reporter.bytes_done())));
  lines.push_back(
      fmt::format("  {}: {}", dry_run ? "logical bytes with unchanged content" : "bytes unchanged",
                  format_count_grouped(reporter.bytes_unchanged.load())));
  lines.push_back(
      fmt::format("  elapsed: {:.2f}s", static_cast<double>(reporter.elapsed_ns()) / 1e9));
  lines.push_back(fmt::format("  connections: {}", connections));
  // Splits tcp_lifetime into lines and produces no element for an empty one, including its leading
  // newline. For example, "\na\n\nb" yields "a" and "b", and a trailing newline adds nothing.
  std::string_view rest = tcp_lifetime;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    if (newline == 0) {
      rest.remove_prefix(1);
      continue;
    }
    lines.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<std::string> copying_interval_line(const ProgressReporter& reporter) {
  std::optional<uint64_t> copying = reporter.copying_ns();
  // No line is produced when the reporter has no interval or no bytes moved. Unlike
  // copy_summary_record, dry_run is not checked here.
  if (!copying || reporter.bytes_done() == 0) return std::nullopt;
  return fmt::format("  copying interval: {:.3f}s (may overlap planning)",
                     static_cast<double>(*copying) / 1e9);
}

}  // namespace vez
