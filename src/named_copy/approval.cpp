#include "named_copy/approval.h"

#include <fmt/format.h>

#include <chrono>

#include "attest/receipt_delivery.h"
#include "destination/forward_relay.h"
#include "destination/frames.h"
#include "destination/registry.h"
#include "destination/return_handoff.h"
#include "named_copy/transfer_channels.h"
#include "output/output.h"
#include "platform/unix_socket.h"
#include "restricted/copy_grant.h"
#include "session/helper_start.h"
#include "session/peer_ssh.h"
#include "session/reverse_tcp.h"
#include "session/ssh_command.h"

namespace vez {
namespace {

constexpr std::chrono::seconds kCopyApprovalTimeout{310};
constexpr uint64_t kMaxNamedWorkers = 128;
constexpr std::string_view kPlaceholder = "/VEZ-RECEIVE";

constexpr std::chrono::seconds kForwardApprovalTimeout{370};
constexpr std::chrono::seconds kAutomaticProbeTimeout{2};

struct NamedCopyTarget {
  std::string name;
  destination::Registration registration;
  // The SSH destination a forwarded authorization copies to.
  std::optional<std::string> auth_target;
  bool forwarded = false;
};

bool is_named(const std::optional<CopyEndpoint>& endpoint) {
  return endpoint && !endpoint->host.empty() && endpoint->host.front() == '@';
}

// The name of a named destination operand of rsync ("@NAME:path").
std::optional<std::string> rsync_destination_name(const NamedCopyRequest& r) {
  if (r.rsync_operands.empty()) return std::nullopt;
  const std::string& last = r.rsync_operands.back();
  const size_t colon = last.find(':');
  if (!last.starts_with("@") || colon == std::string::npos) return std::nullopt;
  return last.substr(1, colon - 1);
}

const NamedCopyOperand* cp_destination(const NamedCopyRequest& r) {
  if (r.command != NamedCopyCommand::kCp || r.operands.empty()) return nullptr;
  const NamedCopyOperand& last = r.operands.back();
  return last.destination ? &last : nullptr;
}

bool sources_local(const NamedCopyRequest& r) {
  bool local = r.command == NamedCopyCommand::kCp;
  for (size_t i = 0; local && i + 1 < r.operands.size(); ++i) {
    local = !r.operands[i].endpoint;
  }
  return local;
}

// The options a forwarded authorization cannot take.
Status check_forwarded_options(const NamedCopyRequest& r) {
  const NamedCopyConflicts& g = r.given;
  if (g.rsh || g.vez_path || g.no_bootstrap || g.pscope || g.detach || g.no_tcp || g.tcp_plain ||
      g.peer_auth || g.coordinate_at || g.restricted_grant) {
    return fail(
        "return authorization owns its SSH connection and requires encrypted direct TCP; it "
        "cannot be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, "
        "--no-tcp, --tcp-plain, --peer-auth, or --coordinate-at");
  }
  if (g.ownership || g.specials || g.inplace) {
    return fail(
        "return authorization does not accept ownership, special-file preservation, "
        "or --inplace");
  }
  return restricted::check_restricted_copy_options(r.grant);
}

// Automatic detection: the first registered receiving machine that
// answers, in name order. A path of the form "~//..." is never forwarded.
std::optional<NamedCopyTarget> first_answering_destination(const NamedCopyOperand& destination,
                                                           std::string auth_target) {
  if (destination.path.size() >= 3 && destination.path.starts_with("~//")) return std::nullopt;
  for (const std::string& candidate : destination::list_registered_destination_names(true)) {
    Result<destination::Registration> online =
        destination::probe_destination_online(candidate, kAutomaticProbeTimeout);
    if (online) {
      return NamedCopyTarget{candidate, std::move(*online), std::move(auth_target), true};
    }
  }
  return std::nullopt;
}

// A copy that a registered receiving machine authorizes: with `name` its
// refusals are errors; without one (automatic detection) any refusal means
// the copy simply is not forwarded.
Result<std::optional<NamedCopyTarget>> check_auth_from_options(
    const NamedCopyRequest& r, const std::optional<std::string>& name) {
  auto refuse = [&name](Error error) -> Result<std::optional<NamedCopyTarget>> {
    if (name) return fail(std::move(error));
    return std::optional<NamedCopyTarget>();
  };
  if (r.operands.empty()) return refuse(Error("copy endpoints missing"));
  const NamedCopyOperand* destination = cp_destination(r);
  // A named destination as the destination gets through here: its "@NAME"
  // is no plain host, which the endpoint check below says.
  if (destination == nullptr || !sources_local(r) || !destination->endpoint) {
    return refuse(
        Error("--auth-from requires vez cp with local sources and an SSH --to destination"));
  }
  if (Status allowed = check_forwarded_options(r); !allowed) {
    return refuse(std::move(allowed.error()));
  }
  const CopyEndpoint& endpoint = *destination->endpoint;
  std::string auth_target = format_remote_peer_endpoint(
      endpoint.host, endpoint.user ? std::optional<std::string_view>(*endpoint.user) : std::nullopt,
      endpoint.port);
  if (Result<destination::AuthTarget> checked = destination::check_auth_from_target(auth_target);
      !checked) {
    return refuse(std::move(checked.error()));
  }
  if (!name) return first_answering_destination(*destination, std::move(auth_target));
  VEZ_TRY(destination::Registration registration, destination::resolve_verified_destination(*name));
  return std::optional<NamedCopyTarget>(
      NamedCopyTarget{*name, std::move(registration), std::move(auth_target), true});
}

// A named destination only receives: as the source of a copy it is
// refused before anything starts.
Status refuse_named_sources(const NamedCopyRequest& r) {
  std::optional<std::string> named;
  for (const NamedCopyOperand& operand : r.operands) {
    if (!operand.destination && is_named(operand.endpoint)) {
      named = operand.endpoint->host;
      break;
    }
  }
  for (size_t i = 0; !named && i + 1 < r.rsync_operands.size(); ++i) {
    const std::string& operand = r.rsync_operands[i];
    if (operand.starts_with('@') && operand.find(':') != std::string::npos) {
      named = operand.substr(0, operand.find(':'));
    }
  }
  if (!named) return {};
  return fail(*named +
              " is a named destination, which only receives copies; it cannot be a "
              "source");
}

// A copy to an ordinary SSH destination: a process handed off for a copy
// to @NAME must not copy elsewhere; one handed off for a forwarded copy
// forwards through the guarded name; any other may be forwarded by a
// registered receiving machine that answers.
Result<std::optional<NamedCopyTarget>> check_ssh_destination_copy(const NamedCopyRequest& r) {
  const std::optional<destination::HandoffGuard>& handoff = destination::accepted_return_handoff();
  if (handoff && handoff->kind == destination::HandoffKind::kCopy) {
    return fail("receiver destinations require @NAME; retry the command with --to @NAME");
  }
  std::optional<std::string> handoff_name;
  if (handoff && handoff->kind == destination::HandoffKind::kForward) handoff_name = handoff->name;
  return check_auth_from_options(r, handoff_name);
}

// The options a copy to a named destination cannot take: it owns its
// connection.
Status check_named_destination_options(const NamedCopyRequest& r) {
  if (!sources_local(r)) return fail("named destinations require vez cp with local sources");
  const NamedCopyConflicts& g = r.given;
  if (g.vez_path || g.rsh || g.pscope || g.detach || g.peer_auth || g.tcp_plain ||
      g.restricted_grant) {
    return fail(
        "named destinations own their connection; --vez-path, --rsh, --pscope, --detach, "
        "--peer-auth, and --tcp-plain cannot be combined with them");
  }
  if (r.workers && *r.workers > kMaxNamedWorkers) {
    return fail(fmt::format("named destinations support at most {} workers per transfer",
                            kMaxNamedWorkers));
  }
  return {};
}

// The target of a copy to `@NAME` or of a forwarded authorization, after
// the options it cannot take are refused; none for any other copy.
Result<std::optional<NamedCopyTarget>> check_named_destination_copy_options(
    const NamedCopyRequest& r) {
  if (r.command != NamedCopyCommand::kOther) VEZ_TRY(refuse_named_sources(r));
  if (r.auth_from == NamedAuthFrom::kNamed) return check_auth_from_options(r, r.auth_from_name);
  if (r.command == NamedCopyCommand::kOther) {
    for (const NamedCopyOperand& operand : r.operands) {
      if (is_named(operand.endpoint))
        return fail("named destinations require vez cp with local sources");
    }
  }
  const NamedCopyOperand* destination = cp_destination(r);
  if (r.auth_from == NamedAuthFrom::kSsh) {
    if (r.operands.empty() && r.rsync_operands.empty()) return fail("copy endpoints missing");
    if (destination == nullptr || !sources_local(r) || !destination->endpoint ||
        is_named(destination->endpoint)) {
      return fail("--auth-from ssh requires local sources and an ordinary SSH --to destination");
    }
    return std::optional<NamedCopyTarget>();
  }
  std::optional<std::string> name;
  if (destination && is_named(destination->endpoint)) {
    name = destination->endpoint->host.substr(1);
  } else if (r.command != NamedCopyCommand::kCp) {
    name = rsync_destination_name(r);
  } else if (destination && destination->endpoint) {
    return check_ssh_destination_copy(r);
  }
  if (!name) return std::optional<NamedCopyTarget>();
  VEZ_TRY(destination::Registration registration, destination::resolve_verified_destination(*name));
  VEZ_TRY(check_named_destination_options(r));
  return std::optional<NamedCopyTarget>(NamedCopyTarget{std::move(*name), std::move(registration)});
}

// The copy as the receiving machine is asked to grant it, every path of it
// written below the placeholder of the destination.
Result<destination::CopyRequest> grant_request(const NamedCopyRequest& r,
                                               std::string_view requested,
                                               const attest::ReceiptPolicy& policy) {
  std::vector<std::string> sources;
  for (size_t i = 0; i + 1 < r.operands.size(); ++i) sources.push_back(r.operands[i].path);
  VEZ_TRY(int64_t now, restricted::current_unix_seconds());
  VEZ_TRY(attest::GrantRecord record,
          restricted::build_restricted_copy_grant(r.grant, sources, attest::EnrollmentId{},
                                                  "return", kPlaceholder, now));
  destination::CopyRequest request;
  request.destination = std::string(requested);
  request.copy = std::move(record.grant.operation);
  request.constraints = std::move(record.constraints);
  request.constraints.receipt_policy = policy;
  return request;
}

// The receipt the copy asks of the receiving machine: required, encrypted
// to a key made for this copy.
attest::ReceiptPolicy receipt_policy(const NamedCopyRequest& r, const crypto::X25519KeyPair& keys) {
  attest::ReceiptPolicy policy;
  policy.required = true;
  policy.hashed = r.receipt_hashes;
  policy.max_records = restricted::kReceiptMaxRecords;
  policy.max_plaintext_bytes = restricted::kReceiptMaxPlaintextBytes;
  policy.delivery = attest::AttachedEncrypted{.recipient_public_key = keys.public_key};
  return policy;
}

// A forwarded authorization: the receiving machine approves, opens the SSH
// destination itself and relays the channel of this request, which
// becomes the copy's control connection.
Result<NamedCopyApproval> request_forwarded_approval(const NamedCopyRequest& r,
                                                     const NamedCopyTarget& target,
                                                     destination::CopyRequest request,
                                                     const attest::ReceiptPolicy& policy,
                                                     const crypto::X25519KeyPair& keys) {
  if (!target.auth_target) return fail("remote authorization target missing");
  print_stderr_line(fmt::format(
      "vez: requesting permission from @{} to copy to {}; approve on that machine with its "
      "desktop prompt or vez persist receive pending",
      target.name, *target.auth_target));
  VEZ_TRY(destination::ReturnExchange exchange,
          destination::exchange_on_return_channel(
              target.registration,
              destination::Message{destination::Forward{*target.auth_target, std::move(request)}},
              kForwardApprovalTimeout));
  if (r.verbose >= 1) {
    print_stderr_line("vez: remote copy approved; opening its control connection");
  }
  auto* approved = std::get_if<destination::Approved>(&exchange.reply);
  if (approved == nullptr) return fail("unexpected remote copy approval response");
  VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
  auto copy = std::make_shared<ApprovedCopy>(*approved, policy, keys.private_key,
                                             std::move(exchange.stream));
  install_named_channel_opener([copy](const std::string&, bool) -> Result<platform::UniqueFd> {
    return copy->take_control();
  });
  return NamedCopyApproval{approved->destination, std::string(kReturnControlRoute), copy,
                           target.name};
}

// A copy to `@NAME`: the receiving machine approves and gives the copy its
// route; every channel of the copy opens on that route.
Result<NamedCopyApproval> request_direct_approval(const NamedCopyTarget& target,
                                                  destination::CopyRequest request,
                                                  const attest::ReceiptPolicy& policy,
                                                  const crypto::X25519KeyPair& keys) {
  print_stderr_line(fmt::format(
      "vez: requesting permission from @{} (up to 300 seconds; approve on the receiving machine "
      "with its desktop prompt or vez persist receive pending)",
      target.name));
  VEZ_TRY(destination::ReturnExchange exchange,
          destination::exchange_on_return_channel(
              target.registration, destination::Message{std::move(request)}, kCopyApprovalTimeout));
  exchange.stream.reset();
  auto* approved = std::get_if<destination::Approved>(&exchange.reply);
  if (approved == nullptr) return fail("unexpected named destination response");
  VEZ_TRY(std::string route, destination::encode_named_destination_route(
                                 destination::Route{target.registration, approved->token}));
  install_named_channel_opener(open_named_transfer_channel);
  install_reverse_route(named_reverse_route());
  return NamedCopyApproval{approved->destination, std::move(route),
                           std::make_shared<ApprovedCopy>(*approved, policy, keys.private_key),
                           std::nullopt};
}

}  // namespace

Result<std::optional<NamedCopyApproval>> run_named_copy_approval(const NamedCopyRequest& r) {
  // A process handed off to talks to the route it was handed; a target that
  // is now another build's hands the command off to that build, which
  // serves its return connection.
  const bool handed_off = destination::accepted_return_handoff().has_value();
  if (handed_off) VEZ_TRY(destination::check_handoff_registration_unchanged());
  VEZ_TRY(std::optional<NamedCopyTarget> target, check_named_destination_copy_options(r));
  if (!target) {
    if (handed_off) return fail("return route disappeared during handoff; retry the command");
    return std::optional<NamedCopyApproval>();
  }
  const NamedCopyOperand* destination = cp_destination(r);
  if (destination == nullptr) return fail("named destinations require vez cp with local sources");
  const destination::HandoffKind kind =
      target->forwarded ? destination::HandoffKind::kForward : destination::HandoffKind::kCopy;
  // Also checks that a handed-off process still has the route it was given.
  VEZ_TRY(
      destination::start_return_handoff(target->name, target->registration, kind, r.command_line));
  crypto::X25519KeyPair keys = attest::generate_receipt_hpke_keypair();
  const attest::ReceiptPolicy policy = receipt_policy(r, keys);
  VEZ_TRY(destination::CopyRequest request, grant_request(r, destination->path, policy));
  if (target->forwarded) {
    VEZ_TRY(NamedCopyApproval approval,
            request_forwarded_approval(r, *target, std::move(request), policy, keys));
    return std::optional<NamedCopyApproval>(std::move(approval));
  }
  VEZ_TRY(NamedCopyApproval approval,
          request_direct_approval(*target, std::move(request), policy, keys));
  return std::optional<NamedCopyApproval>(std::move(approval));
}

}  // namespace vez
