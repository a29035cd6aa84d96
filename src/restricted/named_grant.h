// The grants a receiving machine issues itself for copies to it through a
// named destination. Nobody signs them: the copy request arrived over the
// return connection's authenticated route and the local user approved it,
// so the grant is built here, held to every rule a signed grant must pass,
// and enforced by a grant authority confined to the grant base. Its receipt
// is signed with a key made for this one grant, whose public half goes back
// to the sender with the approval.
#pragma once

#include "destination/return_connection.h"

namespace vez::restricted {

class NamedCopyGrantIssuer final : public destination::CopyGrantIssuer {
 public:
  // "current time exceeds signed grant range", "generate signed-request ID:
  // ...", the grant rules, and the grant authority's set-up refusals.
  Result<destination::IssuedCopyGrant> issue(const destination::GrantBase& base,
                                             const destination::CopyRequest& request) override;
};

}  // namespace vez::restricted
