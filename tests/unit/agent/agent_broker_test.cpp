// The constrained agent broker against a real ssh-agent: the user's keys
// (Ed25519, ECDSA, RSA, and an Ed25519 certificate) sit in one agent, the
// two hosts' keys in another that signs the session identifiers as sshd
// would, so every signature the broker checks was made by OpenSSH.
#include "agent/agent_broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_wire_text.h"

#include "crypto/ssh_verify.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "testing/helper_process.h"
#include "testing/hex.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"

namespace vez::agent {
namespace {

using testing::TempDir;

using test::be32;
using test::str;
// Builds a one-byte string from a message number, so frames can be put together by concatenating
// it with str() and be32().
std::string byte(unsigned char b) { return std::string(1, static_cast<char>(b)); }

// The host key algorithms the fixture lets both hosts of the pair use. Every algorithm a test
// signs or binds with is in this list.
const std::vector<std::string> kAllAlgorithms = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256"};

// A connected client of an agent socket.
class Client {
 public:
  // Connects when constructed. The UniqueFd closes the connection when the client goes out of
  // scope, so each refusal case and each loop pass gets its own broker connection.
  explicit Client(const std::string& path) : fd_(platform::connect_unix_socket(path).value()) {}
  // Adds the agent frame's length prefix. As with any gtest ASSERT inside a helper, a failed write
  // returns only from send, not from the calling test.
  void send(std::string_view body) { ASSERT_TRUE(write_agent_frame(fd_.get(), body)); }
  // Writes the bytes with no length prefix added, so a test can send its own length header, such
  // as a zero length or one over the broker's limit.
  void send_raw(std::string_view bytes) {
    ASSERT_TRUE(platform::send_all(fd_.get(), {reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size()}));
  }
  // The next reply body, "closed" at end of stream.
  std::string reply() {
    // The read has three outcomes: an error, an empty optional at end of stream, or a body. They
    // become "error: ...", "closed" and the body, so tests compare every outcome with EXPECT_EQ.
    auto frame = read_agent_frame(fd_.get());
    if (!frame) return "error: " + frame.error().to_string();
    return *frame ? **frame : std::string("closed");
  }
  // Sends one request and reads its reply. Nothing is pipelined, so each reply belongs to the
  // request just sent.
  std::string request(std::string_view body) {
    send(body);
    return reply();
  }

 private:
  platform::UniqueFd fd_;
};

// A real ssh-agent in a private directory, stopped at the end.
class RealAgent {
 public:
  // socket_ is built from dir_, which works because dir_ is declared first and so is constructed
  // first. ssh-agent runs in the foreground with -d, and its standard error goes to agent.err,
  // which sign() prints when a signature fails.
  RealAgent() : socket_(dir_.join("s")) {
    // Kept: ssh-agent writes its environment lines to standard output.
    child_ = testing::spawn_program("/usr/bin/ssh-agent", {"-d", "-a", socket_},
                                    dir_.join("agent.err"));
    // pid_ holds the child's pid so the destructor can kill it. The polling loop below tries to
    // connect up to 1000 times, 10 ms apart, and stops at the first connect that succeeds.
    pid_ = child_.pid;
    // The socket file appears at bind, before ssh-agent listens on it.
    for (int i = 0; i < 1000 && !platform::connect_unix_socket(socket_); ++i)
      platform::sleep_for(std::chrono::milliseconds(10));
  }
  // Kills with SIGKILL and then reaps the child. The pid_ > 0 guard skips both when there is no
  // child to stop.
  ~RealAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testing::wait_for_exit(pid_);
    }
  }
  const std::string& socket() const { return socket_; }

