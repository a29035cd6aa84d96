/*
 * Feeds the IPv4 route, IPv6 route and ARP parsers fixed text in the layouts of Linux's /proc/net
 * route, ipv6_route and arp tables, checking which rows come back as gateways or neighbours, with
 * interface name and raw address bytes, and which inputs fail outright; a last test parses the
 * running machine's own tables.
 */
#include "platform/routing_table.h"

#include <gtest/gtest.h>

namespace vez::platform {
namespace {

using Bytes = std::vector<unsigned char>;

// Tab-separated rows under a header line; of the four rows, only the first and last are expected
// back as gateways.
constexpr const char* kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0100A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";

// No header line; of the three rows only the second is expected back, as an eth0 gateway.
constexpr const char* kRoute6 =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

// A header, two Ethernet entries (one with flags 0x0 and a zero hardware address) and one of
// hardware type 0x20.
constexpr const char* kArp =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
    "192.0.2.7        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "10.1.1.1         0x20        0x2         01:02:03:04:05:06:07  *        ib0\n";

TEST(RoutingTable, Ipv4DefaultGateways) {
  auto gateways = parse_ipv4_default_gateways(kRoute);
  ASSERT_TRUE(gateways);
  // The route without RTF_UP and the link route are skipped.
  ASSERT_EQ(gateways->size(), 2u);
  EXPECT_EQ((*gateways)[0].interface, "eth0");
  EXPECT_EQ((*gateways)[0].address, (Bytes{192, 0, 2, 1}));
  EXPECT_EQ((*gateways)[1].interface, "eth1");
  EXPECT_EQ((*gateways)[1].address, (Bytes{192, 168, 1, 1}));
  // A header alone parses to an empty list, but empty text, lacking even the header, fails; a
  // non-hex destination fails the whole table.
  EXPECT_EQ(parse_ipv4_default_gateways("Iface\tDestination\n").value().size(), 0u);
  EXPECT_FALSE(parse_ipv4_default_gateways(""));
  EXPECT_FALSE(parse_ipv4_default_gateways("Iface\neth0 0000000G 0 3 0 0 0 0\n"));
}

TEST(RoutingTable, Ipv6DefaultGateways) {
  auto gateways = parse_ipv6_default_gateways(kRoute6);
  ASSERT_TRUE(gateways);
  ASSERT_EQ(gateways->size(), 1u);
  EXPECT_EQ((*gateways)[0].interface, "eth0");
  Bytes fd00_1(16, 0);
  fd00_1[0] = 0xfd;
  fd00_1[15] = 1;
  EXPECT_EQ((*gateways)[0].address, fd00_1);
  // Unlike the IPv4 table, empty text is an empty success here, as this layout has no header line.
  EXPECT_EQ(parse_ipv6_default_gateways("").value().size(), 0u);
  EXPECT_FALSE(parse_ipv6_default_gateways("0000 00 short\n"));
}

TEST(RoutingTable, ArpNeighbours) {
  auto neighbours = parse_arp_neighbours(kArp);
  ASSERT_TRUE(neighbours);
  ASSERT_EQ(neighbours->size(), 2u);  // the InfiniBand entry is not Ethernet
  EXPECT_EQ((*neighbours)[0].interface, "eth0");
  EXPECT_EQ((*neighbours)[0].address, (Bytes{192, 0, 2, 1}));
  EXPECT_EQ((*neighbours)[0].link, (LinkAddress{0x02, 0xfc, 0, 0, 0, 5}));
  // The entry with the zero hardware address is still returned, with an all-zero link address.
  EXPECT_EQ((*neighbours)[1].link, LinkAddress{});
  // An octet of 300 fails the whole parse rather than dropping just that row.
  EXPECT_FALSE(parse_arp_neighbours("header\n300.1.1.1 0x1 0x2 02:fc:00:00:00:05 * eth0\n"));
}

TEST(RoutingTable, ThisMachineAnswers) {
  // Whatever the machine's network looks like, the tables parse.
  EXPECT_TRUE(read_routing_snapshot().has_value());
}

}  // namespace
}  // namespace vez::platform
