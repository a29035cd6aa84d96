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
// on the same connection. A copy Request is mapped onto the receiving
// directory, granted (so that what the grant refuses is refused before
// anybody is asked), approved by the local user, granted again and answered
// Approved with a fresh 43-character token; each Open with that token then
// carries one session of the copy under its grant: the control channel
// once, within 60 seconds of the approval, and data channels while the
// control channel is open. Tokens are compared in constant time. A Forward
// (a copy to an SSH destination this machine logs in to) is checked,
// approved by the local user and then opened by this machine's return
// helper, whose connection is relayed to the sender (forward_relay.h). A request
// is abandoned when receiving stops, when the SSH connection it arrived
// through ends (the generation changes), or when its sender shows any
// activity on the connection (a waiting sender sends nothing).
//
// Locks: `approval_gate` is only ever try-locked; `state` guards the
// approved copies and is held only for look-ups and updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "crypto/openssh_key.h"
#include "destination/approval_registry.h"
#include "destination/messages.h"
#include "destination/return_connection.h"
#include "mapping/descriptor_session.h"
#include "mapping/private_broker.h"

namespace vez {
struct TcpDataPath;
}

namespace vez::destination {

inline constexpr size_t kMaxActiveCommands = 8;
inline constexpr size_t kMaxTransfers = 8;

// One approved copy, under its token: the grant authority every channel of
// it is served under, when it was approved, the live channels of the copy
// (shut down together when its control channel ends), whether the control
// channel has opened, the descriptor session the control channel's
// session registers its roots in, which its data channels share, and the
// sender's addresses its last successful reverse TCP probe selected.
struct TransferEntry {
  std::shared_ptr<RequestAuthority> authority;
  std::chrono::steady_clock::time_point approved_at;
  std::shared_ptr<mapping::PrivateBrokerConnections> channels;
  bool control_opened = false;
  std::optional<mapping::DescriptorSession> descriptors;
  std::shared_ptr<const TcpDataPath> reverse_tcp;
};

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
  // The server this return connection reaches, and the ssh program that
  // reaches it: a reverse TCP probe also tries the server's own address.
  std::string server_host;
  std::optional<uint16_t> server_port;
  std::string ssh_program = "ssh";
  // The vez that runs return helpers; this executable when empty.
  std::string helper_program;

  const std::atomic<bool>& stopped;
  std::atomic<uint64_t> generation{0};
  ApprovalRegistry& approvals;
  ApprovalPromptStarter* prompts = nullptr;
  StorageSigningHook* storage = nullptr;
  CopyGrantIssuer* grants = nullptr;
  std::shared_ptr<mapping::PrivateBrokerConnections> connections;

  std::atomic<size_t> active_commands{0};
  std::atomic<size_t> active_forwards{0};
  Mutex approval_gate;
  // Taken after `approval_gate`, never before it, and never held while
  // waiting or serving.
  Mutex state;
  std::vector<std::pair<std::string, TransferEntry>> transfers GUARDED_BY(state);
};

// Writes one reply frame.
Status write_reply(int connection, const DestinationReply& answer);

// The approved copy under `token`, or null. Every entry's token is
// compared in full and in constant time, whatever matched before.
TransferEntry* find_transfer(ReturnConnectionContext& context, std::string_view token)
    REQUIRES(context.state);

// Ends everything admitted through the SSH connection that just ended:
// increases the generation (every waiting request counts as cancelled),
// forgets every approved copy (closing its transfer control) and shuts
// down every live connection of the broker.
void stop_return_transfers(ReturnConnectionContext& context);

// Serves the one request of `connection` and writes its replies; an error
// is the refusal the caller sends back as the Error reply.
Status dispatch_named_destination_message(ReturnConnectionContext& context, int connection);

// The body of a "vez-return-client" thread: dispatches, and sends a
// failure back as one Error reply frame (dropped when over 262,144 bytes or
// when the send fails).
void serve_named_destination_connection(ReturnConnectionContext& context, int connection);

}  // namespace vez::destination
