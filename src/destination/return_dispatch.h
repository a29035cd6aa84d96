// The receiving side of one return connection: the state its request
// threads share, and the dispatcher that serves one request per accepted
// connection.
//
// A request is one Envelope frame, read within 10 seconds. It is accepted
// only with envelope version 2, this build's identity (any build for
// Identify) and the registration secret, compared in constant time. Ping is
// answered Ready; Identify with the receiver identity's proof; Exec and
// Storage are asked of the local user (one request awaiting approval per
// return connection, refused at once while another waits) and then served
// on the same connection. A request is abandoned when receiving stops, when
// the SSH connection it arrived through ends (the generation changes), or
// when its sender shows any activity on the connection (a waiting sender
// sends nothing).
//
// Locks: `approval_gate` is only ever try-locked; nothing else is shared
// between request threads but atomics and the approval registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "crypto/openssh_key.h"
#include "destination/approval_registry.h"
#include "destination/messages.h"
#include "destination/return_connection.h"
#include "mapping/private_broker.h"

namespace vez::destination {

inline constexpr size_t kMaxActiveCommands = 8;

struct ReturnConnectionContext {
  ReturnConnectionContext(const std::atomic<bool>& stopped_flag, ApprovalRegistry& registry,
                          crypto::Ed25519PrivateKey key)
      : identity(std::move(key)), stopped(stopped_flag), approvals(registry) {}

  std::string profile_name;
  crypto::Ed25519PrivateKey identity;
  std::string label;  // "{endpoint} (receiving profile @{name})"
  std::string cwd;
  std::optional<std::string> root;
  std::optional<std::string> auto_approve_root;
  std::string secret;
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
  uint64_t max_delete = 0;
  Notifications notifications = Notifications::kDesktop;

  const std::atomic<bool>& stopped;
  std::atomic<uint64_t> generation{0};
  ApprovalRegistry& approvals;
  ApprovalPromptStarter* prompts = nullptr;
  StorageSigningHook* storage = nullptr;
  std::shared_ptr<mapping::PrivateBrokerConnections> connections;

  std::atomic<size_t> active_commands{0};
  Mutex approval_gate;
};

// Ends everything admitted through the SSH connection that just ended:
// increases the generation (every waiting request counts as cancelled) and
// shuts down every live connection of the broker.
void stop_return_transfers(ReturnConnectionContext& context);

// Serves the one request of `connection` and writes its replies; an error
// is the refusal the caller sends back as the Error reply.
Status dispatch_named_destination_message(ReturnConnectionContext& context, int connection);

// The body of a "vez-return-client" thread: dispatches, and sends a
// failure back as one Error reply frame (dropped when over 262,144 bytes or
// when the send fails).
void serve_named_destination_connection(ReturnConnectionContext& context, int connection);

}  // namespace vez::destination
