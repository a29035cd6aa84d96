/*
 * Serves one request that arrived on a return connection: it reads one framed envelope within a
 * deadline, checks its version, build and shared secret, and hands the message to the matching
 * server. Requests that need the local user take the connection's single approval gate with
 * try_lock, so a second one is refused rather than queued, and they capture the generation first;
 * a set stop flag, a changed generation or what peek_connection_activity reports counts as the
 * sender gone. An approved copy is entered into the shared transfer list under a fresh random
 * token, and later OpenChannel requests find it by that token to run its control channel once and
 * data channels while that is open. stop_return_transfers bumps the generation and closes every
 * transfer. A failed request is answered with an Error reply written on a duplicate of the
 * connection.
 */
#include "destination/return_dispatch.h"

#include <sys/socket.h>

#include <chrono>

#include "base/base64.h"
#include "crypto/random.h"
#include "platform/process.h"
#include "destination/exec_command.h"
#include "destination/forward_relay.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "destination/receiving_paths.h"
#include "destination/reverse_tcp_serve.h"
#include "destination/state_files.h"
#include "output/output.h"
#include "platform/unix_socket.h"
#include "server/request_authority.h"
#include "server/server_session.h"

namespace vez::destination {
namespace {

// read_request builds its deadline from this: the whole first frame must arrive within 10 s of the
// read starting, or the request fails.
constexpr std::chrono::seconds kRequestReadTimeout{10};
// An approved copy's control channel opens within this time or never.
constexpr std::chrono::seconds kControlOpenWindow{60};
// Given to each approved copy's PrivateBrokerConnections when serve_copy_request creates its
// transfer entry.
constexpr std::chrono::seconds kChannelTimeout{10};
// The longest SSH destination text a forwarded copy may name.
constexpr size_t kMaxRemoteDestinationBytes = 4096;
// A forwarded copy's helper answers within this time.
constexpr std::chrono::seconds kForwardSetupTimeout{60};

// The approval gate held by one request, released on every way out.
class GateHold {
 public:
  // try_lock rather than lock: a request that finds another one awaiting approval is refused at
  // once instead of waiting behind it. held_ records whether this object took the lock, so the
  // mutex is unlocked at most once.
  explicit GateHold(Mutex& gate) NO_THREAD_SAFETY_ANALYSIS : gate_(gate),
                                                            held_(gate.try_lock()) {}
  ~GateHold() { release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool held() const { return held_; }
  // An early release lets the next request be asked while this one keeps running; clearing held_
  // keeps the destructor from unlocking a second time.
  void release() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) gate_.unlock();
    held_ = false;
  }

