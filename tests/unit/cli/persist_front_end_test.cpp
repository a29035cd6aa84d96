/*
 * Checks the persist command definition: its name, about text, required subcommand with help when
 * one is missing, the order of its six subcommands, and its registration. It then runs argument
 * lists through the parser, which must accept each one or refuse it with status 2. Last, it checks
 * the default --timeout that connect gets.
 */
#include "cli/persist_front_end.h"

#include <gtest/gtest.h>

#include "cli/command_registry.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(PersistFrontEnd, Definition) {
  const Command cmd = persist_command_definition();
  ASSERT_OK(check_command_definition(cmd));
  EXPECT_EQ(cmd.name, "vez persist");
  EXPECT_EQ(cmd.about, "Manage persistent SSH connections, receiving, and return destinations");
  EXPECT_TRUE(cmd.subcommand_required);
  EXPECT_TRUE(cmd.help_on_missing_subcommand);
  std::vector<std::string> names;
  for (const Command& sub : cmd.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"receive", "destinations", "connect", "on", "off",
                                             "status"}));
  EXPECT_TRUE(registered_definition(RegisteredCommand::kPersist).has_value());

  struct Case {
    std::vector<std::string> words;
    // Zero means the words must parse; any other value is the error status the refusal must carry.
    int refused;  // 0: parses
  };
  // --timeout accepts 1 through 3600, so 0 and 3601 are refused. connect needs a host, and
  // --vez-path cannot be given with --no-bootstrap. off and status take --pscope in any position,
  // but on refuses it. An empty list fails because a subcommand is required.
  const Case cases[] = {
      {{"connect", "h"}, 0},
      {{"connect", "h", "--timeout", "3600"}, 0},
      {{"connect", "h", "--timeout", "1"}, 0},
      {{"connect", "h", "--timeout", "0"}, 2},
      {{"connect", "h", "--timeout", "3601"}, 2},
      {{"connect"}, 2},
      {{"connect", "h", "--vez-path", "p", "--no-bootstrap"}, 2},
      {{"status", "--json", "--pscope", "p"}, 0},
      {{"status", "--pscope", "p", "--json"}, 0},
      {{"on", "--pscope", "p"}, 2},
      {{"off", "--pscope", "p"}, 0},
      {{}, 2},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_line(cmd, c.words);
    if (c.refused == 0) {
      // Case has no name, so only the word count tells which row failed.
      EXPECT_TRUE(parsed.has_value()) << c.words.size();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.words.size();
      EXPECT_EQ(parsed.error().status, c.refused);
    }
  }
  const std::vector<std::string> plain = {"connect", "h"};
  auto parsed = parse_command_line(cmd, plain);
  ASSERT_TRUE(parsed.has_value());
  // No --timeout was given, yet one_unsigned returns 30, so the parser itself fills in the
  // default.
  EXPECT_EQ(parsed->subcommand()->one_unsigned("timeout"), 30u);
}

}  // namespace
}  // namespace vez
