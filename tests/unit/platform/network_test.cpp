/*
 * Tests network helpers: link speed read from sysfs, IPv6 flags taken from an if_inet6 listing,
 * the interface address list, parsing and formatting of IP socket addresses, TCP connect with an
 * optional congestion control, and wildcard TCP listeners. SysfsRoot and a temporary procfs root
 * redirect the helpers to files built in a temp directory, so results do not depend on the
 * machine's interfaces.
 */
#include "platform/network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::platform {
namespace {

// Points sysfs lookups into its temp directory for its lifetime and resets the root to empty on
// destruction.
class SysfsRoot {
 public:
  SysfsRoot() { set_sysfs_root_for_testing(dir.path()); }
  ~SysfsRoot() { set_sysfs_root_for_testing(""); }
  // Creates class/net/<name>, an optional speed file and an optional "wireless" subdirectory.
  // mkdir results are ignored, so later calls that find the parent directories already present
  // still work.
  void interface(const std::string& name, const std::string* speed, bool wireless = false) {
    std::string path = dir.path() + "/class";
    ::mkdir(path.c_str(), 0755);
    path += "/net";
    ::mkdir(path.c_str(), 0755);
    path += "/" + name;
    ::mkdir(path.c_str(), 0755);
    if (speed) dir.write("class/net/" + name + "/speed", *speed);
    if (wireless) ::mkdir((path + "/wireless").c_str(), 0755);
  }
  testing::TempDir dir;
};

TEST(LinkSpeed, ReadsSysfsSpeedAndTreatsTheUnknownAsZero) {
  SysfsRoot root;
  // "1000\n" and "10000" both parse; "-1\n" and "fast\n" stand for an unknown speed.
  const std::string gigabit = "1000\n", ten = "10000", none = "-1\n", junk = "fast\n";
  root.interface("eth0", &gigabit);
  root.interface("eth1", &ten);
  root.interface("eth2", &none);
  root.interface("eth3", &junk);
  root.interface("wlan0", &gigabit, /*wireless=*/true);
  root.interface("tun0", nullptr);
  root.interface("abcdefghijklmnop", &gigabit);  // 16 bytes: never looked at
  struct Case {
    const char* name;
    double speed;
  } cases[] = {{"eth0", 1000.0}, {"eth1", 10000.0}, {"eth2", 0.0},    {"eth3", 0.0},
               {"wlan0", 0.0},   {"tun0", 0.0},     {"missing", 0.0}, {"abcdefghijklmnop", 0.0},
               {"../net", 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(interface_link_speed_mbps(c.name), c.speed) << c.name;
  }
}

TEST(Ipv6Flags, FindsTheAddressOnItsInterface) {
  // Each row holds an address in hex, an index, a prefix length, a scope, flags and the interface
  // name. The same address appears on eth0 and eth1 with different flags.
  const std::string listing =
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n"
      "fd000000000000000000000000000002 04 40 00 c0     eth0\n"
      "fd000000000000000000000000000002 05 40 00 02     eth1\n";
  // A match needs both the address and the interface, and the result is the flags column of that
  // row.
  EXPECT_EQ(ipv6_flags_from_if_inet6(listing, "fd00::2", "eth0"), 0xc0u);
  EXPECT_EQ(ipv6_flags_from_if_inet6(listing, "fd00::2", "eth1"), 0x02u);
  EXPECT_EQ(ipv6_flags_from_if_inet6(listing, "::1", "lo"), 0x80u);
  // An address missing from the listing, or one that does not parse, gives no flags.
  EXPECT_EQ(ipv6_flags_from_if_inet6(listing, "fd00::3", "eth0"), std::nullopt);
  EXPECT_EQ(ipv6_flags_from_if_inet6(listing, "not an address", "eth0"), std::nullopt);
}

TEST(Ipv6Flags, UnlistedAddressesAreUnusable) {
  testing::TempDir proc;
  ::mkdir(proc.join("net").c_str(), 0755);
  proc.write("net/if_inet6", "");
  set_procfs_root_for_testing(proc.path());
  auto addresses = list_interface_addresses();
  // The root is reset before the assertions, so a failing expectation cannot leave the override in
  // place.
  set_procfs_root_for_testing("");
  bool saw_ipv6 = false;
  for (const InterfaceAddress& a : addresses) {
    if (a.family != AF_INET6) continue;
    saw_ipv6 = true;
    // With an empty listing, every IPv6 address found on this machine must be marked unusable.
    EXPECT_TRUE(a.unusable) << a.address;
  }
  if (!saw_ipv6) GTEST_SKIP() << "no IPv6 address on this machine";
}

TEST(InterfaceAddresses, ListsLoopback) {
  auto addresses = list_interface_addresses();
  bool found = false;
  for (const InterfaceAddress& a : addresses) {
    if (a.address == "127.0.0.1") {
      found = true;
      EXPECT_EQ(a.family, AF_INET);
      EXPECT_TRUE(a.up);
    }
  }
  EXPECT_TRUE(found);
}

TEST(SocketAddresses, ParseFormatAndCompare) {
  auto v4 = parse_ip_address("127.0.0.1", 47600);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->text(), "127.0.0.1:47600");
  auto v6 = parse_ip_address("::1", 5);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->text(), "[::1]:5");
  // Trailing junk, host names and bracketed input are all rejected; only a literal address parses.
  EXPECT_FALSE(parse_ip_address("127.0.0.1x", 1));
  EXPECT_FALSE(parse_ip_address("localhost", 1));
  EXPECT_FALSE(parse_ip_address("[::1]", 1));
  // same_as compares both address and port, and addresses of different families never match.
  EXPECT_TRUE(v4->same_as(*parse_ip_address("127.0.0.1", 47600)));
  EXPECT_FALSE(v4->same_as(*parse_ip_address("127.0.0.1", 47601)));
  EXPECT_FALSE(v4->same_as(*v6));
}

