/*
 * Tests how the data listener classifies overlay addresses, ranks the interface addresses it
 * advertises to a peer, and binds one port for both IPv4 and IPv6. The ranking tests pass a fixed
 * InterfaceInventory to rank_advertised_addresses, so the results do not depend on the host. The
 * inventory holds an SSH_CONNECTION value, a list of interface entries and a speed lookup. The
 * binding tests use real wildcard sockets on ports that free_port_pair found free just before.
 * Tests that read SSH_CONNECTION set or unset it in the process environment around the calls.
 */
#include "session/data_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "testing/test_util.h"

namespace vez {
namespace {

using platform::InterfaceAddress;

TEST(OverlayAddresses, SharedAddressSpaceAndTheOverlayPrefix) {
  const struct {
    const char* text;
    bool overlay;
  } cases[] = {
      {"100.64.0.1", true},      {"100.127.255.255", true}, {"fd7a:115c:a1e0::1", true},
      {"100.63.255.255", false}, {"100.128.0.1", false},    {"fd7a:115c:a1e1::1", false},
      {"100.64.0.1 ", false},    {"server", false},         {"100.64", false},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_overlay_network_address(c.text), c.overlay) << c.text;
}

// Speed lookup for the inventory: unknown names give 0. "en0" shows up in rankings as 2500, so the
// fraction is dropped. The ranked output shows "huge" (1e12) and "nan" as 0, so a speed that is
// out of range or not a number counts as unknown.
double speeds(std::string_view name) {
  if (name == "eth0") return 1000.0;
  if (name == "eth1") return 10000.0;
  if (name == "en0") return 2500.4;
  if (name == "huge") return 1e12;
  if (name == "nan") return std::numeric_limits<double>::quiet_NaN();
  return 0.0;
}

// IPv4 entries can be marked down, and their last flag is always false. IPv6 entries are always
// up, and their last flag marks the address unusable; 2001:db8::10 is set that way below and is
// never advertised.
InterfaceAddress v4(const char* name, const char* address, bool up = true) {
  return {name, AF_INET, address, up, false};
}
InterfaceAddress v6(const char* name, const char* address, bool unusable = false) {
  return {name, AF_INET6, address, true, unusable};
}

using Ranked = std::vector<AdvertisedDataAddress>;
// The order of these aliases matches the ranking order: the SSH address first, then private, then
// public, then overlay.
constexpr auto kSsh = DataAddressClass::kSshConnection;
constexpr auto kPrivate = DataAddressClass::kPrivate;
constexpr auto kPublic = DataAddressClass::kPublic;
constexpr auto kOverlay = DataAddressClass::kOverlay;

TEST(AdvertisedAddresses, SshConnectionAddressLeads) {
  InterfaceInventory inventory{"192.0.2.7 50000 198.51.100.4 22",
                               {v4("eth9", "10.1.2.3"), v4("eth0", "198.51.100.4")},
                               &speeds};
  EXPECT_EQ(rank_advertised_addresses(inventory, true, true),
            (Ranked{{1000, "198.51.100.4", kSsh}, {0, "10.1.2.3", kPrivate}}));
}

TEST(AdvertisedAddresses, SshAddressOnAFilteredInterfaceIsStillFirst) {
  InterfaceInventory inventory{
      "127.0.0.1 40000 127.0.0.1 22", {v4("lo", "127.0.0.1"), v4("eth0", "198.51.100.4")}, &speeds};
  EXPECT_EQ(rank_advertised_addresses(inventory, true, true),
            (Ranked{{0, "127.0.0.1", kSsh}, {1000, "198.51.100.4", kPublic}}));
}

TEST(AdvertisedAddresses, WithoutSshPrivateBeforePublicBeforeOverlayFasterFirst) {
  InterfaceInventory inventory{
      std::nullopt,
      {v4("tailscale0", "100.100.1.2"), v4("eth0", "203.0.113.9"), v4("eth9", "192.168.1.5"),
       v4("eth1", "172.16.0.1"), v6("eth1", "fc00::5"), v6("eth0", "2001:db8::1"),
       v4("eth1", "172.32.0.1")},
      &speeds};
  EXPECT_EQ(rank_advertised_addresses(inventory, true, true),
            (Ranked{{10000, "172.16.0.1", kPrivate},
                    {10000, "fc00::5", kPrivate},
                    {0, "192.168.1.5", kPrivate},
                    {10000, "172.32.0.1", kPublic},
                    {1000, "203.0.113.9", kPublic},
                    {1000, "2001:db8::1", kPublic},
                    {0, "100.100.1.2", kOverlay}}));
}

TEST(AdvertisedAddresses, FamiliesFiltersAndDuplicates) {
  InterfaceInventory inventory{"2001:db8::7 1 2001:0db8:0000::0009 22",
                               {v4("eth0", "203.0.113.9"),
                                v6("eth0", "2001:db8::9"),
                                v6("eth0", "2001:db8::10", true),
                                v4("eth0", "0.0.0.0"),
                                v4("eth0", "169.254.1.1"),
                                v4("eth0", "224.0.0.1"),
                                v4("eth0", "255.255.255.255"),
                                v4("eth0", "127.0.0.2"),
                                v6("eth0", "fe80::1"),
                                v6("eth0", "ff02::1"),
                                v6("eth0", "::1"),
                                v6("eth0", "::"),
                                v4("down0", "8.8.8.8", false),
                                v4("docker0", "172.17.0.1"),
                                v4("veth12", "198.51.100.1"),
                                v4("br-abc", "198.51.100.2"),
                                v4("virbr0", "198.51.100.3"),
                                v4("vmnet8", "198.51.100.5"),
                                v4("bridge100", "198.51.100.6"),
                                v4("cni0", "198.51.100.7"),
                                v4("flannel.1", "198.51.100.8"),
                                v4("cali1", "198.51.100.9"),
                                v4("kube-ipvs0", "198.51.100.10"),
                                v4("lo", "198.51.100.11"),
                                v4("lo1", "198.51.100.12"),
                                v4("en0", "198.51.100.13"),
                                v4("eth1", "203.0.113.9"),
                                v4("huge", "198.51.100.14"),
                                v4("nan", "198.51.100.15")},
                               &speeds};
  // Both families: the SSH address (written long-hand) is matched and leads;
  // the same address on two interfaces keeps its best entry.
  EXPECT_EQ(rank_advertised_addresses(inventory, true, true),
            (Ranked{{1000, "2001:db8::9", kSsh},
                    {10000, "203.0.113.9", kPublic},
                    {2500, "198.51.100.13", kPublic},
                    {0, "198.51.100.12", kPublic},
                    {0, "198.51.100.14", kPublic},
                    {0, "198.51.100.15", kPublic}}));
  // Without IPv6 the IPv6 SSH address goes too.
  Ranked v4_only = rank_advertised_addresses(inventory, true, false);
  // With IPv6 off, the only IPv6 survivor (the SSH entry) goes away, leaving the five IPv4 public
  // entries led by the fastest.
  ASSERT_FALSE(v4_only.empty());
  EXPECT_EQ(v4_only.front(), (AdvertisedDataAddress{10000, "203.0.113.9", kPublic}));
  EXPECT_EQ(v4_only.size(), 5u);
  // With IPv4 off, 2001:db8::9 is the only IPv6 address that passes every filter.
  EXPECT_EQ(rank_advertised_addresses(inventory, false, true),
            (Ranked{{1000, "2001:db8::9", kSsh}}));
}

// The inputs are empty, too few words, a third word that is not an address, an address with
// trailing junk, and invalid bytes. Each must give exactly the ranking obtained with no SSH line.
TEST(AdvertisedAddresses, MalformedSshConnectionIsIgnored) {
  for (const char* value : {"", "1.2.3.4 1", "1.2.3.4 1 not-an-address 22", "a b 10.0.0.1x 2",
                            "1.2.3.4 1 \xff\xfe 22"}) {
    InterfaceInventory inventory{value, {v4("eth0", "198.51.100.4")}, &speeds};
    EXPECT_EQ(rank_advertised_addresses(inventory, true, true),
              (Ranked{{1000, "198.51.100.4", kPublic}}))
        << value;
  }
}

// Runs against this machine's real interfaces. SSH_CONNECTION is removed first so nothing can
// force a loopback entry to the front.
TEST(AdvertisedAddresses, ThisMachineNeverAdvertisesLoopbackWithoutSsh) {
  ::unsetenv("SSH_CONNECTION");
  for (const AdvertisedDataAddress& a : find_ssh_connection_interface(true, true)) {
    EXPECT_NE(a.address, "127.0.0.1");
    EXPECT_NE(a.address, "::1");
  }
}

// A port p whose successor is also free on both families right now.
uint16_t free_port_pair() {
  // Gets a port from the system by binding IPv4 to port 0, then releases it. It then checks that p
  // and p+1 bind on both families. 65535 is skipped because p+1 would wrap to 0 in uint16_t. After
  // 50 failed attempts it records a failure and returns 0.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto probe = platform::listen_tcp_wildcard(AF_INET, 0);
    if (!probe) continue;
    uint16_t p = platform::local_address(probe->get())->port();
    probe->reset();
    if (p >= 65535) continue;
    bool free = true;
    for (uint16_t q : {p, static_cast<uint16_t>(p + 1)}) {
      for (int family : {AF_INET, AF_INET6}) {
        // The listener returned here is a temporary, so it closes at the end of the statement and
        // the port is released for the test.
        if (!platform::listen_tcp_wildcard(family, q)) free = false;
      }
    }
    if (free) return p;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

// Holding p on IPv4 alone makes the range p..p+1 settle on p+1, with both families bound there. A
// port is chosen only if both families can bind it.
TEST(BindListener, SkipsAPortTakenOnIpv4) {
  const uint16_t p = free_port_pair();
  auto taken = platform::listen_tcp_wildcard(AF_INET, p);
  ASSERT_OK(taken);
  auto set = bind_listener_in_port_range(p, static_cast<uint16_t>(p + 1));
  ASSERT_OK(set);
  EXPECT_EQ(set->port, p + 1);
  ASSERT_TRUE(set->ipv4.valid());
  ASSERT_TRUE(set->ipv6.valid());
  EXPECT_EQ(platform::local_address(set->ipv4.get())->port(), p + 1);
  EXPECT_EQ(platform::local_address(set->ipv6.get())->port(), p + 1);
}

// Same as above with IPv6 held instead, so a port taken on either family is skipped.
TEST(BindListener, SkipsAPortTakenOnIpv6) {
  const uint16_t p = free_port_pair();
  auto taken = platform::listen_tcp_wildcard(AF_INET6, p);
  ASSERT_OK(taken);
  auto set = bind_listener_in_port_range(p, static_cast<uint16_t>(p + 1));
  ASSERT_OK(set);
  EXPECT_EQ(set->port, p + 1);
}

// The range 0..0 lets the system pick the port. Both listeners must report that one port, and the
// second listener must be a real IPv6 socket.
TEST(BindListener, SystemChosenPortIsTheSameOnBothFamilies) {
  auto set = bind_listener_in_port_range(0, 0);
  ASSERT_OK(set);
  EXPECT_NE(set->port, 0);
  ASSERT_TRUE(set->ipv4.valid());
  ASSERT_TRUE(set->ipv6.valid());
  EXPECT_EQ(platform::local_address(set->ipv4.get())->port(), set->port);
  EXPECT_EQ(platform::local_address(set->ipv6.get())->port(), set->port);
  EXPECT_EQ(platform::local_address(set->ipv6.get())->family(), AF_INET6);
}

// Taking both ports on IPv4 alone is enough to leave the range with no free port. The message
// writes the range as first-last.
TEST(BindListener, NoFreePortNamesTheRange) {
  const uint16_t p = free_port_pair();
  auto a = platform::listen_tcp_wildcard(AF_INET, p);
  auto b = platform::listen_tcp_wildcard(AF_INET, static_cast<uint16_t>(p + 1));
  ASSERT_OK(a);
  ASSERT_OK(b);
  const std::string range = std::to_string(p) + "-" + std::to_string(p + 1);
  EXPECT_ERROR_TEXT(bind_listener_in_port_range(p, static_cast<uint16_t>(p + 1)),
                    "no free port in " + range);
  // A last port below the first tries only the first.
  EXPECT_ERROR_TEXT(bind_listener_in_port_range(static_cast<uint16_t>(p + 1), p),
                    "no free port in " + std::to_string(p + 1) + "-" + std::to_string(p));
}

TEST(BindListener, AdvertisedAddressesFollowTheBoundFamilies) {
  auto set = bind_listener_in_port_range(0, 0);
  ASSERT_OK(set);
  ::setenv("SSH_CONNECTION", "127.0.0.1 40000 127.0.0.1 22", 1);
  auto both = advertised_listener_addresses(*set);
  set->ipv4.reset();
  auto v6_only = advertised_listener_addresses(*set);
  ::unsetenv("SSH_CONNECTION");
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.front(), (AdvertisedAddress{"127.0.0.1", 0}));
  for (const AdvertisedAddress& a : v6_only) {
    EXPECT_NE(a.address.find(':'), std::string::npos) << a.address;
  }
}

}  // namespace
}  // namespace vez
