// The SSH command texts of a copy between two remote hosts, run by one of
// them (the coordinator) against the other (the peer): how the local ssh
// reaches the coordinator and treats the SSH agent there, the hardened ssh
// command the coordinator uses to reach the peer through a constrained
// agent, the endpoint text written into the delegated command line, and
// the shell script that launches a detached coordinator.
//
// Everything here is built in memory and cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

// How the local ssh that reaches the coordinator treats the SSH agent.
struct AgentForwardingMode {
  enum class Kind : unsigned char {
    kUnchanged,  // an explicit --rsh command owns the policy
    kDisabled,   // "-a"
    kFullAgent,  // "-A"
    kBrokered,   // the local agent for this hop, the broker forwarded
  };
  Kind kind = Kind::kDisabled;
  std::string identity_agent;  // kBrokered: the local agent's socket
  std::string forward_agent;   // kBrokered: the broker's socket
};

// The environment variable through which the coordinator's ssh finds the
// private known_hosts file that holds the peer's trusted host keys; the
// delegated vez sets it (see peer_known_hosts_text).
inline constexpr std::string_view kPeerKnownHostsVariable = "VEZ_PEER_KNOWN_HOSTS";
// The internal variable that carries those keys to the coordinator.
inline constexpr std::string_view kPeerKnownHostsInternal = "VEZ_INTERNAL_PEER_KNOWN_HOSTS";

// "[user@]host[:port]", a host holding ":" in square brackets; the
// overrides replace the endpoint's own user and host.
std::string format_remote_peer_endpoint(std::string_view host, std::optional<std::string_view> user,
                                        std::optional<uint16_t> port,
                                        std::optional<std::string_view> user_override = {},
                                        std::optional<std::string_view> host_override = {});

// The coordinator's ssh to the peer under a constrained agent: 49 words,
// each shell-quoted, joined by spaces. It reads no configuration file on
// the coordinator, offers only the forwarded broker's keys, and checks the
// peer's host key strictly against the private known_hosts file named by
// ${VEZ_PEER_KNOWN_HOSTS} (OpenSSH expands it from its environment).
std::string build_peer_ssh_command(uint16_t port, const std::vector<std::string>& host_key_algorithms);

// The name under which OpenSSH looks a host up in known_hosts: the host
// when the port is 22, else "[host]:port".
std::string known_hosts_lookup_name(std::string_view host, uint16_t port);

// The known_hosts text for the peer: one line "NAME KEYTEXT" per trusted
// key, as the coordinator's ssh will look the peer up.
std::string peer_known_hosts_text(std::string_view lookup_name,
                                  const std::vector<std::string>& key_texts);

// The local ssh command (program first) that runs `remote_command` on the
// coordinator.
std::vector<std::string> build_coordinator_ssh_command(const std::vector<std::string>& rsh_words,
                                                       std::optional<std::string_view> user,
                                                       std::optional<uint16_t> port,
                                                       std::string_view host,
                                                       std::string_view remote_command,
                                                       const AgentForwardingMode& mode);

// The log name of a detached copy, from its first source path.
std::string detach_log_name(std::string_view first_source_path);

// The shell script that starts `remote_command` detached on the coordinator
// and prints its log path once the copy has started.
std::string detach_launch_script(std::string_view log_name, std::string_view remote_command);

}  // namespace vez