 private:
  Mutex& gate_;
  bool held_;
};

// One request's place among the commands being served.
class CommandSlot {
 public:
  // fetch_add counts this request even when it is refused, and the destructor always subtracts, so
  // the counter stays balanced. With the counter already at kMaxActiveCommands, fetch_add returns
  // that value, the comparison fails and the slot is not admitted; the count stays one over the
  // limit until this slot is destroyed.
  explicit CommandSlot(std::atomic<size_t>& counter)
      : counter_(counter), admitted_(counter.fetch_add(1) < kMaxActiveCommands) {}
  ~CommandSlot() { counter_.fetch_sub(1); }
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<size_t>& counter_;
  bool admitted_;
};

// Covers every way a waiting request loses its reason to go on: receiving stopped, the generation
// moved past the one captured when the request started (stop_return_transfers bumps it), or
// activity reported on the connection.
bool sender_gone(const ReturnConnectionContext& context, uint64_t captured, int connection) {
  return context.stopped.load() || context.generation.load() != captured ||
         peek_connection_activity(connection);
}

// The read goes through a close-on-exec duplicate that is closed when this returns; `connection`
// itself stays open for the reply. The frame is bounded by kNamedMessageLimit.
Result<Envelope> read_request(int connection) {
  VEZ_TRY(platform::UniqueFd reading, platform::duplicate_cloexec(connection));
  DeadlineSocketReader reader(reading.get(), system_clock().now() + kRequestReadTimeout);
  VEZ_TRY(std::string body, reader.read_frame(kNamedMessageLimit, kNamedMessageLabel));
  return json::read_text<Envelope>(body);
}

// Identify is accepted from any build with the same envelope version; every other message must
// also carry this build's identity. The secret is compared in constant time.
Status check_envelope(const ReturnConnectionContext& context, const Envelope& envelope) {
  const bool any_build = std::holds_alternative<Identify>(envelope.message);
  if (envelope.version != kEnvelopeVersion ||
      (!any_build && envelope.identity != own_build_identity())) {
    return fail("named destination build mismatch; restart with matching vez builds");
  }
  if (!crypto::constant_time_equal(byte_span(envelope.secret), byte_span(context.secret))) {
    return fail("named destination authentication failed");
  }
  return {};
}

Status serve_identify(const ReturnConnectionContext& context, int connection,
                      const Identify& identify) {
  // Signs the challenge only for the profile this connection was registered under.
  if (identify.name != context.profile_name) {
    return fail("receiver identity requested for a different profile");
  }
  VEZ_TRY(Proof proof, sign_receiver_identity_challenge(context.identity, identify.name,
                                                        identify.challenge, context.secret));
  return write_reply(connection, DestinationReply(std::move(proof)));
}

// Order matters: the request is validated before the gate is taken, so a malformed one never
// blocks others; the gate comes before the slot; the generation is captured before the wait so a
// reconnect during the approval cancels it.
Status serve_exec(ReturnConnectionContext& context, int connection, const ExecRequest& request) {
  VEZ_TRY(validate_exec_request(request));
  GateHold gate(context.approval_gate);
  if (!gate.held()) return fail("another request is awaiting approval; retry after it is decided");
  CommandSlot slot(context.active_commands);
  if (!slot.admitted()) return fail("too many active commands; wait for one to finish");
  const uint64_t captured = context.generation.load();
  const std::string cwd = exec_working_directory(context.cwd, request.cwd);

  SessionApprovalChannel channel(context.stopped, context.generation, captured, connection);
  ApprovalWait wait{context.approvals, context.label,
                    context.notifications == Notifications::kOff, channel, context.prompts};
  VEZ_TRY(await_command_approval(wait, request.argv, cwd));
  // The approval can take long; checking again here keeps a command from starting for a sender
  // that left while the user was deciding.
  if (sender_gone(context, captured, connection)) {
    return fail("command disconnected before execution");
  }
  // The gate is let go before Ready, so a following request can be asked while this command runs.
  gate.release();
  VEZ_TRY(write_reply(connection, DestinationReply(Ready{})));

  VEZ_TRY(platform::UniqueFd stream, platform::duplicate_cloexec(connection));
  // The first callback stops the command when the sender is gone, watching the duplicate it writes
  // to; the second reports only that receiving stopped.
  Status ran = run_approved_command(
      request.argv, cwd, stream.get(),
      [&context, captured, fd = stream.get()] { return sender_gone(context, captured, fd); },
      [&context] { return context.stopped.load(); });
  // The failure is printed on this machine and also returned, so the sender gets it as an Error
  // reply too.
  if (!ran) {
    print_error_line("vez: command from " + context.label + ": ", ran.error());
    return ran;
  }
  return {};
}

Status serve_storage(ReturnConnectionContext& context, int connection,
                     const StorageRequestText& request) {
  // check runs before the gate is taken, so a request it refuses is answered without holding up
  // others.
  if (context.storage == nullptr) {
    return fail("storage authorization is not available on this receiving machine");
  }
  VEZ_TRY(StorageApprovalInputs inputs, context.storage->check(request.json));
  GateHold gate(context.approval_gate);
  if (!gate.held()) return fail("another request is awaiting approval; retry after it is decided");
  const uint64_t captured = context.generation.load();
  SessionApprovalChannel channel(context.stopped, context.generation, captured, connection);
  ApprovalWait wait{context.approvals, context.label,
                    context.notifications == Notifications::kOff, channel, context.prompts};
  VEZ_TRY(await_storage_approval(wait, inputs));
  gate.release();
  if (sender_gone(context, captured, connection)) {
    return fail("storage authorization cancelled before preparation");
  }
  VEZ_TRY(write_reply(connection, DestinationReply(Ready{})));
  // From here the sender talks: its next batch or its Finish may already
  // wait on the connection, which is no sign of its going. Only the end of
  // the return connection cancels; a sender that went away ends the
  // signing loop's read.
  return context.storage->serve(request.json, connection, [&context, captured] {
    return context.stopped.load() || context.generation.load() != captured;
  });
}

// What the local user is asked to approve.
CopyApprovalInputs copy_approval_inputs(const CopyRequest& request, const std::string& resolved) {
  // Each enum maps one-to-one onto its approval counterpart; `resolved` is the real path shown to
  // the user, `destination` the sender's text.
  CopyApprovalInputs in;
  in.copy = resolved;
  in.destination = request.destination;
  for (const MutationScope& scope : request.copy.mutation_scopes) in.scopes.push_back(scope.path);
  switch (request.constraints.root_existence) {
    case RootExistence::kAny: in.root_existence = ApprovalRootExistence::kAny; break;
    case RootExistence::kNew: in.root_existence = ApprovalRootExistence::kNew; break;
    case RootExistence::kExisting: in.root_existence = ApprovalRootExistence::kExisting; break;
  }
  switch (request.copy.policy.existing) {
    case ExistingPolicy::kReplace: in.existing = ApprovalExisting::kReplace; break;
    case ExistingPolicy::kSkip: in.existing = ApprovalExisting::kSkip; break;
    case ExistingPolicy::kUpdateIfOlder: in.existing = ApprovalExisting::kUpdateIfOlder; break;
    case ExistingPolicy::kMustExist: in.existing = ApprovalExisting::kMustExist; break;
  }
  in.dry_run = request.copy.options.dry_run;
  in.verify_only = request.copy.options.verify_only;
  in.preserve_permissions = request.copy.options.preserve_permissions;
  in.max_entries = request.copy.limits.max_entries;
  in.max_total_bytes = request.copy.limits.max_total_bytes;
  in.max_deletions = request.copy.limits.max_deletions;
  return in;
}

Status serve_copy_request(ReturnConnectionContext& context, int connection,
                          const CopyRequest& request) {
  // With no issuer every copy request is refused with kNotBuilt.
  if (context.grants == nullptr) {
    return fail(Error("this receiving machine does not serve Request requests yet",
                      ErrorKind::kNotBuilt));
  }
  // Held until the reply has been written.
  GateHold gate(context.approval_gate);
  // The gate stays held through path resolution, the approval and the reply, across every return
  // below.
  if (!gate.held()) return fail("another transfer is awaiting approval; retry after it is decided");
  VEZ_TRY(ReceivingDestination target,
          resolve_receiving_destination_path(context.cwd, context.root, request.destination));
  const bool exact = request.copy.policy.placement == CopyPlacement::kExactPath;
  // Checking each path within the other matches only when the destination is the root itself: with
  // root /srv/in, an exact copy to /srv/in is refused, while /srv/in/a passes because the root is
  // not within it.
  if (context.root && exact && path_within_root(target.destination, *context.root, true) &&
      path_within_root(*context.root, target.destination, true)) {
    return fail("cannot replace the receiving root itself; use --into . or a child path");
  }
  VEZ_TRY(CopyRequest checked,
          check_named_destination_copy_request(request, target.destination, context.max_bytes,
                                               context.max_entries, context.max_delete));
  {
    // Before counting, entries whose control channel did not open within kControlOpenWindow of
    // approval are dropped, so unused approvals do not hold a place toward kMaxTransfers.
    MutexLock lock(context.state);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(context.transfers, [now](const auto& item) {
      return !item.second.control_opened && now - item.second.approved_at >= kControlOpenWindow;
    });
    if (context.transfers.size() >= kMaxTransfers) {
      return fail("too many active transfers; wait for one to finish");
    }
  }
  const uint64_t captured = context.generation.load();
  std::string grant_base = target.grant_base;
  // Inside auto_approve_root no one is asked, and the grant is based on automatic_approval_base
  // instead of the destination's own grant base.
  const bool automatic = context.auto_approve_root &&
                         path_within_root(target.destination, *context.auto_approve_root, !exact);
  if (automatic) {
    VEZ_TRY(grant_base, automatic_approval_base(*context.auto_approve_root));
  }
  // The directory the grant confines the copy to is the one there now,
  // while the user reads its path: held until the reply.
  VEZ_TRY(HeldGrantBase held, hold_grant_base(std::move(grant_base)));
  // What the copy or the grant would refuse is refused before anybody is
  // asked.
  VEZ_TRY(check_destination_levels(held, checked, target.destination));
  // Issued once before anyone is asked, so what the issuer would refuse is refused without a
  // prompt.
  VEZ_TRY(IssuedCopyGrant issued, context.grants->issue(held.base, checked));
  if (sender_gone(context, captured, connection)) {
    return fail("receiving stopped or request disconnected");
  }
  if (!automatic) {
    SessionApprovalChannel channel(context.stopped, context.generation, captured, connection);
    ApprovalWait wait{context.approvals, context.label,
                      context.notifications == Notifications::kOff, channel, context.prompts};
    VEZ_TRY(await_copy_approval(wait, copy_approval_inputs(checked, target.destination)));
    // After the wait the held base is checked again and the grant issued anew, so the grant used
    // is one made after the user decided.
    VEZ_TRY(check_grant_base_unchanged(held, target.destination));
    VEZ_TRY(issued, context.grants->issue(held.base, checked));
  }
  // The levels above the destination are made here, beneath the held
  // directory; the destination itself is the copy's to make.
  VEZ_TRY(make_destination_levels(held, checked, target.destination));
  Approved approved;
  {
    MutexLock lock(context.state);
    // Checked under the same lock stop_return_transfers takes to bump the generation: either it
    // sees this entry and closes it, or this check fails and no entry is added.
    if (sender_gone(context, captured, connection)) {
      return fail("copy disconnected before approval could be used");
    }
    // The token is made here rather than by the issuer; the entry is keyed by it and serve_open
    // looks it up with find_transfer.
    issued.approved.token = new_random_token();
    approved = issued.approved;
    TransferEntry entry;
    entry.authority = std::move(issued.authority);
    entry.approved_at = std::chrono::steady_clock::now();
    // Each copy gets its own tracker for its channels, so ending one copy shuts down only its
    // channels.
    entry.channels = std::make_shared<mapping::PrivateBrokerConnections>(kChannelTimeout);
    context.transfers.emplace_back(approved.token, std::move(entry));
  }
  return write_reply(connection, DestinationReply(std::move(approved)));
}

// One channel of an approved copy: the control channel once, data
// channels while it is open. The end of the control channel ends the copy.
Status serve_open(ReturnConnectionContext& context, int connection, const OpenChannel& open) {
  // What the entry holds is copied into these locals under the lock, so the session runs without
  // the state lock and keeps working even when the entry is erased meanwhile.
  std::shared_ptr<RequestAuthority> authority;
  std::shared_ptr<mapping::PrivateBrokerConnections> channels;
  std::optional<mapping::DescriptorSession> descriptors;
  mapping::TrackedConnection tracked;
  {
    MutexLock lock(context.state);
    TransferEntry* entry = find_transfer(context, open.token);
    if (entry == nullptr) return fail("transfer authorization expired or is unknown");
    // A control channel opens once and only within the window after approval; data channels only
    // once it is open.
    if (open.control) {
      if (entry->control_opened ||
          std::chrono::steady_clock::now() - entry->approved_at >= kControlOpenWindow) {
        return fail("transfer authorization has already been used or expired");
      }
    } else if (!entry->control_opened) {
      return fail("transfer control channel has not opened");
    }
    VEZ_TRY(platform::UniqueFd duplicate, platform::duplicate_cloexec(connection));
    // Tracking the duplicate lets private_broker_shutdown_connections cut this channel when the
    // copy or the return connection ends.
    VEZ_TRY(tracked, mapping::private_broker_track_connection(entry->channels,
                                                              std::move(duplicate)));
    if (open.control) {
      entry->control_opened = true;
      // The descriptor session starts with the control channel; data channels get a copy of it
      // from the entry.
      entry->descriptors = mapping::new_descriptor_session();
    }
    authority = entry->authority;
    channels = entry->channels;
    descriptors = entry->descriptors;
  }
  // Run as a lambda so that any early error still reaches the control-channel teardown below.
  Status served = [&]() -> Status {
    VEZ_TRY(write_reply(connection, DestinationReply(Ready{})));
    VEZ_TRY(platform::UniqueFd channel, platform::duplicate_cloexec(connection));
    return run_server_session_socket(
        std::move(channel), *descriptors, authority,
        SocketSessionRole{.control = open.control, .tcp_listeners = false});
  }();
  // The end of the control channel ends the copy: its transfer control is closed, its data
  // channels are cut, and its entry is found by its channels pointer, since the token is not kept
  // here.
  if (open.control) {
    authority->close_transfer_control();
    mapping::private_broker_shutdown_connections(*channels);
    {
      MutexLock lock(context.state);
      std::erase_if(context.transfers,
                    [&channels](const auto& item) { return item.second.channels == channels; });
    }
    mapping::close_descriptor_session(*descriptors);
  }
  return served;
}

// A copy to an SSH destination this machine authorizes on the sender's
// behalf: checked, approved by the local user, then opened by this
// machine's return helper and relayed until the copy ends.
Status serve_forward(ReturnConnectionContext& context, int connection, const Forward& forward) {
  const CopyRequest& request = forward.request;
  GateHold gate(context.approval_gate);
  if (!gate.held()) return fail("another transfer is awaiting approval; retry after it is decided");
  VEZ_TRY(check_auth_from_target(forward.target));
  // The copy's own destination must be the placeholder; the real SSH destination is
  // request.destination, at most 4096 bytes and with no NUL byte.
  if (request.copy.destination != kReceivePlaceholder ||
      request.destination.size() > kMaxRemoteDestinationBytes ||
      request.destination.find('\0') != std::string::npos) {
    return fail("invalid remote copy destination");
  }
  VEZ_TRY(CopyRequest checked,
          check_named_destination_copy_request(request, kReceivePlaceholder, context.max_bytes,
                                               context.max_entries, context.max_delete));
  const attest::ReceiptPolicy& receipt = checked.constraints.receipt_policy;
  // Only copies whose receipt is required and delivered attached and encrypted are forwarded.
  if (!receipt.required || !std::holds_alternative<attest::AttachedEncrypted>(receipt.delivery)) {
    return fail("remote copies require an attached encrypted receipt");
  }
  // Forwards are counted apart from commands, in active_forwards.
  CommandSlot slot(context.active_forwards);
  if (!slot.admitted()) return fail("too many active remote copies; wait for one to finish");
  const uint64_t captured = context.generation.load();
  auto gone = [&context, captured, connection] { return sender_gone(context, captured, connection); };
  SessionApprovalChannel channel(context.stopped, context.generation, captured, connection);
  ApprovalWait wait{context.approvals, context.label,
                    context.notifications == Notifications::kOff, channel, context.prompts};
  VEZ_TRY(await_forward_approval(wait, copy_approval_inputs(checked, request.destination),
                                 forward.target));
  if (gone()) return fail("remote copy disconnected before setup");
  // The gate is held only through the approval; helper setup and the relay run without it.
  gate.release();

  HelperRequest helper_request;
  helper_request.identity = std::string(own_build_identity());
  helper_request.request = checked;
  std::string program = context.helper_program;
  // With no helper_program configured, this executable runs the helper.
  if (program.empty()) {
    VEZ_TRY(program, platform::current_executable_path());
  }
  // Setup is cut off 60 s from now, or earlier when the sender goes away.
  VEZ_TRY(ForwardSetup setup,
          run_forward_via_return_helper(program, encode_base64_url(forward.target), helper_request,
                                        std::chrono::steady_clock::now() + kForwardSetupTimeout,
                                        gone));
  // Unlike setup, the relay's cancel check does not look at the connection: only a stop or a new
  // generation ends it.
  Status relayed = relay_forwarded_copy(setup.approved, *setup.helper, connection, [&context, captured] {
    return context.stopped.load() || context.generation.load() != captured;
  });
  if (!relayed) {
    Error error = std::move(relayed.error());
    // The helper's stderr tail is added to the error, so the sender sees why the far side failed.
    const std::string tail = format_forward_stderr_tail(*setup.helper);
    error.context("copy via this machine to " + forward.target + ": " + tail);
    return fail(std::move(error));
  }
  return {};
}

}  // namespace

