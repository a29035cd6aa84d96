// Starting one helper session: the helper runs as the remote command of an
// `ssh` child (or, for the loopback endpoint, as this very executable), and
// the session is ready once the helper answered Hello with this build's
// HelloOk.
//
// The ssh child gets piped standard input and output, this process's
// standard error (its prompts and diagnostics reach the terminal as they
// would without us), an explicit copy of our environment and no other
// descriptor. Nothing is retried here (connect.h retries).
//
// Failures carry the endpoint text: "spawn {program}" over the spawn error,
// the OpenSSH version requirement for host-bound agent forwarding, and the
// handshake's texts ("could not start the remote vez on {E}: ...", "{E}:
// build identity mismatch (remote {}, local {kBuildIdentity})", ...),
// which a worker session marks with the worker-initialization kind. The session owns the
// ssh child and reaps it. Any thread may start sessions; the endpoint's
// shared state is written under its mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "session/endpoint_spec.h"
#include "session/remote_connection.h"
#include "session/ssh_command.h"
#include "wire/records.h"

namespace vez {

// The endpoint's display text: "local receiver", or [user@]host[:port]
// with an IPv6 host in brackets.
std::string format_remote_endpoint(const RemoteEndpointSpec& spec);

// One start, one handshake. `compress` is sent in Hello and lets the frame
// writer compress (never for the loopback endpoint). After a successful
// ControlMaster start over a persistent scope, a session pool is started
// for the endpoint in the background.
Result<std::unique_ptr<RemoteConnectionSession>> start_helper_session(
    const RemoteEndpointSpec& spec, bool compress, ControlMasterMode mode,
    const WorkerRole& role);

// How a session through a named destination's route gets its channel: a
// connected socket on which the receiving machine serves one session of
// the copy (`control` for the copy's control session). The
// named-destination layer installs it before any such session starts;
// without one such a session fails as not built.
using NamedChannelOpener =
    std::function<Result<platform::UniqueFd>(const std::string& route, bool control)>;
void install_named_channel_opener(NamedChannelOpener opener);

// What runs once a session over a scope with background receiving has
// started (directly or from the session pool): the background receiving
// layer installs it at start-up, with the scope's control path and the
// endpoint. Without one nothing runs. Install before any session starts.
using BackgroundReceivingHook = void (*)(std::string_view control_path,
                                         const RemoteEndpointSpec& spec);
void install_background_receiving_hook(BackgroundReceivingHook hook);
// Runs the installed hook when `spec`'s scope has background receiving.
void note_background_receiving(const RemoteEndpointSpec& spec);

// Records a ready session's HelloOk in the endpoint's shared state: the
// worker ticket (granted or refused; a HelloOk without one keeps an earlier
// answer, else none), identity, platform and confined-socket support.
void record_handshake_state(EndpointSessionState& state, const RemoteConnectionSession& session);

}  // namespace vez
