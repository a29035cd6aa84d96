// What a server session asks before it serves a request on behalf of a
// command-restricted receiver. The session itself knows nothing of grants:
// the receiver hands it an implementation of this interface, and the
// session asks it to admit every connection, to check every request (a
// refusal is answered with Err and the request is not served), to settle
// every served request with the answer it got, and to issue the receipt.
// Data connections of the same copy share the one authority. Every method
// may be called from several connection threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_records.h"

namespace vez {

// The authority's state for one request between its check and its answer.
class AuthorizedRequest {
 public:
  virtual ~AuthorizedRequest() = default;
};

class RequestAuthority {
 public:
  virtual ~RequestAuthority() = default;
  // One admitted connection; dropping the handle returns its slot.
  virtual Result<std::shared_ptr<void>> admit_connection() = 0;
  // Whether the connection's transport compression is what was granted.
  virtual Status check_transport_compression(bool compressed) = 0;
  // Checks `request` (and may rewrite it) before it is served.
  virtual Result<std::unique_ptr<AuthorizedRequest>> authorize(WireRequest& request,
                                                               bool control_connection) = 0;
  // Called once with the answer the request got.
  virtual void settle(std::unique_ptr<AuthorizedRequest> request,
                      const WireResponse& response) = 0;
  // Issues the receipt, handing each encoded receipt frame to `send` in
  // order; the terminal frame comes last.
  virtual Status issue_receipt(const std::function<Status(std::string frame)>& send) = 0;
  // The control session ended: no connection or request is admitted after.
  virtual void close_transfer_control() = 0;
  // The root the authority names in the guard of every request it admits,
  // held open for the whole copy; the session serves those guards through
  // it (worker_records.h). None by default.
  virtual std::optional<GrantedRoot> granted_root() const { return std::nullopt; }
};

}  // namespace vez
