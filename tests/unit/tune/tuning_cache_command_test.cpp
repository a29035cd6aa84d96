/*
 * Checks the tuning-cache command: how day numbers print, the HTML report template and its data
 * substitution, and how a recorded run is listed and shown. A run is started with HistoryFixture,
 * given an event, a recommendation and a summary, then released, so the command reads it back from
 * the database. run_request gathers everything the command writes through its callback into one
 * string, which the tests compare with the expected text.
 */
#include "tune/tuning_cache_command.h"

#include <gtest/gtest.h>

#include "history_test_util.h"
#include "testing/test_util.h"
#include "tune/history_report.h"

namespace vez {
namespace {

using testing::HistoryFixture;

// Days count from 1970-01-01, with negative numbers before it. Both extremes of int64 print as
// "unknown" instead of a date.
TEST(TuningCacheCommand, HistoryDays) {
  EXPECT_EQ(format_history_day(0), "1970-01-01");
  EXPECT_EQ(format_history_day(20000), "2024-10-04");
  EXPECT_EQ(format_history_day(-1), "1969-12-31");
  EXPECT_EQ(format_history_day(11016), "2000-02-29");
  EXPECT_EQ(format_history_day(2932896), "9999-12-31");
  EXPECT_EQ(format_history_day(2932897), "10000-01-01");
  EXPECT_EQ(format_history_day(INT64_MAX), "unknown");
  EXPECT_EQ(format_history_day(INT64_MIN), "unknown");
}

TEST(TuningCacheCommand, ReportTemplate) {
  std::string_view page = tuning_history_report_template();
  EXPECT_EQ(page.size(), 5825u);
  // find and rfind agree only if the placeholder occurs at most once; the render check below shows
  // it is present.
  EXPECT_EQ(page.find("__HISTORY_DATA__"), page.rfind("__HISTORY_DATA__"));
  EXPECT_TRUE(page.ends_with("</script>\n</html>\n"));
  std::string rendered = render_tuning_history_report("{\"x\":1}");
  // The placeholder "__HISTORY_DATA__" is 16 characters and {"x":1} is 7, so rendering the
  // 5825-byte page gives 5825 - 16 + 7 = 5816 bytes.
  EXPECT_EQ(rendered.size(), 5825u - 16 + 7);
  EXPECT_NE(rendered.find("const history={\"x\":1};"), std::string::npos);
}

Result<std::string> run_request(const TuningCacheRequest& request) {
  std::string out;
  // The writer appends each piece and returns an empty Status, so only an error from the request
  // itself leaves through VEZ_TRY.
  VEZ_TRY(run_tuning_cache_request(request, [&](std::string_view text) -> Status {
    out += text;
    return {};
  }));
  return out;
}

TEST(TuningCacheCommand, ShowsWhatARunRecorded) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  record_tuning_event(*history, "a_kind_longer_than_eighteen", {{"x", "<&>"}});
  set_tuning_history_recommendation(*history, 5, false);
  finish_tuning_history_run(*history, true, {{"elapsed_ms", 2345}, {"files", 3}, {"bytes", 7}});
  // Releasing the history writes whatever is still buffered, so the command sees the finished run.
  history.reset();

  TuningCacheRequest list;
  auto listed = run_request(list);
  ASSERT_OK(listed);
  // One row is expected. 2345 ms shows as 2.345 seconds, WORKERS is the recommended 5, and EVENTS
  // is 3: start, the recorded event and finish.
  EXPECT_EQ(*listed, "ID\tDATE\tSTATUS\tSECONDS\tFILES\tBYTES\tWORKERS\tEVENTS\n" +
                         std::to_string(run) + "\t" + format_history_day(tuning_history_today()) +
                         "\tsuccess\t2.345\t3\t7\t5\t3\n");

  TuningCacheRequest show;
  show.kind = TuningCacheRequest::Kind::kShow;
  show.id = run;
  auto shown = run_request(show);
  ASSERT_OK(shown);
  EXPECT_NE(shown->find("\n  \"selected_workers\": 5,\n"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("s  a_kind_longer_than_eighteen {\"x\":\"<&>\"}\n"), std::string::npos)
      << *shown;
  EXPECT_NE(shown->find("s  start              {}\n"), std::string::npos) << *shown;

  show.html = true;
  auto page = run_request(show);
  ASSERT_OK(page);
  EXPECT_EQ(page->find("<&>"), std::string::npos);
  EXPECT_NE(page->find("\\u003c\\u0026>"), std::string::npos);

  // An id with no matching run is an error that names the id.
  show.id = 99;
  EXPECT_ERROR_TEXT(run_request(show), "no transfer 99 in tuning history");
}

}  // namespace
}  // namespace vez
