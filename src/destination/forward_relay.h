// Authorization forwarding on a receiving machine: a sender that holds no
// credentials for an SSH destination asks this machine to open it. After
// the local approval this machine starts its own return helper
// (`vez --return-connect TARGET`, which becomes `ssh TARGET` running the
// destination's cached helper), hands it the copy request, and relays the
// approved copy's control connection between the sender's return channel
// and the helper; the copy's file data goes over direct encrypted TCP
// between the sender and the destination.
//
// The SSH target is checked before anything is started: at most 512
// bytes, an endpoint "[login@]host[:port]" (an IPv6 host in brackets) whose
// host and login hold only ASCII letters, digits and ".", "-", "_" (":" too
// in a host), neither beginning with "-". The helper runs in a process
// group of its own and is always killed as a group and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "destination/messages.h"

namespace vez::destination {

// An SSH endpoint that an `--auth-from` copy may name.
struct AuthTarget {
  std::optional<std::string> user;
  std::string host;
  std::optional<uint16_t> port;
};

// "destination SSH endpoint is too long", the endpoint parse errors, and
// "--auth-from requires an ordinary SSH destination with a plain host and
// login name".
Result<AuthTarget> check_auth_from_target(std::string_view text);

// "login@host:port" as the target text is written (brackets for a host
// holding ":").
std::string format_auth_target(const AuthTarget& target);

// A return helper that answered Approved and now carries the copy.
class RunningReturnHelper;

struct ForwardSetup {
  Approved approved;
  std::shared_ptr<RunningReturnHelper> helper;
};

// Starts the return helper (`program --return-connect ENCODED`, and once
// more with `--return-connect-install` when the first exits with 125 or
// 126, the statuses of a destination without a runnable helper of this
// build), writes `request` to it as one frame and reads its one reply.
// `sender_gone` is asked while waiting for a broken helper's exit status.
// Errors: "destination refused the copy: {}", "invalid destination setup
// response", the frame texts, "return helper stopped while waiting for its
// exit status", each wrapped as "return helper setup failed ({status}):
// {stderr tail}".
Result<ForwardSetup> run_forward_via_return_helper(const std::string& program,
                                                   const std::string& encoded_target,
                                                   const HelperRequest& request,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool()>& sender_gone);

// Writes Approved to the sender's channel, then relays the channel and the
// helper both ways until either side ends (success) or fails; `stopped` is
// asked every 100 ms ("return connection stopped during copy"). The helper
// is killed and reaped on every way out.
Status relay_forwarded_copy(const Approved& approved, RunningReturnHelper& helper,
                            int connection, const std::function<bool()>& stopped);

// The helper's last 4096 bytes of standard error, invalid UTF-8 replaced and
// white space at the ends trimmed.
std::string format_forward_stderr_tail(const RunningReturnHelper& helper);

}  // namespace vez::destination
