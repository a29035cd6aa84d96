/*
 * Tests the issuing of a named destination grant on the receiving machine.
 * named_destination_protected_paths turns the account's places into the ordered list of
 * control-plane paths a destination may not overlap. ReceivingAccount sets up a grant base, places
 * and a checked copy request in a temporary directory, and its issue() hands them to
 * issue_named_destination_grant. The tests decode and verify what comes back and check that the
 * receipt is signed by the same per-grant key. They also check the exact start of each refusal.
 */
#include "restricted/named_grant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "attest/grant_envelope.h"
#include "attest/grant_rules.h"
#include "attest/namespaces.h"
#include "attest/receipt_delivery.h"
#include "attest/receipt_frame.h"
#include "crypto/sshsig.h"
#include "fsops/private_state.h"
#include "restricted/enrollment_records.h"
#include "testing/temp_dir.h"

namespace vez::restricted {
namespace {

// Flattens the list to path and label pairs, so a whole list compares in one expectation.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<ProtectedPath>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ProtectedPath& p : list) out.emplace_back(p.path, p.label);
  return out;
}

TEST(NamedGrantProtectedPaths, AreTheReceiversControlPlaneInOrder) {
  ReceivingAccountPlaces places;
  places.home = "/home/lap";
  places.executable = "/opt/vez/bin/vez";
  places.verifier = "/usr/bin/ssh-keygen";
  places.identity_key = "/home/lap/.vez-receiver-identity";
  places.receive_preferences = "/home/lap/.config/vez";
  places.runtime = "/run/user/1000/vez-persist-1000";
  const std::string authority = "named destination authority state";
  const std::string control = "background receiving control state";
  // The list runs in this order: the home's .ssh, the executable's parent directory, the
  // enrollment state, the verifier, and the four authority paths in the home. Then comes whichever
  // control state was given.
  auto list = named_destination_protected_paths(places);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(pairs(*list), (std::vector<std::pair<std::string, std::string>>{
                              {"/home/lap/.ssh", "SSH configuration directory"},
                              {"/opt/vez/bin", "receiver executable directory"},
                              {"/home/lap/.local/share/vez/restricted", "enrollment state directory"},
                              {"/usr/bin/ssh-keygen", "signature verifier executable"},
                              {"/home/lap/.vez-receive-v1", authority},
                              {"/home/lap/.vez-destinations-v1", authority},
                              {"/home/lap/.vez-destinations-v2", authority},
                              {"/home/lap/.vez-destinations-v3", authority},
                              {"/home/lap/.vez-receiver-identity", control},
                              {"/home/lap/.config/vez", control},
                              {"/run/user/1000/vez-persist-1000", control},
                          }));

  // Without a verifier and the control state the program could not name,
  // and with $HOME elsewhere: that home's own places follow.
  places.verifier.reset();
  places.receive_preferences.reset();
  places.runtime.reset();
  // Places that are absent are left out entirely. own_home differs from home, so its .ssh,
  // enrollment state and authority paths follow after the identity key, while the executable
  // directory is listed only once.
  places.own_home = "/data/lap";
  places.identity_key = "/data/lap/.vez-receiver-identity";
  list = named_destination_protected_paths(places);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(pairs(*list), (std::vector<std::pair<std::string, std::string>>{
                              {"/home/lap/.ssh", "SSH configuration directory"},
                              {"/opt/vez/bin", "receiver executable directory"},
                              {"/home/lap/.local/share/vez/restricted", "enrollment state directory"},
                              {"/home/lap/.vez-receive-v1", authority},
                              {"/home/lap/.vez-destinations-v1", authority},
                              {"/home/lap/.vez-destinations-v2", authority},
                              {"/home/lap/.vez-destinations-v3", authority},
                              {"/data/lap/.vez-receiver-identity", control},
                              {"/data/lap/.ssh", "SSH configuration directory"},
                              {"/data/lap/.local/share/vez/restricted", "enrollment state directory"},
                              {"/data/lap/.vez-receive-v1", authority},
                              {"/data/lap/.vez-destinations-v1", authority},
                              {"/data/lap/.vez-destinations-v2", authority},
                              {"/data/lap/.vez-destinations-v3", authority},
                          }));

  // An executable path without a slash has no parent directory to protect, so the whole list is
  // refused.
  places.executable = "vez";
  EXPECT_EQ(named_destination_protected_paths(places).error().to_string(),
            "restricted receiver path has no parent directory");
}

// A receiving machine's account in a temporary directory: the grant base
// with its identity, and a checked copy request for base/in.
struct ReceivingAccount {
  // base_name lets a case put an unusual byte in the base directory's name. The request copies
  // directory contents recursively into base/in with receiver-managed modes, under small limits,
  // with no deletions allowed, and with a receipt required.
  explicit ReceivingAccount(const std::string& base_name = "base") {
    places.home = dir.path() + "/home";
    places.executable = dir.path() + "/bin/vez";
    places.identity_key = places.home + "/.vez-receiver-identity";
    // The base must exist and be recorded before the destination is aimed at a path inside it.
    confine_to(dir.path() + "/" + base_name);
    request.destination = "in";
    aim_at(base.path + "/in");
    request.copy.policy.placement = attest::Placement::kDirectoryContents;
    request.copy.options.recursive = true;
    request.copy.options.receiver_managed_modes = true;
    request.copy.limits = {.max_entries = 100,
                           .max_total_bytes = 1'000'000,
                           .max_file_bytes = 100'000,
                           .hash_block_bytes = 65'536,
                           .max_connections = 4,
                           .max_deletions = 0};
    attest::ReceiptPolicy& receipt = request.constraints.receipt_policy;
    receipt.required = true;
    receipt.max_records = 10'000;
    receipt.max_plaintext_bytes = 1'048'576;
    // Each account gets a fresh HPKE key pair, of which only the public half is kept, as the
    // receipt recipient.
    receipt.delivery = attest::AttachedEncrypted{
        .recipient_public_key = attest::generate_receipt_hpke_keypair().public_key};
    request.constraints.filters.ignore = {"*.tmp"};
  }
  // Records the directory's device and inode numbers as they are now. Issuing compares them again,
  // which is what the changed-identity refusal tests.
  void confine_to(const std::string& path) {
    base.path = path;
    ::mkdir(path.c_str(), 0755);
    struct stat st {};
    ::stat(path.c_str(), &st);
    base.dev = st.st_dev;
    base.ino = st.st_ino;
  }
  // Keeps the three fields that name the destination in step: the copy's destination, its single
  // mutation scope and the filters' destination roots.
  void aim_at(const std::string& destination) {
    request.copy.destination = destination;
    request.copy.mutation_scopes = {{destination, true}};
    request.constraints.filters.destination_roots = {destination};
  }
  // Being const, issue() can be called twice on one account, which is how the test shows that each
  // grant is fresh.
  Result<NamedDestinationGrant> issue() const {
    return issue_named_destination_grant(base, request, places);
  }

