/*
 * Adapts a shared GrantAuthority to the RequestAuthority interface that the server session calls.
 * Admitting a connection yields an opaque guard that lives as long as the caller holds it.
 * Authorizing a request wraps the authority's RequestAuthorization in a GrantAuthorized object, so
 * that settle can hand those same lists back together with the response. The receipt request
 * finishes the grant and streams the signed receipt encrypted through the caller's send function.
 */
#include "restricted/grant_server.h"

#include "attest/receipt_delivery.h"

namespace vez::restricted {
namespace {

// Carries the lists returned by authorize_request until settle hands them back to the authority.
class GrantAuthorized final : public AuthorizedRequest {
 public:
  explicit GrantAuthorized(RequestAuthorization lists) : lists(std::move(lists)) {}
  RequestAuthorization lists;
};

class GrantRequestAuthority final : public RequestAuthority {
 public:
  explicit GrantRequestAuthority(std::shared_ptr<GrantAuthority> authority)
      : authority_(std::move(authority)) {}

  Result<std::shared_ptr<void>> admit_connection() override {
    VEZ_TRY(GrantConnectionGuard guard, admit_grant_connection(authority_));
    // Type-erased as shared_ptr<void>, so the session only keeps the guard alive and never
    // inspects it.
    return std::shared_ptr<void>(std::make_shared<GrantConnectionGuard>(std::move(guard)));
  }
  Status check_transport_compression(bool compressed) override {
    return authority_->check_transport_compression(compressed);
  }
  Result<std::unique_ptr<AuthorizedRequest>> authorize(WireRequest& request,
                                                       bool control_connection) override {
    VEZ_TRY(RequestAuthorization lists, authority_->authorize_request(request, control_connection));
    return std::unique_ptr<AuthorizedRequest>(std::make_unique<GrantAuthorized>(std::move(lists)));
  }
  void settle(std::unique_ptr<AuthorizedRequest> request, const WireResponse& response) override {
    // Requests that this class did not create fail the cast and are not settled with the
    // authority.
    if (auto* mine = dynamic_cast<GrantAuthorized*>(request.get())) {
      authority_->settle(mine->lists, response);
    }
  }
  Status issue_receipt(const std::function<Status(std::string frame)>& send) override {
    VEZ_TRY(attest::SignedReceipt receipt, authority_->finish_and_issue_receipt());
    return attest::send_encrypted_receipt_stream(std::move(receipt), send);
  }
  void close_transfer_control() override { authority_->close_transfer_control(); }
  std::optional<GrantedRoot> granted_root() const override {
    // Always returns a root pair; this override never yields nullopt.
    return GrantedRoot{authority_->enrolled_root(), authority_->held_root()};
  }

 private:
  std::shared_ptr<GrantAuthority> authority_;
};

}  // namespace

std::shared_ptr<RequestAuthority> make_grant_request_authority(
    std::shared_ptr<GrantAuthority> authority) {
  return std::make_shared<GrantRequestAuthority>(std::move(authority));
}

}  // namespace vez::restricted
