// The constrained SSH agent broker of a copy between two remote hosts.
//
// The local ssh reaches the coordinating host with the user's own agent and
// forwards this broker's socket instead of that agent. The broker speaks the
// SSH agent protocol with OpenSSH's session-bind extension and produces one
// kind of signature only: the host-bound public-key login
// ("publickey-hostbound-v00@openssh.com") of the coordinator's ssh to the
// peer, for the peer's configured user, after exactly two session bindings:
// the first (forwarding) to a host key the local known_hosts trust for the
// coordinator, the second to one they trust for the peer. Everything else
// gets the agent's failure reply and the connection is closed; the reason
// is never sent.
//
// Ambient mode relays the permitted requests to the user's agent at
// SSH_AUTH_SOCK (which also receives the validated bindings); enrollment-key
// mode signs with an in-memory Ed25519 key and never talks to that agent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/openssh_key.h"
#include "mapping/private_broker.h"
#include "restricted/ssh_client_config.h"

namespace vez::agent {

// Agent protocol message numbers.
inline constexpr unsigned char kAgentFailure = 5;
inline constexpr unsigned char kAgentSuccess = 6;
inline constexpr unsigned char kRequestIdentities = 11;
inline constexpr unsigned char kIdentitiesAnswer = 12;
inline constexpr unsigned char kSignRequest = 13;
inline constexpr unsigned char kSignResponse = 14;
inline constexpr unsigned char kExtension = 27;
inline constexpr unsigned char kExtensionFailure = 28;
inline constexpr unsigned char kExtensionResponse = 29;

// The largest frame body the broker reads.
inline constexpr size_t kMaxAgentFrame = 262144;

inline constexpr std::string_view kSessionBindName = "session-bind@openssh.com";
inline constexpr std::string_view kHostboundMethod = "publickey-hostbound-v00@openssh.com";

// The coordinator's and the peer's trust records, shared read-only by every
// session of a broker.
struct TrustedHostPair {
  restricted::TrustedSshHost coordinator;
  restricted::TrustedSshHost peer;
};

// Where identities and signatures come from.
struct AgentBrokerMode {
  std::string ambient_socket;
  // Set: enrollment-key mode, the only identity and the signer.
  std::optional<crypto::Ed25519PrivateKey> enrollment_key;
};

// One accepted session binding.
struct ValidatedSessionBind {
  std::string host_key;        // public key blob
  std::string session_id;      // 1 to 64 bytes
  std::string signature;       // signature blob over the session identifier
  std::string signature_algorithm;
  bool forwarding = false;
};

// A started broker and the SSH_AUTH_SOCK path it checked.
struct ConstrainedAgentBroker {
  mapping::PrivateBroker broker;
  std::string ambient_socket;
};

// SSH_AUTH_SOCK's agent behind the broker. "SSH_AUTH_SOCK is not set;
// constrained direct remote-to-remote authentication needs a local SSH agent".
Result<ConstrainedAgentBroker> start_ambient_agent_broker(TrustedHostPair hosts, size_t slots);
// The enrollment key signs; SSH_AUTH_SOCK must still name the agent the
// local ssh logs in with. "enrollment key must be an unencrypted Ed25519
// key", "SSH_AUTH_SOCK is not set; authenticating to the source host still
// needs the local SSH agent".
Result<ConstrainedAgentBroker> start_enrollment_agent_broker(
    TrustedHostPair hosts, size_t slots, const crypto::OpenSshPrivateKey& enrollment_key);
Result<ConstrainedAgentBroker> start_constrained_agent_broker(std::string ambient_socket,
                                                              AgentBrokerMode mode,
                                                              TrustedHostPair hosts, size_t slots);

// Serves one client connection until it ends; a refusal ends it with
// success.
Status agent_broker_session(int fd, const AgentBrokerMode& mode, const TrustedHostPair& hosts,
                            const std::shared_ptr<mapping::PrivateBrokerConnections>& connections);

// One frame body; nullopt when the peer closed cleanly before it. A length
// outside 1..=262144: "SSH agent frame length is outside the allowed range".
Result<std::optional<std::string>> read_agent_frame(int fd);
// The 4-byte length and `body`. "SSH agent frame too large".
Status write_agent_frame(int fd, std::string_view body);

bool host_key_trusted_for(const restricted::TrustedSshHost& host,
                          const ValidatedSessionBind& binding);
// Equal OpenSSH wire encodings.
bool same_public_credential(std::string_view a, std::string_view b);
// Letters, digits and "+,-./:=@_" only, valid UTF-8 ("{label} is not valid
// UTF-8", "{label} contains characters that are unsafe in an OpenSSH
// command-line option"). The empty text passes.
Status check_openssh_option_text(std::string_view text, std::string_view label);

// The parsed session-bind extension body after its name, checked as the
// broker checks it (shape, supported algorithms, signature); the trust and
// hop rules are the caller's.
Result<ValidatedSessionBind> parse_session_bind(std::string_view rest);

// The certified key of a certificate blob as a plain public key blob, and
// whether the certificate's own signature verifies under its signature key.
// Nullopt for anything that is not a well-formed certificate.
struct CertificateView {
  std::string certified_key;
  bool signature_valid = false;
};
std::optional<CertificateView> inspect_certificate(std::string_view blob);

}  // namespace vez::agent
