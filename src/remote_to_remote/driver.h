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

#include "base/error.h"
#include "remote_to_remote/remote_copy_request.h"

namespace vez {

// Runs the copy: the exit status, or the error the caller prints as
// "vez: {}" (exit 1). Refused before the coordinator starts: a request
// without a source host or a destination host, sources on more than one
// host ("all sources must be on the same host"), --coordinate-at
// dst under the restricted login, --detach with an agent that lives only
// while this vez is attached, receiver limits without a restricted
// receiver, --results without one, a missing placement, and a --mapping
// manifest that cannot be read.
Result<int> run_remote_coordinated_copy(const RemoteToRemoteRequest& request);

}  // namespace vez