  testing::TempDir dir;
  ReceivingAccountPlaces places;
  destination::GrantBase base;
  destination::CopyRequest request;
};

TEST(NamedGrant, IsSignedForTheReceivingAccountWithAKeyOfItsOwn) {
  ReceivingAccount account;
  const destination::CopyRequest& request = account.request;
  auto issued = account.issue();
  ASSERT_TRUE(issued) << issued.error().to_string();
  auto decoded = attest::decode_signed_grant_envelope(issued->envelope);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const attest::TransferGrant& grant = decoded->record.grant;
  // The grant is addressed to whichever account runs the test.
  auto login = resolve_current_account();
  ASSERT_TRUE(login);
  const std::string signer = "vez-enrollment-" + enrollment_id_text(grant.enrollment_id);

  EXPECT_EQ(grant.target_login, login->name);
  EXPECT_EQ(grant.signer, signer);
  EXPECT_EQ(issued->signer, signer);
  EXPECT_EQ(grant.not_before, grant.issued_at);
  // The grant must start within 60 seconds of issue and finish within 604,800 seconds, which is 7
  // × 86,400 seconds, or seven days.
  EXPECT_EQ(grant.start_by, grant.issued_at + 60);
  EXPECT_EQ(grant.finish_by, grant.issued_at + 604'800);
  uint64_t issued_at = 0;
  // The first eight bytes of request_id hold issued_at, big-endian. Each step shifts the value one
  // byte left and ORs in the next byte, so bytes 00 00 00 00 00 00 01 02 give 258.
  for (size_t i = 0; i < 8; ++i) issued_at = issued_at << 8 | grant.request_id[i];
  EXPECT_EQ(static_cast<int64_t>(issued_at), grant.issued_at);
  EXPECT_EQ(grant.operation, request.copy);
  // Issuing normalizes the filters, so the expectation is normalized the same way before the
  // comparison.
  attest::GrantConstraints constraints = request.constraints;
  attest::normalize_filter_policy(constraints.filters);
  EXPECT_EQ(decoded->record.constraints, constraints);

  // The approval names this grant and carries the key that signed it.
  const destination::Approved& approved = issued->approved;
  EXPECT_EQ(approved.destination, request.copy.destination);
  EXPECT_EQ(approved.enrollment, grant.enrollment_id);
  EXPECT_EQ(approved.request, grant.request_id);
  auto digest = attest::signed_grant_digest(issued->envelope);
  ASSERT_TRUE(digest);
  EXPECT_EQ(approved.digest, *digest);
  EXPECT_EQ(issued->digest, *digest);
  // The receipt key is an SSH public key line whose comment ties it to this grant's enrollment ID.
  EXPECT_TRUE(approved.receipt_key.ends_with(" vez-receipt:" +
                                             enrollment_id_text(grant.enrollment_id)))
      << approved.receipt_key;
  auto key = crypto::parse_ssh_public_key_line(approved.receipt_key);
  ASSERT_TRUE(key) << key.error().to_string();
  auto blob = crypto::check_sshsig_armor(decoded->signature);
  ASSERT_TRUE(blob) << blob.error().to_string();
  auto message = attest::encode_signed_grant_message(decoded->record);
  ASSERT_TRUE(message);
  const std::span<const unsigned char> signed_bytes(
      reinterpret_cast<const unsigned char*>(message->data()), message->size());
  // The envelope's signature is checked with the receipt key under the grant namespace, proving
  // one key signed both.
  Status verified =
      crypto::verify_sshsig(*blob, *key, attest::GRANT_SIGNATURE_NAMESPACE, signed_bytes);
  EXPECT_TRUE(verified) << verified.error().to_string();

  // The same key signs the copy's receipt.
  auto receipt = issued->authority->finish_and_issue_receipt();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  auto terminal = attest::verify_receipt_terminal(receipt->envelope, approved.receipt_key);
  EXPECT_TRUE(terminal) << terminal.error().to_string();

  // Every grant has its own key, identifier and request.
  auto again = account.issue();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE(again->approved.receipt_key, approved.receipt_key);
  EXPECT_NE(again->approved.enrollment, approved.enrollment);
  EXPECT_NE(again->approved.request, approved.request);
}

TEST(NamedGrant, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string name;
    std::string base_name;
    std::function<void(ReceivingAccount&)> change;
    std::function<std::string(const ReceivingAccount&)> refusal;
  };
  const std::vector<Case> cases = {
      {"a scope over the destination registry", "base",
       [](ReceivingAccount& a) {
         // Confining the base to the temporary directory itself puts the home inside the base, so
         // only the overlap check can refuse this destination.
         a.confine_to(a.dir.path());
         a.aim_at(a.places.home + "/.vez-destinations-v3/lap");
       },
       [](const ReceivingAccount& a) {
         return "command-restricted destination " + a.places.home +
                "/.vez-destinations-v3/lap overlaps the receiver's protected named destination "
                "authority state " + a.places.home + "/.vez-destinations-v3; choose a "
                "destination outside the receiver control plane";
       }},
      {"a grant base that is no longer the directory it was", "base",
       [](ReceivingAccount& a) { a.base.ino += 1; },
       [](const ReceivingAccount& a) {
         // The inode bumped by the change no longer matches the directory on disk, so the base
         // reads as a different directory.
         return "confined root " + a.base.path + " changed identity";
       }},
      {"a receiving directory that is not UTF-8", "base\xff", [](ReceivingAccount&) {},
       [](const ReceivingAccount&) { return std::string("receiving directory must be UTF-8"); }},
  };
  // Each case builds its own account first, so base_name can make the base directory's name
  // non-UTF-8 before the change runs.
  for (const Case& c : cases) {
    ReceivingAccount account(c.base_name);
    c.change(account);
    auto issued = account.issue();
    ASSERT_FALSE(issued) << c.name;
    // Only the start of the refusal is compared, so any detail appended after it does not matter.
    EXPECT_TRUE(issued.error().to_string().starts_with(c.refusal(account)))
        << c.name << ": " << issued.error().to_string();
  }
}

}  // namespace
}  // namespace vez::restricted
