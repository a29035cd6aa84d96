// Copies between two remote hosts as parsed command lines request them:
// which copies are, and the delegated command line their requests give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/copy_request_builder.h"
#include "cli/front_ends.h"
#include "front_end_results.h"
#include "remote_to_remote/delegated_arguments.h"

namespace vez {
namespace {

// Parses cp words. On a refusal it records a nonfatal failure with the refusal text and returns a
// default NativeInvocation, so the calling expectation still runs against that empty record.
NativeInvocation parsed(std::vector<std::string> words) {
  FrontEndResult result = parse_cp(words);
  if (!result) {
    ADD_FAILURE() << testing::refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

// Joins with " | " so that word boundaries stay visible: {"ssh -a", "x"} gives "ssh -a | x", which
// a plain space join could not tell apart from three words.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " | ") + w;
  return out;
}

// A copy counts only when --from and --to name different remote endpoints. Adding --coordinate-at
// local, giving the same user@host on both sides, or using a local source each makes it not count.
TEST(RemoteToRemote, RecognisesCopiesBetweenTwoHosts) {
  EXPECT_TRUE(is_remote_coordinated_copy(parsed({"--from", "srcu@a", "t", "--to", "dstu@b", "--into", "d"})));
  EXPECT_FALSE(is_remote_coordinated_copy(
      parsed({"--from", "srcu@a", "t", "--to", "dstu@b", "--into", "d", "--coordinate-at", "local"})));
  EXPECT_FALSE(is_remote_coordinated_copy(parsed({"--from", "srcu@a", "t", "--to", "srcu@a", "--into", "d"})));
  EXPECT_FALSE(is_remote_coordinated_copy(parsed({"t", "--to", "dstu@b", "--into", "d"})));
}

TEST(RemoteToRemote, DelegatedArgumentsGolden) {
  // An operand with a space and a quote travels as base64; -n, -q and two
  // -v make one group.
  NativeInvocation inv = parsed({"--from", "srcu@a", "My Photo's", "--to", "dstu@b:2222", "--into", "d e",
                                 "-n", "-q", "-v", "-v", "--hash", "--prune"});
  DelegationPlan plan;
  plan.mode.kind = AgentForwardingMode::Kind::kBrokered;
  plan.peer_ssh_command = "PEER-SSH";
  plan.peer_user_override = "realdst";
  plan.peer_host_override = "b.example";
  auto args = build_delegated_arguments(build_remote_to_remote_request(inv), plan);
  ASSERT_TRUE(args) << args.error().to_string();
  // --integrity-checking=transfer=off, --tcp-ports=47600-47699 and --no-progress are added even
  // though the command line has none of them. The source operand and the --into value appear only
  // in encoded form after --src and --into.
  EXPECT_EQ(joined(*args),
            "cp | --delegated-operands-b64 | -nqvv | --hash | --integrity-checking=transfer=off | "
            "--prune | --tcp-ports=47600-47699 | --rsh | PEER-SSH | --no-progress | --src | "
            "TXkgUGhvdG8ncw | --to | realdst@b.example:2222 | --into | ZCBl");
  // No delegated word may contain a single quote, even though the source operand "My Photo's" had
  // one.
  for (const std::string& w : *args) EXPECT_EQ(w.find('\''), std::string::npos) << w;
}

TEST(RemoteToRemote, DelegatedArgumentsByMode) {
  // One request, built once, is delegated under each plan below, so only the plan causes the
  // differences.
  const RemoteToRemoteRequest request = build_remote_to_remote_request(
      parsed({"--from", "a", "/x/t", "--to", "b", "--as", "/y", "--integrity-checking=compare=sha256"}));
  struct Case {
    AgentForwardingMode::Kind kind;
    bool at_destination;
    std::string expected;
  };
  // When mode is disabled and coordination is not at the destination, the rsh is plain "ssh -a"
  // and the destination is passed with --to b. With full agent coordinated at the destination, the
  // rsh gains the IdentityAgent and IdentitiesOnly options, --from a names the source host, and
  // --to disappears.
  const std::vector<Case> cases = {
      {AgentForwardingMode::Kind::kDisabled, false,
       "cp | --delegated-operands-b64 | --integrity-checking=compare=sha256 | "
       "--integrity-checking=transfer=off | --tcp-ports=47600-47699 | --rsh | ssh -a | --src | "
       "L3gvdA | --to | b | --as | L3k"},
      {AgentForwardingMode::Kind::kFullAgent, true,
       "cp | --delegated-operands-b64 | --integrity-checking=compare=sha256 | "
       "--integrity-checking=transfer=off | --tcp-ports=47600-47699 | --rsh | ssh -a -o "
       "IdentityAgent=SSH_AUTH_SOCK -o IdentitiesOnly=no | --from | a | --src | L3gvdA | --as | L3k"},
  };
  for (const Case& c : cases) {
    DelegationPlan plan;
    plan.mode.kind = c.kind;
    plan.coordinate_at_destination = c.at_destination;
    EXPECT_EQ(joined(build_delegated_arguments(request, plan).value()), c.expected);
  }
  // A default plan with only results_stream set yields an error instead of arguments, and its full
  // text is compared.
  DelegationPlan with_results;
  with_results.results_stream = true;
  EXPECT_EQ(build_delegated_arguments(request, with_results).error().to_string(),
            "--results with a direct remote-to-remote copy needs a command-restricted receiver "
            "enrollment (its verified receipt is the stream) or --coordinate-at local to route "
            "the transfer through this machine");
}

}  // namespace
}  // namespace vez
