// The sending side of a copy to a named destination (`--to @NAME`): the
// options such a copy accepts, and the approval asked of the receiving
// machine over its return route.
//
// An approved copy goes on as an ordinary copy with what the approval
// gives: the destination path becomes the real path the receiving machine
// granted, the copy's route ("named-v2:...") is what the session layer opens
// every channel of the copy through, and the receipt check runs on the
// destination's control session at the end.
//
// A forwarded authorization (`--auth-from @NAME`, or chosen automatically
// when a registered receiving machine answers) copies to an ordinary SSH
// destination instead: the receiving machine approves, logs in there with
// its own credentials and relays this request's channel, which becomes
// the copy's control connection ("return-control-v1"); file data goes over
// direct encrypted TCP to the destination.
#pragma once

#include <optional>

#include "base/error.h"
#include "named_copy/named_copy_request.h"

namespace vez {

// Checks the options of a command that involves a named destination or a
// forwarded authorization, asks the receiving machine for permission and
// installs the copy's channel openers; none for a command that involves
// neither. Refusals, before anything is asked, e.g. "@NAME is a named
// destination, which only receives copies; it cannot be a source", "named
// destinations require vez cp with local sources", "--auth-from requires
// vez cp with local sources and an SSH --to destination", "--auth-from ssh
// requires local sources and an ordinary SSH --to destination", "receiver
// destinations require @NAME; retry the command with --to @NAME", the
// registry's errors for an unknown name; then the exchange's errors, and
// "unexpected named destination response" for an answer that is not an
// approval.
Result<std::optional<NamedCopyApproval>> run_named_copy_approval(const NamedCopyRequest& request);

}  // namespace vez
