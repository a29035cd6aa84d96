// The sending side of a copy to a named destination (`--to @NAME`): the
// options such a copy accepts, the approval asked of the receiving machine
// over its return route, and the receipt that machine signs after the copy.
//
// An approved copy rewrites the invocation: the destination path becomes
// the real path the receiving machine granted, the restricted-grant text
// the copy's route ("named-v2:..."), through which the session layer opens
// every channel of the copy, and `approved_copy` the receipt check the
// copy driver runs on the destination's control session at the end.
//
// A forwarded authorization (`--auth-from @NAME`, or chosen automatically
// when a registered receiving machine answers) copies to an ordinary SSH
// destination instead: the receiving machine approves, logs in there with
// its own credentials and relays this request's channel, which becomes
// the copy's control connection ("return-control-v1"); file data goes over
// direct encrypted TCP to the destination.
#include <fmt/format.h>

#include <chrono>

#include "attest/receipt_delivery.h"
#include "base/mutex.h"
#include "cli/cli.h"
#include "cli/handlers.h"
#include "cli/restricted_settings.h"
#include "copy/copy_request.h"
#include "destination/forward_relay.h"
#include "destination/frames.h"
#include "destination/registry.h"
#include "destination/return_handoff.h"
#include "output/output.h"
#include "platform/unix_socket.h"
#include "restricted/copy_grant.h"
#include "session/helper_start.h"
#include "session/peer_ssh.h"
#include "session/receipt_source.h"
#include "session/remote_session.h"
#include "session/reverse_tcp.h"
#include "session/ssh_command.h"

namespace vez {
namespace {

constexpr std::chrono::seconds kCopyApprovalTimeout{310};
constexpr std::chrono::seconds kChannelOpenTimeout{60};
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

  Status check(RemoteSession& destination) override {
    VEZ_TRY(destination.send_request(req::IssueReceipt{}));
    VEZ_TRY(attest::VerifiedReceipt receipt,
            attest::read_verified_receipt(receipt_frame_source(destination), secret_,
                                          approval_.receipt_key, approval_.enrollment,
                                          approval_.request, approval_.digest, policy_));
    switch (receipt.terminal.status) {
      case attest::ReceiptStatus::kClean: return {};
      case attest::ReceiptStatus::kFailed: return fail("receiving machine reports Failed");
      case attest::ReceiptStatus::kIncomplete: return fail("receiving machine reports Incomplete");
    }
    return fail("receiving machine reports an unknown outcome");
  }

