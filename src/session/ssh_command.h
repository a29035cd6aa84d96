// The command lines that start a helper on another machine: the ssh program
// with its connection-sharing, cipher, login and port options, and the one
// remote command string that runs the helper with its arguments.
//
// Connection sharing is chosen per session:
//   kIndependent        no sharing ("ControlMaster=no", "ControlPath=none");
//   kMaster             becomes (or, in a persistent scope, reuses) the
//                       endpoint's ControlMaster on the scope's socket;
//   kMultiplexedWorker  joins that master, never becomes one.
// A program whose name does not end in "ssh" is not OpenSSH: it gets only
// "-l USER" and the host, no options, no "--".
//
// The builders do not fail and may be called from any thread; building a
// non-persistent master's command removes a stale socket file at the control
// path first (best effort).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/endpoint_spec.h"

namespace vez {

enum class ControlMasterMode : unsigned char {
  kIndependent = 0,
  kMaster = 1,
  kMultiplexedWorker = 2,
};

// "Ciphers=" and the five OpenSSH cipher names we offer, fastest first.
inline constexpr std::string_view kSshCipherOption =
    "Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
    "chacha20-poly1305@openssh.com";

// The ssh command of one session, up to and including the host, without
// the remote command. `debug` adds "-v" (when VEZ_DEBUG is set), except for
// a route or a persistent scope.
std::vector<std::string> push_ssh_options(const RemoteEndpointSpec& spec, ControlMasterMode mode,
                                          bool debug);

// The route of a copy whose control connection a receiving machine opened
// on the sender's behalf (`--auth-from @NAME`): the control session runs on
// that relayed connection and file data goes over direct encrypted TCP.
inline constexpr std::string_view kReturnControlRoute = "return-control-v1";

// True when the route names a destination ("named-v2:..."); any other route
// is a restricted-receiver grant.
bool is_named_route(std::string_view route);

// The words a helper is started with: "--server", and for a restricted
// grant "--restricted-grant=GRANT" (control session) or
// "--restricted-worker=TICKET" (worker session). A restricted worker needs
// the ticket the control session's handshake recorded: a refused one fails
// with "restricted SSH data transport is unavailable" over the refusal, an
// absent one with "restricted receiver did not authorize SSH workers;
// refresh its enrollment".
Result<std::vector<std::string>> helper_arguments(const RemoteEndpointSpec& spec, bool worker);

// The remote command: the quoted helper path and the joined quoted
// arguments; else, for a managed helper, the launcher command; else "vez "
// and the arguments. A restricted grant route always gets "vez ...".
std::string format_remote_command(const RemoteEndpointSpec& spec,
                                  const std::vector<std::string>& arguments);

// push_ssh_options (independent, no debug) and the remote command as the
// last word.
std::vector<std::string> build_destination_ssh_command(const RemoteEndpointSpec& spec,
                                                       const std::vector<std::string>& arguments);

// What a session pool serves: the host, the remote command of a helper in
// server mode, the login and the port.
struct SessionPoolTarget {
  std::string host;
  std::string program;
  std::optional<std::string> user;
  std::optional<uint16_t> port;

  friend bool operator==(const SessionPoolTarget&, const SessionPoolTarget&) = default;
};

SessionPoolTarget build_session_pool_target(const RemoteEndpointSpec& spec);

// The remote command that starts the cached helper of this build for the
// host's platform: "sh -c SCRIPT vez ARGS...". The script exits 125 for an
// unknown platform or a missing or non-executable cached helper under
// $HOME/.cache/vez/helpers/{kBuildIdentity}-release/TARGET/vez.
std::string remote_helper_launcher_command(const std::vector<std::string>& arguments);

}  // namespace vez
