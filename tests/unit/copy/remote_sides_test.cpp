/*
 * Tests for how copy_sides turns a CopyRequest into one optional RemoteEndpointSpec per side, how
 * an --rsh text is split into words or refused, and when two sides share one server. They also
 * check the route line of the dry-run summary. The last test checks whether the destination
 * creates socket nodes, which depends on flags kept in a session state behind its own mutex.
 */
#include "base/mutex.h"
#include "copy/remote_sides.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// User and port default to unset, so a test can leave both out and get a bare host.
CopyEndpoint endpoint(std::string host, std::optional<std::string> user = std::nullopt,
                      std::optional<uint16_t> port = std::nullopt) {
  return CopyEndpoint{std::move(host), std::move(user), port};
}

// One source "src" copied to "dst"; a nullopt endpoint leaves that side local, so copy_sides gives
// no spec for it.
CopyRequest request(std::optional<CopyEndpoint> source, std::optional<CopyEndpoint> destination) {
  CopyRequest r;
  r.sources.push_back(CopySource{"src", std::move(source)});
  r.destination.path = "dst";
  r.destination.endpoint = std::move(destination);
  return r;
}

// Host, user and port come from the endpoint and the helper path from transport.vez_path. With no
// rsh set, the command is the single word "ssh".
TEST(CopySides, EachSideIsLocalOrItsOwnEndpoint) {
  CopyRequest r = request(std::nullopt, endpoint("h", "u", 2222));
  r.transport.vez_path = "/opt/vez";
  auto sides = copy_sides(r);
  ASSERT_TRUE(sides.has_value()) << sides.error().to_string();
  EXPECT_FALSE(sides->source);
  ASSERT_TRUE(sides->destination);
  EXPECT_EQ(sides->destination->host, "h");
  EXPECT_EQ(sides->destination->user, "u");
  EXPECT_EQ(sides->destination->port, 2222);
  EXPECT_EQ(sides->destination->helper_path, "/opt/vez");
  EXPECT_EQ(sides->destination->ssh_command, std::vector<std::string>{"ssh"});
  EXPECT_FALSE(sides->destination->managed_helper);

  // With neither side remote, any_remote is false.
  auto both_local = copy_sides(request(std::nullopt, std::nullopt));
  ASSERT_TRUE(both_local.has_value());
  EXPECT_FALSE(both_local->any_remote());
}

TEST(CopySides, RshWordsAndTheirRefusals) {
  CopyRequest r = request(endpoint("h"), std::nullopt);
  // Words are split as a shell would, so the single-quoted "IdentityFile=/k 1" stays one word with
  // its space.
  r.transport.rsh = "/usr/bin/ssh -o 'IdentityFile=/k 1'";
  auto sides = copy_sides(r);
  ASSERT_TRUE(sides.has_value()) << sides.error().to_string();
  EXPECT_EQ(sides->source->ssh_command,
            (std::vector<std::string>{"/usr/bin/ssh", "-o", "IdentityFile=/k 1"}));
  EXPECT_FALSE(sides->source->persistence_scope);  // the user's command owns the connection

  // An unclosed quote is refused, and so is an all-blank command, whose error names -e.
  r.transport.rsh = "'unclosed";
  EXPECT_FALSE(copy_sides(r).has_value());
  r.transport.rsh = "   ";
  auto empty = copy_sides(r);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "empty -e command");
  // A port on the endpoint is refused once the command's executable is not ssh.
  r = request(endpoint("h", std::nullopt, 2222), std::nullopt);
  r.transport.rsh = "rsh";
  auto port = copy_sides(r);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().to_string(),
            "an explicit endpoint SSH port requires the default ssh or an --rsh command whose "
            "executable is ssh");
}

TEST(CopySides, OnlyOneServerComparesTheOthersRoots) {
  // An unset port and port 22 count as different servers, and so do a local and a remote side.
  EXPECT_TRUE(sides_share_a_server(request(std::nullopt, std::nullopt)));
  EXPECT_TRUE(sides_share_a_server(request(endpoint("h", "u"), endpoint("h", "u"))));
  EXPECT_FALSE(sides_share_a_server(request(endpoint("h", "u"), endpoint("h", "v"))));
  EXPECT_FALSE(sides_share_a_server(request(endpoint("h"), endpoint("h", std::nullopt, 22))));
  EXPECT_FALSE(sides_share_a_server(request(std::nullopt, endpoint("h"))));
}

TEST(CopySides, RouteOfTheDryRunSummary) {
  auto remote = [](std::string host, std::optional<std::string> user) {
    RemoteEndpointSpec spec;
    spec.host = std::move(host);
    spec.user = std::move(user);
    spec.ssh_command = {"ssh"};
    return spec;
  };
  struct Case {
    bool source, destination;
    uint64_t workers;
    bool automatic;
    std::string text;
  };
  // The worker count gets "initial" when auto-tuned and "fixed" otherwise, and takes the singular
  // form at 1. A remote source reads "ssh from", a destination "ssh to user@host", and both
  // together add "through this machine".
  const Case cases[] = {
      {false, false, 4, false, "local filesystem; 4 workers (fixed)"},
      {false, false, 1, true, "local filesystem; 1 initial worker (auto-tuned)"},
      {false, true, 3, false, "ssh to u@d; 3 connections (fixed)"},
      {true, false, 1, false, "ssh from s; 1 connection (fixed)"},
      {true, true, 16, true,
       "ssh from s through this machine, ssh to u@d; 16 initial connections (auto-tuned)"},
  };
  for (const Case& c : cases) {
    CopySides sides;
    if (c.source) sides.source = remote("s", std::nullopt);
    if (c.destination) sides.destination = remote("d", "u");
    EXPECT_EQ(copy_route_description(sides, c.workers, c.automatic), c.text);
  }
}

// This machine creates socket nodes beneath a confined root; a remote side
// does when its helper's handshake says so, and not before a handshake.
TEST(CopySides, SocketNodesFollowTheDestinationsHandshake) {
  // With no remote destination, this machine creates the nodes, even when the source is remote.
  CopySides local;
  EXPECT_TRUE(destination_creates_socket_nodes(local));
  local.source = RemoteEndpointSpec{};
  EXPECT_TRUE(destination_creates_socket_nodes(local));

  struct Case {
    bool recorded, supported, expected;
  };
  // Only a recorded handshake that reports support gives true.
  const Case cases[] = {
      {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    CopySides sides;
    sides.destination = RemoteEndpointSpec{};
    // The flags are written under the state's own mutex before the check reads them.
    EndpointSessionState& state = *sides.destination->session_state;
    {
      MutexLock lock(state.mutex);
      state.handshake_recorded = c.recorded;
      state.supports_confined_socket_nodes = c.supported;
    }
    EXPECT_EQ(destination_creates_socket_nodes(sides), c.expected)
        << c.recorded << " " << c.supported;
  }
}

}  // namespace
}  // namespace vez
