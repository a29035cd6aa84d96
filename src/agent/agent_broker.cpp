/*
 * Runs a per-connection SSH agent broker that stands between a client and either the user's
 * ambient agent or a local enrollment key, and releases a signature only for a host-bound userauth
 * over an exact two-hop path. Each connection gets a Session that reads length-prefixed agent
 * frames and dispatches on the message byte. Session-bind extensions must name the trusted
 * coordinator (forwarding) first and then the trusted peer. Identity requests get a filtered list,
 * which is remembered, and a sign request is checked against that list, the peer binding and the
 * userauth data before it is signed or forwarded and its signature verified. The ambient
 * connection opens lazily and has every earlier binding replayed onto it, and any refusal sends a
 * failure reply and ends the session.
 */
#include "agent/agent_broker.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include "agent/ssh_structure.h"
#include "base/text.h"
#include "crypto/ssh_verify.h"
#include "crypto/ssh_wire.h"
#include "platform/unix_socket.h"

namespace vez::agent {
namespace {

using restricted::TrustedSshHost;

// Idle limit given to the private broker for each client connection.
constexpr std::chrono::seconds kConnectionTimeout{120};
constexpr std::string_view kUserauthService = "ssh-connection";
// The signed data must carry this message byte right after its session id string.
constexpr unsigned char kUserauthRequest = 50;
// Agent sign-request flags that ask for RSA signatures with SHA-256 or SHA-512; every other
// accepted key type must send flags of zero.
constexpr uint32_t kRsaSha2_256 = 2;
constexpr uint32_t kRsaSha2_512 = 4;

// Signature algorithms a session-bind may use; plain "ssh-rsa" and DSA names are absent, so such
// binds fail both in parse_session_bind and in host_key_trusted_for.
constexpr std::array<std::string_view, 8> kBindSignatureAlgorithms{
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "ssh-ed25519",
    "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com",
    "rsa-sha2-256",        "rsa-sha2-512"};

bool bind_signature_algorithm(std::string_view name) {
  return std::find(kBindSignatureAlgorithms.begin(), kBindSignatureAlgorithms.end(), name) !=
         kBindSignatureAlgorithms.end();
}

std::string one_byte(unsigned char b) { return std::string(1, static_cast<char>(b)); }

// The reason of a refusal stays here: the client only sees the failure.
struct Refusal {
  std::string reason;
};

// What handling one request leads to.
using Step = std::expected<bool, Error>;  // true: continue, false: session over

// Writes the one-byte reply and returns false, so in Session::run every refusal also ends the
// session.
Step refuse(int fd, unsigned char reply) {
  VEZ_TRY(write_agent_frame(fd, one_byte(reply)));
  return false;
}

Status send_body(int fd, std::string_view body) {
  return platform::send_all(fd, crypto::ssh_wire::as_bytes(body));
}

// The type name at the start of a key or certificate blob.
std::string_view blob_type(std::string_view blob) {
  // Reads the leading SSH string; a blob too short to hold one yields an empty view, which matches
  // no type name.
  SshReader r{blob};
  auto type = read_ssh_string(r);
  return type ? *type : std::string_view();
}

// A public key blob of a supported kind that passes the shape check.
Status check_supported_key(std::string_view blob) {
  VEZ_TRY(check_public_key_blob(blob));
  // DSA is refused even though its type name maps to a known kind.
  VEZ_TRY(auto kind, key_kind_from_type_name(blob_type(blob)));
  if (kind == SshKeyKind::kDsa) return fail("unsupported SSH key algorithm");
  return {};
}

bool supported_key(std::string_view blob) { return check_supported_key(blob).has_value(); }

// The RSA modulus of an "ssh-rsa" blob.
std::string_view rsa_modulus(std::string_view blob) {
  // An "ssh-rsa" blob holds the type, exponent and modulus strings in that order, so the first two
  // are skipped; a truncated blob yields an empty view.
  SshReader r{blob};
  (void)read_ssh_string(r);
  (void)read_ssh_string(r);
  auto n = read_ssh_string(r);
  return n ? *n : std::string_view();
}

// The public key a signature by `credential` is checked with: the key
// itself, or a certificate's certified key.
std::optional<std::string> verifying_key(std::string_view credential) {
  // A certificate yields its certified key whether or not its CA signature verified; the
  // offered-list check in sign_checked limits certificates to the ones identity_kept let through.
  if (auto cert = inspect_certificate(credential)) return cert->certified_key;
  if (!supported_key(credential)) return std::nullopt;
  return std::string(credential);
}

struct Identity {
  std::string credential;
  std::string comment;
};

// Skips the message byte, reads a big-endian 32-bit count, then reads that many key and comment
// strings. A count larger than the strings present fails at the first missing string, and bytes
// after the last pair fail the whole answer.
Result<std::vector<Identity>> decode_identities_answer(std::string_view body) {
  SshReader r{body};
  VEZ_TRY(take_ssh_field(r, 1));
  VEZ_TRY(auto count_bytes, take_ssh_field(r, 4));
  uint32_t count = 0;
  // Big-endian: the bytes 00 00 00 02 give a count of 2.
  for (char c : count_bytes) count = (count << 8) | static_cast<unsigned char>(c);
  std::vector<Identity> out;
  for (uint32_t i = 0; i < count; ++i) {
    VEZ_TRY(auto key, read_ssh_string(r));
    VEZ_TRY(auto comment, read_ssh_string(r));
    out.push_back(Identity{std::string(key), std::string(comment)});
  }
  if (!r.done()) return fail("trailing bytes in ambient identities response");
  return out;
}

std::string encode_identities_answer(const std::vector<Identity>& ids) {
  std::string body = one_byte(kIdentitiesAnswer);
  crypto::ssh_wire::put_u32(body, static_cast<uint32_t>(ids.size()));
  for (const Identity& id : ids) {
    crypto::ssh_wire::put_string(body, id.credential);
    crypto::ssh_wire::put_string(body, id.comment);
  }
  return body;
}

// Keeps a plain key of a supported kind, or a certificate whose CA signature verified and whose
// certified key is supported; DSA keys and badly signed certificates never reach the client.
bool identity_kept(const Identity& id) {
  if (supported_key(id.credential)) return true;
  std::optional<CertificateView> cert = inspect_certificate(id.credential);
  return cert && cert->signature_valid && supported_key(cert->certified_key);
}

// The replies an ambient agent may send at all; any other number does not
// decode.
bool known_ambient_reply(unsigned char type) {
  return type == kAgentFailure || type == kAgentSuccess || type == kIdentitiesAnswer ||
         type == kSignResponse || type == kExtensionFailure || type == kExtensionResponse;
}

// Re-encodes a validated binding as the extension request the ambient agent receives, with the
// forwarding flag as a final 0 or 1 byte.
std::string session_bind_request(const ValidatedSessionBind& b) {
  std::string body = one_byte(kExtension);
  crypto::ssh_wire::put_string(body, kSessionBindName);
  crypto::ssh_wire::put_string(body, b.host_key);
  crypto::ssh_wire::put_string(body, b.session_id);
  crypto::ssh_wire::put_string(body, b.signature);
  body.push_back(b.forwarding ? 1 : 0);
  return body;
}

// Single-byte failure, success and extension-failure replies are all accepted, so an ambient agent
// that rejects or does not know the extension does not stop the broker; any other known reply, or
// an unknown message number, is an error.
Status bind_ambient_session(int fd, const ValidatedSessionBind& binding) {
  VEZ_TRY(write_agent_frame(fd, session_bind_request(binding)));
  VEZ_TRY(auto reply, read_agent_frame(fd));
  if (!reply) return fail("ambient SSH agent closed during session-bind");
  // Replies are one message byte here; anything longer is left over.
  const unsigned char type = static_cast<unsigned char>((*reply)[0]);
  if (!known_ambient_reply(type)) {
    return std::unexpected(
        Error("unknown SSH agent message").context("decode ambient session-bind response"));
  }
  if (type == kAgentFailure || type == kAgentSuccess || type == kExtensionFailure) {
    if (reply->size() != 1) return fail("trailing bytes in ambient session-bind response");
    return {};
  }
  return fail("ambient agent returned an unexpected session-bind response");
}

// The per-connection state.
class Session {
 public:
  // The session keeps references to the mode, hosts and connection set, so these must outlive it;
  // the fd is borrowed and never closed here.
  Session(int fd, const AgentBrokerMode& mode, const TrustedHostPair& hosts,
          const std::shared_ptr<mapping::PrivateBrokerConnections>& connections)
      : fd_(fd), mode_(mode), hosts_(hosts), connections_(connections) {}

