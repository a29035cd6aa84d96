// The grants a receiving machine issues itself for copies to it through a
// named destination. The copy request arrived over the return connection's
// authenticated route and the local user approved it; the grant is built
// here for exactly that copy, signed with an Ed25519 key made for this one
// transfer (which also signs the copy's receipt, and whose public half goes
// back to the sender with the approval), held to every rule a signed grant
// must pass, and enforced by a grant authority confined to the grant base.
//
// A copy to this machine can reach anything its user can, so the grant
// also names what no copy may touch: the account's SSH directory, the
// program's own directory and the signature verifier, the enrollment
// state, the named-destination state and the background receiver's
// control state. The authority refuses a copy whose scopes overlap any of
// them, whoever approved it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destination/return_connection.h"
#include "restricted/grant_authority.h"

namespace vez::restricted {

// A copy starts within a minute of its approval and ends within a week.
inline constexpr int64_t kNamedGrantStartWindowSeconds = 60;
inline constexpr int64_t kNamedGrantFinishWindowSeconds = 604'800;

// Where the receiving account keeps what no copy to it may touch, every
// path canonical (links resolved; a missing tail kept as written).
struct ReceivingAccountPlaces {
  // The account's home from the account database.
  std::string home;
  // $HOME when it names another directory: the program keeps its own state
  // there.
  std::optional<std::string> own_home;
  std::string executable;
  std::optional<std::string> verifier;  // ssh-keygen, when there is one
  std::optional<std::string> identity_key;
  std::optional<std::string> receive_preferences;  // the directory of receive.json
  std::optional<std::string> runtime;              // the persistence runtime directory
};

// The places of the running process's account. Errors: the account's,
// "resolve receiving home {}: …", "resolve running program: …".
Result<ReceivingAccountPlaces> find_receiving_account_places();

// In this order: the protected locations of a command-restricted receiver
// for the home, the program and the verifier; the home's
// ".vez-receive-v1", ".vez-destinations-v1", "-v2" and "-v3" ("named
// destination authority state"); the identity key, the directory of
// receive.json and the runtime directory ("background receiving control
// state"); then, for a different $HOME, its SSH directory, enrollment
// state and named-destination state under the same labels.
Result<std::vector<ProtectedPath>> named_destination_protected_paths(
    const ReceivingAccountPlaces& places);

// One issued grant: the authority that enforces it, the signed envelope,
// its transcript digest and signer principal, and the approval's fields.
struct NamedDestinationGrant {
  std::shared_ptr<GrantAuthority> authority;
  std::string envelope;
  attest::Digest32 digest{};
  std::string signer;
  destination::Approved approved;
};

// Issues the grant of an approved copy over `base` (the grant's confinement:
// its device and inode must still be the given ones). Errors: the
// account's, "current time exceeds signed grant range", "generate
// signed-request ID: …", the grant rules, "receiving directory must be
// UTF-8", and the grant authority's set-up refusals.
Result<NamedDestinationGrant> issue_named_destination_grant(
    const destination::GrantBase& base, const destination::CopyRequest& request,
    const ReceivingAccountPlaces& places);

class NamedCopyGrantIssuer final : public destination::CopyGrantIssuer {
 public:
  // The places of the running account, then issue_named_destination_grant.
  Result<destination::IssuedCopyGrant> issue(const destination::GrantBase& base,
                                             const destination::CopyRequest& request) override;
};

}  // namespace vez::restricted
