// The texts that end a copy: the summary line and the dry-run summary
// block (sizes and counts in the report module's formats).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vez {

struct CopySummary {
  uint64_t files_transferred = 0;
  uint64_t bytes_transferred = 0;
  uint64_t bytes_unchanged = 0;
  uint64_t files_unchanged = 0;
  uint64_t directories_created = 0;
  uint64_t errors = 0;
};

// "vez: transferred {} files ({}), {} unchanged ({} files), {} dirs
// created{extra}, {m:ss} at {rate}/s{, {} errors}".
std::string copy_summary_line(const CopySummary& summary, const std::string& extra,
                              double elapsed_seconds);

struct DryRunSummary {
  std::vector<std::string> mappings;  // "{source} -> {destination} ({label})"
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t symlinks = 0;
  uint64_t specials = 0;
  uint64_t metadata_only = 0;
  uint64_t type_replacements = 0;
  std::string deletions = "disabled";  // the text after "deletions: "
  uint64_t bytes_total = 0;
  uint64_t files_total = 0;
  uint64_t bytes_unchanged = 0;
  uint64_t files_unchanged = 0;
  uint64_t ignored = 0;
  uint64_t excluded = 0;
  bool ignore_rules_active = false;
  std::string route;
};

// The lines of the dry-run summary block, in order.
std::vector<std::string> dry_run_summary_lines(const DryRunSummary& summary);

}  // namespace vez