TEST(TcpConnect, ConnectsAndAppliesTheCongestionControl) {
  auto listener = testing::listen_loopback();
  auto address = parse_ip_address("127.0.0.1", ntohs(listener.port));
  ASSERT_TRUE(address);
  auto plain = connect_tcp(*address, std::chrono::milliseconds(1000));
  ASSERT_OK(plain);
  auto reno = connect_tcp(*address, std::chrono::milliseconds(1000), "reno");
  ASSERT_OK(reno);
  // The requested congestion control is applied to the connected socket.
  EXPECT_EQ(tcp_congestion(reno->get()), "reno");
  auto refused = connect_tcp(*address, std::chrono::milliseconds(1000), "nosuch");
  ASSERT_FALSE(refused);
  // An unknown algorithm fails the connect with kTcpCongestion and includes the OS error text.
  EXPECT_TRUE(refused.error().is(ErrorKind::kTcpCongestion));
  EXPECT_EQ(refused.error().to_string(),
            "TCP congestion control nosuch was refused: No such file or directory (os error 2)");
}

TEST(TcpConnect, RefusedConnectionIsTheSystemError) {
  int port = 0;
  {
    auto listener = testing::listen_loopback();
    // The listener closes at the end of this block, leaving a port where nothing listens.
    port = ntohs(listener.port);
  }
  auto address = parse_ip_address("127.0.0.1", static_cast<uint16_t>(port));
  auto socket = connect_tcp(*address, std::chrono::milliseconds(1000));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().to_string(), "Connection refused (os error 111)");
}

TEST(TcpListen, WildcardListenerOnBothFamilies) {
  // Port 0 lets the system pick a free port, which is then reused below.
  auto v4 = listen_tcp_wildcard(AF_INET, 0);
  ASSERT_OK(v4);
  auto local = local_address(v4->get());
  ASSERT_OK(local);
  EXPECT_EQ(local->host(), "0.0.0.0");
  auto v6 = listen_tcp_wildcard(AF_INET6, local->port());
  ASSERT_OK(v6);  // IPV6_V6ONLY: the same number is free on IPv6
  auto again = listen_tcp_wildcard(AF_INET, local->port());
  // The same IPv4 port is already taken, so a second listener fails with EADDRINUSE.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EADDRINUSE);
}

}  // namespace
}  // namespace vez::platform
