// Feeds arbitrary bytes to the constrained agent broker as one client's
// stream: the bytes go into a socket pair whose other end a broker session
// serves (enrollment-key mode, so no ambient agent is involved) until the
// stream ends or a request is refused. The same bytes also go through the
// structural checks and the session-bind and certificate decoders directly,
// which must never read past their input.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_broker.h"
#include "agent/ssh_structure.h"
#include "platform/unix_socket.h"

namespace {

using namespace vez;

const agent::AgentBrokerMode& broker_mode() {
  static const agent::AgentBrokerMode mode = [] {
    agent::AgentBrokerMode m;
    std::array<unsigned char, 32> seed{};
    seed.fill(7);
    m.enrollment_key = crypto::Ed25519PrivateKey::from_seed(seed);
    return m;
  }();
  return mode;
}

const agent::TrustedHostPair& host_pair() {
  static const agent::TrustedHostPair pair = [] {
    agent::TrustedHostPair p;
    std::array<unsigned char, 32> seed{};
    seed.fill(1);
    p.coordinator.host_keys = {
        crypto::ssh_public_key(crypto::Ed25519PrivateKey::from_seed(seed).public_key())};
    p.coordinator.host_key_algorithms = {"ssh-ed25519"};
    p.coordinator.user = "srcu";
    seed.fill(2);
    p.peer.host_keys = {
        crypto::ssh_public_key(crypto::Ed25519PrivateKey::from_seed(seed).public_key())};
    p.peer.host_key_algorithms = {"ssh-ed25519"};
    p.peer.user = "dstu";
    return p;
  }();
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)agent::check_public_key_blob(input);
  (void)agent::check_ssh_signature_blob(input);
  (void)agent::check_agent_credential_blob(input);
  (void)agent::parse_session_bind(input);
  (void)agent::inspect_certificate(input);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  platform::UniqueFd client(fds[0]);
  platform::UniqueFd server(fds[1]);
  int buffer = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (!platform::send_all(client.get(), {data, size})) return 0;
  ::shutdown(client.get(), SHUT_WR);
  auto connections =
      std::make_shared<mapping::PrivateBrokerConnections>(std::chrono::seconds(1));
  (void)agent::agent_broker_session(server.get(), broker_mode(), host_pair(), connections);
  return 0;
}
