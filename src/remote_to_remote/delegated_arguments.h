// The command line of the `vez cp` that the coordinator of a copy between
// two hosts runs: path operands as Base64 of their raw bytes (a remote
// shell mangles neither the alphabet nor its length), the options the user
// gave passed on, and the peer as the coordinator must reach it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote_to_remote/remote_copy_request.h"
#include "session/peer_ssh.h"

namespace vez {

// What the delegated command line depends on besides the request.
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
Result<std::vector<std::string>> build_delegated_arguments(const RemoteToRemoteRequest& request,
                                                           const DelegationPlan& plan);

}  // namespace vez
