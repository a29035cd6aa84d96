/*
 * Tests startup helpers. open_file_limit_target decides whether and how far to raise the soft
 * open-file limit. capture_default_option_variables reads the per-command default-option variables
 * and removes them from the environment. insert_default_options splits a captured value as shell
 * words and inserts them after the matching subcommand.
 */
#include "cli/startup.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(OpenFileLimit, Target) {
  const uint64_t inf = RLIM_INFINITY;
  struct Case {
    OpenFileLimits current;
    int64_t ceiling;
    std::optional<uint64_t> expected;
  };
  // The first two rows are a finite hard limit: it is the target when the soft limit is lower, and
  // nothing is done when the soft limit already exceeds it. With an infinite hard limit the target
  // is the ceiling, but 2000000 is held to 1048576, and a soft limit already at 1048576 needs no
  // change.
  const Case cases[] = {
      {{256, 4096}, 10240, 4096},
      {{20000, 4096}, 10240, std::nullopt},
      {{256, inf}, 10240, 10240},
      {{256, inf}, 2000000, 1048576},
      {{1048576, inf}, 2000000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_file_limit_target(c.current, c.ceiling), c.expected)
        << c.current.soft << "/" << c.current.hard << " ceiling " << c.ceiling;
  }
}

TEST(DefaultOptions, CaptureRemovesVariables) {
  ::setenv("VEZ_CP_OPTIONS", "", 1);
  ::setenv("VEZ_RM_OPTIONS", "-v", 1);
  ::unsetenv("VEZ_RSYNC_OPTIONS");
  // A variable set to an empty string still counts as captured, an unset one does not, and both
  // captured variables are gone from the environment afterwards.
  auto captured = capture_default_option_variables();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].command, "cp");
  EXPECT_EQ(captured[0].value, "");
  EXPECT_EQ(captured[1].variable, "VEZ_RM_OPTIONS");
  EXPECT_EQ(std::getenv("VEZ_CP_OPTIONS"), nullptr);
  EXPECT_EQ(std::getenv("VEZ_RM_OPTIONS"), nullptr);
}

TEST(DefaultOptions, InsertAfterSubcommand) {
  std::vector<CapturedDefaultOptions> captured = {
      {"cp", "VEZ_CP_OPTIONS", "--dry-run -v"},
      {"rsync", "VEZ_RSYNC_OPTIONS", "--exclude 'a b'"},
      {"rm", "VEZ_RM_OPTIONS", "\""},
  };
  std::vector<std::string> cp = {"vez", "cp", "a", "b"};
  ASSERT_OK(insert_default_options(captured, cp));
  // The words go straight after the subcommand and before its operands.
  EXPECT_EQ(cp, (std::vector<std::string>{"vez", "cp", "--dry-run", "-v", "a", "b"}));

  std::vector<std::string> rsync = {"vez", "rsync", "x"};
  ASSERT_OK(insert_default_options(captured, rsync));
  // Shell quoting groups 'a b' into a single word.
  EXPECT_EQ(rsync, (std::vector<std::string>{"vez", "rsync", "--exclude", "a b", "x"}));

  std::vector<std::string> rm = {"vez", "rm", "--src", "a"};
  // A lone double quote is refused, and the message names the variable.
  EXPECT_ERROR_TEXT(insert_default_options(captured, rm),
                    "VEZ_RM_OPTIONS is not a valid shell word list: missing closing quote");

  std::vector<std::string> other = {"vez", "map"};
  ASSERT_OK(insert_default_options(captured, other));
  // A subcommand with no captured entry is left unchanged.
  EXPECT_EQ(other.size(), 2u);
}

TEST(DefaultOptions, InvalidUtf8Refused) {
  std::vector<CapturedDefaultOptions> captured = {{"cp", "VEZ_CP_OPTIONS", "\xff"}};
  std::vector<std::string> cp = {"vez", "cp"};
  EXPECT_ERROR_TEXT(insert_default_options(captured, cp), "VEZ_CP_OPTIONS is not valid UTF-8");
}

}  // namespace
}  // namespace vez
