// The listening side of direct TCP data connections: binding listening
// sockets within a port range, and the list of this machine's addresses (with
// their link speeds) that a listener advertises to the other side.
//
// Both the helper (when a client asks it to listen) and the copying process
// (when it listens for a named destination's reverse connections) use these.
// Nothing here keeps state between calls; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/network.h"
#include "platform/unique_fd.h"
#include "session/port_range.h"
#include "wire/records.h"

namespace vez {

// How long an established data connection may stay silent while a request
// waits for its answer before it counts as dead (both ends also give their
// sockets this limit in the kernel, platform::set_tcp_stall_limit): 30 s,
// or VEZ_TCP_STALL_SECONDS when it holds a whole number from 2 to 3600 (a
// setting for tests).
std::chrono::seconds data_connection_stall_limit();

// One or two listening sockets on one port: IPv4 and/or IPv6.
struct ListenerSet {
  uint16_t port = 0;
  platform::UniqueFd ipv4;
  platform::UniqueFd ipv6;  // IPV6_V6ONLY
};

// Binds the first port of first..max(first, last) on which a listener can
// be made (first, first+1, ...); (0, 0) lets the system choose, up to eight
// times, and binds IPv6 to the number the IPv4 socket got. A port taken on
// IPv4 or IPv6 ("address in use") moves on to the next one; another IPv6
// failure keeps the IPv4 socket alone. Fails with "no free port in {}-{}
// ({last error})" or "no free port in {}-{}" when only "address in use" was
// seen; reading back a chosen port fails at once with its error.
Result<ListenerSet> bind_listener_in_port_range(uint16_t first, uint16_t last);

// True for an address of the overlay networks data should try last:
// IPv4 100.64.0.0/10 and IPv6 fd7a:115c:a1e0::/48, parsed completely; host
// names are not.
bool is_overlay_network_address(std::string_view text);

// How an advertised address ranks; lower first.
enum class DataAddressClass : unsigned char {
  kSshConnection = 0,  // the local address the SSH connection arrived on
  kPrivate = 1,        // 10/8, 172.16/12, 192.168/16, fc00::/7
  kPublic = 2,
  kOverlay = 3,
};

struct AdvertisedDataAddress {
  uint32_t speed_mbps = 0;  // 0: unknown
  std::string address;
  DataAddressClass address_class = DataAddressClass::kPublic;

  friend bool operator==(const AdvertisedDataAddress&, const AdvertisedDataAddress&) = default;
};

// What the address ranking looks at; find_ssh_connection_interface fills it
// from the process and the machine.
struct InterfaceInventory {
  std::optional<std::string> ssh_connection;  // the SSH_CONNECTION value
  std::vector<platform::InterfaceAddress> addresses;
  // The link speed of an interface in Mbit/s (0 when unknown); asked once
  // per interface name per ranking.
  double (*link_speed)(std::string_view interface) = nullptr;
};

// The addresses a data listener bound for the wanted families advertises:
// the server-side address of SSH_CONNECTION first (added with speed 0 when
// no usable interface carries it, a filtered loopback one included), then
// the machine's other addresses that are up and usable, without loopback,
// link-local, multicast, unspecified and broadcast addresses and without
// container, VM and bridge interfaces ("lo", "lo0", "docker*", "veth*",
// "br-*", "virbr*", "vmnet*", "cni*", "flannel*", "cali*", "kube*",
// "bridge*"); ranked by class, then faster first, then in interface order,
// each address once. Never fails: what cannot be read is left out.
std::vector<AdvertisedDataAddress> rank_advertised_addresses(const InterfaceInventory& inventory,
                                                             bool want_ipv4, bool want_ipv6);
std::vector<AdvertisedDataAddress> find_ssh_connection_interface(bool want_ipv4, bool want_ipv6);

// The advertised addresses of a listener set: the families its sockets are
// bound for (sockets whose address cannot be read are skipped), handed to
// find_ssh_connection_interface, as (address, speed) pairs.
std::vector<AdvertisedAddress> advertised_listener_addresses(const ListenerSet& listeners);

}  // namespace vez