 private:
  destination::Approved approval_;
  attest::ReceiptPolicy policy_;
  crypto::X25519Key secret_;
  Mutex control_mutex_;
  platform::UniqueFd control_ GUARDED_BY(control_mutex_);
};

// The name of a named destination operand of rsync ("@NAME:path").
std::optional<std::string> rsync_destination_name(const NativeInvocation& inv) {
  if (inv.rsync_operands.empty()) return std::nullopt;
  const std::string& last = inv.rsync_operands.back();
  const size_t colon = last.find(':');
  if (!last.starts_with("@") || colon == std::string::npos) return std::nullopt;
  return last.substr(1, colon - 1);
}

SourceSelector* cp_destination(NativeInvocation& inv) {
  if (inv.command != CommandKind::kCp || inv.selectors.empty()) return nullptr;
  SourceSelector& last = inv.selectors.back();
  return last.kind == SelectorKind::kDestination ? &last : nullptr;
}

bool sources_local(const NativeInvocation& inv) {
  bool local = inv.command == CommandKind::kCp;
  for (size_t i = 0; local && i + 1 < inv.selectors.size(); ++i) {
    local = !inv.selectors[i].endpoint;
  }
  return local;
}

// A copy that a registered receiving machine authorizes: with `name` its
// refusals are errors; without one (automatic detection) any refusal means
// the copy simply is not forwarded.
Result<std::optional<NamedCopyTarget>> check_auth_from_options(
    NativeInvocation& inv, const std::optional<std::string>& name) {
  auto refuse = [&name](std::string text) -> Result<std::optional<NamedCopyTarget>> {
    if (name) return fail(std::move(text));
    return std::optional<NamedCopyTarget>();
  };
  if (inv.selectors.empty()) return refuse("copy endpoints missing");
  SourceSelector* destination = cp_destination(inv);
  // A named destination as the destination gets through here: its "@NAME"
  // is no plain host, which the endpoint check below says.
  if (destination == nullptr || !sources_local(inv) || !destination->endpoint) {
    return refuse("--auth-from requires vez cp with local sources and an SSH --to destination");
  }
  if (inv.rsh || inv.vez_path || inv.no_bootstrap || inv.pscope || inv.detach || inv.no_tcp ||
      inv.tcp_plain || inv.peer_auth_given || inv.coordinate_at != CoordinateAt::kAuto ||
      inv.restricted_grant) {
    return refuse(
        "return authorization owns its SSH connection and requires encrypted direct TCP; it "
        "cannot be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, "
        "--no-tcp, --tcp-plain, --peer-auth, or --coordinate-at");
  }
  if (inv.owner || inv.group || inv.devices || inv.inplace) {
    return refuse("return authorization does not accept ownership, special-file preservation, "
                  "or --inplace");
  }
  if (Status allowed = restricted::check_restricted_copy_options(restricted_copy_settings(inv));
      !allowed) {
    if (name) return fail(std::move(allowed.error()));
    return std::optional<NamedCopyTarget>();
  }
  const ParsedEndpoint& endpoint = *destination->endpoint;
  std::string auth_target = format_remote_peer_endpoint(
      endpoint.host, endpoint.user ? std::optional<std::string_view>(*endpoint.user) : std::nullopt,
      endpoint.port);
  if (Result<destination::AuthTarget> checked = destination::check_auth_from_target(auth_target);
      !checked) {
    if (name) return fail(std::move(checked.error()));
    return std::optional<NamedCopyTarget>();
  }
  if (name) {
    VEZ_TRY(destination::Registration registration,
            destination::resolve_verified_destination(*name));
    return std::optional<NamedCopyTarget>(
        NamedCopyTarget{*name, std::move(registration), std::move(auth_target), true});
  }
  // Automatic detection: the first registered receiving machine that
  // answers, in name order. A path of the form "~//..." is never forwarded.
  if (destination->path.size() >= 3 && destination->path.starts_with("~//")) {
    return std::optional<NamedCopyTarget>();
  }
  for (const std::string& candidate : destination::list_registered_destination_names(true)) {
    Result<destination::Registration> online =
        destination::probe_destination_online(candidate, kAutomaticProbeTimeout);
    if (online) {
      return std::optional<NamedCopyTarget>(
          NamedCopyTarget{candidate, std::move(*online), std::move(auth_target), true});
    }
  }
  return std::optional<NamedCopyTarget>();
}

// A named destination only receives: as the source of a copy it is
// refused before anything starts.
Status refuse_named_sources(const NativeInvocation& inv) {
  std::optional<std::string> named;
  for (const SourceSelector& selector : inv.selectors) {
    if (selector.kind != SelectorKind::kDestination && selector.endpoint &&
        selector.endpoint->is_named_destination()) {
      named = selector.endpoint->host;
      break;
    }
  }
  for (size_t i = 0; !named && i + 1 < inv.rsync_operands.size(); ++i) {
    const std::string& operand = inv.rsync_operands[i];
    if (operand.starts_with('@') && operand.find(':') != std::string::npos) {
      named = operand.substr(0, operand.find(':'));
    }
  }
  if (!named) return {};
  return fail(*named + " is a named destination, which only receives copies; it cannot be a "
              "source");
}

// The target of a copy to `@NAME` or of a forwarded authorization, after
// the options it cannot take are refused; none for any other copy.
Result<std::optional<NamedCopyTarget>> check_named_destination_copy_options(
    NativeInvocation& inv) {
  if (inv.command == CommandKind::kCp || inv.command == CommandKind::kRsync) {
    VEZ_TRY(refuse_named_sources(inv));
  }
  const AuthFrom::Kind kind = inv.auth_from ? inv.auth_from->kind : AuthFrom::Kind::kAuto;
  if (kind == AuthFrom::Kind::kNamed) return check_auth_from_options(inv, inv.auth_from->name);
  // Removals on a named destination.
  if (inv.command != CommandKind::kCp && inv.command != CommandKind::kRsync) {
    for (const SourceSelector& selector : inv.selectors) {
      if (selector.endpoint && selector.endpoint->is_named_destination()) {
        return fail("named destinations require vez cp with local sources");
      }
    }
  }
  SourceSelector* destination = cp_destination(inv);
  if (kind == AuthFrom::Kind::kSsh) {
    if (inv.selectors.empty() && inv.rsync_operands.empty()) return fail("copy endpoints missing");
    if (destination == nullptr || !sources_local(inv) || !destination->endpoint ||
        destination->endpoint->is_named_destination()) {
      return fail("--auth-from ssh requires local sources and an ordinary SSH --to destination");
    }
    return std::optional<NamedCopyTarget>();
  }
  std::optional<std::string> name;
  if (destination && destination->endpoint && destination->endpoint->is_named_destination()) {
    name = destination->endpoint->host.substr(1);
  } else if (inv.command != CommandKind::kCp) {
    name = rsync_destination_name(inv);
  } else if (destination && destination->endpoint) {
    // An ordinary SSH destination: a process handed off for a copy to
    // @NAME must not copy elsewhere; one handed off for a forwarded copy
    // forwards through the guarded name.
    const std::optional<destination::HandoffGuard>& handoff =
        destination::accepted_return_handoff();
    if (handoff && handoff->kind == destination::HandoffKind::kCopy) {
      return fail("receiver destinations require @NAME; retry the command with --to @NAME");
    }
    std::optional<std::string> handoff_name;
    if (handoff && handoff->kind == destination::HandoffKind::kForward) {
      handoff_name = handoff->name;
    }
    return check_auth_from_options(inv, handoff_name);
  }
  if (!name) return std::optional<NamedCopyTarget>();
  VEZ_TRY(destination::Registration registration, destination::resolve_verified_destination(*name));
  if (!sources_local(inv)) return fail("named destinations require vez cp with local sources");
  if (inv.vez_path || inv.rsh || inv.pscope || inv.detach || inv.peer_auth_given ||
      inv.tcp_plain || inv.restricted_grant) {
    return fail(
        "named destinations own their connection; --vez-path, --rsh, --pscope, --detach, "
        "--peer-auth, and --tcp-plain cannot be combined with them");
  }
  if (std::optional<uint64_t> workers = explicit_worker_count(inv);
      workers && *workers > kMaxNamedWorkers) {
    return fail(fmt::format("named destinations support at most {} workers per transfer",
                            kMaxNamedWorkers));
  }
  return std::optional<NamedCopyTarget>(NamedCopyTarget{std::move(*name), std::move(registration)});
}

// The copy as the receiving machine is asked to grant it, every path of it
// written below the placeholder of the destination.
Result<destination::CopyRequest> named_copy_request(const NativeInvocation& inv,
                                                    std::string_view requested,
                                                    const attest::ReceiptPolicy& policy) {
  restricted::RestrictedCopySettings s = restricted_copy_settings(inv);
  std::vector<std::string> sources;
  for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
    sources.push_back(inv.selectors[i].path);
  }
  VEZ_TRY(int64_t now, restricted::current_unix_seconds());
  VEZ_TRY(attest::GrantRecord record,
          restricted::build_restricted_copy_grant(s, sources, attest::EnrollmentId{}, "return",
                                                  kPlaceholder, now));
  destination::CopyRequest request;
  request.destination = std::string(requested);
  request.copy = std::move(record.grant.operation);
  request.constraints = std::move(record.constraints);
  request.constraints.receipt_policy = policy;
  return request;
}

