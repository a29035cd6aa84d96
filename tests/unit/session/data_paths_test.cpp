/*
 * Tests the choice and use of the TCP data path. probe_candidates turns the listener's advertised
 * addresses and the SSH target into candidates. probe_tcp_candidates resolves that target through
 * ProbeOptions and then connects to each candidate under a deadline to set reachable.
 * select_tcp_candidates_by_link_speed marks the candidates to use, and connect_data_address
 * connects through a TcpDataPath with rotating start addresses and optional congestion control.
 * The tests use real listeners on 127.0.0.N and shell scripts in temporary directories.
 */
#include "session/data_paths.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/network.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using Source = TcpCandidateSource;

// Builds advertised entries from plain address strings, each with a second field of 0.
std::vector<AdvertisedAddress> advertised(std::initializer_list<const char*> addresses) {
  std::vector<AdvertisedAddress> out;
  for (const char* a : addresses) out.push_back({a, 0});
  return out;
}

std::vector<std::string> addresses_of(const std::vector<TcpCandidate>& candidates) {
  std::vector<std::string> out;
  for (const TcpCandidate& c : candidates) out.push_back(c.address);
  return out;
}

TEST(ProbeCandidates, SshTargetGoesBeforeOverlayAddresses) {
  auto candidates = probe_candidates(advertised({"192.168.1.5", "100.100.1.2"}), "server");
  ASSERT_OK(candidates);
  EXPECT_EQ(addresses_of(*candidates),
            (std::vector<std::string>{"192.168.1.5", "server", "100.100.1.2"}));
  EXPECT_EQ((*candidates)[1], (TcpCandidate{"server", 0, Source::kSshTarget, std::nullopt, false}));
  EXPECT_EQ((*candidates)[0].source, Source::kRemoteInterface);

  auto appended = probe_candidates(advertised({"192.168.1.5"}), "server");
  ASSERT_OK(appended);
  EXPECT_EQ(addresses_of(*appended), (std::vector<std::string>{"192.168.1.5", "server"}));
}

// A target whose text equals an advertised address adds no entry. A missing target adds nothing
// either.
TEST(ProbeCandidates, SshTargetEqualToAnAdvertisedAddressAddsNothing) {
  auto candidates = probe_candidates(advertised({"127.0.0.1", "192.168.1.5"}), "127.0.0.1");
  ASSERT_OK(candidates);
  EXPECT_EQ(addresses_of(*candidates), (std::vector<std::string>{"127.0.0.1", "192.168.1.5"}));
  auto none = probe_candidates(advertised({"192.168.1.5"}), std::nullopt);
  ASSERT_OK(none);
  EXPECT_EQ(none->size(), 1u);
}

// The limit of 64 is inclusive: 64 advertised addresses plus the target give 65 candidates, while
// 65 advertised addresses are refused.
TEST(ProbeCandidates, AdvertisedAddressLimit) {
  std::vector<AdvertisedAddress> many;
  for (int i = 0; i < 64; ++i) many.push_back({"10.0.0." + std::to_string(i + 1), 0});
  auto sixty_five = probe_candidates(many, "server");
  ASSERT_OK(sixty_five);
  EXPECT_EQ(sixty_five->size(), 65u);
  many.push_back({"10.0.1.1", 0});
  EXPECT_ERROR_TEXT(probe_candidates(many, "server"),
                    "TCP listener advertised too many addresses (limit 64)");
  // The refusal comes before the SSH configuration is asked.
  bool asked = false;
  ProbeOptions options;
  // The flag shows whether probe_tcp_candidates asked for the SSH target. It must stay false,
  // because the limit is checked first.
  options.ssh_target = [&](const DataProbeEndpoint&) {
    asked = true;
    return std::optional<std::string>();
  };
  EXPECT_ERROR_TEXT(probe_tcp_candidates({"h", std::nullopt, {"ssh"}}, many, 1, options),
                    "TCP listener advertised too many addresses (limit 64)");
  EXPECT_FALSE(asked);
}

TcpCandidate candidate(const char* address, uint32_t speed, std::optional<bool> reachable) {
  return {address, speed, Source::kRemoteInterface, reachable, false};
}

// Takes the candidates by value and returns only their selected flags in input order.
std::vector<bool> selection(std::vector<TcpCandidate> candidates) {
  select_tcp_candidates_by_link_speed(candidates);
  std::vector<bool> out;
  for (const TcpCandidate& c : candidates) out.push_back(c.selected);
  return out;
}

