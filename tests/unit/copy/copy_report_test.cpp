/*
 * Checks the end-of-copy report. It covers the status chosen from the run's outcome, with its text
 * and exit code, and the statistics lines with their dry-run wording. It also covers the copying
 * interval line and the summary record. Reporters run on a fake clock so elapsed times are exact:
 * fake_now is set before a reporter is made and then moved forward between calls.
 */
#include "copy/copy_report.h"

#include <gtest/gtest.h>

#include "report/progress.h"

namespace vez {
namespace {

// Shared by every reporter made here; a test sets it before each time reading it wants to see.
uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

// Sets the clock first, so the reporter's start time is start_ns.
std::shared_ptr<ProgressReporter> reporter_at(uint64_t start_ns) {
  fake_now = start_ns;
  return progress_reporter_new(false, false, std::nullopt, fake_clock);
}

TEST(CopyReportTest, StatusChecksRunInOrder) {
  struct Case {
    bool stopped;
    uint64_t errors;
    bool refused;
    std::string_view text;
    int code;
  };
  // The checks run in precedence order: stopped wins over errors and refusal, errors win over
  // refusal, and only all-false gives success with exit code 0.
  for (const Case& c : {Case{true, 3, true, "aborted", 1}, Case{false, 1, true, "partial", 23},
                        Case{false, 0, true, "refused", 25}, Case{false, 0, false, "success", 0}}) {
    CopyStatus status = decide_copy_status(c.stopped, c.errors, c.refused);
    EXPECT_EQ(copy_status_text(status), c.text);
    EXPECT_EQ(copy_status_exit_code(status), c.code);
  }
}

TEST(CopyReportTest, StatisticsBlock) {
  auto r = reporter_at(1000);
  r->scanned = 1234567;
  r->files_total = 12;
  r->files_unchanged = 3;
  r->files_excluded = 1;
  r->bytes_total = 99999;
  r->bytes_unchanged = 2048;
  r->add_bytes_done(65536);
  // 1,505,000,000 ns after the start; the elapsed line shows it to two decimals as 1.50s.
  fake_now += 1'505'000'000;
  // The last argument begins with a newline and is split into its own line after the connections
  // line.
  EXPECT_EQ(copy_statistics_lines(*r, false, "4", "\n  tcp statistics: unavailable (data used SSH)"),
            (std::vector<std::string>{"  scanned entries: 1,234,567", "  files to transfer: 12",
                                      "  files unchanged: 3", "  files excluded: 1",
                                      "  bytes transferred: 65,536", "  bytes unchanged: 2,048",
                                      "  elapsed: 1.50s", "  connections: 4",
                                      "  tcp statistics: unavailable (data used SSH)"}));
  // A dry run names the planned work, and its bytes are the planned ones.
  std::vector<std::string> dry = copy_statistics_lines(*r, true, "auto: settled at 2", "");
  EXPECT_EQ(dry[1], "  files needing content work: 12");
  EXPECT_EQ(dry[2], "  files with unchanged content: 3");
  EXPECT_EQ(dry[4], "  logical bytes needing content work: 99,999");
  EXPECT_EQ(dry[5], "  logical bytes with unchanged content: 2,048");
  EXPECT_EQ(dry.back(), "  connections: auto: settled at 2");
  // Several lifetime lines stay separate lines.
  auto lines = copy_statistics_lines(*r, false, "1", "\n  a: 1\n  b: 2");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"  a: 1", "  b: 2"}));
}

TEST(CopyReportTest, SummaryRecordAndCopyingInterval) {
  auto r = reporter_at(0);
  EXPECT_EQ(copying_interval_line(*r), std::nullopt);  // nothing moved
  // Data starts 2.0 s after the start and ends at 3.25 s, so the copying interval is 1.250 s while
  // the total elapsed is 3250 ms.
  fake_now = 2'000'000'000;
  r->record_first_data_time();
  r->add_bytes_done(10);
  r->files_done = 1;
  r->directories_created = 2;
  r->symlinks_created = 3;
  r->specials_created = 4;
  r->errors = 5;
  r->deletions_planned = 6;
  fake_now = 3'250'000'000;
  r->record_last_data_time();
  EXPECT_EQ(copying_interval_line(*r), "  copying interval: 1.250s (may overlap planning)");

  // The arguments after the exit code mark a dry run (false here) and whether deletions were asked
  // (true), which makes the deletion counters present.
  ResultsCopySummary s = copy_summary_record(*r, "partial", 23, false, true);
  EXPECT_EQ(s.status, "partial");
  EXPECT_EQ(s.exit_code, 23);
  EXPECT_EQ(std::tuple(s.files_transferred, s.directories_created, s.symlinks_created,
                       s.specials_created, s.errors, s.bytes_transferred),
            std::tuple(1u, 2u, 3u, 4u, 5u, 10u));
  EXPECT_EQ(s.elapsed_ms, 3250u);
  EXPECT_EQ(s.copying_ms, 1250u);
  EXPECT_EQ(s.deletions_planned, 6u);
  EXPECT_EQ(s.deletions_completed, 0u);

  // A dry run has no copying interval; no deletions asked, no counters.
  ResultsCopySummary dry = copy_summary_record(*r, "failed", 1, true, false);
  EXPECT_EQ(dry.copying_ms, std::nullopt);
  EXPECT_EQ(dry.deletions_planned, std::nullopt);
  EXPECT_TRUE(dry.dry_run);
}

}  // namespace
}  // namespace vez
