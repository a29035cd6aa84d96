// Handler entry points kept apart from the dispatcher: the S3 transfer
// command (a copy or a removal with an S3 side, handed to the s3 layer as
// its typed request), the check that refuses named destinations, and the
// entry points of subsystems this build does not contain yet, each of which
// answers that it is missing until the owning subsystem replaces it.
#include "cli/cli.h"
#include "cli/handlers.h"
#include "cli/s3_request.h"
#include "s3/removal_command.h"
#include "s3/s3_command.h"

namespace vez {
namespace {

bool names_destination(const std::optional<ParsedEndpoint>& endpoint) {
  return endpoint && endpoint->is_named_destination();
}

}  // namespace

Result<int> run_stream_mapping(NativeInvocation) { return fail(not_built("stream mapping")); }

Result<int> run_s3_transfer_command(NativeInvocation invocation) {
  if (invocation.removal) {
    if (invocation.auth_from && invocation.auth_from->kind == AuthFrom::Kind::kNamed) {
      return fail(not_built("S3 storage authorization"));
    }
    return run_s3_removal(s3_removal_request_for(invocation));
  }
  if (invocation.auth_from && invocation.auth_from->kind == AuthFrom::Kind::kNamed) {
    return fail(not_built("S3 storage authorization"));
  }
  VEZ_TRY(S3CopyRequest request, s3_copy_request_for(invocation));
  return run_s3_copy_command(request);
}

Result<int> run_map_command(NativeInvocation) { return fail(not_built("vez map")); }


Status run_self_update() { return fail(not_built("self-update")); }

Result<std::string> current_executable_path() {
  return fail(not_built("standalone install registration"));
}

Status register_standalone_install(std::string_view) {
  return fail(not_built("standalone install registration"));
}

Status request_named_copy_approval(const NativeInvocation& invocation) {
  bool named = invocation.auth_from && invocation.auth_from->kind == AuthFrom::Kind::kNamed;
  for (const SourceSelector& selector : invocation.selectors) {
    named = named || names_destination(selector.endpoint);
  }
  for (const std::string& operand : invocation.rsync_operands) {
    named = named || (operand.starts_with("@") && operand.find(':') != std::string::npos);
  }
  if (named) return fail(not_built("named-destination approval"));
  return {};
}

void maybe_print_update_notice(bool) {}

}  // namespace vez