// Only candidates with reachable == true can be selected. Any with a speed at least half the
// fastest reachable speed are chosen: 500 of 1000 passes, 400 fails. Speed 0 counts as unknown.
// Known speeds win over unknown ones, and if all reachable speeds are unknown only the first
// reachable is chosen. Unreachable speeds do not count, so c at 10 wins. With a top of 4294967295,
// half is 2147483647.5, so 2147483648 is chosen and 2147483647 is not.
TEST(SelectByLinkSpeed, Table) {
  const struct {
    const char* name;
    std::vector<TcpCandidate> candidates;
    std::vector<bool> selected;
  } cases[] = {
      {"400 is under half of 1000",
       {candidate("a", 1000, true), candidate("b", 400, true)},
       {true, false}},
      {"500 is half of 1000",
       {candidate("a", 1000, true), candidate("b", 500, true)},
       {true, true}},
      {"all speeds unknown: the first reachable only",
       {candidate("a", 0, false), candidate("b", 0, true), candidate("c", 0, true)},
       {false, true, false}},
      {"unreachable and unsettled never selected",
       {candidate("a", 1000, std::nullopt), candidate("b", 1000, false), candidate("c", 10, true)},
       {false, false, true}},
      {"nothing reachable",
       {candidate("a", 1000, false), candidate("b", 0, std::nullopt)},
       {false, false}},
      {"unknown speed beside a known one",
       {candidate("a", 0, true), candidate("b", 100, true)},
       {false, true}},
      {"speeds of 2^31 and more",
       {candidate("a", 4294967295u, true), candidate("b", 2147483648u, true),
        candidate("c", 2147483647u, true)},
       {true, true, false}},
      {"no candidates", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selection(c.candidates), c.selected) << c.name;
}

// A listener on 127.0.0.N and the given port (0: any).
platform::UniqueFd listen_on(const char* address, uint16_t port) {
  // SO_REUSEADDR lets tests rebind ports just closed. A bind or listen failure is recorded as a
  // test failure, yet the descriptor is still returned.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << address;
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}
uint16_t port_of(const platform::UniqueFd& fd) { return platform::local_address(fd.get())->port(); }

// Makes the target lookup return nothing, so no target entry is added and no ssh process runs.
ProbeOptions no_ssh_target() {
  ProbeOptions options;
  options.ssh_target = [](const DataProbeEndpoint&) { return std::optional<std::string>(); };
  return options;
}

TEST(ProbeTcpCandidates, LoopbackReachabilityWithUnknownSpeeds) {
  auto listener = listen_on("127.0.0.1", 0);
  const uint16_t port = port_of(listener);
  ProbeOptions options = no_ssh_target();
  options.ssh_target = [](const DataProbeEndpoint& e) { return std::optional(e.host); };
  // 127.0.0.3 refuses; the SSH target "127.0.0.1" equals the second one.
  auto candidates = probe_tcp_candidates({"127.0.0.1", std::nullopt, {"ssh"}},
                                         advertised({"127.0.0.3", "127.0.0.1"}), port, options);
  ASSERT_OK(candidates);
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].reachable, std::optional<bool>(false));
  EXPECT_EQ((*candidates)[1].reachable, std::optional<bool>(true));
  select_tcp_candidates_by_link_speed(*candidates);
  EXPECT_EQ(selection(*candidates), (std::vector<bool>{false, true}));
}

// One candidate covers every address the name resolves to. It counts as reachable because one of
// them accepts the connection.
TEST(ProbeTcpCandidates, NameResolvingToTwoAddressesIsProbedOnBoth) {
  auto listener = listen_on("127.0.0.1", 0);
  const uint16_t port = port_of(listener);
  // localhost: 127.0.0.1 (listening) and ::1 (not) in resolver order.
  auto candidates = probe_tcp_candidates({"localhost", std::nullopt, {"rsh"}},
                                         advertised({"localhost"}), port, no_ssh_target());
  ASSERT_OK(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].reachable, std::optional<bool>(true));
}

// The connect timeout of 3000 ms is longer than the 300 ms deadline. An elapsed time under 2500 ms
// shows that probing stops at the deadline and leaves reachable unset, so the candidate is not
// selected.
TEST(ProbeTcpCandidates, SilentTargetStaysUnsetAtTheDeadline) {
  // A listener whose backlog is full never completes a handshake: its
  // probe neither succeeds nor is refused before the deadline.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(silent.get(), 0), 0);
  const uint16_t port = port_of(silent);
  std::vector<platform::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    in.sin_port = htons(port);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers.push_back(std::move(fd));
  }
  ProbeOptions options = no_ssh_target();
  options.connect_timeout = std::chrono::milliseconds(3000);
  options.deadline = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto candidates =
      probe_tcp_candidates({"h", std::nullopt, {"rsh"}}, advertised({"127.0.0.1"}), port, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_OK(candidates);
  EXPECT_EQ((*candidates)[0].reachable, std::nullopt);
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  select_tcp_candidates_by_link_speed(*candidates);
  EXPECT_FALSE((*candidates)[0].selected);
}

