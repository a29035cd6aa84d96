// The approval of a copy to a named destination driven through its typed
// request: the commands it refuses before anything is asked, and those it
// lets go on unchanged. HOME is a fresh directory, so no destination is
// registered and nothing is asked of any machine.
#include "named_copy/approval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/mapping_manifest.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vez {
namespace {

// A local operand: it has no endpoint and is not the destination.
NamedCopyOperand local(std::string path) { return NamedCopyOperand{std::move(path), {}, false}; }

// An operand on `host`; `destination` marks the side that receives the copy.
NamedCopyOperand on(std::string host, std::string path, bool destination) {
  return NamedCopyOperand{std::move(path), CopyEndpoint{std::move(host), {}, {}}, destination};
}

// `vez cp f --to HOST --into d`.
NamedCopyRequest cp_to(std::string host) {
  NamedCopyRequest r;
  r.operands = {local("f"), on(std::move(host), "d", true)};
  return r;
}

// `vez cp f --into d`.
NamedCopyRequest cp_to_local() {
  NamedCopyRequest r;
  r.operands = {local("f"), local("d")};
  // Only the last operand is the destination, as `--into d` makes it.
  r.operands.back().destination = true;
  return r;
}

// A cp to the SSH host dstu@b whose authorization comes from the named destination `name`; with
// nothing else set it passes every check that comes before the registry lookup.
NamedCopyRequest forwarded_by(std::string name) {
  NamedCopyRequest r = cp_to("dstu@b");
  r.auth_from = NamedAuthFrom::kNamed;
  r.auth_from_name = std::move(name);
  return r;
}

class NamedCopyApprovalTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // env_ is declared after home_, so the temporary directory exists before HOME points at it, and
  // HOME is restored before the directory is destroyed.
  testing::ScopedEnv env_{"HOME", home_.path().c_str()};
};

// Refusal texts more than one case gives.
constexpr const char* kNamedSource =
    "@home is a named destination, which only receives copies; it cannot be a source";
// The refusal for `--auth-from @NAME` combined with any option it lists; the cases below reach it
// through --rsh and --coordinate-at.
constexpr const char* kOwnsConnection =
    "return authorization owns its SSH connection and requires encrypted direct TCP; it "
    "cannot be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, "
    "--no-tcp, --tcp-plain, --peer-auth, or --coordinate-at";
// Reached only once every other check has passed and the lookup of @home under the empty HOME
// finds nothing; both --auth-from @home and --to @home end here.
constexpr const char* kNotRegistered =
    "no receiving machine named @home is registered for this account.\nOn the receiving "
    "machine, run `vez persist connect SERVER`, using the SSH endpoint for this server "
    "account.\nRun `vez persist destinations list` to see names and connection status.";

TEST_F(NamedCopyApprovalTest, RefusesBeforeAskingAnyMachine) {
  struct Case {
    const char* what;
    // A captureless lambda turns into a plain function pointer, so each case builds a fresh
    // request.
    NamedCopyRequest (*request)();
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a named source of cp",
       [] {
         NamedCopyRequest r = cp_to("b");
         // Replaces the local source with one on @home and leaves the ordinary destination b in
         // place.
         r.operands.front() = on("@home", "f", false);
         return r;
       },
       kNamedSource},
      {"a named source of rsync",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kRsync;
         // rsync operands are plain strings, so the leading `@home:` is what marks the named
         // source.
         r.rsync_operands = {"@home:f", "d/"};
         return r;
       },
       kNamedSource},
      {"a removal on a named destination",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kOther;
         // kOther with an operand on @home is refused because named destinations accept only cp
         // with local sources.
         r.operands = {on("@home", "f", false)};
         return r;
       },
       "named destinations require vez cp with local sources"},
      {"--auth-from ssh without endpoints",
       [] {
         NamedCopyRequest r;
         r.auth_from = NamedAuthFrom::kSsh;
         // --auth-from ssh with no operands fails before any rule about what kind they are.
         return r;
       },
       "copy endpoints missing"},
      {"--auth-from ssh to a named destination",
       [] {
         NamedCopyRequest r = cp_to("@home");
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       },
       "--auth-from ssh requires local sources and an ordinary SSH --to destination"},
      {"--auth-from ssh from a remote source",
       [] {
         NamedCopyRequest r = cp_to("b");
         r.operands.front() = on("a", "f", false);
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       },
       "--auth-from ssh requires local sources and an ordinary SSH --to destination"},
      {"--auth-from @NAME from a remote source",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.operands.front() = on("a", "f", false);
         return r;
       },
       "--auth-from requires vez cp with local sources and an SSH --to destination"},
      {"--auth-from @NAME with --rsh",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         // Any flag listed in kOwnsConnection gives the same message; this case and the next use
         // two of them.
         r.given.rsh = true;
         return r;
       },
       kOwnsConnection},
      {"--auth-from @NAME with --coordinate-at",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.given.coordinate_at = true;
         return r;
       },
       kOwnsConnection},
      {"--auth-from @NAME preserving ownership",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.given.ownership = true;
         return r;
       },
       "return authorization does not accept ownership, special-file preservation, or "
       "--inplace"},
      {"--auth-from @NAME with a grant the receiver could not hold the copy to",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         // Zero is refused, so one byte is the lowest ceiling accepted.
         r.grant.receiver_max_bytes = 0;
         return r;
       },
       "--receiver-max-bytes must be at least 1 byte"},
      {"--auth-from @NAME with a name nobody registered", [] { return forwarded_by("home"); },
       kNotRegistered},
      {"--to @NAME with a name nobody registered", [] { return cp_to("@home"); },
       kNotRegistered},
  };
  for (const Case& c : cases) {
    // Every case must fail, before any machine is contacted.
    Result<std::optional<NamedCopyApproval>> result = run_named_copy_approval(c.request());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
  }
}

