/*
 * Checks the tuning-cache command definition and its registration. Parsing shows a default of 50
 * for list's limit, and exit status 2 for a negative show argument or a missing subcommand.
 */
#include "cli/tuning_cache_front_end.h"

#include <gtest/gtest.h>

#include "cli/command_registry.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(TuningCacheFrontEnd, Definition) {
  const Command cmd = tuning_cache_command();
  ASSERT_OK(check_command_definition(cmd));
  EXPECT_EQ(cmd.about, "Inspect and clear local transfer tuning history");
  EXPECT_TRUE(cmd.subcommand_required);
  std::vector<std::string> names;
  for (const Command& sub : cmd.subcommands) names.push_back(sub.name);
  // The subcommands must appear in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"list", "show", "export", "clear"}));
  EXPECT_TRUE(registered_definition(RegisteredCommand::kTuningCache).has_value());

  const std::vector<std::string> list = {"list"};
  auto parsed = parse_command_line(cmd, list);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->subcommand()->one_unsigned("limit"), 50u);
  const std::vector<std::string> show = {"show", "-1"};
  EXPECT_EQ(parse_command_line(cmd, show).error().status, 2);
  const std::vector<std::string> none = {};
  // With subcommand_required set, an empty command line is refused with status 2, the same status
  // as for a bad argument.
  EXPECT_EQ(parse_command_line(cmd, none).error().status, 2);
}

}  // namespace
}  // namespace vez
