// The channels of a copy to a named destination once it is approved: the
// record of the approval, which checks the receiving machine's receipt at
// the end, the transfer channels opened on the copy's return route, and the
// reverse TCP requests of its data workers over that route.
#pragma once

#include <memory>
#include <string>

#include "attest/receipt_delivery.h"
#include "base/error.h"
#include "base/mutex.h"
#include "copy/copy_request.h"
#include "destination/frames.h"
#include "platform/unique_fd.h"
#include "session/reverse_tcp.h"

namespace vez {

// The approval's record, kept for the receipt check after the copy.
class ApprovedCopy final : public DestinationReceiptCheck {
 public:
  ApprovedCopy(destination::Approved approval, attest::ReceiptPolicy policy,
               crypto::X25519Key secret, platform::UniqueFd control = {})
      : approval_(std::move(approval)),
        policy_(std::move(policy)),
        secret_(secret),
        control_(std::move(control)) {}

  // The relayed control connection of a forwarded authorization, handed
  // out once.
  Result<platform::UniqueFd> take_control() {
    MutexLock lock(control_mutex_);
    if (!control_) return fail("approved return control connection was already consumed");
    return std::move(control_);
  }

  // Asks the destination for its receipt and verifies it: "receiving
  // machine reports Failed" (or Incomplete) when it does not report a clean
  // copy.
  Status check(RemoteSession& destination) override;

 private:
  destination::Approved approval_;
  attest::ReceiptPolicy policy_;
  crypto::X25519Key secret_;
  Mutex control_mutex_;
  platform::UniqueFd control_ GUARDED_BY(control_mutex_);
};

// Opens one channel of the copy's route ("named-v2:..."), the control
// channel when `control`: "named transfer channel was not opened" when the
// receiving machine answers otherwise.
Result<platform::UniqueFd> open_named_transfer_channel(const std::string& route, bool control);

// The reverse TCP requests of a copy's data workers, over its route.
std::shared_ptr<ReverseRouteClient> named_reverse_route();

}  // namespace vez
