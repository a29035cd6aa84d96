// Everything needed to reach one SSH endpoint, and how a command's endpoint
// options become it.
//
// One RemoteEndpointSpec exists per remote side of a command. It is filled
// once (endpoint_ssh_settings, new_loopback_session) and read-only
// afterwards, except for the shared parts: the persistence scope's flags,
// the EndpointSessionState (behind its own mutex) and the pooled-session
// slot. An endpoint description is copied for every thread that opens
// sessions from it; the copies share those parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "session/persistence_scope.h"
#include "wire/json_records.h"

namespace vez {

class PooledSessionSlot;
class ReverseRouteClient;
struct TcpDataPath;

// What the last selection of an endpoint's TCP data path found.
struct TcpDataPathFacts {
  std::vector<TcpCandidate> candidates;  // after selection
  std::optional<std::string> reported_congestion_control;
  uint16_t port = 0;
  bool encrypted = false;
};

// The endpoint's selected TCP data path, shared by every session of it.
// Guarded by `mutex`; held only to copy the path or to mark it failed.
struct EndpointDataPaths {
  Mutex mutex;
  std::shared_ptr<TcpDataPath> path GUARDED_BY(mutex);  // none: data travels over SSH
};

// What the handshakes of an endpoint's sessions taught us; written after
// each handshake, read by later session starts. Guarded by `mutex`.
struct EndpointSessionState {
  enum class WorkerTicket : unsigned char {
    kUnknown,  // no handshake recorded yet
    kGranted,  // ticket text in worker_ticket_text
    kRefused,  // refusal text in worker_ticket_text
    kNone,     // the helper offered none
  };

  Mutex mutex;
  WorkerTicket worker_ticket GUARDED_BY(mutex) = WorkerTicket::kUnknown;
  std::string worker_ticket_text GUARDED_BY(mutex);
  bool handshake_recorded GUARDED_BY(mutex) = false;
  std::string helper_identity GUARDED_BY(mutex);
  std::string helper_platform GUARDED_BY(mutex);
  bool supports_confined_socket_nodes GUARDED_BY(mutex) = false;
  // The last listen and selection (cleared by a new listen), and the
  // last listen or selection failure with its whole cause chain.
  std::optional<TcpDataPathFacts> tcp_data_path GUARDED_BY(mutex);
  std::optional<std::string> tcp_failure_text GUARDED_BY(mutex);
};

// Whether this build's helper was installed on the endpoint's host in this
// process; the mutex is held for the whole of one installation, so that
// sessions failing at once for one endpoint install it once.
struct HelperBootstrapState {
  Mutex mutex;
  bool installed GUARDED_BY(mutex) = false;
};

struct RemoteEndpointSpec {
  std::string host;                      // as written (an IPv6 address without brackets)
  std::vector<std::string> ssh_command;  // program and its fixed words; never empty
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  std::optional<std::string> helper_path;  // the far side's vez (--vez-path or VEZ_PATH)
  // The far side runs the cached helper of this build through the launcher,
  // and a missing or mismatched helper is installed.
  bool managed_helper = false;
  // A named-destination route ("named-v2:...") or a restricted grant.
  std::optional<std::string> route;
  std::shared_ptr<PersistenceScope> persistence_scope;
  bool loopback = false;  // this executable, started directly (no ssh)
  unsigned response_queue_depth = 4;
  std::shared_ptr<EndpointSessionState> session_state = std::make_shared<EndpointSessionState>();
  std::shared_ptr<PooledSessionSlot> pooled_session;
  std::shared_ptr<EndpointDataPaths> data_paths = std::make_shared<EndpointDataPaths>();
  bool quiet = false;  // data-path notices only with VEZ_DEBUG
  std::shared_ptr<HelperBootstrapState> helper_bootstrap =
      std::make_shared<HelperBootstrapState>();
  // A named-destination route: how the receiving machine is asked to
  // connect data workers back and to probe this machine's addresses. None:
  // the route cannot be used (this build does not include named
  // destinations yet).
  std::shared_ptr<ReverseRouteClient> reverse_route;
};

// True for a program word of at least three bytes ending in "ssh": the
// OpenSSH client, whose options, control sockets and version we may use.
bool is_openssh_program(std::string_view word);

// The endpoint options of one remote side of a command.
struct SshEndpointOptions {
  std::string host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  // The --rsh command split into words; none without --rsh.
  std::optional<std::vector<std::string>> rsh;
  std::optional<std::string> vez_path;  // --vez-path
  bool no_bootstrap = false;
  std::optional<std::string> pscope;            // --pscope
  std::optional<std::string> restricted_grant;  // the copy's restricted-receiver grant
  unsigned pipeline_depth = 4;
  bool quiet = false;
};

// The description of one SSH endpoint. The ssh command is the --rsh words, or
// "ssh". The helper path is --vez-path, else a non-empty VEZ_PATH from the
// environment; the helper is managed unless --no-bootstrap, a restricted
// grant or a helper path is given. Control sockets: none with --rsh (the
// user's command owns the connection); a private per-run directory with a
// restricted grant; the --pscope scope when given (validated, the endpoint
// recorded in it); otherwise, while the persistence switch is on, the
// global scope (created when missing, the endpoint recorded in it), else a
// private per-run directory.
// Fails with "an explicit endpoint SSH port requires the default ssh or an
// --rsh command whose executable is ssh", or the scope's errors.
Result<RemoteEndpointSpec> endpoint_ssh_settings(const SshEndpointOptions& options);

// The receiver on this machine: host "127.0.0.1", ssh command "local",
// loopback, queue depth 4, nothing else.
RemoteEndpointSpec new_loopback_session(bool quiet);

// The last path component of the ssh program word ("ssh" for /usr/bin/ssh,
// "local" for the loopback endpoint), invalid UTF-8 replaced.
std::string remote_program_display_name(const RemoteEndpointSpec& spec);

}  // namespace vez
