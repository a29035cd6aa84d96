// Reading what a copy-family front end answered, for unit tests that link
// the command-line library: the invocation, its own refusal, or the
// parser's ending (help, version or a parser refusal).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "testing/test_util.h"

namespace vez::testing {

// The ids of a command's arguments, in order.
inline std::vector<std::string> arg_ids(const Command& cmd) {
  std::vector<std::string> out;
  for (const Arg& arg : cmd.args) out.push_back(arg.id);
  return out;
}

// The text of the front end's own refusal ("" and a test failure when it
// answered otherwise).
inline std::string refusal_text(const FrontEndResult& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "";
  const Error* error = std::get_if<Error>(&result.error().what);
  EXPECT_NE(error, nullptr);
  return error ? error->to_string() : "";
}

// The parser's ending the front end answered with (status -1 and a test
// failure when it did not end that way).
inline ParserExit parser_exit(const FrontEndResult& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return ParserExit{"", -1};
  const ParserExit* exit = std::get_if<ParserExit>(&result.error().what);
  EXPECT_NE(exit, nullptr);
  return exit ? *exit : ParserExit{"", -1};
}

}  // namespace vez::testing
