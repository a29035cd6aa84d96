/*
 * Builds the permission request that an S3 copy, byte stream or removal sends for authorization,
 * from its request record. Each builder starts from common_request for the shared fields, then
 * appends key scopes and sets the upload, delete and create-only flags. Copies take their scopes
 * from the destination key or from source_scopes; removals resolve one key per selector. Calls
 * share no state.
 */
#include "s3/authorization_request.h"

#include <utility>

#include "s3/removal_plan.h"
#include "s3/s3_keys.h"

namespace vez {

namespace {

StorageAuthorizationRequest common_request(const S3Options& s3) {
  StorageAuthorizationRequest out;
  out.bucket = s3.bucket;
  out.endpoint = s3.endpoint;
  out.region = s3.region;
  out.profile = s3.profile;
  for (const S3Header& header : s3.headers) {
    // Only ACL-bearing headers pass: x-amz-acl and every x-amz-grant-* header. If a name repeats,
    // insert_or_assign keeps its last value.
    if (header.name == "x-amz-acl" || header.name.starts_with("x-amz-grant-")) {
      out.acl.insert_or_assign(header.name, header.value);
    }
  }
  out.lifetime = kStorageAuthorizationLifetime;
  return out;
}

// The key every source operand of a download or server-side copy is taken
// below, as the planners take it.
Result<std::vector<StorageScope>> source_scopes(const S3CopyRequest& request) {
  // cwd wins over root, and "." stands for the bucket root when neither is set. With a mapping,
  // the whole base becomes one scope and the operands are not walked.
  std::string base_text = request.cwd ? *request.cwd : (request.root ? *request.root : ".");
  VEZ_TRY(std::string base, s3_key_from_relative_path(base_text));
  std::vector<StorageScope> scopes;
  if (request.mapping) {
    scopes.push_back({base, true});
    return scopes;
  }
  for (const S3SourceOperand& source : request.sources) {
    VEZ_TRY(std::string key, s3_key_from_relative_path(source.path));
    scopes.push_back({join_s3_key(base, key), true});
  }
  return scopes;
}

}  // namespace

Result<StorageAuthorizationRequest> storage_authorization_request_for_copy(
    const S3CopyRequest& request) {
  StorageAuthorizationRequest out = common_request(request.s3);
  // Every route except kFromS3 writes to the bucket. Uploads and server-side copies therefore take
  // the destination scope, and downloads take their sources.
  bool writes = request.s3.route.kind != S3Route::Kind::kFromS3;
  if (writes) {
    // This fails only when destination, sources and mapping are all absent. An empty destination
    // that comes with sources or a mapping still goes through the key conversion.
    if (request.destination.empty() && request.sources.empty() && !request.mapping) {
      return fail("storage destination missing");
    }
    VEZ_TRY(std::string destination, s3_key_from_relative_path(request.destination));
    out.scopes.push_back({std::move(destination), true});
  } else {
    VEZ_TRY(out.scopes, source_scopes(request));
  }
  // A server-side copy also needs read access to its source bucket, with the same scopes a
  // download of those operands would ask for.
  if (request.s3.route.kind == S3Route::Kind::kS3ToS3) {
    VEZ_TRY(std::vector<StorageScope> scopes, source_scopes(request));
    out.source = StorageReadAccess{request.s3.route.source_bucket, std::move(scopes)};
  }
  // A dry run gets no write or delete permission, but keeps its scopes and its create-only flag.
  out.upload = writes && !request.dry_run;
  out.delete_objects = writes && request.prune && !request.dry_run;
  out.create_only =
      request.ignore_existing || request.condition == S3ExistenceCondition::kMustNotExist;
  return out;
}

StorageAuthorizationRequest storage_authorization_request_for_stream(
    const S3Options& s3, std::string key, bool upload, bool dry_run, bool create_only,
    std::optional<std::string> inspected) {
  StorageAuthorizationRequest out = common_request(s3);
  while (key.ends_with("/")) key.pop_back();
  out.scopes.push_back({std::move(key), true});
  if (inspected) {
    // Read access only: writes need the object's own scope.
    while (inspected->ends_with("/")) inspected->pop_back();
    out.source = StorageReadAccess{s3.bucket, {{std::move(*inspected), true}}};
  }
  out.upload = upload && !dry_run;
  out.create_only = create_only;
  return out;
}

Result<StorageAuthorizationRequest> storage_authorization_request_for_removal(
    const S3RemovalRequest& request) {
  StorageAuthorizationRequest out = common_request(request.s3);
  // Here root takes precedence over cwd, the reverse of source_scopes.
  std::string base_text = request.root ? *request.root : request.cwd ? *request.cwd : ".";
  VEZ_TRY(std::string base, s3_key_from_relative_path(base_text));
  bool version_given = request.version_id.has_value();
  for (const S3RemovalSelector& selector : request.selectors) {
    VEZ_TRY(std::string key, resolve_s3_removal_key(base, selector, version_given));
    out.scopes.push_back({std::move(key), true});
  }
  // all_versions is checked first, so it wins when a version id is also given.
  if (request.all_versions) {
    out.removal = StorageVersionSelector{StorageVersionSelector::Kind::kAllVersions, ""};
  } else if (request.version_id) {
    out.removal = StorageVersionSelector{StorageVersionSelector::Kind::kVersion, *request.version_id};
  } else {
    out.removal = StorageVersionSelector{};
  }
  out.delete_objects = !request.dry_run;
  return out;
}

}  // namespace vez
