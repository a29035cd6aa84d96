// Copies between two remote hosts driven through their typed request: what
// is refused before the coordinator starts, and the delegated command line
// a request gives.
#include "remote_to_remote/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_to_remote/delegated_arguments.h"

namespace vez {
namespace {

// Fields the caller leaves out stay std::nullopt, so an endpoint carries only the user and port a
// case names.
CopyEndpoint host(std::string name, std::optional<std::string> user = std::nullopt,
                  std::optional<uint16_t> port = std::nullopt) {
  return CopyEndpoint{std::move(name), std::move(user), port};
}

// "srcu@a" holds the source tree "t"; it goes into "d" on "dstu@b".
RemoteToRemoteRequest between_two_hosts() {
  // Every case starts from this valid request and changes one thing, so each refusal or argument
  // difference is caused by that change.
  RemoteToRemoteRequest r;
  r.sources.push_back(CopySource{"t", host("a", "srcu"), SourceSelectorKind::kPath});
  r.destination = CopyDestination{"d", host("b", "dstu")};
  r.placement = PlacementKind::kInto;
  return r;
}

// Joins with " | " rather than a space, so a word containing spaces, such as "ssh -a", stays
// recognisable as one word.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " | ") + w;
  return out;
}

// Each case turns the valid request into one the driver must refuse, and the exact error text is
// compared, so rewording a message means updating its case. `change` is a plain function pointer,
// so these lambdas cannot capture anything.
TEST(RemoteToRemoteDriver, RefusesBeforeTheCoordinatorStarts) {
  struct Case {
    const char* what;
    void (*change)(RemoteToRemoteRequest&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a local destination",
       [](RemoteToRemoteRequest& r) { r.destination.endpoint.reset(); },
       "a copy between two hosts needs sources on one host and a destination on another"},
      {"sources on two hosts",
       [](RemoteToRemoteRequest& r) {
         // Adds a second source on host "c" while the first stays on "a".
         r.sources.push_back(CopySource{"u", host("c"), SourceSelectorKind::kPath});
       },
       "all sources must be on the same host"},
      {"coordinated at the destination under the restricted login",
       [](RemoteToRemoteRequest& r) { r.coordinate_at_destination = true; },
       "--coordinate-at dst requires a read-restricted source enrollment, which is not "
       "implemented yet; use --peer-auth broker, --peer-auth own-credentials with the "
       "coordinator's own credentials for the peer, or an explicit --rsh policy"},
      {"detached with a brokered agent",
       [](RemoteToRemoteRequest& r) {
         // The expected message names host "a", which is taken from the request's source endpoint.
         r.detach = true;
         r.peer_login = PeerLogin::kBroker;
       },
       "a constrained agent exists only while vez is attached; --detach requires --peer-auth "
       "own-credentials and credentials on a, or an explicit --rsh policy"},
      {"receiver limits without a restricted receiver",
       [](RemoteToRemoteRequest& r) {
         // Own-credentials login does not use the enrolled receiver, so the receiver limits have
         // nothing to apply to.
         r.peer_login = PeerLogin::kOwnCredentials;
         r.receiver_limits_given = true;
       },
       "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
       "command-restricted receiver, but this transfer does not use the enrolled receiver"},
      {"results without a restricted receiver",
       [](RemoteToRemoteRequest& r) {
         // An explicit --rsh together with --results is refused, because the results would need a
         // restricted receiver's receipt.
         r.rsh = "ssh";
         r.results = ResultsOptions{};
       },
       "--results with a direct remote-to-remote copy needs a command-restricted receiver "
       "enrollment (its verified receipt is the stream) or --coordinate-at local to route the "
       "transfer through this machine"},
      {"no placement",
       [](RemoteToRemoteRequest& r) {
         // --rsh is set here as well, and removing the placement is the change that triggers the
         // refusal.
         r.rsh = "ssh";
         r.placement = PlacementKind::kNone;
       },
       "native transfer is missing explicit placement"},
      {"a manifest that cannot be read",
       [](RemoteToRemoteRequest& r) { r.mapping = "/nonexistent/vez-manifest"; },
       "--mapping /nonexistent/vez-manifest: inspect operator path component: No such file or "
       "directory (os error 2)"},
      {"an --rsh command that splits into nothing", [](RemoteToRemoteRequest& r) { r.rsh = "  "; },
       "empty -e command"},
  };
  // Each case gets a fresh request, so one case's change cannot leak into the next.
  for (const Case& c : cases) {
    RemoteToRemoteRequest request = between_two_hosts();
    c.change(request);
    // Every case must fail before any copy runs, so the int value of the result is never read.
    Result<int> result = run_remote_coordinated_copy(request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
  }
}

// Each case adjusts the request and a DelegationPlan, then checks the whole word list
// build_delegated_arguments gives, in order. Every list begins with the shared head, and source
// and destination operands appear in encoded form rather than as plain paths.
TEST(RemoteToRemoteDriver, DelegatedArgumentsFollowTheRequest) {
  struct Case {
    const char* what;
    void (*change)(RemoteToRemoteRequest&, DelegationPlan&);
    std::string expected;
  };
  const std::string head = "cp | --delegated-operands-b64 | ";
  // Even with no changes, the list carries transfer integrity off, the port range 47600-47699, and
  // "ssh -a" as the remote shell.
  const std::vector<Case> cases = {
      {"the plain copy", [](RemoteToRemoteRequest&, DelegationPlan&) {},
       head + "--integrity-checking=transfer=off | --tcp-ports=47600-47699 | --rsh | ssh -a | "
              "--src | dA | --to | dstu@b | --into | ZA"},
      {"every passed-on option",
       [](RemoteToRemoteRequest& r, DelegationPlan&) {
         // The expected list follows a fixed order, not the order of these assignments. compress
         // false becomes --no-compress. checksum with compare_hash gives compare=sha256, and
         // transfer_hash replaces transfer=off. Each ignore pattern and each preserve flag gets
         // its own word.
         DelegatedCopyOptions& o = r.delegated;
         o.compress = false;
         o.checksum = true;
         o.compare_hash = HashAlgorithm::kSha256;
         o.transfer_hash = HashAlgorithm::kXxh3_128;
         o.resource_limits = "workers=4";
         o.only_new = o.only_existing = o.skip_newer = true;
         o.follow_src = o.follow_dst = true;
         o.prune = o.inplace = true;
         o.ignore = {"*.o", "tmp/"};
         o.preserve_permissions = o.preserve_ownership = o.preserve_specials = true;
         o.stats = true;
         o.max_delete = 7;
         o.no_tcp = o.tcp_plain = true;
         o.tcp_congestion = "bbr";
         o.tcp_ports = "5000-5001";
         // no_bootstrap, vez_path and progress are set on the request itself, not on its delegated
         // options, yet they appear among the passed-on options.
         r.no_bootstrap = true;
         r.vez_path = "/opt/vez";
         r.progress = true;
       },
       head +
           "--no-compress | --integrity-checking=compare=sha256 | "
           "--integrity-checking=transfer=xxh3-128 | --resource-limits=workers=4 | --only-new | "
           "--only-existing | --skip-newer | --follow-src | --follow-dst | --prune | --inplace | "
           "--ignore=*.o | --ignore=tmp/ | --preserve=permissions | --preserve=ownership | "
           "--preserve=specials | --stats | --max-delete=7 | --no-bootstrap | "
           "--vez-path=/opt/vez | --no-tcp | --tcp-plain | --tcp-congestion=bbr | "
           "--tcp-ports=5000-5001 | --rsh | ssh -a | --progress | --src | dA | --to | dstu@b | "
           "--into | ZA"},
      {"a restricted receiver: its own path, no helper options, results from its receipt",
       [](RemoteToRemoteRequest& r, DelegationPlan& plan) {
         // With a restricted grant, the request's vez_path and no_bootstrap do not appear. The
         // plan's peer ssh command replaces "ssh -a", and the user and host overrides replace
         // dstu@b. The grant's destination path replaces "d", and kNew gives --into-new. The list
         // also gains --suppress-summary, -q and --no-progress.
         r.vez_path = "/opt/vez";
         r.no_bootstrap = true;
         r.quiet = true;
         r.condition = PlacementCondition::kNew;
         plan.restricted_grant = true;
         plan.results_stream = true;
         plan.grant_destination_path = "/home/dstu/d";
         plan.mode.kind = AgentForwardingMode::Kind::kBrokered;
         plan.peer_ssh_command = "PEER-SSH";
         plan.peer_user_override = "real";
         plan.peer_host_override = "b.example";
       },
       head + "--suppress-summary | -q | --integrity-checking=transfer=off | "
              "--tcp-ports=47600-47699 | --rsh | PEER-SSH | --no-progress | --src | dA | --to | "
              "real@b.example | --into-new | L2hvbWUvZHN0dS9k"},
      {"a manifest instead of sources, --root over --cwd, the user's --rsh",
       [](RemoteToRemoteRequest& r, DelegationPlan& plan) {
         // The mapping replaces the source operands with --mapping=-. Only --root appears because
         // root wins over cwd. The user's --rsh is passed on unchanged, and kAs with kExisting
         // gives --as-existing.
         r.mapping = "m.txt";
         r.root = "/r";
         r.cwd = "/c";
         r.rsh = "ssh -p 2";
         r.placement = PlacementKind::kAs;
         r.condition = PlacementCondition::kExisting;
         plan.mode.kind = AgentForwardingMode::Kind::kUnchanged;
       },
       head + "--integrity-checking=transfer=off | --tcp-ports=47600-47699 | --rsh | ssh -p 2 | "
              "--root | L3I | --mapping=- | --to | dstu@b | --as-existing | ZA"},
      {"at the destination: the source host comes with --from, selectors keep their kinds",
       [](RemoteToRemoteRequest& r, DelegationPlan& plan) {
         // Coordinating at the destination names the source host through --from with its port, as
         // "a:2222". Each selector kind gets its own flag: kContents --srcs-in, kDirectory
         // --src-dir, kNonDirectory --src-non-dir.
         r.sources = {
             CopySource{"x", host("a", std::nullopt, 2222), SourceSelectorKind::kContents},
             CopySource{"y", host("a", std::nullopt, 2222), SourceSelectorKind::kDirectory},
             CopySource{"z", host("a", std::nullopt, 2222), SourceSelectorKind::kNonDirectory}};
         // dry_run and verbose 2 are folded into the single word "-nvv".
         r.dry_run = true;
         r.verbose = 2;
         plan.coordinate_at_destination = true;
         // A full agent extends the shell command with IdentityAgent and IdentitiesOnly options.
         plan.mode.kind = AgentForwardingMode::Kind::kFullAgent;
       },
       head + "-nvv | --integrity-checking=transfer=off | --tcp-ports=47600-47699 | --rsh | "
              "ssh -a -o IdentityAgent=SSH_AUTH_SOCK -o IdentitiesOnly=no | --from | a:2222 | "
              "--srcs-in | eA | --src-dir | eQ | --src-non-dir | eg | --into | ZA"},
  };
  for (const Case& c : cases) {
    RemoteToRemoteRequest request = between_two_hosts();
    DelegationPlan plan;
    c.change(request, plan);
    Result<std::vector<std::string>> words = build_delegated_arguments(request, plan);
    // On failure the builder's own error text is printed alongside the case name.
    ASSERT_TRUE(words) << c.what << ": " << words.error().to_string();
    EXPECT_EQ(joined(*words), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vez