  // A new key of `type` added to the agent; returns its public key blob.
  std::string add_key(const std::string& type, const std::string& name, int bits = 0) {
    // The key is written into the agent's private directory under `name`, and its public half goes
    // next to it as name.pub.
    const std::string path = dir_.join(name);
    // -N "" sets an empty passphrase so ssh-add loads the key without a prompt. -C sets the key
    // comment to `name`.
    std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path};
    // Inserts -b after "-t type", at index 4. For example, rsa with 2048 gives ssh-keygen -q -t
    // rsa -b 2048 -N "" ...
    if (bits) args.insert(args.begin() + 4, {"-b", std::to_string(bits)});
    // EXPECT rather than ASSERT: a failed keygen is reported, and the add and parse below still
    // run and fail in their turn.
    EXPECT_EQ(testing::run_program(args).exit_code, 0) << name;
    add(path);
    return public_blob(path + ".pub");
  }
  // Certifies the key `name` with the key `ca` and adds both again.
  std::string certify(const std::string& name, const std::string& ca) {
    const std::string path = dir_.join(name);
    // Signs name.pub with the private key `ca`, using identity "id" and principal "dstu". That
    // principal matches the peer user in the fixture and the user in the logins signed later.
    auto run = testing::run_program({"ssh-keygen", "-q", "-s", dir_.join(ca), "-I", "id", "-n",
                                     "dstu", path + ".pub"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    add(path);
    // ssh-keygen writes the certificate beside the key as name-cert.pub, and the certificate's
    // blob is returned from that file.
    return public_blob(path + "-cert.pub");
  }
  // A signature by the agent, on a connection that first carries `binds`
  // (ssh-agent signs a host-bound login only for a bound session).
  std::string sign(const std::string& key, const std::string& data, uint32_t flags,
                   const std::vector<std::string>& binds = {}) {
    // Each signature uses a fresh connection to the agent, so the binds sent here apply only to
    // this one request.
    Client c(socket_);
    for (const std::string& b : binds) EXPECT_EQ(c.request(b), std::string(1, kAgentSuccess));
    // The same layout as sign_frame() below: the message number, the key blob, the data and the
    // flags.
    std::string reply = c.request(byte(kSignRequest) + str(key) + str(data) + be32(flags));
    EXPECT_EQ(static_cast<unsigned char>(reply[0]), kSignResponse) << dir_.read("agent.err");
    // Skips the reply's message byte and the four-byte length of the signature string, leaving the
    // signature blob. A reply of 5 bytes or fewer gives an empty string.
    return reply.size() > 5 ? reply.substr(5) : std::string();
  }
  std::string dir_path(const std::string& name) const { return dir_.join(name); }

 private:
  void add(const std::string& path) {
    // ssh-add finds this agent through SSH_AUTH_SOCK in its environment.
    auto run = testing::run_program({"env", "SSH_AUTH_SOCK=" + socket_, "ssh-add", "-q", path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  std::string public_blob(const std::string& pub_path) {
    // pub_path is absolute under dir_, and dir_.read takes a name relative to it. For dir "/t/x"
    // and "/t/x/id.pub", the substring after the prefix and its slash is "id.pub".
    std::string line = dir_.read(pub_path.substr(dir_.path().size() + 1));
    auto key = crypto::parse_ssh_public_key_line(line);
    // Plain key lines parse here. Certificate lines fail to parse and take the fallback below.
    if (key) return key->blob;
    // Certificates: the base64 field alone.
    auto run = testing::run_program({"sh", "-c", "cut -d' ' -f2 " + pub_path + " | base64 -d"});
    return run.out;
  }

  TempDir dir_;
  std::string socket_;
  testing::HelperProcess child_;
  pid_t pid_ = -1;
};

// A session-bind extension frame: the message number, the extension name, the host key, the
// session identifier, the host's signature over that identifier, and one forwarding byte (1 or 0).
std::string bind_frame(const std::string& host_key, const std::string& session_id,
                       const std::string& signature, bool forwarding) {
  return byte(kExtension) + str(kSessionBindName) + str(host_key) + str(session_id) +
         str(signature) + byte(forwarding ? 1 : 0);
}

// The data a client signs for a login: the session identifier, a message byte, the user, the
// service, the method, a boolean byte of 1, the algorithm, the key and the server's host key.
// Refusal cases override the method and service defaults.
std::string userauth(const std::string& session_id, const std::string& user,
                     const std::string& algorithm, const std::string& key,
                     const std::string& host_key, const std::string& method = std::string(kHostboundMethod),
                     const std::string& service = "ssh-connection") {
  return str(session_id) + byte(50) + str(user) + str(service) + str(method) + byte(1) +
         str(algorithm) + str(key) + str(host_key);
}

// The flags come from the caller: 2 with rsa-sha2-256 and 4 with rsa-sha2-512 in the success
// cases, and 0 otherwise.
std::string sign_frame(const std::string& key, const std::string& data, uint32_t flags) {
  return byte(kSignRequest) + str(key) + str(data) + be32(flags);
}

// The one-byte reply bodies the broker sends when it accepts or refuses a request.
const std::string kFailure = byte(kAgentFailure);
const std::string kSuccess = byte(kAgentSuccess);
const std::string kExtFailure = byte(kExtensionFailure);

// Uses two real agents. user_ holds the user's keys, which the broker signs with. hosts_ holds
// both hosts' keys and stands in for sshd, signing the session identifiers carried in binds.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ed25519_ = user_.add_key("ed25519", "id_ed25519");
    ecdsa_ = user_.add_key("ecdsa", "id_ecdsa");
    rsa_ = user_.add_key("rsa", "id_rsa", 2048);
    // Host a, the coordinator, gets an Ed25519 key. Host b, the peer, gets an ECDSA key and a
    // 2048-bit RSA key.
    coordinator_key_ = hosts_.add_key("ed25519", "host_a");
    peer_key_ = hosts_.add_key("ecdsa", "host_b");
    peer_rsa_key_ = hosts_.add_key("rsa", "host_b_rsa", 2048);
    // The coordinator is srcu@a. The peer is dstu@b, known as "[b]:2222", with two host keys. The
    // tests log in as dstu on the peer's session.
    pair_.coordinator = {.user = "srcu", .hostname = "a", .host_keys = {{"ssh-ed25519", coordinator_key_}},
                         .known_hosts_name = "a", .host_key_algorithms = kAllAlgorithms};
    pair_.peer = {.user = "dstu", .hostname = "b",
                  .host_keys = {{"ecdsa-sha2-nistp256", peer_key_}, {"ssh-rsa", peer_rsa_key_}},
                  .known_hosts_name = "[b]:2222", .host_key_algorithms = kAllAlgorithms};
  }

  ConstrainedAgentBroker start(AgentBrokerMode mode = {}) {
    // The 8 is the number of connection slots; BrokerStart shows that 0 is refused.
    return start_constrained_agent_broker(user_.socket(), std::move(mode), pair_, 8).value();
  }
  // The first hop binds the coordinator's key with forwarding on. The second hop, in bind_b, binds
  // the peer's key with forwarding off. The refusal table shows that each hop is refused in the
  // other's shape.
  std::string bind_a(const std::string& sid, bool forwarding = true) {
    return bind_frame(coordinator_key_, sid, hosts_.sign(coordinator_key_, sid, 0), forwarding);
  }
  std::string bind_b(const std::string& sid, bool forwarding = false) {
    return bind_frame(peer_key_, sid, hosts_.sign(peer_key_, sid, 0), forwarding);
  }
  // A client through both bindings and the identities answer.
  void bound(Client& c, const std::string& peer_sid = "sid-b") {
    // This is the order the broker needs before it will sign: the coordinator bind, then the peer
    // bind, then an identities request.
    ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
    ASSERT_EQ(c.request(bind_b(peer_sid)), kSuccess);
    ASSERT_EQ(static_cast<unsigned char>(c.request(byte(kRequestIdentities))[0]), kIdentitiesAnswer);
  }

  RealAgent user_;
  RealAgent hosts_;
  std::string ed25519_, ecdsa_, rsa_, coordinator_key_, peer_key_, peer_rsa_key_;
  TrustedHostPair pair_;
};

TEST_F(BrokerTest, OneByteRepliesAreExactFrames) {
  auto broker = start();
  {
    Client c(broker.broker.socket_path());
    // An identities request before any binding. The broker sends a one-byte failure and then
    // closes the connection.
    c.send(byte(kRequestIdentities));
    // Read the raw bytes: 00 00 00 01 05, then the connection closes.
    EXPECT_EQ(c.reply(), kFailure);
    EXPECT_EQ(c.reply(), "closed");
  }
  {
    Client c(broker.broker.socket_path());
    // A first bind with forwarding off is refused with an extension failure, and the session ends.
    EXPECT_EQ(c.request(bind_a("sid-a", false)), kExtFailure);
    EXPECT_EQ(c.reply(), "closed");
  }
}

TEST_F(BrokerTest, SignsTheHostBoundLoginForEveryKeyKind) {
  auto broker = start();
  Client c(broker.broker.socket_path());
  ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
  ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
  std::string answer = c.request(byte(kRequestIdentities));
  ASSERT_EQ(static_cast<unsigned char>(answer[0]), kIdentitiesAnswer);
  // The count field right after the message byte: three identities, for the Ed25519, ECDSA and RSA
  // user keys.
  EXPECT_EQ(answer.substr(1, 4), be32(3));
  struct Case {
    std::string key, algorithm;
    uint32_t flags;
  };
  for (const Case& k : std::vector<Case>{{ed25519_, "ssh-ed25519", 0},
                                         {ecdsa_, "ecdsa-sha2-nistp256", 0},
                                         {rsa_, "rsa-sha2-256", 2},
                                         {rsa_, "rsa-sha2-512", 4}}) {
    const std::string data = userauth("sid-b", "dstu", k.algorithm, k.key, peer_key_);
    std::string reply = c.request(sign_frame(k.key, data, k.flags));
    ASSERT_EQ(static_cast<unsigned char>(reply[0]), kSignResponse) << k.algorithm;
    // Each signature must verify over the exact login data and must fail when one byte is
    // appended, so the check is not trivially true.
    EXPECT_TRUE(crypto::ssh_signature_verifies(k.key, reply.substr(5), data)) << k.algorithm;
    EXPECT_FALSE(crypto::ssh_signature_verifies(k.key, reply.substr(5), data + "x")) << k.algorithm;
  }
}

// Each case opens a fresh connection, uses its setup to reach a state, sends one frame, and
// expects the exact reply followed by a close. Every refusal ends the session.
TEST_F(BrokerTest, RefusalTable) {
  auto broker = start();
  const std::string good = userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_);
  struct Case {
    const char* what;
    std::function<void(Client&)> setup;
    std::string frame;
    std::string reply;
  };
  // The setups give the states: no binding, the first bind only, both binds, and both binds plus
  // the identities answer.
  auto none = [](Client&) {};
  auto both = [&](Client& c) { bound(c); };
  auto one = [&](Client& c) { ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess); };
  auto binds_only = [&](Client& c) {
    ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
    ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
  };
  // Each login case changes one field of `good`: the user, the session, the method, the service,
  // the host key, the algorithm, the key or the length. Each refusal can then be traced to that
  // one field.
  const std::vector<Case> cases = {
      {"identities with a trailing byte", one, byte(kRequestIdentities) + "x", kFailure},
      {"first bind to the peer's key", none, bind_b("sid-b", true), kExtFailure},
      {"second bind with the forwarding flag", one, bind_b("sid-b", true), kExtFailure},
      {"second bind to the coordinator's key", one, bind_a("sid-b", false), kExtFailure},
      {"reused session identifier", one, bind_b("sid-a"), kExtFailure},
      {"third bind", binds_only, bind_b("sid-c"), kExtFailure},
      {"empty session identifier", none, bind_a(""), kExtFailure},
      {"65-byte session identifier", none, bind_a(std::string(65, 'i')), kExtFailure},
      {"bind signature over another identifier", none,
       bind_frame(coordinator_key_, "sid-a", hosts_.sign(coordinator_key_, "sid-x", 0), true),
       kExtFailure},
      {"another extension", none, byte(kExtension) + str("query"), kExtFailure},
      {"add identity", none, byte(17) + str("ssh-ed25519"), kFailure},
      {"remove all identities", none, byte(19), kFailure},
      {"lock", none, byte(22) + str("pw"), kFailure},
      {"sign before identities", binds_only, sign_frame(ed25519_, good, 0), kFailure},
      {"sign with one binding", one, sign_frame(ed25519_, good, 0), kFailure},
      {"another login", both,
       sign_frame(ed25519_, userauth("sid-b", "root", "ssh-ed25519", ed25519_, peer_key_), 0),
       kFailure},
      {"the first hop's session", both,
       sign_frame(ed25519_, userauth("sid-a", "dstu", "ssh-ed25519", ed25519_, peer_key_), 0),
       kFailure},
      {"plain publickey method", both,
       sign_frame(ed25519_,
                  userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_, "publickey"), 0),
       kFailure},
      {"another service", both,
       sign_frame(ed25519_, userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_,
                                     std::string(kHostboundMethod), "ssh-userauth"),
                  0),
       kFailure},
      {"another host key in the request", both,
       sign_frame(ed25519_, userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, coordinator_key_), 0),
       kFailure},
      {"rsa-sha2-256 with flags 4", both,
       sign_frame(rsa_, userauth("sid-b", "dstu", "rsa-sha2-256", rsa_, peer_key_), 4), kFailure},
      {"ssh-rsa (SHA-1) login", both,
       sign_frame(rsa_, userauth("sid-b", "dstu", "ssh-rsa", rsa_, peer_key_), 0), kFailure},
      {"credential other than the embedded key", both,
       sign_frame(ecdsa_, good, 0), kFailure},
      {"data with a trailing byte", both, sign_frame(ed25519_, good + "x", 0), kFailure},
      {"unknown message number", none, byte(99), kFailure},
  };
  for (const Case& c : cases) {
    Client client(broker.broker.socket_path());
    c.setup(client);
    // Compared as hex, so a mismatch prints the bytes.
    EXPECT_EQ(testing::to_hex(client.request(c.frame)), testing::to_hex(c.reply)) << c.what;
    EXPECT_EQ(client.reply(), "closed") << c.what;
  }
}

