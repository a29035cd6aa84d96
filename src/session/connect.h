// Reaching a remote endpoint: the one entry point that returns a ready
// session whose helper answered the handshake with this very build.
//
// connect_remote_session tries, in order:
//  1. for a compressed control session, a ready control connection from the
//     endpoint's session pool (pooled_control.h);
//  2. starts with retries (connect_with_retry): a control session tries
//     once as the endpoint's ControlMaster; a worker session tries up to six
//     times, joining the master when the scope allows it and falling back to
//     independent connections when the master refuses, with backoff of 200,
//     400, 800, 1600 and 3200 ms between transient failures, under the
//     process-wide ConnectLimiter;
//  3. when the endpoint uses the managed helper and the failure says the
//     helper is missing or of another build (error_needs_helper_bootstrap),
//     installs the helper (install_remote_helper) and tries once more.
//
// With VEZ_DEBUG set, retries and the fallback print one line each on
// standard error. Failures are the last attempt's error; nothing is printed
// otherwise. Any thread may call these functions; connect threads of one
// command run them in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "session/endpoint_spec.h"
#include "session/remote_session.h"
#include "session/ssh_command.h"
#include "wire/records.h"

namespace vez {

// True for a role other than the control role.
bool is_worker_role(const WorkerRole& role);

// A ready session to the endpoint (see above).
Result<std::unique_ptr<RemoteSession>> connect_remote_session(const RemoteEndpointSpec& spec,
                                                              bool compress, bool worker,
                                                              const WorkerRole& role,
                                                              bool prefer_multiplexing);

// Shell completion's lighter form: the pool (compress off), then one
// master-mode start of a control session without the retry loop, with the
// same helper installation rule.
Result<std::unique_ptr<RemoteSession>> connect_remote_session_for_completion(
    const RemoteEndpointSpec& spec);

// The start loop of step 2.
Result<std::unique_ptr<RemoteSession>> connect_with_retry(const RemoteEndpointSpec& spec,
                                                          bool compress, bool worker,
                                                          const WorkerRole& role,
                                                          bool prefer_multiplexing);

// Failures no retry can mend, or that the helper installation handles: the
// worker-initialization and OpenSSH-version markers, and texts holding
// "build identity mismatch", "wire preamble protocol error", "unexpected
// handshake response", "exit status: 127", "exit status: 125" or "exit
// status: 126".
bool error_forbids_connect_retry(const Error& error);

// Whether a failed start calls for the helper installation: its text holds
// "exit status: 125", "exit status: 126", "build identity mismatch" or
// "wire preamble protocol error" (127, "not found", never does).
bool error_needs_helper_bootstrap(const Error& error);

// Installs the helper of this build on the endpoint's host through the
// installer that start-up handed over (set_remote_helper_installer; the
// bootstrap lives in a higher layer). Without one it fails with "this build
// does not include the helper bootstrap yet; pass --vez-path or set
// VEZ_PATH".
Status install_remote_helper(const RemoteEndpointSpec& spec);

// The installer install_remote_helper calls (nullptr: none). Start-up sets
// it once before any connection is made.
void set_remote_helper_installer(std::function<Status(const RemoteEndpointSpec&)> installer);

// Test hooks: replace the backoff sleep and the helper installation
// (nullptr restores each).
void set_connect_sleep_for_testing(std::function<void(std::chrono::milliseconds)> sleep);
void set_remote_helper_installer_for_testing(
    std::function<Status(const RemoteEndpointSpec&)> installer);

}  // namespace vez
