// The receiving machine's side of storage authorization: the request a
// sender sends as `Storage`, shown for approval, then served by signing with
// this machine's own S3 credentials.
#pragma once
#include "destination/approval_texts.h"
#include "destination/return_connection.h"
#include "s3/storage_authorization.h"

namespace vez::destination {

// What the approval texts show of a storage request.
StorageApprovalInputs storage_approval_inputs(const StorageAuthorizationRequest& request);

// Checks a request by reading it (the strict reader refuses what it cannot
// take whole), and serves an approved one with a signer built from this
// machine's configuration. Stateless: safe on several connection threads.
class SigningStorageHook final : public StorageSigningHook {
 public:
  Result<StorageApprovalInputs> check(std::string_view request_json) override;
  Status serve(std::string_view request_json, int connection,
               const std::function<bool()>& cancelled) override;
};

}  // namespace vez::destination
