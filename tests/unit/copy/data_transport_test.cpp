/*
 * Checks how a copy chooses and reports the data transport of its remote sides. It covers the
 * notice or error after a failed TCP set-up, the starting connection count over TCP, and the route
 * description built from each side's TCP data path. It also covers the -vv diagnostics read from a
 * side's session state. set_path installs a TcpDataPath in a spec's shared data_paths under its
 * mutex, so the functions under test see an encrypted, plaintext or failed path.
 */
#include "copy/data_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/mutex.h"
#include "copy/remote_sides.h"
#include "testing/output_capture.h"

namespace vez {
namespace {

RemoteEndpointSpec remote(std::string host, std::optional<std::string> user) {
  RemoteEndpointSpec spec;
  spec.host = std::move(host);
  spec.user = std::move(user);
  // Every spec here names ssh as its command; host and optional user make up the endpoint names
  // seen in the messages.
  spec.ssh_command = {"ssh"};
  return spec;
}

// Takes the spec by const reference yet changes what it sees, because the path lives behind the
// data_paths pointer. A key marks the path encrypted, and failed sends that side's data over ssh,
// as the route test shows.
void set_path(const RemoteEndpointSpec& spec, bool encrypted, bool failed) {
  auto path = std::make_shared<TcpDataPath>();
  path->addresses = {"127.0.0.1"};
  path->port = 47600;
  if (encrypted) path->key = wire::TcpRecordKey{};
  path->failed = failed;
  MutexLock lock(spec.data_paths->mutex);
  spec.data_paths->path = std::move(path);
}

// A failed TCP set-up of one side: the notice the side prints as it moves
// its data over ssh, or the error that ends the copy.
TEST(CopyDataTransport, SetupFailureNoticeOrError) {
  struct Case {
    CopySyntax syntax;
    bool quiet;
    uint8_t verbose;
    std::optional<std::string> congestion;
    bool congestion_refused;
    std::string printed;
    std::optional<std::string> error;
  };
  const std::string listen_error = "tcp listen: no free port in 47600-47699";
  const std::string refused = "TCP congestion control nosuch was refused: No such file or directory (os error 2)";
  // At verbose 0 or 1 the notice is one line, with a note at verbose 1 when a congestion control
  // was asked. From verbose 2 it adds the port range and the listen error in brackets, and quiet
  // silences it. A refused congestion control is an error instead and prints nothing. The error
  // names --tcp-congestion for cp syntax and --vez-tcp-congestion for rsync syntax.
  const Case cases[] = {
      {CopySyntax::kCp, false, 0, std::nullopt, false, "vez: u@h: data over ssh\n", std::nullopt},
      {CopySyntax::kRsync, false, 1, std::nullopt, false, "vez: u@h: data over ssh\n",
       std::nullopt},
      {CopySyntax::kCp, false, 1, "reno", false,
       "vez: u@h: data over ssh; requested congestion control reno is not used by the SSH "
       "fallback\n",
       std::nullopt},
      {CopySyntax::kCp, false, 2, std::nullopt, false,
       "vez: u@h: data over ssh (TCP ports 47600-47699 not reachable: " + listen_error + ")\n",
       std::nullopt},
      {CopySyntax::kCp, false, 3, "reno", false,
       "vez: u@h: data over ssh (TCP ports 47600-47699 not reachable: " + listen_error +
           "; requested congestion control reno is not used by the SSH fallback)\n",
       std::nullopt},
      {CopySyntax::kCp, true, 2, std::nullopt, false, "", std::nullopt},
      {CopySyntax::kCp, false, 0, "nosuch", true, "",
       "u@h could not apply --tcp-congestion nosuch: " + refused},
      {CopySyntax::kRsync, true, 0, "nosuch", true, "",
       "u@h could not apply --vez-tcp-congestion nosuch: " + refused},
  };
  for (const Case& c : cases) {
    CopyRequest r;
    r.syntax = c.syntax;
    r.reporting.quiet = c.quiet;
    r.reporting.verbose = c.verbose;
    r.transport.tcp_congestion = c.congestion;
    // A kTcpCongestion error stands for the refused congestion control; any other error is the
    // listen failure.
    Error error = c.congestion_refused ? Error(refused, ErrorKind::kTcpCongestion)
                                       : Error(listen_error);
    testing::OutputCapture captured(-1);
    Status outcome = copy_data_setup_failure(r, remote("h", "u"), PortRange{47600, 47699}, error);
    EXPECT_EQ(captured.take_stderr(), c.printed) << c.printed;
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), *c.error);
      EXPECT_TRUE(outcome.error().is(ErrorKind::kTcpCongestion));
    } else {
      EXPECT_TRUE(outcome) << outcome.error().to_string();
    }
  }
}