// The script echoes its arguments after "mapped-". The expected value shows the arguments are the
// extra command words, then -G, then -p and the port when one is set, then -- and the host. Only
// the first "hostname" line is used, with trailing spaces and the CR removed.
TEST(SshProbeTarget, TheMappedHostnameOfSshG) {
  testing::TempDir dir;
  // A stand-in for ssh that prints what ssh -G would, for the words it got.
  dir.write("fake-ssh",
            "#!/bin/sh\n"
            "echo \"user someone\"\n"
            "echo \"hostname mapped-$*  \"\r\n"
            "echo \"hostname second\"\n");
  ::chmod(dir.join("fake-ssh").c_str(), 0755);
  DataProbeEndpoint endpoint{"alias", 2222, {dir.join("fake-ssh"), "-o", "X=1"}};
  EXPECT_EQ(ssh_probe_target(endpoint), "mapped--o X=1 -G -p 2222 -- alias");
  endpoint.port.reset();
  EXPECT_EQ(ssh_probe_target(endpoint), "mapped--o X=1 -G -- alias");

  // A run that exits 3 with no output yields the host unchanged. A missing program yields no
  // target, and "rsh-wrapper" yields the host.
  dir.write("quiet-ssh", "#!/bin/sh\nexit 3\n");
  ::chmod(dir.join("quiet-ssh").c_str(), 0755);
  EXPECT_EQ(ssh_probe_target({"alias", std::nullopt, {dir.join("quiet-ssh")}}), "alias");
  EXPECT_EQ(ssh_probe_target({"alias", std::nullopt, {dir.join("absent-ssh")}}), std::nullopt);
  EXPECT_EQ(ssh_probe_target({"alias", std::nullopt, {"rsh-wrapper"}}), "alias");
}

TEST(ConnectDataAddress, SuccessiveConnectionsStartAtSuccessiveAddresses) {
  auto a = listen_on("127.0.0.1", 0);
  const uint16_t port = port_of(a);
  auto b = listen_on("127.0.0.2", port);
  TcpDataPath path;
  path.addresses = {"127.0.0.1", "127.0.0.2"};
  path.port = port;
  TcpDataPath copy = path;  // copies share the rotation
  std::vector<std::string> peers;
  for (int i = 0; i < 4; ++i) {
    auto socket = connect_data_address(i % 2 ? copy : path);
    ASSERT_OK(socket);
    peers.push_back(platform::peer_address(socket->get())->host());
  }
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}));
}

TEST(ConnectDataAddress, FallsThroughToTheNextAddressAndNamesTheLastFailure) {
  auto b = listen_on("127.0.0.2", 0);
  const uint16_t port = port_of(b);
  TcpDataPath path;
  path.addresses = {"127.0.0.3", "127.0.0.2"};
  path.port = port;
  auto socket = connect_data_address(path);
  ASSERT_OK(socket);
  EXPECT_EQ(platform::peer_address(socket->get())->host(), "127.0.0.2");

  b.reset();
  TcpDataPath refused;
  refused.addresses = {"127.0.0.3", "127.0.0.2"};
  refused.port = port;
  EXPECT_ERROR_TEXT(connect_data_address(refused),
                    "127.0.0.2:" + std::to_string(port) + ": Connection refused (os error 111)");
  EXPECT_ERROR_TEXT(connect_data_address(TcpDataPath{}), "no data address");
}

TEST(ConnectDataAddress, CongestionControlIsAppliedOrEndsTheConnect) {
  auto listener = listen_on("127.0.0.1", 0);
  const uint16_t port = port_of(listener);
  TcpDataPath path;
  path.addresses = {"127.0.0.1", "127.0.0.2"};
  path.port = port;
  path.congestion_control = "reno";
  auto socket = connect_data_address(path);
  ASSERT_OK(socket);
  EXPECT_EQ(platform::tcp_congestion(socket->get()), "reno");

  path.congestion_control = "nosuch";
  // The successful connect above moved the shared rotation on, so it is reset to make the next
  // attempt start again at 127.0.0.1.
  path.next_address->store(0);
  auto refused = connect_data_address(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kTcpCongestion));
  EXPECT_EQ(refused.error().to_string(),
            "could not configure the connecting data socket to 127.0.0.1:" + std::to_string(port) +
                ": TCP congestion control nosuch was refused: No such file or directory (os "
                "error 2)");
}

// Only the IPv6 literal gets brackets; an IPv4 address and a hostname are joined to the port with
// a plain colon.
TEST(FormatSocketAddress, BracketsIpv6) {
  EXPECT_EQ(format_socket_address("10.0.0.1", 47600), "10.0.0.1:47600");
  EXPECT_EQ(format_socket_address("fd7a::1", 1), "[fd7a::1]:1");
  EXPECT_EQ(format_socket_address("server", 22), "server:22");
}

}  // namespace
}  // namespace vez
