/*
 * Checks validate_mapping_path against one path per rule and confirms that the first rule broken
 * decides the message. Each message begins with the caller's label, such as `--as`, `dst` or
 * `src`.
 */
#include "mapping/mapping_path.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(ValidateMappingPath, RulesInOrder) {
  // Only a whole component equal to `.` or `..` is refused, so `a..b`, `dir/.hidden` and `~` all
  // pass.
  for (const char* ok : {"a", "a/b", "dir/.hidden", "a..b", "~"}) {
    EXPECT_OK(validate_mapping_path(ok, "--as"));
  }
  EXPECT_ERROR_TEXT(validate_mapping_path("", "--as"), "--as path is empty");
  EXPECT_ERROR_TEXT(validate_mapping_path("/etc", "dst"),
                    "dst path \"/etc\" is absolute; mapping entries are root-relative");
  // Absolute wins over NUL; NUL wins over bad components.
  EXPECT_ERROR_TEXT(validate_mapping_path(std::string("/a\0", 3), "src"),
                    "src path \"/a\\0\" is absolute; mapping entries are root-relative");
  // This path is relative, so the NUL check is reached before the component check. The leading `.`
  // component would fail otherwise.
  EXPECT_ERROR_TEXT(validate_mapping_path(std::string("./a\0", 4), "src"), "src path contains NUL");
  for (const char* bad : {"a//b", "a/", ".", "..", "a/./b", "a/.."}) {
    EXPECT_ERROR_TEXT(
        validate_mapping_path(bad, "--as"),
        "--as path \"" + std::string(bad) + "\" contains an empty, `.`, or `..` component");
  }
  // The message shows the invalid byte 0xff as the UTF-8 replacement character, and the `..`
  // component still decides the error.
  EXPECT_ERROR_TEXT(validate_mapping_path("a/\xff/..", "dst"),
                    "dst path \"a/\xEF\xBF\xBD/..\" contains an empty, `.`, or `..` component");
}

}  // namespace
}  // namespace vez
