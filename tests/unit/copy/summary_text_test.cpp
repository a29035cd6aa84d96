/*
 * Checks the wording of the final copy summary line and of the dry-run summary block. For the
 * summary line that means thousands separators, binary units, elapsed time rounded to whole
 * seconds, the rate, and the optional deleted and error parts. For the dry-run block it means the
 * fixed line order and the wording for zero, singular and partial counts.
 */
#include "copy/summary_text.h"
#include "report/progress.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// The fields are files, bytes, unchanged bytes, unchanged files, directories and errors. For
// example, 5,000,000 bytes prints as 4.77 MiB, and over 2.4 s that is about 2,083,333 B/s, shown
// as 1.99 MiB/s, while the time rounds to 0:02.
TEST(SummaryTextTest, SummaryLine) {
  CopySummary s{1234, 5000000, 1024, 2, 17, 0};
  EXPECT_EQ(copy_summary_line(s, "", 2.4),
            "vez: transferred 1,234 files (4.77 MiB), 1.00 KiB unchanged (2 files), 17 dirs "
            "created, 0:02 at 1.99 MiB/s");
  // 3,599.4 s is 59:59, 3,599.5 s rounds to an hour; an error count ends the line.
  s.errors = 1;
  EXPECT_NE(copy_summary_line(s, "", 3599.4).find(", 59:59 at "), std::string::npos);
  EXPECT_NE(copy_summary_line(s, "", 3599.5).find(", 1:00:00 at "), std::string::npos);
  EXPECT_TRUE(copy_summary_line(s, "", 1).ends_with("/s, 1 errors"));
  // The extra text goes right after the directory count and before the time.
  EXPECT_NE(copy_summary_line(s, ", 2 deleted", 1).find("17 dirs created, 2 deleted, 0:01"),
            std::string::npos);
  // Nothing moved in no time: the rate is 0 bytes.
  EXPECT_TRUE(copy_summary_line(CopySummary{}, "", 0).ends_with("0:00 at 0 B/s"));
}

// Counts use singular or plural and thousands separators. With no mappings there is no mapping
// line, so in the later blocks index 1 is the changes line and index 4 is the exclusions line.
// Type replacements with no files still print "none", and with files they are counted among them.
TEST(SummaryTextTest, DryRunBlock) {
  DryRunSummary d;
  d.mappings = {"src -> dst (directory contents)"};
  d.files = 1;
  d.directories = 1234;
  d.bytes_total = 5;
  d.files_total = 1;
  d.route = "local filesystem; 8 workers (fixed)";
  EXPECT_EQ(dry_run_summary_lines(d),
            (std::vector<std::string>{
                "vez: dry-run summary", "  mapping: src -> dst (directory contents)",
                "  changes: 1 regular file; 1,234 directories", "  deletions: disabled",
                "  logical data: 5 B in 1 file needing content work (upper bound); 0 B in 0 files "
                "with unchanged content",
                "  exclusions: none", "  route: local filesystem; 8 workers (fixed)"}));
  DryRunSummary none;
  none.type_replacements = 3;
  none.ignore_rules_active = true;
  auto lines = dry_run_summary_lines(none);
  EXPECT_EQ(lines[1], "  changes: none");
  EXPECT_EQ(lines[4], "  exclusions: none matched (ignore rules active)");
  DryRunSummary replaced;
  replaced.files = 10;
  replaced.type_replacements = 3;
  replaced.ignored = 1;
  replaced.excluded = 2;
  lines = dry_run_summary_lines(replaced);
  EXPECT_EQ(lines[1], "  changes: 10 regular files; 3 type replacements among them");
  EXPECT_EQ(lines[4], "  exclusions: 1 path/subtree skipped by ignore rules; 2 other entries");
}

}  // namespace
}  // namespace vez