TEST_F(BrokerTest, RsaHostKeysNeedSha2AndTheRequiredSize) {
  auto broker = start();
  struct Case {
    uint32_t flags;  // 0: ssh-rsa (SHA-1), 4: rsa-sha2-512
    uint64_t required;
    std::string reply;
  };
  // With the 2048-bit peer RSA key: a SHA-1 (flags 0) bind signature is refused at 1024;
  // rsa-sha2-512 (flags 4) is accepted at 1024; and it is refused at 4096, because the key is
  // smaller than required.
  for (const Case& k : std::vector<Case>{{0, 1024, kExtFailure}, {4, 1024, kSuccess}, {4, 4096, kExtFailure}}) {
    // Set before start() so that each broker in the loop is built with this required size.
    pair_.peer.required_rsa_size = k.required;
    auto b = start();
    Client c(b.broker.socket_path());
    ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
    EXPECT_EQ(c.request(bind_frame(peer_rsa_key_, "sid-b", hosts_.sign(peer_rsa_key_, "sid-b", k.flags),
                                   false)),
              k.reply)
        << k.flags << " " << k.required;
  }
}

TEST_F(BrokerTest, FramesOutsideTheLimitsCloseWithoutReply) {
  auto broker = start();
  // A zero length and 262145 (256 KiB plus 1) both close with no reply. A well-formed one-byte
  // frame afterwards still gets a failure reply, because there is no binding yet.
  for (uint32_t length : {0u, 262145u}) {
    Client c(broker.broker.socket_path());
    c.send_raw(be32(length));
    EXPECT_EQ(c.reply(), "closed") << length;
  }
  Client c(broker.broker.socket_path());
  c.send_raw(be32(1) + byte(kRequestIdentities));
  EXPECT_EQ(c.reply(), kFailure);
}

