// The return helpers of a forwarded authorization, run as vez runs them:
// what the receiver (`vez --return-receiver`, its request on standard
// input) refuses before it grants anything, answered on standard output as
// the sender reads it, and the target `--return-connect` refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destination/frames.h"
#include "destination/messages.h"
#include "testing/helper_process.h"
#include "testing/run_program.h"

namespace vez {
namespace {

std::string framed(std::string_view body) {
  std::string out;
  EXPECT_TRUE(destination::append_frame(out, body, destination::kNamedMessageLimit,
                                        destination::kNamedMessageLabel));
  return out;
}

TEST(ReturnReceiver, RefusesBeforeItGrantsAnything) {
  const std::string vez = testing::vez_program();
  destination::HelperRequest other_build;
  other_build.identity = "another build";
  other_build.request.destination = "~/d";
  struct Case {
    const char* what;
    std::string input;
    std::string error;  // also the reply the sender reads
  };
  const std::vector<Case> cases = {
      {"a helper of another build", framed(destination::write_helper_request(other_build)),
       "return helper build mismatch"},
      {"a request that is no helper request", framed("{\"version\":1}"),
       "missing field `identity` at line 1 column 13"},
      {"no request at all", "", "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    const testing::ProgramRun run = testing::run_program({vez, "--return-receiver"}, c.input);
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.err, "vez: " + c.error + "\n") << c.what;
    EXPECT_EQ(run.out,
              framed(destination::write_destination_reply(destination::ReplyError{c.error})))
        << c.what;
  }
}

// The target travels as URL-safe Base64 of its text; what is not a target
// starts no ssh.
TEST(ReturnConnect, RefusesWhatIsNoTarget) {
  const testing::ProgramRun run =
      testing::run_program({testing::vez_program(), "--return-connect", "_w"});  // "\xff"
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vez: invalid return target\n");
}

}  // namespace
}  // namespace vez