  // Serves frames until the client closes, a handler refuses (both end cleanly), or an I/O or
  // ambient error occurs, which is returned.
  Status run() {
    while (true) {
      VEZ_TRY(auto frame, read_agent_frame(fd_));
      if (!frame) return {};
      Step step;
      // The first body byte always exists because read_agent_frame rejects a zero length.
      switch (static_cast<unsigned char>((*frame)[0])) {
        case kRequestIdentities:
          step = identities(*frame);
          break;
        case kSignRequest:
          step = sign(*frame);
          break;
        case kExtension:
          step = extension(*frame);
          break;
        default:
          step = refuse(fd_, kAgentFailure);
      }
      if (!step) return std::unexpected(std::move(step).error());
      if (!*step) return {};
    }
  }

 private:
  // The first call connects, registers the socket with the broker's tracked set and replays every
  // accepted binding in order, so the ambient agent sees the same hop chain it would have seen
  // from the start. ambient_ is set only after every replay succeeds.
  Result<std::string> ambient_request(std::string_view body) {
    if (!ambient_) {
      VEZ_TRY_CTX(auto fd, platform::connect_unix_socket(mode_.ambient_socket),
                  fmt::format("connect to ambient SSH agent at {}", mode_.ambient_socket));
      VEZ_TRY(auto tracked, mapping::private_broker_track_connection(connections_, std::move(fd)));
      for (const ValidatedSessionBind& b : bindings_) VEZ_TRY(bind_ambient_session(tracked.fd(), b));
      ambient_ = std::move(tracked);
    }
    // The client's frame body is forwarded unchanged and the raw reply body returned; callers
    // check its type.
    VEZ_TRY(write_agent_frame(ambient_->fd(), body));
    VEZ_TRY(auto reply, read_agent_frame(ambient_->fd()));
    if (!reply) return fail("ambient SSH agent closed without a response");
    return std::move(*reply);
  }