TEST_F(NamedCopyApprovalTest, CommandsWithoutANamedDestinationGoOnUnchanged) {
  struct Case {
    const char* what;
    NamedCopyRequest (*request)();
  };
  const std::vector<Case> cases = {
      {"a local copy", [] { return cp_to_local(); }},
      {"a copy to an SSH host, no receiving machine registered", [] { return cp_to("dstu@b"); }},
      {"a copy to an SSH host that could not be forwarded",
       [] {
         NamedCopyRequest r = cp_to("dstu@b");
         // --rsh rules out forwarding, yet with no named destination involved the command is not
         // refused.
         r.given.rsh = true;
         return r;
       }},
      {"a copy to an SSH host with --auth-from ssh",
       [] {
         NamedCopyRequest r = cp_to("dstu@b");
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       }},
      {"an rsync copy to an SSH host",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kRsync;
         // `b:d/` names an ordinary SSH host, not a named one.
         r.rsync_operands = {"f", "b:d/"};
         return r;
       }},
      {"a removal",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kOther;
         // A removal on an ordinary host goes on, unlike the removal on @home above.
         r.operands = {on("b", "f", false)};
         return r;
       }},
  };
  for (const Case& c : cases) {
    Result<std::optional<NamedCopyApproval>> result = run_named_copy_approval(c.request());
    // result.error() is streamed only when the assertion fails, so it is never read from a
    // success.
    ASSERT_TRUE(result) << c.what << ": " << result.error().to_string();
    // An empty optional is the answer that no approval is needed and the command runs as given.
    EXPECT_FALSE(result->has_value()) << c.what;
  }
}