TEST_F(BrokerTest, CertificatesWithValidSignaturesAreOfferedAndSign) {
  user_.add_key("ed25519", "ca");
  const std::string cert = user_.certify("id_ed25519", "ca");
  auto broker = start();
  Client c(broker.broker.socket_path());
  ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
  ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
  std::string answer = c.request(byte(kRequestIdentities));
  EXPECT_NE(answer.find(cert), std::string::npos);
  const std::string data =
      userauth("sid-b", "dstu", "ssh-ed25519-cert-v01@openssh.com", cert, peer_key_);
  std::string reply = c.request(sign_frame(cert, data, 0));
  ASSERT_EQ(static_cast<unsigned char>(reply[0]), kSignResponse);
  // The certificate's signature verifies against the underlying Ed25519 public key.
  EXPECT_TRUE(crypto::ssh_signature_verifies(ed25519_, reply.substr(5), data));
  // The same certificate with one signature byte changed is not a credential
  // the broker offers.
  std::string broken = cert;
  // Flips the low bit of the third-from-last byte, inside the certificate's trailing signature
  // field. The certificate still parses, but its signature no longer verifies.
  broken[broken.size() - 3] ^= 1;
  auto view = inspect_certificate(broken);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->signature_valid);
  EXPECT_TRUE(inspect_certificate(cert)->signature_valid);
}