  Step identities(std::string_view frame) {
    // Identities are listed only for a bare one-byte request and only after at least one
    // session-bind.
    if (frame.size() != 1 || bindings_.empty()) return refuse(fd_, kAgentFailure);
    std::vector<Identity> list;
    if (mode_.enrollment_key) {
      // In enrollment mode the ambient agent is never asked; the only identity is the enrollment
      // public key, with an empty comment.
      list.push_back(Identity{enrollment_blob(), ""});
    } else {
      VEZ_TRY(auto reply, ambient_request(frame));
      const unsigned char type = static_cast<unsigned char>(reply[0]);
      // A bare ambient failure leaves the list empty, so the client gets an empty identities
      // answer rather than a failure.
      if (type == kAgentFailure) {
        if (reply.size() != 1) return std::unexpected(Error("trailing bytes in ambient identities response"));
      } else if (type == kIdentitiesAnswer) {
        auto decoded = decode_identities_answer(reply);
        if (!decoded) {
          Error e = std::move(decoded).error();
          // The decoder's trailing-bytes message stays bare so both trailing-byte paths report the
          // same text; other decoding errors get this context.
          if (e.cause() != "trailing bytes in ambient identities response")
            e.context("decode ambient identities response");
          return std::unexpected(std::move(e));
        }
        list = std::move(*decoded);
      } else if (!known_ambient_reply(type)) {
        return std::unexpected(
            Error("unknown SSH agent message").context("decode ambient identities response"));
      } else {
        return std::unexpected(Error("ambient agent returned an unexpected identities response"));
      }
    }
    std::vector<Identity> kept;
    for (Identity& id : list) {
      if (identity_kept(id)) kept.push_back(std::move(id));
    }
    std::string answer = encode_identities_answer(kept);
    VEZ_TRY(write_agent_frame(fd_, answer));
    // Each answer replaces the earlier list; sign_checked accepts only credentials from the most
    // recent one.
    offered_ = std::move(kept);
    return true;
  }

  std::string enrollment_blob() const {
    return crypto::ssh_public_key(mode_.enrollment_key->public_key()).blob;
  }

