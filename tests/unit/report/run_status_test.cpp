// The one table of copy statuses: exit codes and both wordings.
#include "report/run_status.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// The default wording matches kTrees; the S3 wording differs only for kAborted, which reads
// "failed".
TEST(RunStatusTest, ExitCodesAndTextsOfBothKindsOfCopy) {
  struct Case {
    CopyStatus status;
    int code;
    std::string_view trees;
    std::string_view s3;
  };
  const Case cases[] = {
      {CopyStatus::kSuccess, 0, "success", "success"},
      {CopyStatus::kPartial, 23, "partial", "partial"},
      {CopyStatus::kRefused, 25, "refused", "refused"},
      {CopyStatus::kAborted, 1, "aborted", "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_status_exit_code(c.status), c.code) << c.trees;
    EXPECT_EQ(copy_status_text(c.status), c.trees);
    EXPECT_EQ(copy_status_text(c.status, StatusWording::kTrees), c.trees);
    EXPECT_EQ(copy_status_text(c.status, StatusWording::kS3), c.s3);
  }
}

// Precedence: stopped gives kAborted whatever else holds; otherwise any error count above 0 gives
// kPartial even when refused; then refusal gives kRefused; else kSuccess. For example, (false, 1,
// true) is kPartial.
TEST(RunStatusTest, ACopyBetweenTreesChecksStoppedThenErrorsThenRefusal) {
  struct Case {
    bool stopped;
    uint64_t errors;
    bool refused;
    CopyStatus status;
  };
  const Case cases[] = {
      {true, 0, false, CopyStatus::kAborted}, {true, 2, true, CopyStatus::kAborted},
      {false, 1, true, CopyStatus::kPartial}, {false, 5, false, CopyStatus::kPartial},
      {false, 0, true, CopyStatus::kRefused}, {false, 0, false, CopyStatus::kSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_copy_status(c.stopped, c.errors, c.refused), c.status)
        << c.stopped << " " << c.errors << " " << c.refused;
  }
}

}  // namespace
}  // namespace vez