TEST(CopyDataTransport, StartingWorkersOverTcp) {
  // No limit starts 16 connections. A limit caps that, so 4 stays 4 and 100 gives 16, and zero is
  // raised to one.
  const std::pair<std::optional<uint64_t>, uint64_t> cases[] = {
      {std::nullopt, 16}, {4, 4}, {16, 16}, {100, 16}, {0, 1}};
  for (const auto& [limit, expected] : cases) {
    CopyRequest r;
    r.workers.limit = limit;
    EXPECT_EQ(tcp_starting_workers(r), expected);
  }
}

// The route names how each side's data travels, and changes when a path
// fails.
TEST(CopyDataTransport, RouteNamesEachSidesTransport) {
  CopySides sides;
  sides.source = remote("s", std::nullopt);
  sides.destination = remote("d", "u");
  // With no data path installed, a side moves its data over ssh.
  EXPECT_TRUE(some_side_uses_ssh_data(sides));
  set_path(*sides.source, true, false);
  set_path(*sides.destination, false, false);
  EXPECT_FALSE(some_side_uses_ssh_data(sides));
  // The source has no user and its data passes through this machine; the destination is named u@d.
  // A true last argument adds "(auto-tuned)" after the count.
  EXPECT_EQ(copy_route_description(sides, 16, true),
            "encrypted TCP from s through this machine, plaintext TCP to u@d; 16 initial "
            "connections (auto-tuned)");
  // A failed path turns the destination's leg back to ssh and makes some_side_uses_ssh_data true
  // again.
  set_path(*sides.destination, false, true);
  EXPECT_TRUE(some_side_uses_ssh_data(sides));
  EXPECT_EQ(copy_route_description(sides, 2, false),
            "encrypted TCP from s through this machine, ssh to u@d; 2 connections (fixed)");

  CopySides one;
  one.destination = remote("d", std::nullopt);
  set_path(*one.destination, true, false);
  // A single connection is named in the singular.
  EXPECT_EQ(copy_route_description(one, 1, false), "encrypted TCP to d; 1 connection (fixed)");
}

// -vv takes the probed candidates, the listener's congestion control and
// the recorded TCP failure from the side's session state.
TEST(CopyDataTransport, SideDiagnosticsFromTheSessionState) {
  RemoteEndpointSpec spec = remote("h", std::nullopt);
  {
    MutexLock lock(spec.session_state->mutex);
    spec.session_state->handshake_recorded = true;
    spec.session_state->helper_platform = "linux-x86_64";
    TcpDataPathFacts facts;
    facts.port = 47601;
    facts.reported_congestion_control = "reno";
    // Each candidate gives an address, a speed, its origin, a reachability flag and a selected
    // flag. The reachability flag maps true to kReachable, false to kNotReachable and unset to
    // kUntested.
    facts.candidates = {
        {"127.0.0.1", 0, TcpCandidateSource::kRemoteInterface, true, true},
        {"fd00::2", 10000, TcpCandidateSource::kRemoteInterface, false, false},
        {"10.1.2.3", 0, TcpCandidateSource::kSshTarget, std::nullopt, false},
    };
    spec.session_state->tcp_data_path = facts;
    spec.session_state->tcp_failure_text = "127.0.0.1:47601: Connection refused (os error 111)";
  }
  set_path(spec, true, false);
  SideDiagnostics side = copy_side_diagnostics(spec, true);
  EXPECT_EQ(side.endpoint, "h");
  EXPECT_EQ(side.remote_platform, "linux-x86_64");
  ASSERT_TRUE(side.candidates);
  ASSERT_EQ(side.candidates->size(), 3u);
  const auto& c = *side.candidates;
  // Addresses gain the facts' port 47601, with the IPv6 one in brackets.
  EXPECT_EQ(c[0].address, "127.0.0.1:47601");
  EXPECT_EQ(c[0].state, CandidateReachability::kReachable);
  EXPECT_TRUE(c[0].selected);
  EXPECT_EQ(c[1].address, "[fd00::2]:47601");
  EXPECT_EQ(c[1].speed_mbps, 10000u);
  EXPECT_EQ(c[1].state, CandidateReachability::kNotReachable);
  EXPECT_FALSE(c[1].ssh_target);
  EXPECT_EQ(c[2].state, CandidateReachability::kUntested);
  EXPECT_TRUE(c[2].ssh_target);
  EXPECT_EQ(side.congestion_control, "reno");
  // The transport comes from the installed path, encrypted because set_path gave it a key.
  EXPECT_EQ(side.transport, DataTransportKind::kEncryptedTcp);
  EXPECT_TRUE(side.tcp_planned);
  EXPECT_EQ(side.tcp_failure, "127.0.0.1:47601: Connection refused (os error 111)");

  // Without a listen (--no-tcp): no candidates, data over ssh.
  RemoteEndpointSpec plain = remote("h", std::nullopt);
  // The false argument means no listen was made, so no candidates are reported and the transport
  // is ssh.
  SideDiagnostics ssh = copy_side_diagnostics(plain, false);
  EXPECT_FALSE(ssh.candidates);
  EXPECT_FALSE(ssh.has_handshake);
  EXPECT_EQ(ssh.transport, DataTransportKind::kSsh);
}

}  // namespace
}  // namespace vez
