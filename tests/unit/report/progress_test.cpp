/*
 * Tests for the progress display: the number, size and duration formatters; format_progress_line,
 * which fits fields into a given width; and a ProgressReporter on a fake clock. The reporter draws
 * to captured standard error and writes records to a results stream on a pipe. Reporter tests
 * cover the rate window and the stall notice, once-a-second records plus a final one from
 * finish_progress, error counting and the automation exit status, counters that clamp at zero or
 * saturate, and the observation text at the end. The ticker tests use the real clock and a
 * background thread that draws until stopped.
 */
#include "report/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "output/output.h"
#include "report/observation_report.h"
#include "report/results_stream.h"
#include "testing/output_capture.h"
#include "testing/test_util.h"

namespace vez {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kGiB = 1ull << 30;

// Starts at 1000 s so that going back several seconds, as one test does, stays above zero.
std::atomic<uint64_t> g_now{1000 * kSec};
uint64_t fake_clock() { return g_now.load(); }

TEST(ProgressFormats, ByteSizes) {
  // Binary units at three significant figures. The decimal count is picked before rounding, so
  // 10235 B (9.995 KiB) prints as 10.00 KiB and 1048575 B stays in KiB as 1024. PiB is the top
  // unit, so UINT64_MAX prints as 16384 PiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {10235, "10.00 KiB"},
      {1048576, "1.00 MiB"},
      {5ull * kGiB / 2, "2.50 GiB"},
      {1ull << 50, "1.00 PiB"},
      {UINT64_MAX, "16384 PiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(ProgressFormats, GroupedCounts) {
  // A comma every three digits, from the right, up to the full 64-bit range.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {100000, "100,000"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_count_grouped(count), text) << count;
}

TEST(ProgressFormats, ClockDurations) {
  // Rounds to the nearest second, so 59.5 gives 1:00 and 3599.5 gives 1:00:00. Hours do not roll
  // into days (90061 s is 25:01:01), and negative or NaN input gives 0:00.
  const std::pair<double, const char*> cases[] = {
      {59.4, "0:59"},         {59.5, "1:00"},      {3599.4, "59:59"},
      {3599.5, "1:00:00"},    {90061, "25:01:01"}, {-3, "0:00"},
      {std::nan(""), "0:00"}, {0, "0:00"},         {1e30, "5124095576030431:00:15"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(format_clock_duration(seconds), text) << seconds;
}

// 1 of 4 GiB done (25%) at 1 MiB/s, with 3072 s left, which prints as ETA 51:12.
ProgressLineInput copying(uint64_t width) {
  return ProgressLineInput{.width = width,
                           .totals_known = true,
                           .bytes_done = kGiB,
                           .bytes_total = 4 * kGiB,
                           .files_done = 1,
                           .files_total = 4,
                           .connections = 2,
                           .rate = 1048576,
                           .eta_seconds = 3072,
                           .since_change_seconds = 0.3,
                           .elapsed_seconds = 10};
}

TEST(ProgressLine, FittingAndFields) {
  struct Case {
    const char* name;
    ProgressLineInput input;
    std::string line;
  };
  // At width 89 "files 1/4" still does not fit, but the shorter "2 conn" after it does, so fields
  // are skipped one by one rather than cut off at the first misfit.
  ProgressLineInput wide = copying(89);
  // While scanning with no totals, the percent reads "---"; at width 10 that label is all that
  // fits.
  ProgressLineInput scanning{.width = 10, .scanned = 1234};
  ProgressLineInput scanning_wide{.width = 80, .scanned = 1234};
  // With nothing planned, "done" fills the bar at 100% while "incomplete" leaves it at 0%.
  ProgressLineInput done_empty{.width = 40, .final_suffix = "done", .totals_known = true};
  ProgressLineInput incomplete_empty = done_empty;
  incomplete_empty.final_suffix = "incomplete";
  ProgressLineInput errors = copying(200);
  // An error count takes the rate's place, and a count of 1 also prints as "1 errors".
  errors.errors = 2;
  ProgressLineInput one_error = copying(200);
  one_error.errors = 1;
  ProgressLineInput stalled = copying(200);
  // 5.2 s without a change replaces the rate with "no update 0:05" and drops the ETA.
  stalled.since_change_seconds = 5.2;
  ProgressLineInput finishing = copying(200);
  // All bytes done with files still open shows 100% and "finishing".
  finishing.bytes_done = 4 * kGiB;
  // Removal counts entries instead of bytes and shows neither rate nor ETA, even though both are
  // given.
  ProgressLineInput removal{.width = 200,
                            .totals_known = true,
                            .removal_mode = true,
                            .files_done = 1500,
                            .files_total = 3000,
                            .rate = 10,
                            .eta_seconds = 4,
                            .elapsed_seconds = 61};
  // A stream copy has no total: 2048.9 B/s prints as 2.00 KiB/s and 5000 B as 4.88 KiB, with no
  // "/total".
  ProgressLineInput streaming{.width = 80, .streaming = true, .bytes_done = 5000, .rate = 2048.9};
  // With no bytes, the percent comes from files: 3 of 3 is 100%.
  ProgressLineInput all_files_done{
      .width = 60, .totals_known = true, .files_done = 3, .files_total = 3};
  ProgressLineInput unchanged = copying(200);
  unchanged.bytes_unchanged = 2048;
  const Case cases[] = {
      {"width 80 drops the fields that do not fit", copying(80),
       "[===            ]  25%  1.00 MiB/s  1.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12"},
      {"a later short field still fits", wide,
       "[====             ]  25%  1.00 MiB/s  1.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12  2 conn"},
      {"width 10 while scanning shows the label", scanning, "---"},
      {"scanning", scanning_wide,
       "[               ]  ---  scanning 1,234  0 B/0 B  elapsed 0:00  files 0/0"},
      {"width 0", ProgressLineInput{.width = 0}, ""},
      {"width 1", ProgressLineInput{.width = 1}, ""},
      {"done with nothing planned", done_empty, "[=======] 100%  done  0 B/0 B"},
      {"incomplete with nothing planned", incomplete_empty, "[       ]   0%  incomplete  0 B/0 B"},
      {"errors", errors,
       "[======                  ]  25%  2 errors  1.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12  "
       "files 1/4  2 conn"},
      {"one error", one_error,
       "[======                  ]  25%  1 errors  1.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12  "
       "files 1/4  2 conn"},
      {"no update after five seconds", stalled,
       "[======                  ]  25%  no update 0:05  1.00 GiB/4.00 GiB  elapsed 0:10  files "
       "1/4  2 conn"},
      {"finishing", finishing,
       "[========================] 100%  finishing  4.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12  "
       "files 1/4  2 conn"},
      {"removal", removal,
       "[============            ]  50%  removing  1,500/3,000 entries  elapsed 1:01"},
      {"stream copy", streaming,
       "[               ]  ---  2.00 KiB/s  4.88 KiB  elapsed 0:00  files 0/0"},
      {"all files done with no bytes", all_files_done,
       "[===========] 100%  0 B/s  0 B/0 B  elapsed 0:00  files 3/3"},
      {"unchanged bytes", unchanged,
       "[======                  ]  25%  1.00 MiB/s  1.00 GiB/4.00 GiB  elapsed 0:10  ETA 51:12  "
       "files 1/4  unchanged 2.00 KiB  2 conn"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_progress_line(c.input), c.line) << c.name;
}

// A reporter on the injected clock whose line goes to a captured pipe.
class ReporterTest : public ::testing::Test {
 protected:
  // Unlike the report tests, this clock is reset for each reporter test.
  void SetUp() override { g_now = 1000 * kSec; }
  std::shared_ptr<ProgressReporter> make(std::optional<uint64_t> width = 100) {
    // With both flags set the line is drawn, even though standard error is a captured pipe.
    return progress_reporter_new(true, true, width, fake_clock);
  }
  // The last line drawn (the text after the last carriage return).
  std::string last_line() {
    std::string err = capture_.take_stderr();
    size_t cr = err.rfind('\r');
    std::string line = cr == std::string::npos ? err : err.substr(cr + 1);
    if (line.ends_with("\n")) line.pop_back();
    // Drops the erase-to-end-of-line sequence that follows each drawn line.
    if (line.ends_with("\x1b[K")) line.resize(line.size() - 3);
    return line;
  }
  testing::OutputCapture capture_{0};
};

TEST_F(ReporterTest, RateReadsZeroThenNoUpdateWhenBytesNeverMove) {
  auto reporter = make();
  reporter->bytes_total = 4 * kGiB;
  reporter->files_total = 1;
  reporter->set_totals_known();
  reporter->render(std::nullopt);
  EXPECT_EQ(last_line(),
            "[                   ]   0%  0 B/s  0 B/4.00 GiB  elapsed 0:00  files 0/1");
  // At 4.9 s without a byte the rate still reads 0 B/s; at 5.0 s it turns into "no update 0:05".
  g_now += 4900 * kMs;
  reporter->render(std::nullopt);
  EXPECT_EQ(last_line(),
            "[                   ]   0%  0 B/s  0 B/4.00 GiB  elapsed 0:05  files 0/1");
  g_now += 100 * kMs;
  reporter->render(std::nullopt);
  EXPECT_EQ(last_line(),
            "[                   ]   0%  no update 0:05  0 B/4.00 GiB  elapsed 0:05  files 0/1");
}

TEST_F(ReporterTest, RateWindowAndBytesGoingBackwards) {
  auto reporter = make();
  reporter->bytes_total = 100 * kGiB;
  reporter->set_totals_known();
  reporter->render(std::nullopt);
  g_now += kSec;
  // 2 MiB in one second gives 2.00 MiB/s.
  reporter->add_bytes_done(2 * 1048576);
  reporter->render(std::nullopt);
  EXPECT_TRUE(last_line().find("  2.00 MiB/s  2.00 MiB/100 GiB") != std::string::npos);
  // Taking bytes back lowers the count, but the peak stays at 2 MiB.
  reporter->sub_bytes_done(1048576);
  EXPECT_EQ(reporter->bytes_done(), 1048576u);
  EXPECT_EQ(reporter->bytes_done_peak(), 2u * 1048576);
  g_now += 100 * kMs;
  reporter->render(std::nullopt);
  EXPECT_TRUE(last_line().find("  0 B/s  1.00 MiB/100 GiB") != std::string::npos)
      << "a rolled-back count restarts the window";
  g_now += 200 * kMs;
  // 1 MiB in the 200 ms since the window restarted gives 5.00 MiB/s.
  reporter->add_bytes_done(1048576);
  reporter->render(std::nullopt);
  EXPECT_TRUE(last_line().find("  5.00 MiB/s  2.00 MiB/100 GiB") != std::string::npos);
  // Samples older than five seconds leave the window.
  for (int i = 0; i < 10; ++i) {
    g_now += kSec;
    reporter->add_bytes_done(1048576);
    reporter->render(std::nullopt);
  }
  // 2 + 10 MiB done in all; the window holds only the last five seconds, 5 MiB over 5 s, which
  // gives 1.00 MiB/s.
  EXPECT_TRUE(last_line().find("  1.00 MiB/s  12.0 MiB/100 GiB") != std::string::npos);
}

TEST_F(ReporterTest, ProgressRecordsAtMostOnceASecondAndAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reporter = make();
  reporter->attach_results(results_stream_on_descriptor(fds[1]));
  reporter->files_total = 2;
  reporter->scanned = 5;
  reporter->render(std::nullopt);  // written: the first
  g_now += 999 * kMs;
  reporter->render(std::nullopt);  // too soon
  g_now += 1 * kMs;
  reporter->add_bytes_done(100);
  // Exactly one second after the first record, so this render writes the second one.
  reporter->render(std::nullopt);  // one second later
  g_now += 10 * kMs;
  // Known totals are what mark the final record scan_done.
  reporter->set_totals_known();
  finish_progress(*reporter, true);  // the final one always
  EXPECT_EQ(last_line(), "[===================] 100%  done  100 B/0 B  elapsed 0:01  files 0/2");
  // The reporter is dropped before reading, and the read does not block, so an empty pipe fails
  // the size check instead of hanging.
  reporter.reset();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[8192];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  std::vector<nlohmann::json> records;
  // Each record is one JSON object per line.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  ASSERT_EQ(records.size(), 3u) << text;
  EXPECT_EQ(records[0]["elapsed_ms"], 0);
  EXPECT_EQ(records[0]["scan_done"], false);
  EXPECT_EQ(records[0]["scanned"], 5);
  EXPECT_FALSE(records[0].contains("eta_ms"));
  EXPECT_EQ(records[1]["elapsed_ms"], 1000);
  EXPECT_EQ(records[1]["bytes_done"], 100);
  // 100 bytes in the one second since the first record.
  EXPECT_EQ(records[1]["rate_bytes_per_second"], 100);
  EXPECT_EQ(records[2]["elapsed_ms"], 1010);
  EXPECT_EQ(records[2]["scan_done"], true);
  EXPECT_EQ(records[2]["eta_ms"], 0);
  EXPECT_FALSE(records[2].contains("activity"));
}

TEST_F(ReporterTest, FinishLeavesTheFinalLineAndRemovalWritesNoFinalRecord) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reporter = make(60);
  reporter->attach_results(results_stream_on_descriptor(fds[1]));
  reporter->set_removal_mode();
  reporter->files_total = 4;
  reporter->files_done = 4;
  reporter->set_totals_known();
  reporter->render(std::nullopt);
  g_now += 5 * kSec;
  finish_progress(*reporter, true);
  std::string err = capture_.take_stderr();
  // The final line ends with an erase and a newline, so it stays on screen.
  EXPECT_TRUE(err.ends_with("\r[===========] 100%  done  4/4 entries  elapsed 0:05\x1b[K\n"))
      << err;
  reporter.reset();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[8192];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // Removal mode writes no final record, so only the record from the first render is there.
  EXPECT_EQ(std::count(buf, buf + std::max<ssize_t>(n, 0), '\n'), 1) << "only the first render";
}

TEST_F(ReporterTest, NotShownWithoutTerminalOrWhenDisabled) {
  EXPECT_FALSE(progress_reporter_new(false, true, 80)->shown());
  EXPECT_TRUE(progress_reporter_new(true, true, std::nullopt)->shown());
  // Standard error of the test run is not the captured pipe; a pipe or file
  // is no terminal, a terminal is.
  EXPECT_EQ(progress_reporter_new(true, false, 80)->shown(), ::isatty(2) == 1);
  auto hidden = progress_reporter_new(false, false, 80, fake_clock);
  // A reporter that is neither shown nor recording writes nothing, even at finish.
  hidden->render(std::nullopt);
  finish_progress(*hidden, true);
  EXPECT_EQ(capture_.take_stderr(), "");
  EXPECT_EQ(start_progress_ticker(hidden), nullptr) << "nothing to draw, record or observe";
}

TEST_F(ReporterTest, CopyErrorsAreCountedPrintedAndRecorded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Not shown, yet error messages are still printed to standard error.
  auto reporter = progress_reporter_new(false, false, 80, fake_clock);
  reporter->attach_results(results_stream_on_descriptor(fds[1]));
  report_copy_error(*reporter, "vez: open a: Permission denied (os error 13)", "io",
                    "permission_denied");
  report_copy_error_message(*reporter, "vez: skipping b");
  EXPECT_EQ(reporter->errors.load(), 2u);
  EXPECT_EQ(capture_.take_stderr(),
            "vez: open a: Permission denied (os error 13)\nvez: skipping b\n");
  reporter.reset();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[8192];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // Keys are sorted and seq counts from 0; class and os_kind appear only when they are given.
  EXPECT_EQ(
      std::string(buf, static_cast<size_t>(n)),
      R"j({"class":"io","message":"vez: open a: Permission denied (os error 13)","os_kind":"permission_denied","schema":"vez.automation","schema_version":2,"seq":0,"type":"error"})j"
      "\n"
      R"({"message":"vez: skipping b","schema":"vez.automation","schema_version":2,"seq":1,"type":"error"})"
      "\n");
}

// A results stream that breaks during the run loses the final record: the
// run counts it as an error, and a clean copy becomes partial.
TEST_F(ReporterTest, BrokenResultsStreamCountsAsOneError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reporter = progress_reporter_new(false, false, 80, fake_clock);
  reporter->attach_results(results_stream_on_descriptor(fds[1]));
  // While the stream works, the exit status passes through unchanged.
  EXPECT_EQ(exit_status_with_results(*reporter, 0), 0);
  ::close(fds[0]);
  // Three writes fail after the read end closes, yet they count as one error and print one
  // warning.
  reporter->render(std::nullopt);  // a progress record into the closed pipe
  reporter->render("done");
  write_results_copy_summary(reporter->results(), {.status = "success"});
  EXPECT_EQ(reporter->errors.load(), 1u);
  // A success status turns into 23, while a failing status is kept as it is.
  EXPECT_EQ(exit_status_with_results(*reporter, 0), 23);
  EXPECT_EQ(exit_status_with_results(*reporter, 1), 1);
  EXPECT_EQ(capture_.take_stderr(),
            "vez: warning: --results stream failed (Broken pipe (os error 32)); further records "
            "are lost\n");
}

TEST_F(ReporterTest, CountersPeaksAndDataTimes) {
  auto reporter = make();
  EXPECT_EQ(reporter->copying_ns(), std::nullopt);
  reporter->add_files_completed(3);
  // Subtracting more than was added clamps at 0, and the peak keeps 3.
  reporter->sub_files_completed(5);
  EXPECT_EQ(reporter->files_completed(), 0u);
  EXPECT_EQ(reporter->files_completed_peak(), 3u);
  reporter->add_bytes_done(UINT64_MAX);
  // Adding past the top saturates at UINT64_MAX instead of wrapping.
  reporter->add_bytes_done(5);
  EXPECT_EQ(reporter->bytes_done(), UINT64_MAX);
  g_now += 2 * kSec;
  reporter->record_first_data_time();
  g_now += 3 * kSec;
  // Only the first call sets the first data time (+2 s).
  reporter->record_first_data_time();
  reporter->record_last_data_time();
  g_now -= 4 * kSec;
  // The last data time only moves forward, so the earlier clock value is ignored and 5 s - 2 s
  // gives 3 s of copying.
  reporter->record_last_data_time();
  EXPECT_EQ(reporter->copying_ns(), 3 * kSec);
  g_now -= 10 * kSec;
  // A clock behind the start gives 0 elapsed rather than wrapping.
  EXPECT_EQ(reporter->elapsed_ns(), 0u);
}

TEST_F(ReporterTest, PlannedFileIdsOnlyWithATuningHistory) {
  auto reporter = make();
  const uint64_t ids[] = {7, 3, 7};
  // Without a tuning history, planned ids are not kept.
  reporter->register_planned_file_ids(ids);
  EXPECT_TRUE(reporter->planned_file_ids().empty());
  reporter->attach_tuning_history(std::make_shared<int>(5));
  // Only the first history attached is kept.
  reporter->attach_tuning_history(std::make_shared<int>(6));
  EXPECT_EQ(*reporter->tuning_history<int>(), 5);
  reporter->register_planned_file_ids(ids);
  // Ids come back sorted and without duplicates.
  EXPECT_EQ(reporter->planned_file_ids(), (std::vector<uint64_t>{3, 7}));
}

TEST_F(ReporterTest, ObservationTextAtTheEnd) {
  auto reporter = progress_reporter_new(false, false, 80, fake_clock);
  reporter->observations().set_report_at_end(true);
  start_transfer_observation(reporter->observations());
  auto worker = register_observed_actor(reporter->observations().registry(), "worker");
  {
    auto guard = observe_enter_operation(worker, ActorState::kSourceRead);
    g_now += 3 * kSec;
    // 3 s in source read and then 1 s in hashing, which gives 75% and 25% of 4 s.
    auto inner = observe_enter_operation(worker, ActorState::kHashing);
    g_now += kSec;
  }
  finish_progress(*reporter, true);
  std::string err = capture_.take_stderr();
  EXPECT_TRUE(
      err.starts_with("Observed worker time: source read 75%, hashing 25% (4.000000s "
                      "observed; 1 worker; parking excluded: 0.000s; wait states, not "
                      "proven causes)\n  Process "))
      << err;
  EXPECT_NE(err.find(" (coordinator) CPU: user "), std::string::npos) << err;
}

TEST_F(ReporterTest, NothingIsDrawnOrRecordedAfterTheFinalRedraw) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reporter = make(60);
  reporter->attach_results(results_stream_on_descriptor(fds[1]));
  reporter->set_totals_known();
  // Finishing without an earlier render writes the final line and exactly one record.
  finish_progress(*reporter, true);
  EXPECT_TRUE(reporter->stopped());
  std::string final_text = capture_.take_stderr();
  g_now += 5 * kSec;
  // After the final redraw, a render writes neither to the screen nor to the stream.
  reporter->render(std::nullopt);  // a late tick
  EXPECT_EQ(capture_.take_stderr(), "");
  reporter.reset();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[8192];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::count(buf, buf + std::max<ssize_t>(n, 0), '\n'), 1) << "only the final record";
  EXPECT_TRUE(final_text.ends_with("\n")) << final_text;
}

TEST(ProgressTicker, DrawsUntilStoppedThenClearsTheLine) {
  testing::OutputCapture capture(0);
  // Real clock with a real ticker thread, so the test waits for output instead of timing it.
  auto reporter = progress_reporter_new(true, true, 40);
  reporter->scanned = 12;
  auto ticker = start_progress_ticker(reporter);
  ASSERT_NE(ticker, nullptr);
  while (capture.take_stderr().find("scanning 12") == std::string::npos) ::usleep(10'000);
  EXPECT_OK(stop_progress_ticker(std::move(ticker)));
  std::string rest = capture.take_stderr();
  EXPECT_TRUE(rest.ends_with("\r\x1b[2K")) << rest;
  // Dropping a running ticker joins it too.
  auto again = start_progress_ticker(reporter);
  // Stopped before the drop, so the ticker's thread can end and the join in the destructor
  // returns.
  reporter->set_stopped();
  again.reset();
}

// The final frame may be drawn before a ticker notices the stop (commands
// that finish before they join the ticker): the ticker must not erase it.
TEST(ProgressTicker, LeavesTheFinalFrameItFindsOnTheLine) {
  testing::OutputCapture capture(0);
  auto reporter = progress_reporter_new(true, true, 40);
  reporter->set_totals_known();
  // The final frame is already drawn before the ticker starts.
  reporter->render("done");
  auto ticker = start_progress_ticker(reporter);
  ASSERT_NE(ticker, nullptr);
  EXPECT_OK(stop_progress_ticker(std::move(ticker)));
  // Ends the live line with a newline, after the ticker has stopped.
  end_live_progress_line();
  std::string err = capture.take_stderr();
  EXPECT_TRUE(err.ends_with("\x1b[K\n")) << err;
  // A full-line erase here would have wiped the final frame.
  EXPECT_EQ(err.find("\x1b[2K"), std::string::npos) << err;
}

}  // namespace
}  // namespace vez
