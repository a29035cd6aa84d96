/*
 * Turns a sender's storage authorization JSON into what the approval prompt shows and, once it is
 * approved, serves it with a signer. check decodes, validates and maps the request; serve decodes
 * the same text again and builds a signer from it. Nothing is kept between the two calls.
 */
#include "destination/storage_hook.h"

#include "destination/storage_signing.h"
#include "s3/storage_authorization_json.h"
#include "s3/storage_signer.h"

namespace vez::destination {
namespace {

std::vector<StorageScopeText> scope_texts(const std::vector<StorageScope>& scopes) {
  std::vector<StorageScopeText> texts;
  texts.reserve(scopes.size());
  // Copies only the key and the descendants flag of each scope.
  for (const StorageScope& scope : scopes) texts.push_back({scope.key, scope.descendants});
  return texts;
}

}  // namespace

StorageApprovalInputs storage_approval_inputs(const StorageAuthorizationRequest& request) {
  StorageApprovalInputs inputs;
  inputs.bucket = request.bucket;
  inputs.endpoint = request.endpoint;
  inputs.profile = request.profile;
  inputs.scopes = scope_texts(request.scopes);
  if (request.source) {
    inputs.source_bucket = request.source->bucket;
    inputs.source_scopes = scope_texts(request.source->scopes);
  }
  if (request.removal) {
    // Only a single-version removal carries a version id; current and all-versions removals set
    // the selector kind alone.
    switch (request.removal->kind) {
      case StorageVersionSelector::Kind::kCurrent:
        inputs.removal = StorageVersions::kCurrent;
        break;
      case StorageVersionSelector::Kind::kVersion:
        inputs.removal = StorageVersions::kOne;
        inputs.version_id = request.removal->version_id;
        break;
      case StorageVersionSelector::Kind::kAllVersions:
        inputs.removal = StorageVersions::kAll;
        break;
    }
  }
  inputs.acl.assign(request.acl.begin(), request.acl.end());
  inputs.upload = request.upload;
  inputs.remove = request.delete_objects;
  inputs.create_only = request.create_only;
  inputs.lifetime_seconds = request.lifetime;
  return inputs;
}

Result<StorageApprovalInputs> SigningStorageHook::check(std::string_view request_json) {
  // Decoding and validation must both pass before any approval input is built.
  VEZ_TRY(StorageAuthorizationRequest request, decode_storage_authorization_request(request_json));
  VEZ_TRY(validate_storage_authorization_request(request));
  return storage_approval_inputs(request);
}

Status SigningStorageHook::serve(std::string_view request_json, int connection,
                                 const std::function<bool()>& cancelled) {
  VEZ_TRY(StorageAuthorizationRequest request, decode_storage_authorization_request(request_json));
  // The signer comes from this call's own decode, and the connection and cancellation test pass
  // straight to the signing service.
  return serve_storage_signing(connection, build_storage_signer(request), cancelled);
}

}  // namespace vez::destination
