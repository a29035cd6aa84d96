/*
 * Tests the text helpers behind detailed completion rows: the ten-character mode string, the size
 * and UTC minute texts, and whole rows built from real entries in a temporary directory, including
 * one name that does not exist.
 */
#include "worker/detail_rows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vez {
namespace {

TEST(DetailRowsTest, ModeStrings) {
  struct Case {
    uint32_t mode;
    const char* text;
  };
  // Lowercase s or t means the execute bit beneath it is set and uppercase means it is not, as
  // 0104755 against 0104644 shows; a type outside the known set gives a leading question mark.
  for (const Case& c : {Case{0104755, "-rwsr-xr-x"}, Case{0104644, "-rwSr--r--"},
                        Case{041777, "drwxrwxrwt"}, Case{041776, "drwxrwxrwT"},
                        Case{022755, "crwxr-sr-x"}, Case{042755, "drwxr-sr-x"},
                        Case{0120777, "lrwxrwxrwx"}, Case{010600, "prw-------"},
                        Case{060640, "brw-r-----"}, Case{0140755, "srwxr-xr-x"},
                        Case{0070644, "?rw-r--r--"}}) {
    EXPECT_EQ(format_mode_string(c.mode), c.text) << std::oct << c.mode;
  }
}

TEST(DetailRowsTest, SizesAndTimes) {
  EXPECT_EQ(format_size_text(0), "0 B");
  EXPECT_EQ(format_size_text(1023), "1023 B");
  EXPECT_EQ(format_size_text(1024), "1.0 KiB");
  // 1280 is 1.25 KiB and prints as 1.2, and 1048575 rounds up to 1024.0 KiB rather than switching
  // to MiB, so the unit is picked from the raw value before rounding.
  EXPECT_EQ(format_size_text(1280), "1.2 KiB");
  EXPECT_EQ(format_size_text(1536), "1.5 KiB");
  EXPECT_EQ(format_size_text(1048575), "1024.0 KiB");
  EXPECT_EQ(format_size_text(1048576), "1.0 MiB");
  EXPECT_EQ(format_size_text(UINT64_MAX), "16.0 EiB");
  EXPECT_EQ(format_utc_minute(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(format_utc_minute(1714558920), "2024-05-01 10:22 UTC");
}

TEST(DetailRowsTest, RowsAreAlignedOverThePresentEntries) {
  testing::TempDir tmp;
  tmp.write("small", "abc");
  tmp.write("big", std::string(1536, 'x'));
  ASSERT_EQ(::mkdir(tmp.join("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("no/such/target", tmp.join("link").c_str()), 0);
  ASSERT_EQ(::chmod(tmp.join("small").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(tmp.join("big").c_str(), 0600), 0);
  // Changing ownership to uid 0 or 4242 needs privilege, so this test passes only when run with
  // it.
  ASSERT_EQ(::chown(tmp.join("big").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(tmp.join("small").c_str(), 4242, 0), 0);
  for (const char* name : {"small", "big", "dir"}) {
    struct timespec times[2] = {{0, 0}, {1714558920, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of the entry itself; for the link below it puts the
    // link's own time at the epoch.
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.join(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  struct timespec link_times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.join("link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  // gone never exists, so its row is the placeholder text, while the other rows still line up.
  std::vector<std::string> names = {"big", "dir", "gone", "link", "small"};
  auto rows = format_completion_detail_rows(tmp.path(), names);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "-rw------- root root 1.5 KiB 2024-05-01 10:22 UTC");
  EXPECT_TRUE(rows[1].starts_with("drwxr-xr-x root root       \xE2\x80\x94 2024-05-01 10:22 UTC"))
      << rows[1];
  EXPECT_EQ(rows[2], "[metadata unavailable]");
  EXPECT_EQ(rows[3],
            "lrwxrwxrwx root root       \xE2\x80\x94 1970-01-01 00:00 UTC -> no/such/target");
  // The uid 4242 appears as a number padded to the owner column, and the size is right-aligned to
  // the widest size, 1.5 KiB.
  EXPECT_EQ(rows[4], "-rw-r--r-- 4242 root     3 B 2024-05-01 10:22 UTC");
  EXPECT_TRUE(format_completion_detail_rows(tmp.path(), {}).empty());
}

}  // namespace
}  // namespace vez
