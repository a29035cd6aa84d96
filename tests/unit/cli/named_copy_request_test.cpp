// The request the approval of a copy to a named destination gets from
// parsed command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/copy_request_builder.h"
#include "cli/front_ends.h"
#include "front_end_results.h"

namespace vez {
namespace {

// Runs one front-end parser over the words and unwraps the invocation. A refusal records a
// non-fatal failure with the refusal text and returns a default-constructed invocation, so the
// test goes on and its own expectations fail instead of the test reading an empty result.
NativeInvocation parsed(FrontEndResult (*parse)(std::span<const std::string>),
                        std::vector<std::string> words) {
  FrontEndResult result = parse(words);
  if (!result) {
    ADD_FAILURE() << testing::refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

TEST(NamedCopyRequest, CarriesOperandsAndTheOptionsANamedDestinationOwns) {
  // --to applies its endpoint only to the --into operand: "d" gets host "@home" and is the one
  // operand marked as destination. --rsh and --preserve=ownership show up in given, workers=3 is
  // read out of --performance-tuning, and a single -v gives verbose 1.
  const NamedCopyRequest r = build_named_copy_request(
      parsed(parse_cp, {"f", "--to", "@home", "--into", "d", "--rsh", "ssh", "--performance-tuning",
                        "workers=3", "--preserve=ownership", "-v"}));
  EXPECT_EQ(r.command, NamedCopyCommand::kCp);
  ASSERT_EQ(r.operands.size(), 2u);
  EXPECT_EQ(r.operands[0].path, "f");
  EXPECT_FALSE(r.operands[0].endpoint);
  EXPECT_FALSE(r.operands[0].destination);
  EXPECT_EQ(r.operands[1].path, "d");
  ASSERT_TRUE(r.operands[1].endpoint);
  EXPECT_EQ(r.operands[1].endpoint->host, "@home");
  EXPECT_TRUE(r.operands[1].destination);
  EXPECT_EQ(r.auth_from, NamedAuthFrom::kAuto);
  EXPECT_TRUE(r.given.rsh);
  EXPECT_TRUE(r.given.ownership);
  EXPECT_FALSE(r.given.vez_path || r.given.detach || r.given.tcp_plain || r.given.peer_auth ||
               r.given.coordinate_at || r.given.restricted_grant || r.given.inplace);
  EXPECT_EQ(r.workers, 3u);
  EXPECT_FALSE(r.receipt_hashes);
  EXPECT_EQ(r.verbose, 1);
  EXPECT_TRUE(r.grant.preserve_owner);
}

TEST(NamedCopyRequest, AuthFromAndRsyncOperands) {
  // A value after "@" selects kNamed and is stored without the "@", while "ssh" selects kSsh. For
  // rsync, the positional words are kept exactly as typed in rsync_operands.
  const NamedCopyRequest named = build_named_copy_request(
      parsed(parse_cp, {"f", "--to", "u@b", "--into", "d", "--auth-from", "@home"}));
  EXPECT_EQ(named.auth_from, NamedAuthFrom::kNamed);
  EXPECT_EQ(named.auth_from_name, "home");
  const NamedCopyRequest ssh = build_named_copy_request(
      parsed(parse_cp, {"f", "--to", "u@b", "--into", "d", "--auth-from", "ssh"}));
  EXPECT_EQ(ssh.auth_from, NamedAuthFrom::kSsh);
  const NamedCopyRequest rsync =
      build_named_copy_request(parsed(parse_rsync, {"-r", "f", "@home:d/"}));
  EXPECT_EQ(rsync.command, NamedCopyCommand::kRsync);
  EXPECT_EQ(rsync.rsync_operands, (std::vector<std::string>{"f", "@home:d/"}));
}

}  // namespace
}  // namespace vez
