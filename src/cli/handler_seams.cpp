// Handler entry points kept apart from the dispatcher: the S3 transfer
// command (a copy or a removal with an S3 side, handed to the s3 layer as
// its typed request) and the entry points of subsystems this build does not
// contain yet, each of which answers that it is missing until the owning
// subsystem replaces it. The installation entry points are the update
// layer's (update/self_update.h, update/staging.h).
#include "cli/cli.h"
#include "cli/handlers.h"
#include "cli/s3_request.h"
#include "copy/map_command.h"
#include "destination/storage_signing.h"
#include "output/output.h"
#include "s3/authorization_request.h"
#include "s3/removal_command.h"
#include "s3/s3_command.h"
#include "s3/storage_session.h"

namespace vez {
namespace {

// The storage authorization of a command started with --auth-from @NAME:
// asked of that named destination before any S3 request is sent, or the
// one a step before the command already obtained; none without it (local
// credentials).
Result<std::shared_ptr<StorageAuthorization>> storage_authorization_for(
    const NativeInvocation& invocation, const Result<StorageAuthorizationRequest>& request) {
  if (invocation.storage_authorization) return invocation.storage_authorization;
  if (!invocation.auth_from || invocation.auth_from->kind != AuthFrom::Kind::kNamed) return nullptr;
  if (!request) return std::unexpected(request.error());
  return begin_storage_authorization(*request, invocation.auth_from->name,
                                     destination::request_storage_authorization);
}

}  // namespace

Result<int> run_s3_transfer_command(NativeInvocation invocation) {
  return run_s3_transfer_command_into(std::move(invocation), nullptr);
}

Result<int> run_s3_transfer_command_into(NativeInvocation invocation,
                                         std::shared_ptr<ResultsStream> results,
                                         std::shared_ptr<S3CancelState> cancel) {
  if (invocation.removal) {
    S3RemovalRequest request = s3_removal_request_for(invocation);
    VEZ_TRY(request.authorization,
            storage_authorization_for(invocation, storage_authorization_request_for_removal(request)));
    return run_s3_removal(request);
  }
  VEZ_TRY(S3CopyRequest request, s3_copy_request_for(invocation));
  if (results) request.results.existing = std::move(results);
  request.cancel = std::move(cancel);
  VEZ_TRY(request.authorization,
          storage_authorization_for(invocation, storage_authorization_request_for_copy(request)));
  return run_s3_copy_command(request);
}

Result<int> run_map_command(NativeInvocation invocation) {
  MapRequest request;
  for (SourceSelector& s : invocation.selectors) {
    SourceSelectorKind kind = SourceSelectorKind::kAnyType;
    if (s.kind == SelectorKind::kContents) kind = SourceSelectorKind::kContents;
    if (s.kind == SelectorKind::kDirectory) kind = SourceSelectorKind::kDirectory;
    if (s.kind == SelectorKind::kNonDirectory) kind = SourceSelectorKind::kNonDirectory;
    request.selectors.push_back(MapSelector{std::move(s.path), kind});
  }
  request.cwd = std::move(invocation.map_cwd);
  request.root = std::move(invocation.map_root);
  request.as = std::move(invocation.map_as);
  request.follow_sources = invocation.follow || invocation.follow_src;
  VEZ_TRY(run_map(request, write_stdout_bytes));
  return 0;
}

}  // namespace vez