Result<platform::UniqueFd> open_named_transfer_channel(const std::string& route, bool control) {
  VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(route));
  VEZ_TRY(destination::ReturnExchange exchange,
          destination::exchange_on_return_channel(
              parsed.registration,
              destination::Message{destination::OpenChannel{parsed.token, control}},
              kChannelOpenTimeout));
  if (!std::holds_alternative<destination::Ready>(exchange.reply)) {
    return fail("named transfer channel was not opened");
  }
  VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
  return std::move(exchange.stream);
}

// The reverse TCP requests of a copy's data workers, over its route: a
// probe's channel closes with its answer, a worker's stays open for the
// worker's life.
class NamedReverseRoute final : public ReverseRouteClient {
 public:
  Result<ReverseRouteAnswer> open_worker_channel(const std::string& route,
                                                 std::span<const uint8_t>,
                                                 const wire::TcpRecordKey& key) override {
    VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(route));
    destination::OpenRequest open{parsed.token, std::string(key.begin(), key.end())};
    VEZ_TRY(destination::ReturnExchange exchange,
            destination::exchange_on_return_channel(parsed.registration,
                                                    destination::Message{std::move(open)},
                                                    kChannelOpenTimeout));
    if (std::holds_alternative<destination::Ready>(exchange.reply)) {
      VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
      return ReverseRouteAnswer(ReverseWorkerUnderWay{std::move(exchange.stream)});
    }
    return answer_of(std::move(exchange.reply));
  }

  Result<ReverseRouteAnswer> probe(const ReverseProbeRequest& request) override {
    VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(request.route));
    destination::ProbeRequest probe;
    probe.token = parsed.token;
    probe.port = request.port;
    probe.ports = {request.ports.first, request.ports.last};
    for (const AdvertisedAddress& a : request.advertised) {
      probe.advertised.emplace_back(a.address, a.link_speed_mbps);
    }
    probe.congestion_control = request.congestion_control;
    VEZ_TRY(destination::ReturnExchange exchange,
            destination::exchange_on_return_channel(parsed.registration,
                                                    destination::Message{std::move(probe)},
                                                    kChannelOpenTimeout));
    exchange.stream.reset();
    return answer_of(std::move(exchange.reply));
  }

 private:
  static ReverseRouteAnswer answer_of(destination::DestinationReply reply) {
    if (auto* probed = std::get_if<destination::TcpProbed>(&reply)) {
      return ReverseProbeCandidates{std::move(probed->candidates)};
    }
    if (auto* rejected = std::get_if<destination::TcpCongestionRejected>(&reply)) {
      return ReverseCongestionRefused{std::move(rejected->text)};
    }
    if (std::holds_alternative<destination::Ready>(reply)) return ReverseOtherAnswer{"Ready"};
    if (std::holds_alternative<destination::Approved>(reply)) return ReverseOtherAnswer{"Approved"};
    return ReverseOtherAnswer{"Identity"};
  }
};