  // Why a sign request is refused, or nothing: then `reply` is what goes
  // back to the client.
  Result<std::optional<Refusal>> sign_checked(std::string_view frame, std::string& reply) {
    // Each check returns a Refusal carrying its reason instead of an error, so malformed client
    // input ends in a failure reply rather than a session error.
    auto no = [](std::string reason) -> Result<std::optional<Refusal>> {
      return std::optional<Refusal>(Refusal{std::move(reason)});
    };
    SshReader r{frame};
    // Position 1 skips the message byte.
    r.position = 1;
    auto credential = read_ssh_string(r);
    if (!credential) return no(credential.error().to_string());
    auto data = read_ssh_string(r);
    if (!data) return no(data.error().to_string());
    auto flag_bytes = take_ssh_field(r, 4);
    if (!flag_bytes) return no(flag_bytes.error().to_string());
    if (!r.done()) return no("trailing bytes in sign request");
    uint32_t flags = 0;
    for (char c : *flag_bytes) flags = (flags << 8) | static_cast<unsigned char>(c);
    if (auto shape = check_agent_credential_blob(*credential); !shape)
      return no(shape.error().to_string());
    std::optional<std::string> key = verifying_key(*credential);
    if (!key) return no("decode bounded sign-request credential");

    // The credential must come from the last identities answer, and both hops must be bound,
    // before the signing data is parsed at all.
    if (!offered_) return no("no identities were offered");
    bool offered = std::any_of(offered_->begin(), offered_->end(), [&](const Identity& id) {
      return same_public_credential(id.credential, *credential);
    });
    if (!offered) return no("credential was not offered");
    if (bindings_.size() != 2) return no("signature requested before the exact two-hop path was bound");

    // The data must parse as a host-bound userauth request: session id, message byte, user,
    // service and method strings, a signature flag byte that must be 1, then the algorithm, public
    // key and host key strings.
    SshReader d{*data};
    auto session_id = read_ssh_string(d);
    if (!session_id) return no(session_id.error().to_string());
    auto message = take_ssh_field(d, 1);
    if (!message) return no("truncated SSH signing data");
    if (static_cast<unsigned char>((*message)[0]) != kUserauthRequest)
      return no("signing data was not SSH2_MSG_USERAUTH_REQUEST");
    std::array<std::string_view, 3> words;
    for (std::string_view& w : words) {
      auto s = read_ssh_string(d);
      if (!s) return no(s.error().to_string());
      w = *s;
    }
    auto has_signature = take_ssh_field(d, 1);
    if (!has_signature) return no("truncated SSH signing data");
    if ((*has_signature)[0] != 1) return no("public-key request did not contain a signature");
    std::array<std::string_view, 3> keys;
    for (std::string_view& w : keys) {
      auto s = read_ssh_string(d);
      if (!s) return no(s.error().to_string());
      w = *s;
    }
    if (!d.done()) return no("trailing bytes in host-bound userauth request");
    const auto& [user, service, method] = words;
    const auto& [algorithm, key_blob, host_key_blob] = keys;
    // The second binding is the peer hop; the signed session id and the embedded host key must
    // both match it, tying the signature to that session.
    const ValidatedSessionBind& peer_bind = bindings_[1];
    if (*session_id != peer_bind.session_id) return no("userauth session did not match session-bind");
    if (user != hosts_.peer.user) return no("userauth login user was not authorized");
    if (service != kUserauthService) return no("userauth service was not ssh-connection");
    if (method != kHostboundMethod) return no("unsupported or non-host-bound userauth request");
    if (key_blob != *credential) return no("embedded userauth credential did not match sign request");
    if (host_key_blob != peer_bind.host_key)
      return no("embedded userauth host key did not match session-bind");
    const std::string_view type = blob_type(key_blob);
    uint32_t expected = 0;
    if (type == "ssh-rsa-cert-v01@openssh.com" || type == "ssh-rsa") {
      const bool cert = type != "ssh-rsa";
      if (algorithm == (cert ? "rsa-sha2-512-cert-v01@openssh.com" : "rsa-sha2-512")) {
        expected = kRsaSha2_512;
      } else if (algorithm == (cert ? "rsa-sha2-256-cert-v01@openssh.com" : "rsa-sha2-256")) {
        expected = kRsaSha2_256;
      } else if (algorithm == type) {
        // Naming the key type itself as the algorithm asks for a SHA-1 signature, which is
        // refused.
        return no("RSA/SHA-1 userauth signatures cannot be verified safely");
      } else {
        return no("userauth signature algorithm did not match credential");
      }
    } else if (algorithm != type) {
      return no("userauth signature algorithm did not match credential");
    }
    if (flags != expected) return no("agent signature flags did not match userauth algorithm");

    if (mode_.enrollment_key) {
      // Enrollment signatures are Ed25519 only, so flags must be zero and the credential must be
      // the enrollment key itself.
      if (flags != 0 || !same_public_credential(*credential, enrollment_blob()))
        return no("sign request did not select the enrollment key");
      // Signs the whole signing data locally and wraps the result as an SSH signature blob
      // (algorithm name string, then raw bytes) inside a sign-response body.
      const crypto::Ed25519Signature raw =
          mode_.enrollment_key->sign(crypto::ssh_wire::as_bytes(*data));
      std::string signature;
      crypto::ssh_wire::put_string(signature, crypto::ssh_wire::kEd25519Name);
      crypto::ssh_wire::put_string(
          signature, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
      reply = one_byte(kSignResponse);
      crypto::ssh_wire::put_string(reply, signature);
    } else {
      // Otherwise the client's frame goes to the ambient agent unchanged, so it signs exactly the
      // bytes checked above.
      VEZ_TRY(reply, ambient_request(frame));
    }
    const unsigned char answer = static_cast<unsigned char>(reply[0]);
    // A bare ambient failure is passed to the client as the reply without a refusal, so the
    // session continues.
    if (answer == kAgentFailure) {
      if (reply.size() != 1) return no("trailing bytes in ambient signature response");
      return std::optional<Refusal>();
    }
    if (answer != kSignResponse) return no("ambient agent returned an unexpected signature response");
    SshReader s{reply};
    s.position = 1;
    auto signature = read_ssh_string(s);
    if (!signature) return no("decode ambient signature response");
    if (!s.done()) return no("trailing bytes in ambient signature response");
    // Every signature, local or ambient, is verified with the credential's key over the signed
    // data before it is released.
    if (!check_ssh_signature_blob(*signature) ||
        !crypto::ssh_signature_verifies(*key, *signature, *data)) {
      return no("ambient agent returned an invalid signature");
    }
    return std::optional<Refusal>();
  }

  Step sign(std::string_view frame) {
    std::string reply;
    VEZ_TRY(auto refusal, sign_checked(frame, reply));
    if (refusal) return refuse(fd_, kAgentFailure);
    VEZ_TRY(write_agent_frame(fd_, reply));
    return true;
  }

  // At most two binds are accepted: the first must be a forwarding hop to a trusted coordinator
  // key, the second a non-forwarding hop to a trusted peer with a different session id; a third is
  // refused.
  Result<std::optional<Refusal>> bind_checked(std::string_view frame) {
    auto no = [](std::string reason) -> Result<std::optional<Refusal>> {
      return std::optional<Refusal>(Refusal{std::move(reason)});
    };
    SshReader r{frame};
    r.position = 1;
    auto name = read_ssh_string(r);
    if (!name) return no(name.error().to_string());
    if (*name != kSessionBindName) return no("unsupported agent extension");
    auto binding = parse_session_bind(frame.substr(r.position));
    if (!binding) return no(binding.error().to_string());
    if (bindings_.empty()) {
      if (!binding->forwarding || !host_key_trusted_for(hosts_.coordinator, *binding)) {
        return no(fmt::format("first session-bind did not identify trusted coordinator {}",
                              hosts_.coordinator.known_hosts_name));
      }
    } else if (bindings_.size() == 1) {
      if (binding->forwarding || !host_key_trusted_for(hosts_.peer, *binding)) {
        return no(fmt::format("final session-bind did not identify trusted peer {}",
                              hosts_.peer.known_hosts_name));
      }
      if (binding->session_id == bindings_[0].session_id) return no("reused SSH session identifier");
    } else {
      return no("unexpected extra SSH forwarding hop");
    }
    // The binding is recorded before forwarding; when no ambient connection exists yet,
    // ambient_request replays it on connecting.
    bindings_.push_back(std::move(*binding));
    if (ambient_) {
      if (auto bound = bind_ambient_session(ambient_->fd(), bindings_.back()); !bound)
        return no(bound.error().to_string());
    }
    return std::optional<Refusal>();
  }

  Step extension(std::string_view frame) {
    VEZ_TRY(auto refusal, bind_checked(frame));
    // Extension refusals answer with an extension failure, not a plain failure.
    if (refusal) return refuse(fd_, kExtensionFailure);
    VEZ_TRY(write_agent_frame(fd_, one_byte(kAgentSuccess)));
    return true;
  }

  int fd_;
  const AgentBrokerMode& mode_;
  const TrustedHostPair& hosts_;
  const std::shared_ptr<mapping::PrivateBrokerConnections>& connections_;
  // Stays empty for a whole enrollment-mode session, as neither branch that calls ambient_request
  // runs then.
  std::optional<mapping::TrackedConnection> ambient_;
  // Accepted hops, at most two: coordinator first, then peer.
  std::vector<ValidatedSessionBind> bindings_;
  // Empty until the first identities answer, which separates nothing offered yet from an offered
  // empty list.
  std::optional<std::vector<Identity>> offered_;
};

// Returns SSH_AUTH_SOCK, or an empty string with error set when it is unset or empty; callers test
// the result for emptiness.
std::string ambient_from_environment(std::string_view unset_message, Error& error) {
  const char* value = std::getenv("SSH_AUTH_SOCK");
  if (value == nullptr || *value == '\0') {
    error = Error(std::string(unset_message));
    return {};
  }
  return value;
}

}  // namespace

// The first byte is read on its own so that a close before any frame returns no frame instead of
// an error; a close after it fails in recv_exact. The header 00 00 00 05 is followed by a
// five-byte body.
Result<std::optional<std::string>> read_agent_frame(int fd) {
  unsigned char first = 0;
  ssize_t got;
  do {
    // Interrupted reads are retried; other errors come back as OS errors.
    got = ::recv(fd, &first, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_last_os();
  if (got == 0) return std::optional<std::string>();
  std::array<unsigned char, 3> more{};
  VEZ_TRY(platform::recv_exact(fd, more));
  const uint32_t length = (uint32_t{first} << 24) | (uint32_t{more[0]} << 16) |
                          (uint32_t{more[1]} << 8) | uint32_t{more[2]};
  if (length < 1 || length > kMaxAgentFrame)
    return fail(Error::invalid_data("SSH agent frame length is outside the allowed range"));
  std::string body(length, '\0');
  VEZ_TRY(platform::recv_exact(
      fd, std::span<unsigned char>(reinterpret_cast<unsigned char*>(body.data()), body.size())));
  return std::optional<std::string>(std::move(body));
}

// Length prefix and body go out as one buffer through a single send_all call.
Status write_agent_frame(int fd, std::string_view body) {
  if (body.size() > std::numeric_limits<uint32_t>::max()) return fail("SSH agent frame too large");
  std::string frame;
  frame.reserve(4 + body.size());
  crypto::ssh_wire::put_u32(frame, static_cast<uint32_t>(body.size()));
  frame.append(body);
  return send_body(fd, frame);
}

// Credentials match only when their blobs are byte-identical, so a certificate never matches its
// certified key.
bool same_public_credential(std::string_view a, std::string_view b) { return a == b; }

// Trusted means: a supported host key kind, a signature algorithm in both kBindSignatureAlgorithms
// and the host's allowed list, the key blob listed for that host, and, for RSA, enough modulus
// bits.
bool host_key_trusted_for(const TrustedSshHost& host, const ValidatedSessionBind& binding) {
  if (!supported_key(binding.host_key)) return false;
  if (!bind_signature_algorithm(binding.signature_algorithm)) return false;
  bool listed = std::any_of(host.host_keys.begin(), host.host_keys.end(),
                            [&](const crypto::SshPublicKey& k) { return k.blob == binding.host_key; });
  if (!listed) return false;
  if (std::find(host.host_key_algorithms.begin(), host.host_key_algorithms.end(),
                binding.signature_algorithm) == host.host_key_algorithms.end()) {
    return false;
  }
  if (blob_type(binding.host_key) == "ssh-rsa") {
    const unsigned long long bits = crypto::ssh_rsa_modulus_bits(rsa_modulus(binding.host_key));
    // A modulus measured as zero bits is refused, as is one below required_rsa_size, for example
    // 2048 bits against a minimum of 3072.
    if (bits == 0 || bits < host.required_rsa_size) return false;
  }
  return true;
}

// Only ASCII letters, digits and "+,-./:=@_" pass, so "/tmp/vez-agent-x/agent.sock" is accepted
// while any space, quote or non-ASCII byte fails; malformed UTF-8 gets its own message first.
Status check_openssh_option_text(std::string_view text, std::string_view label) {
  if (!is_valid_utf8(text)) return fail(fmt::format("{} is not valid UTF-8", label));
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("+,-./:=@_").find(c) != std::string_view::npos;
    if (!ok) {
      return fail(
          fmt::format("{} contains characters that are unsafe in an OpenSSH command-line option",
                      label));
    }
  }
  return {};
}

// Reads host key, session id, signature and forwarding byte with nothing after. The id must be 1
// to 64 bytes, and the signature must verify over the session id with the host key.
Result<ValidatedSessionBind> parse_session_bind(std::string_view rest) {
  SshReader r{rest};
  ValidatedSessionBind b;
  VEZ_TRY(auto host_key, read_ssh_string(r));
  VEZ_TRY(check_public_key_blob(host_key));
  VEZ_TRY(auto session_id, read_ssh_string(r));
  VEZ_TRY(auto signature, read_ssh_string(r));
  VEZ_TRY(check_ssh_signature_blob(signature));
  auto flag = take_ssh_field(r, 1);
  if (!flag) return fail("truncated SSH signing data");
  if (!r.done()) return fail("trailing bytes in session-bind");
  if (session_id.empty() || session_id.size() > 64) return fail("invalid SSH session identifier length");
  SshReader s{signature};
  VEZ_TRY(auto algorithm, read_ssh_string(s));
  if (!supported_key(host_key) || !bind_signature_algorithm(algorithm))
    return fail("session-bind used an unsupported host-key or signature algorithm");
  if (!crypto::ssh_signature_verifies(host_key, signature, session_id))
    return fail("invalid session-bind host-key signature");
  b.host_key = std::string(host_key);
  b.session_id = std::string(session_id);
  b.signature = std::string(signature);
  b.signature_algorithm = std::string(algorithm);
  // Any nonzero flag byte counts as forwarding.
  b.forwarding = (*flag)[0] != 0;
  return b;
}

// Only blobs whose type is a known certificate type give a view; plain keys give nothing, which
// verifying_key relies on.
std::optional<CertificateView> inspect_certificate(std::string_view blob) {
  if (!check_agent_credential_blob(blob)) return std::nullopt;
  SshReader r{blob};
  auto type = read_ssh_string(r);
  if (!type) return std::nullopt;
  std::optional<SshKeyKind> kind = certificate_key_kind(*type);
  if (!kind) return std::nullopt;
  std::string plain(*type);
  plain.erase(plain.size() - std::string_view("-cert-v01@openssh.com").size());
  if (plain.starts_with("sk-")) plain += "@openssh.com";
  CertificateView view;
  crypto::ssh_wire::put_string(view.certified_key, plain);
  (void)read_ssh_string(r);  // nonce
  // The certified key is the plain type name followed by the raw key fields copied from just after
  // the nonce; key_field_count gives how many strings those are for the kind.
  const size_t fields_start = r.position;
  for (size_t i = 0; i < key_field_count(*kind); ++i) (void)read_ssh_string(r);
  view.certified_key.append(blob.substr(fields_start, r.position - fields_start));
  (void)take_ssh_field(r, 12);
  for (int i = 0; i < 2; ++i) (void)read_ssh_string(r);  // key id, principals
  (void)take_ssh_field(r, 16);
  for (int i = 0; i < 3; ++i) (void)read_ssh_string(r);  // options, extensions, reserved
  auto signature_key = read_ssh_string(r);
  // The CA signature covers everything up to and including the signature key field.
  const size_t signed_end = r.position;
  auto signature = read_ssh_string(r);
  if (!signature_key || !signature) return std::nullopt;
  view.signature_valid = supported_key(*signature_key) &&
                         crypto::ssh_signature_verifies(*signature_key, *signature,
                                                        blob.substr(0, signed_end));
  return view;
}

// Runs one session to completion on a borrowed fd; mode and hosts only need to outlive this call.
Status agent_broker_session(int fd, const AgentBrokerMode& mode, const TrustedHostPair& hosts,
                            const std::shared_ptr<mapping::PrivateBrokerConnections>& connections) {
  Session session(fd, mode, hosts, connections);
  return session.run();
}

Result<ConstrainedAgentBroker> start_constrained_agent_broker(std::string ambient_socket,
                                                              AgentBrokerMode mode,
                                                              TrustedHostPair hosts, size_t slots) {
  if (slots == 0) return fail("constrained agent broker needs at least one connection slot");
  // The ambient path must be absolute, pass the option-text check and exist as a socket when the
  // broker starts.
  if (ambient_socket.empty() || ambient_socket[0] != '/')
    return fail("SSH_AUTH_SOCK must be an absolute Unix socket path");
  VEZ_TRY(check_openssh_option_text(ambient_socket, "SSH_AUTH_SOCK"));
  struct stat st {};
  if (::stat(ambient_socket.c_str(), &st) != 0)
    return fail_last_os(fmt::format("inspect ambient SSH agent at {}", ambient_socket));
  if (!S_ISSOCK(st.st_mode))
    return fail(fmt::format("SSH_AUTH_SOCK {} is not a Unix socket", ambient_socket));
  mode.ambient_socket = ambient_socket;
  // Shared pointers captured by the handler keep mode and hosts alive on connection threads after
  // this function returns.
  auto shared_mode = std::make_shared<const AgentBrokerMode>(std::move(mode));
  auto shared_hosts = std::make_shared<const TrustedHostPair>(std::move(hosts));
  mapping::PrivateBrokerConfig config{
      .directory_prefix = "vez-agent-",
      .socket_name = "agent.sock",
      .listener_thread_name = "vez-agent-listener",
      .connection_thread_name = "vez-agent-client",
      .connection_slots = slots,
      .connection_timeout = kConnectionTimeout,
  };
  // Each session's status is discarded; the client sees only what the session wrote before it
  // ended.
  auto handler = [shared_mode, shared_hosts](
                     mapping::TrackedConnection connection,
                     const std::shared_ptr<mapping::PrivateBrokerConnections>& connections) {
    (void)agent_broker_session(connection.fd(), *shared_mode, *shared_hosts, connections);
  };
  VEZ_TRY(auto broker, mapping::start_private_broker(
                           config, handler, mapping::PrivateBrokerOptions{.signal_cleanup = true}));
  // The broker's own socket path gets the same character check as SSH_AUTH_SOCK.
  VEZ_TRY(check_openssh_option_text(broker.socket_path(), "temporary constrained-agent path"));
  return ConstrainedAgentBroker{std::move(broker), std::move(ambient_socket)};
}

Result<ConstrainedAgentBroker> start_ambient_agent_broker(TrustedHostPair hosts, size_t slots) {
  Error error;
  std::string ambient = ambient_from_environment(
      "SSH_AUTH_SOCK is not set; constrained direct remote-to-remote authentication needs a "
      "local SSH agent",
      error);
  if (ambient.empty()) return fail(std::move(error));
  // The default mode has no enrollment key, so every identity and signature comes from the ambient
  // agent.
  return start_constrained_agent_broker(ambient, AgentBrokerMode{}, std::move(hosts), slots);
}

Result<ConstrainedAgentBroker> start_enrollment_agent_broker(
    TrustedHostPair hosts, size_t slots, const crypto::OpenSshPrivateKey& enrollment_key) {
  // Only an unencrypted Ed25519 key is accepted, since sessions sign with it directly and build an
  // Ed25519 signature blob.
  if (enrollment_key.encrypted || !enrollment_key.ed25519)
    return fail("enrollment key must be an unencrypted Ed25519 key");
  Error error;
  std::string ambient = ambient_from_environment(
      "SSH_AUTH_SOCK is not set; authenticating to the source host still needs the local SSH "
      "agent",
      error);
  if (ambient.empty()) return fail(std::move(error));
  AgentBrokerMode mode;
  // Sessions in this mode list and sign only with this key and never connect to the ambient agent,
  // though its socket must still pass the checks in start_constrained_agent_broker.
  mode.enrollment_key = *enrollment_key.ed25519;
  return start_constrained_agent_broker(ambient, std::move(mode), std::move(hosts), slots);
}

}  // namespace vez::agent