TEST_F(BrokerTest, EnrollmentKeyModeSignsItselfAndOffersOnlyItsKey) {
  // The broker holds its own generated Ed25519 key. The identities answer is exactly that key with
  // an empty comment, and the user's agent key is refused.
  AgentBrokerMode mode;
  mode.enrollment_key = crypto::Ed25519PrivateKey::generate();
  const std::string enrollment = crypto::ssh_public_key(mode.enrollment_key->public_key()).blob;
  auto broker = start(mode);
  Client c(broker.broker.socket_path());
  ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
  ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
  EXPECT_EQ(c.request(byte(kRequestIdentities)),
            byte(kIdentitiesAnswer) + be32(1) + str(enrollment) + str(""));
  const std::string data = userauth("sid-b", "dstu", "ssh-ed25519", enrollment, peer_key_);
  std::string reply = c.request(sign_frame(enrollment, data, 0));
  ASSERT_EQ(static_cast<unsigned char>(reply[0]), kSignResponse);
  EXPECT_TRUE(crypto::ssh_signature_verifies(enrollment, reply.substr(5), data));
  // The user's agent key is no identity here.
  EXPECT_EQ(c.request(sign_frame(ed25519_, userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_), 0)),
            kFailure);
}

// A scripted ambient agent: answers each request with the next reply.
class ScriptedAgent {
 public:
  // The thread accepts one connection. For each scripted reply it reads one frame, records it in
  // requests_ and writes the reply. It stops on an error or end of stream, and afterwards waits on
  // one more read.
  explicit ScriptedAgent(std::vector<std::string> replies) : socket_(dir_.join("s")) {
    listener_ = platform::listen_unix_socket(socket_).value();
    thread_ = testing::TestThread([this, replies = std::move(replies)] {
      auto fd = platform::accept_unix_connection(listener_.get());
      if (!fd) return;
      for (const std::string& r : replies) {
        auto frame = read_agent_frame(fd->get());
        if (!frame || !*frame) return;
        requests_.push_back(**frame);
        if (!write_agent_frame(fd->get(), r)) return;
      }
      (void)read_agent_frame(fd->get());
    });
  }
  // Shuts the listening socket down before joining the thread.
  ~ScriptedAgent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& socket() const { return socket_; }
  std::vector<std::string> requests_;

