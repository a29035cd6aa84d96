// The exit status and status text of a finished S3 copy.
#include <gtest/gtest.h>

#include "s3/s3_command.h"

namespace vez {
namespace {

// Copied with no entry errors gives 0 "success", and copied with any errors gives 23 "partial".
// Refused deletions give 25 "refused" and anything else gives 1 "failed". Refused deletions
// outrank failed entries, and the error count matters only when the copy finished.
TEST(S3CopyStatusTest, FailedEntriesRefusedDeletionsAndFailedCopiesHaveTheirOwnStatus) {
  struct Case {
    const char* what;
    bool copied;
    uint64_t errors;
    bool deletions_refused;
    S3CopyStatus status;
  };
  const Case cases[] = {
      {"every entry copied", true, 0, false, {0, "success"}},
      {"one entry failed", true, 1, false, {23, "partial"}},
      {"many entries failed", true, 1000, false, {23, "partial"}},
      {"the deletions were refused", false, 0, true, {25, "refused"}},
      {"the deletions were refused after failed entries", false, 3, true, {25, "refused"}},
      {"the copy failed as a whole", false, 0, false, {1, "failed"}},
      {"the copy failed after failed entries", false, 2, false, {1, "failed"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_s3_copy_status(c.copied, c.errors, c.deletions_refused), c.status) << c.what;
  }
}

}  // namespace
}  // namespace vez
