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

TEST(NamedCopyRequest, CarriesWhatTheGrantHoldsTheCopyTo) {
  const NamedCopyRequest r = build_named_copy_request(
      parsed(parse_cp, {"-C", "src", "--mapping", "m", "--to", "@home", "--into-new", "d",
                        "--follow", "--resource-limits", "bandwidth=4M", "--tcp-congestion", "reno",
                        "--integrity-checking", "transfer=sha256"}));
  EXPECT_EQ(r.mapping, "m");
  EXPECT_TRUE(r.follow_mapping_links);
  EXPECT_EQ(r.grant.bandwidth_bytes_per_second, 4u << 20);
  EXPECT_EQ(r.grant.tcp_congestion, "reno");
  EXPECT_EQ(r.grant.hash_policy,
            (HashPolicy{HashAlgorithm::kBlake3, true, HashAlgorithm::kSha256}));
  EXPECT_EQ(r.grant.root_existence, attest::RootExistence::kNew);
  const NamedCopyRequest pruning = build_named_copy_request(
      parsed(parse_cp, {"f", "--to", "@home", "--into", "d", "--prune", "--max-delete", "3"}));
  EXPECT_TRUE(pruning.grant.delete_requested);
  EXPECT_EQ(pruning.grant.max_delete, 3u);

  // Each placement says what the receiver holds the destination to.
  const std::vector<std::pair<std::string, attest::RootExistence>> placements = {
      {"--into", attest::RootExistence::kAny},
      {"--as", attest::RootExistence::kAny},
      {"--into-existing", attest::RootExistence::kExisting},
      {"--as-new", attest::RootExistence::kNew},
      {"--as-existing", attest::RootExistence::kExisting},
  };
  for (const auto& [placement, existence] : placements) {
    const NamedCopyRequest p =
        build_named_copy_request(parsed(parse_cp, {"f", "--to", "@home", placement, "d"}));
    EXPECT_EQ(p.grant.root_existence, existence) << placement;
    EXPECT_FALSE(p.mapping) << placement;
    EXPECT_EQ(p.grant.bandwidth_bytes_per_second, 0u) << placement;
  }
}

TEST(NamedCopyRequest, AuthFromAndRsyncOperands) {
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