// A forwarded authorization: the receiving machine approves, opens the SSH
// destination itself and relays the channel of this request, which
// becomes the copy's control connection.
Status request_forwarded_approval(NativeInvocation& inv, const NamedCopyTarget& target,
                                  SourceSelector& destination, destination::CopyRequest request,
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
  if (inv.verbose >= 1) {
    print_stderr_line("vez: remote copy approved; opening its control connection");
  }
  auto* approved = std::get_if<destination::Approved>(&exchange.reply);
  if (approved == nullptr) return fail("unexpected remote copy approval response");
  VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
  destination.path = approved->destination;
  inv.auth_from = AuthFrom{AuthFrom::Kind::kNamed, target.name};
  inv.restricted_grant = std::string(kReturnControlRoute);
  auto copy = std::make_shared<ApprovedCopy>(*approved, policy, keys.private_key,
                                             std::move(exchange.stream));
  inv.approved_copy = copy;
  install_named_channel_opener(
      [copy](const std::string&, bool) -> Result<platform::UniqueFd> { return copy->take_control(); });
  return {};
}

}  // namespace

Status request_named_copy_approval(NativeInvocation& inv) {
  // A process handed off to talks to the route it was handed; a target that
  // is now another build's hands the command off to that build, which
  // serves its return connection.
  const bool handed_off = destination::accepted_return_handoff().has_value();
  if (handed_off) VEZ_TRY(destination::check_handoff_registration_unchanged());
  VEZ_TRY(std::optional<NamedCopyTarget> target, check_named_destination_copy_options(inv));
  if (!target) {
    if (handed_off) return fail("return route disappeared during handoff; retry the command");
    return {};
  }
  SourceSelector* destination = cp_destination(inv);
  if (destination == nullptr) return fail("named destinations require vez cp with local sources");
  const destination::HandoffKind kind =
      target->forwarded ? destination::HandoffKind::kForward : destination::HandoffKind::kCopy;
  // Also checks that a handed-off process still has the route it was given.
  VEZ_TRY(destination::start_return_handoff(target->name, target->registration, kind,
                                            recorded_command_line()));

  crypto::X25519KeyPair keys = attest::generate_receipt_hpke_keypair();
  attest::ReceiptPolicy policy;
  policy.required = true;
  policy.hashed = inv.receiver_receipt == ReceiptDetail::kHashes;
  policy.max_records = restricted::kReceiptMaxRecords;
  policy.max_plaintext_bytes = restricted::kReceiptMaxPlaintextBytes;
  policy.delivery = attest::AttachedEncrypted{.recipient_public_key = keys.public_key};
  VEZ_TRY(destination::CopyRequest request, named_copy_request(inv, destination->path, policy));

  if (target->forwarded) return request_forwarded_approval(inv, *target, *destination,
                                                           std::move(request), policy, keys);
  print_stderr_line(fmt::format(
      "vez: requesting permission from @{} (up to 300 seconds; approve on the receiving machine "
      "with its desktop prompt or vez persist receive pending)",
      target->name));
  VEZ_TRY(destination::ReturnExchange exchange,
          destination::exchange_on_return_channel(
              target->registration, destination::Message{std::move(request)},
              kCopyApprovalTimeout));
  exchange.stream.reset();
  auto* approved = std::get_if<destination::Approved>(&exchange.reply);
  if (approved == nullptr) return fail("unexpected named destination response");

  VEZ_TRY(std::string route, destination::encode_named_destination_route(
                                 destination::Route{target->registration, approved->token}));
  destination->path = approved->destination;
  inv.restricted_grant = std::move(route);
  inv.approved_copy = std::make_shared<ApprovedCopy>(*approved, policy, keys.private_key);
  install_named_channel_opener(open_named_transfer_channel);
  install_reverse_route(std::make_shared<NamedReverseRoute>());
  return {};
}

}  // namespace vez