 private:
  TempDir dir_;
  std::string socket_;
  platform::UniqueFd listener_;
  testing::TestThread thread_;
};

TEST_F(BrokerTest, AmbientIdentitiesAreFiltered) {
  // A DSA-type blob whose fields are placeholders. The answer below also carries a certificate
  // with a broken signature, the user's Ed25519 key, and a "garbage" blob. Only the Ed25519 key
  // comes through.
  const std::string dsa = str("ssh-dss") + str("p") + str("q") + str("g") + str("y");
  user_.add_key("ed25519", "ca");
  std::string cert = user_.certify("id_ed25519", "ca");
  // Flips one bit in the certificate's trailing signature field.
  cert[cert.size() - 3] ^= 1;  // signature no longer verifies
  const std::string answer = byte(kIdentitiesAnswer) + be32(4) + str(dsa) + str("dsa") + str(cert) +
                             str("cert") + str(ed25519_) + str("kept") + str("garbage") + str("x");
  // Replies: the two replayed bindings, then the identities answer.
  ScriptedAgent ambient({kExtFailure, kFailure, answer});
  // The ambient agent refuses both replayed binds, yet the client still sees success for its
  // binds.
  auto broker = start_constrained_agent_broker(ambient.socket(), {}, pair_, 2).value();
  Client c(broker.broker.socket_path());
  ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
  ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
  EXPECT_EQ(c.request(byte(kRequestIdentities)),
            byte(kIdentitiesAnswer) + be32(1) + str(ed25519_) + str("kept"));
  ASSERT_EQ(ambient.requests_.size(), 3u);
  // The ambient agent received three requests, the first of them the replayed coordinator bind.
  EXPECT_EQ(ambient.requests_[0], bind_a("sid-a"));
}

TEST_F(BrokerTest, AmbientRepliesThatEndTheSession) {
  const std::string one_key = byte(kIdentitiesAnswer) + be32(1) + str(ed25519_) + str("");
  {
    // An identities answer to a replayed session-bind: no reply, closed.
    ScriptedAgent ambient({one_key, kSuccess, one_key});
    auto broker = start_constrained_agent_broker(ambient.socket(), {}, pair_, 2).value();
    Client c(broker.broker.socket_path());
    ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
    ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
    EXPECT_EQ(c.request(byte(kRequestIdentities)), "closed");
  }
  {
    // A failure instead of identities: an empty answer, then no signature.
    ScriptedAgent ambient({kSuccess, kSuccess, kFailure});
    auto broker = start_constrained_agent_broker(ambient.socket(), {}, pair_, 2).value();
    Client c(broker.broker.socket_path());
    ASSERT_EQ(c.request(bind_a("sid-a")), kSuccess);
    ASSERT_EQ(c.request(bind_b("sid-b")), kSuccess);
    EXPECT_EQ(c.request(byte(kRequestIdentities)), byte(kIdentitiesAnswer) + be32(0));
    EXPECT_EQ(c.request(sign_frame(ed25519_, userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_), 0)),
              kFailure);
    EXPECT_EQ(ambient.requests_.size(), 3u);
  }
}

