#include "destination/return_dispatch.h"

#include <sys/socket.h>

#include <chrono>

#include "crypto/random.h"
#include "destination/exec_command.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "destination/state_files.h"
#include "output/output.h"
#include "platform/unix_socket.h"

namespace vez::destination {
namespace {

constexpr std::chrono::seconds kRequestReadTimeout{10};

// The approval gate held by one request, released on every way out.
class GateHold {
 public:
  explicit GateHold(Mutex& gate) NO_THREAD_SAFETY_ANALYSIS : gate_(gate),
                                                            held_(gate.try_lock()) {}
  ~GateHold() { release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool held() const { return held_; }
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

Status reply(int connection, const DestinationReply& answer) {
  return write_frame(connection, write_destination_reply(answer), kNamedMessageLimit,
                     kNamedMessageLabel);
}

bool sender_gone(const ReturnConnectionContext& context, uint64_t captured, int connection) {
  return context.stopped.load() || context.generation.load() != captured ||
         peek_connection_activity(connection);
}

Result<Envelope> read_request(int connection) {
  VEZ_TRY(platform::UniqueFd reading, platform::duplicate_cloexec(connection));
  DeadlineSocketReader reader(reading.get(), system_clock().now() + kRequestReadTimeout);
  VEZ_TRY(std::string body, reader.read_frame(kNamedMessageLimit, kNamedMessageLabel));
  return json::read_text<Envelope>(body);
}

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
  if (identify.name != context.profile_name) {
    return fail("receiver identity requested for a different profile");
  }
  VEZ_TRY(Proof proof, sign_receiver_identity_challenge(context.identity, identify.name,
                                                        identify.challenge, context.secret));
  return reply(connection, DestinationReply(std::move(proof)));
}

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
  if (sender_gone(context, captured, connection)) {
    return fail("command disconnected before execution");
  }
  gate.release();
  VEZ_TRY(reply(connection, DestinationReply(Ready{})));

  VEZ_TRY(platform::UniqueFd stream, platform::duplicate_cloexec(connection));
  Status ran = run_approved_command(
      request.argv, cwd, stream.get(),
      [&context, captured, fd = stream.get()] { return sender_gone(context, captured, fd); },
      [&context] { return context.stopped.load(); });
  if (!ran) {
    print_error_line("vez: command from " + context.label + ": ", ran.error());
    return ran;
  }
  return {};
}

Status serve_storage(ReturnConnectionContext& context, int connection,
                     const StorageRequestText& request) {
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
  VEZ_TRY(reply(connection, DestinationReply(Ready{})));
  return context.storage->serve(request.json, connection, [&context, captured, connection] {
    return sender_gone(context, captured, connection);
  });
}

Status not_served(const Message& message) {
  return fail(Error("this receiving machine does not serve " +
                        std::string(message_name(message)) + " requests yet",
                    ErrorKind::kNotBuilt));
}

}  // namespace

void stop_return_transfers(ReturnConnectionContext& context) {
  context.generation.fetch_add(1);
  if (context.connections) mapping::private_broker_shutdown_connections(*context.connections);
}

Status dispatch_named_destination_message(ReturnConnectionContext& context, int connection) {
  VEZ_TRY(Envelope envelope, read_request(connection));
  VEZ_TRY(check_envelope(context, envelope));
  return std::visit(
      [&](const auto& message) -> Status {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, Ping>) {
          return reply(connection, DestinationReply(Ready{}));
        } else if constexpr (std::is_same_v<T, Identify>) {
          return serve_identify(context, connection, message);
        } else if constexpr (std::is_same_v<T, ExecRequest>) {
          return serve_exec(context, connection, message);
        } else if constexpr (std::is_same_v<T, StorageRequestText>) {
          return serve_storage(context, connection, message);
        } else {
          return not_served(envelope.message);
        }
      },
      envelope.message);
}

void serve_named_destination_connection(ReturnConnectionContext& context, int connection) {
  Result<platform::UniqueFd> duplicate = platform::duplicate_cloexec(connection);
  Status served = dispatch_named_destination_message(context, connection);
  if (served || !duplicate) return;
  const std::string body = write_destination_reply(ReplyError{served.error().to_string()});
  // A command's loop leaves the connection non-blocking.
  (void)platform::set_nonblocking(duplicate->get(), false);
  (void)write_frame(duplicate->get(), body, kNamedMessageLimit, kNamedMessageLabel);
}

}  // namespace vez::destination
