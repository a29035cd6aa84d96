/*
 * Checks the destination capacity preflight against capacity records. Each record holds required
 * logical bytes, destination objects, available bytes and an optional free inode count.
 * capacity_is_short gives the verdict. Only short records go on to check_destination_capacity,
 * whose error must carry ENOSPC and list each shortfall, bytes first, joined by a semicolon. The
 * dry-run summary line is built from the same record.
 */
#include "copy/capacity.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vez {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(CapacityPreflight, BytesAndInodesWithTheirMargin) {
  struct Case {
    CapacityRecord record;
    bool short_of_room;
    const char* problems;
  };
  // Inodes carry a margin and bytes do not: 1,000 objects fail against 1,050 free inodes but pass
  // against 1,064, while 5 B required against 5 B available passes and 6 B fails.
  const Case cases[] = {
      {{10 * kGiB, 1, 9 * kGiB, std::nullopt},
       true,
       "10.0 GiB of logical file data is required but only 9.00 GiB is available"},
      {{0, 1000, 1, 1050},
       true,
       "1,000 destination objects are required but only 1,050 inodes are available"},
      {{0, 1000, 1, 1064}, false, ""},
      {{5, 0, 5, std::nullopt}, false, ""},
      {{6, 2, 5, 10},
       true,
       "6 B of logical file data is required but only 5 B is available; 2 destination objects "
       "are required but only 10 inodes are available"},
      // The margin saturates instead of wrapping round.
      {{0, UINT64_MAX - 10, 0, UINT64_MAX - 1},
       true,
       "18,446,744,073,709,551,605 destination objects are required but only "
       "18,446,744,073,709,551,614 inodes are available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problems);
    EXPECT_EQ(capacity_is_short(c.record), c.short_of_room);
    // An error is built only for short records, since its text must match the case's problem list.
    if (!c.short_of_room) continue;
    Error e = check_destination_capacity(c.record);
    EXPECT_EQ(e.os_code(), ENOSPC);
    EXPECT_EQ(e.to_string(), std::string("fresh destination capacity preflight failed: ") +
                                 c.problems + ": No space left on device (os error 28)");
  }
}

// 40 objects against 100 inodes is insufficient but 36 passes; in the third line the byte
// shortfall, 8 KiB against 4 KiB, already makes the verdict insufficient.
TEST(CapacityPreflight, DryRunLineVerdicts) {
  EXPECT_EQ(capacity_summary_line({1024, 40, 4096, 100}),
            "  capacity: 1.00 KiB logical data required; 4.00 KiB available; 40 destination "
            "objects; 100 inodes available (insufficient)");
  EXPECT_EQ(capacity_summary_line({1024, 36, 4096, 100}),
            "  capacity: 1.00 KiB logical data required; 4.00 KiB available; 36 destination "
            "objects; 100 inodes available (appears sufficient)");
  EXPECT_EQ(capacity_summary_line({8192, 1234, 4096, std::nullopt}),
            "  capacity: 8.00 KiB logical data required; 4.00 KiB available; 1,234 destination "
            "objects; free inode count unavailable (insufficient)");
}

}  // namespace
}  // namespace vez
