// The front end of the approval that a copy to a named destination, or one
// a registered receiving machine authorizes, asks for first: the request
// built from the invocation, and what the approval gives written back into
// the invocation for the copy that follows.
#include "cli/cli.h"
#include "cli/copy_request_builder.h"
#include "cli/handlers.h"
#include "cli/restricted_settings.h"
#include "named_copy/approval.h"

namespace vez {
namespace {

// Every command kind except cp and rsync collapses to kOther for the approval logic.
NamedCopyCommand command_of(CommandKind kind) {
  switch (kind) {
    case CommandKind::kCp:
      return NamedCopyCommand::kCp;
    case CommandKind::kRsync:
      return NamedCopyCommand::kRsync;
    default:
      return NamedCopyCommand::kOther;
  }
}

// An absent `--auth-from` means automatic detection, and any kind other than ssh or named also
// maps to kAuto.
NamedAuthFrom auth_from_of(const std::optional<AuthFrom>& auth_from) {
  if (!auth_from) return NamedAuthFrom::kAuto;
  switch (auth_from->kind) {
    case AuthFrom::Kind::kSsh:
      return NamedAuthFrom::kSsh;
    case AuthFrom::Kind::kNamed:
      return NamedAuthFrom::kNamed;
    default:
      return NamedAuthFrom::kAuto;
  }
}

// Yields the last selector only when the command is cp and that selector is the destination. It
// returns nullptr for other commands, for no selectors, or for a trailing source.
SourceSelector* cp_destination(NativeInvocation& inv) {
  if (inv.command != CommandKind::kCp || inv.selectors.empty()) return nullptr;
  SourceSelector& last = inv.selectors.back();
  return last.kind == SelectorKind::kDestination ? &last : nullptr;
}

}  // namespace

// Flattens the invocation into a NamedCopyRequest so that run_named_copy_approval works without
// NativeInvocation. Each selector becomes an operand that is flagged when it is the destination,
// and the options a named copy cannot take are recorded only as booleans in `given`.
NamedCopyRequest build_named_copy_request(const NativeInvocation& inv) {
  NamedCopyRequest r;
  r.command = command_of(inv.command);
  for (const SourceSelector& s : inv.selectors) {
    r.operands.push_back(
        NamedCopyOperand{s.path, copy_endpoint_of(s.endpoint), s.kind == SelectorKind::kDestination});
  }
  r.rsync_operands = inv.rsync_operands;
  r.auth_from = auth_from_of(inv.auth_from);
  // The name is copied whenever `--auth-from` is present, including the ssh kind.
  if (inv.auth_from) r.auth_from_name = inv.auth_from->name;
  NamedCopyConflicts& g = r.given;
  g.rsh = inv.rsh.has_value();
  g.vez_path = inv.vez_path.has_value();
  g.no_bootstrap = inv.no_bootstrap;
  g.pscope = inv.pscope.has_value();
  g.detach = inv.detach;
  g.no_tcp = inv.no_tcp;
  g.tcp_plain = inv.tcp_plain;
  g.peer_auth = inv.peer_auth_given;
  g.coordinate_at = inv.coordinate_at != CoordinateAt::kAuto;
  g.restricted_grant = inv.restricted_grant.has_value();
  // Owner and group preservation fold into the single ownership conflict.
  g.ownership = inv.owner || inv.group;
  g.specials = inv.devices;
  g.inplace = inv.inplace;
  r.workers = explicit_worker_count(inv);
  r.grant = restricted_copy_settings(inv);
  r.receipt_hashes = inv.receiver_receipt == ReceiptDetail::kHashes;
  r.verbose = inv.verbose;
  r.command_line = recorded_command_line();
  return r;
}

// An empty approval means this copy needs none, and the invocation is left unchanged.
Status request_named_copy_approval(NativeInvocation& inv) {
  VEZ_TRY(std::optional<NamedCopyApproval> approval,
          run_named_copy_approval(build_named_copy_request(inv)));
  if (!approval) return {};
  SourceSelector* destination = cp_destination(inv);
  // Rewriting needs a cp destination selector, so an approval for any other command shape fails
  // here.
  if (destination == nullptr) return fail("named destinations require vez cp with local sources");
  // The approval replaces the destination path with the granted path, sets the route as the
  // restricted grant, and sets the receipt check that the copy runs afterwards.
  destination->path = std::move(approval->destination_path);
  inv.restricted_grant = std::move(approval->route);
  inv.approved_copy = std::move(approval->receipt_check);
  // A forwarding name marks a forwarded authorization, so `--auth-from` is rewritten to the named
  // kind with that name.
  if (approval->forwarded_by) {
    inv.auth_from = AuthFrom{AuthFrom::Kind::kNamed, std::move(*approval->forwarded_by)};
  }
  return {};
}

}  // namespace vez
