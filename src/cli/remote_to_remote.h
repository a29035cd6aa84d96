// A `vez cp` between two different SSH hosts, run on one of them: the
// coordinator (the source host unless --coordinate-at dst) runs a delegated
// `vez cp` that reaches the other host, the peer, directly, so the data
// never passes through this machine.
//
// How the coordinator logs in to the peer (--peer-auth):
//   broker           this machine's agent stays here; a constrained agent
//                    broker signs only the host-bound login to the peer's
//                    configured user, after the forwarded channel and the
//                    peer connection were bound to host keys this machine
//                    trusts;
//   own-credentials  no agent is forwarded, the coordinator uses its own;
//   full-agent       the whole local agent is forwarded (with a warning);
//   restricted       (the default) the broker signs with the destination
//                    account's enrollment key, so the peer's sshd runs its
//                    command-restricted receiver under a grant signed here;
//                    the receiver's encrypted receipt, relayed back through
//                    the coordinator, decides the exit status.
// The coordinator's ssh to the peer checks the peer's host key strictly
// against the keys this machine trusts for it, which travel with the
// delegated command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/invocation.h"
#include "session/peer_ssh.h"

namespace vez {

// True for a cp whose first source and destination are two different SSH
// endpoints and whose coordinator is not this machine.
bool is_remote_coordinated_copy(const NativeInvocation& invocation);

// Runs such a copy: the exit status, or the error the caller prints as
// "vez: {}" (exit 1).
Result<int> run_remote_coordinated_copy(const NativeInvocation& invocation);

// What the delegated command line depends on besides the invocation.
struct DelegationPlan {
  bool coordinate_at_destination = false;
  AgentForwardingMode mode;
  std::optional<std::string> peer_user_override, peer_host_override;
  std::string peer_ssh_command;  // kBrokered only
  bool restricted_grant = false;
  std::optional<std::string> grant_destination_path;
  bool results_stream = false;
};

// The arguments after the program of the delegated `vez cp`. Refusals:
// "--results with a direct remote-to-remote copy needs a command-restricted
// receiver enrollment (its verified receipt is the stream) or
// --coordinate-at local to route the transfer through this machine",
// "native transfer is missing explicit placement".
Result<std::vector<std::string>> build_delegated_arguments(const NativeInvocation& invocation,
                                                          const DelegationPlan& plan);

}  // namespace vez