Status write_reply(int connection, const DestinationReply& answer) {
  return write_frame(connection, write_destination_reply(answer), kNamedMessageLimit,
                     kNamedMessageLabel);
}

// Every entry is compared, without stopping at the first match, each with constant_time_equal; if
// two tokens matched, the last would win.
TransferEntry* find_transfer(ReturnConnectionContext& context, std::string_view token) {
  TransferEntry* found = nullptr;
  for (auto& [entry_token, entry] : context.transfers) {
    const bool same = crypto::constant_time_equal(byte_span(entry_token), byte_span(token));
    if (same) found = &entry;
  }
  return found;
}

void stop_return_transfers(ReturnConnectionContext& context) {
  {
    MutexLock lock(context.state);
    // The bump makes sender_gone and the storage and forward cancel checks of every request in
    // flight report cancellation.
    context.generation.fetch_add(1);
    for (auto& [token, entry] : context.transfers) {
      entry.authority->close_transfer_control();
      mapping::private_broker_shutdown_connections(*entry.channels);
    }
    context.transfers.clear();
  }
  // The connection-wide tracker is shut down after the lock is released.
  if (context.connections) mapping::private_broker_shutdown_connections(*context.connections);
}

Status dispatch_named_destination_message(ReturnConnectionContext& context, int connection) {
  VEZ_TRY(Envelope envelope, read_request(connection));
  VEZ_TRY(check_envelope(context, envelope));
  // The static_assert turns a message type without a server into a compile error.
  return std::visit(
      [&](const auto& message) -> Status {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, Ping>) {
          return write_reply(connection, DestinationReply(Ready{}));
        } else if constexpr (std::is_same_v<T, Identify>) {
          return serve_identify(context, connection, message);
        } else if constexpr (std::is_same_v<T, ExecRequest>) {
          return serve_exec(context, connection, message);
        } else if constexpr (std::is_same_v<T, StorageRequestText>) {
          return serve_storage(context, connection, message);
        } else if constexpr (std::is_same_v<T, CopyRequest>) {
          return serve_copy_request(context, connection, message);
        } else if constexpr (std::is_same_v<T, OpenChannel>) {
          return serve_open(context, connection, message);
        } else if constexpr (std::is_same_v<T, ProbeRequest>) {
          return serve_reverse_tcp_probe(context, message, connection);
        } else if constexpr (std::is_same_v<T, OpenRequest>) {
          return serve_reverse_tcp_open(context, message, connection);
        } else if constexpr (std::is_same_v<T, Forward>) {
          return serve_forward(context, connection, message);
        } else {
          static_assert(sizeof(T) == 0, "every message is served");
        }
      },
      envelope.message);
}

void serve_named_destination_connection(ReturnConnectionContext& context, int connection) {
  // The duplicate is taken before any handler runs; if it cannot be made, a failure goes
  // unanswered. Errors of the reply write are ignored.
  Result<platform::UniqueFd> duplicate = platform::duplicate_cloexec(connection);
  Status served = dispatch_named_destination_message(context, connection);
  if (served || !duplicate) return;
  const std::string body = write_destination_reply(ReplyError{served.error().to_string()});
  // A command's loop leaves the connection non-blocking.
  (void)platform::set_nonblocking(duplicate->get(), false);
  (void)write_frame(duplicate->get(), body, kNamedMessageLimit, kNamedMessageLabel);
}

}  // namespace vez::destination
