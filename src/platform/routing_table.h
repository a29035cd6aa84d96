// The default gateways of this machine and the link-layer addresses of its
// neighbours, read from the kernel's tables: /proc/net/route and
// /proc/net/ipv6_route for routes whose destination and mask are all zero
// and whose flags have RTF_UP and RTF_GATEWAY, /proc/net/arp and the
// rtnetlink neighbour table (RTM_GETNEIGH) for the neighbours' 6-byte
// hardware addresses.
//
// Failure: a table that cannot be read or parsed gives none; nothing is
// reported. Threads: any thread; nothing is shared.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez::platform {

using LinkAddress = std::array<unsigned char, 6>;

struct RoutingSnapshot {
  struct Gateway {
    std::string interface;
    std::vector<unsigned char> address;  // 4 or 16 bytes, network order
  };
  struct Neighbour {
    std::string interface;
    std::vector<unsigned char> address;  // 4 or 16 bytes, network order
    LinkAddress link{};
  };
  std::vector<Gateway> gateways;  // in table order, IPv4 first
  std::vector<Neighbour> neighbours;
};

// Parsers of the kernel's text tables (header line included for route and
// arp); a malformed line makes the whole table none.
std::optional<std::vector<RoutingSnapshot::Gateway>> parse_ipv4_default_gateways(
    std::string_view proc_net_route);
std::optional<std::vector<RoutingSnapshot::Gateway>> parse_ipv6_default_gateways(
    std::string_view proc_net_ipv6_route);
// Entries of hardware type 1 (Ethernet) with a 6-byte address.
std::optional<std::vector<RoutingSnapshot::Neighbour>> parse_arp_neighbours(
    std::string_view proc_net_arp);

// The whole snapshot of this machine; none when the route tables cannot be
// read. A missing IPv6 table (no IPv6) counts as empty; neighbours come from
// /proc/net/arp and, when it answers, rtnetlink.
std::optional<RoutingSnapshot> read_routing_snapshot();

}  // namespace vez::platform