// Fills each byte of the digest from two hex digits; `hex` must hold twice as many characters as
// the digest has bytes, and std::stoul throws on a pair that is not hex.
attest::Digest32 digest_from_hex(std::string_view hex) {
  attest::Digest32 out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// The receipt the sender asks for; the request carries it unchanged.
attest::ReceiptPolicy receipt() {
  // Fixed limits and an encrypted attached delivery; held_to embeds this same policy, so every
  // grant case checks that it passes through unchanged.
  attest::ReceiptPolicy policy;
  policy.max_records = 4'000'000;
  policy.max_plaintext_bytes = 536'870'912;
  policy.delivery = attest::AttachedEncrypted{.recipient_public_key = {7}};
  return policy;
}

// What a copy that asks for nothing more is held to, filters beneath
// `roots`: every piece checked on arrival with BLAKE3.
attest::GrantConstraints held_to(std::vector<std::string> roots) {
  attest::GrantConstraints c;
  c.filters.destination_roots = std::move(roots);
  // The transfer hash field stays std::nullopt here; the bandwidth case sets transfer_hash_type
  // itself.
  c.hashing =
      attest::CopyHashing{HashPolicy{HashAlgorithm::kBlake3, true, std::nullopt}, std::nullopt};
  c.receipt_policy = receipt();
  return c;
}

// `vez cp SOURCE --to @home --into d`, or without a source (a --mapping
// copy).
NamedCopyRequest cp_named(std::optional<std::string> source) {
  // recursive is set for every request built here; with no source, the files come from the mapping
  // manifest.
  NamedCopyRequest r;
  if (source) r.operands.push_back(local(*source));
  r.operands.push_back(on("@home", "d", true));
  r.grant.recursive = true;
  return r;
}

TEST(NamedCopyGrantRequest, CarriesWhatTheReceivingMachineHoldsTheCopyTo) {
  const std::string line =
      "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"a.txt\"},"
      "\"dst\":{\"encoding\":\"utf-8\",\"value\":\"one/a.txt\"}}\n";
  struct Case {
    const char* what;
    NamedCopyRequest request;
    std::optional<std::string> manifest;
    attest::GrantConstraints expected;
  };
  std::vector<Case> cases;
  // Without a trailing slash the tree keeps its name under the fixed root /VEZ-RECEIVE.
  cases.push_back({"a tree into the destination", cp_named("tree"), std::nullopt,
                   held_to({"/VEZ-RECEIVE/tree"})});
  {
    // With a trailing slash the contents go straight into /VEZ-RECEIVE; the deletion settings
    // leave the expected constraints unchanged, and only the ignore rules appear in them.
    NamedCopyRequest r = cp_named("tree/");
    r.grant.ignore = {"*.log", "cache/"};
    r.grant.delete_requested = true;
    r.grant.max_delete = 10;
    attest::GrantConstraints c = held_to({"/VEZ-RECEIVE"});
    c.filters.ignore = {"*.log", "cache/"};
    cases.push_back({"a tree's contents, ignore rules and deletion", r, std::nullopt, c});
  }
  {
    NamedCopyRequest r = cp_named("tree");
    // placement_as makes the tree itself the destination, so the root is /VEZ-RECEIVE without the
    // tree's name.
    r.grant.placement_as = true;
    cases.push_back({"a tree as the destination", r, std::nullopt, held_to({"/VEZ-RECEIVE"})});
  }
  {
    // A mapping copy has no destination roots; its commitment pairs 92, which equals the byte
    // length of `line` including the newline, with a digest given in hex.
    attest::GrantConstraints c = held_to({});
    c.mapping = attest::MappingCommitment{
        92, digest_from_hex("52c9105b54daca39e83cfd3ffd2a406da3cd5a1756f8cd539885596862b63785")};
    cases.push_back({"a mapping", cp_named(std::nullopt), line, c});
  }
  {
    NamedCopyRequest r = cp_named("tree");
    // 4 << 20 is 4,194,304 bytes per second, and it is expected back as
    // max_file_data_bytes_per_second.
    r.grant.bandwidth_bytes_per_second = 4 << 20;
    r.grant.tcp_congestion = "reno";
    r.grant.hash_policy = HashPolicy{HashAlgorithm::kBlake3, true, HashAlgorithm::kSha256};
    r.grant.root_existence = attest::RootExistence::kNew;
    attest::GrantConstraints c = held_to({"/VEZ-RECEIVE/tree"});
    c.max_file_data_bytes_per_second = 4 << 20;
    c.tcp_congestion = "reno";
    // Only the transfer hash changes; BLAKE3 stays as the arrival check.
    c.hashing->policy.transfer_hash_type = HashAlgorithm::kSha256;
    c.root_existence = attest::RootExistence::kNew;
    cases.push_back({"a bandwidth limit, a congestion control, a transfer hash, --into-new", r,
                     std::nullopt, c});
  }
  for (const Case& c : cases) {
    std::shared_ptr<const MappingManifest> manifest;
    // The manifest goes through the real mapping reader, so the committed bytes are those a
    // --mapping copy would use.
    if (c.manifest) {
      Result<std::shared_ptr<const MappingManifest>> parsed = parse_mapping_manifest(*c.manifest);
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().to_string();
      manifest = *parsed;
    }
    Result<destination::CopyRequest> request =
        named_copy_grant_request(c.request, manifest.get(), "in/box", receipt());
    ASSERT_TRUE(request) << c.what << ": " << request.error().to_string();
    EXPECT_EQ(request->destination, "in/box") << c.what;
    // Whatever the operand says (d), the copy goes to the fixed /VEZ-RECEIVE, while the third
    // argument is carried in request->destination.
    EXPECT_EQ(request->copy.destination, "/VEZ-RECEIVE") << c.what;
    EXPECT_EQ(request->constraints, c.expected) << c.what;
  }
}

TEST(NamedCopyGrantRequest, RefusesWhatNoReceiverCouldHoldTheCopyTo) {
  // A manifest that carries a restriction note is refused with that note word for word, whatever
  // its bytes are.
  auto manifest = std::make_shared<MappingManifest>();
  manifest->bytes = "{}\n";
  manifest->restriction_note = "--mapping line 1: restricted mapping line exceeds 1 MiB";
  Result<destination::CopyRequest> request =
      named_copy_grant_request(cp_named(std::nullopt), manifest.get(), "d", receipt());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().to_string(), "--mapping line 1: restricted mapping line exceeds 1 MiB");

  NamedCopyRequest deleting = cp_named("tree");
  deleting.grant.delete_requested = true;
  // With no manifest (nullptr), deletion still needs an explicit max_delete.
  request = named_copy_grant_request(deleting, nullptr, "d", receipt());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().to_string(),
            "deletion through the command-restricted receiver needs an explicit --max-delete "
            "ceiling");
}

}  // namespace
}  // namespace vez