TEST_F(BrokerTest, AmbientSignatureWithTrailingBytesIsRefused) {
  const std::string data = userauth("sid-b", "dstu", "ssh-ed25519", ed25519_, peer_key_);
  // Signed by the coordinator's host key, so it does not verify against ed25519_.
  const std::string other = hosts_.sign(coordinator_key_, data, 0);  // another key: does not verify
  // The real user agent signs a host-bound login only for a bound session, so the same two binds
  // are sent first on its connection.
  const std::string good = user_.sign(ed25519_, data, 0, {bind_a("sid-a"), bind_b("sid-b")});
  // Only the exact valid signature is passed on. The same signature with a byte appended, or a
  // signature by another key, makes the broker answer with a failure.
  for (const auto& [signature, expected] :
       std::vector<std::pair<std::string, bool>>{{good, true}, {good + "x", false}, {other, false}}) {
    ScriptedAgent ambient({kSuccess, kSuccess,
                           byte(kIdentitiesAnswer) + be32(1) + str(ed25519_) + str(""),
                           byte(kSignResponse) + str(signature)});
    auto broker = start_constrained_agent_broker(ambient.socket(), {}, pair_, 2).value();
    Client c(broker.broker.socket_path());
    bound(c);
    std::string reply = c.request(sign_frame(ed25519_, data, 0));
    EXPECT_EQ(reply == kFailure, !expected);
  }
}

TEST(BrokerStart, RefusesBadAmbientSockets) {
  TempDir dir;
  dir.write("plain", "x");
  TrustedHostPair pair;
  // Zero connection slots is refused. The path checks below cover a relative path, a space, a
  // regular file and a missing path.
  EXPECT_EQ(start_constrained_agent_broker("/x", {}, pair, 0).error().to_string(),
            "constrained agent broker needs at least one connection slot");
  EXPECT_EQ(start_constrained_agent_broker("rel/sock", {}, pair, 1).error().to_string(),
            "SSH_AUTH_SOCK must be an absolute Unix socket path");
  EXPECT_EQ(start_constrained_agent_broker("/tmp/a b", {}, pair, 1).error().to_string(),
            "SSH_AUTH_SOCK contains characters that are unsafe in an OpenSSH command-line option");
  EXPECT_EQ(start_constrained_agent_broker(dir.join("plain"), {}, pair, 1).error().to_string(),
            "SSH_AUTH_SOCK " + dir.join("plain") + " is not a Unix socket");
  EXPECT_TRUE(start_constrained_agent_broker(dir.join("missing"), {}, pair, 1)
                  .error()
                  .to_string()
                  .starts_with("inspect ambient SSH agent at " + dir.join("missing") + ": "));
  // Unsets SSH_AUTH_SOCK for the rest of this test's scope.
  testing::ScopedEnv unset("SSH_AUTH_SOCK", nullptr);
  EXPECT_EQ(start_ambient_agent_broker(pair, 1).error().to_string(),
            "SSH_AUTH_SOCK is not set; constrained direct remote-to-remote authentication needs "
            "a local SSH agent");
  crypto::OpenSshPrivateKey encrypted{.public_key = {}, .encrypted = true};
  EXPECT_EQ(start_enrollment_agent_broker(pair, 1, encrypted).error().to_string(),
            "enrollment key must be an unencrypted Ed25519 key");
  // A byte that is not valid UTF-8 is refused. The empty string is accepted, and so is a path made
  // of letters, digits and the punctuation shown.
  EXPECT_EQ(check_openssh_option_text("\xff", "label").error().to_string(),
            "label is not valid UTF-8");
  EXPECT_TRUE(check_openssh_option_text("", "label"));
  EXPECT_TRUE(check_openssh_option_text("/tmp/vez-agent-Ab3/agent.sock+,=@_:", "label"));
}

}  // namespace
}  // namespace vez::agent
