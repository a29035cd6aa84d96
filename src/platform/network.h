// The machine's network interfaces and TCP sockets, in the forms the data
// connections need: interface addresses with their state, the link speed of
// an interface, name resolution, connecting with a deadline, listening
// sockets, and per-socket congestion control.
//
// Every descriptor made here is close-on-exec. Calls interrupted by a signal
// are repeated. Any thread may call these functions; the testing hooks
// (set_sysfs_root_for_testing, set_procfs_root_for_testing) may only be
// called while no other thread uses this module.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::platform {

// The link speed of interface `name` in Mbit/s, read from
// {sysfs}/class/net/{name}/speed; 0.0 whenever it cannot be told: a name
// longer than 15 bytes or holding "/", an unreadable or malformed file, a
// negative speed (no link), and wireless interfaces (their rate is not a
// link speed). Never fails otherwise; keeps no state.
double interface_link_speed_mbps(std::string_view name);
// Tests point the sysfs root ("/sys") elsewhere; empty restores it.
void set_sysfs_root_for_testing(std::string root);

// One address of a local interface.
struct InterfaceAddress {
  std::string interface;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // numeric text, IPv6 without brackets or zone
  bool up = false;      // IFF_UP
  // IPv6 only: the address may not be used (tentative, failed duplicate
  // address detection, deprecated), or its flags could not be read.
  bool unusable = false;
};

// The interface addresses in the order getifaddrs returns them; entries
// without a name or an IPv4/IPv6 address are left out. A failing
// getifaddrs gives an empty list. IPv6 address flags come from
// {procfs}/net/if_inet6; an IPv6 address it does not list is unusable.
std::vector<InterfaceAddress> list_interface_addresses();
// Tests point the procfs root ("/proc") elsewhere; empty restores it.
void set_procfs_root_for_testing(std::string root);

// The IPv6 address flag bits that make an address unusable for data.
inline constexpr uint32_t kUnusableIpv6Flags =
    0x40 /*tentative*/ | 0x08 /*dadfailed*/ | 0x20 /*deprecated*/;
// The flags of (address, interface) in an if_inet6 listing, or none.
std::optional<uint32_t> ipv6_flags_from_if_inet6(std::string_view listing, std::string_view address,
                                                 std::string_view interface);

// A socket address (IPv4 or IPv6).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // The numeric host text (IPv6 without brackets; a zone is kept as
  // "%scope").
  std::string host() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string text() const;
  // Same family, address, port, and for IPv6 flow information and scope.
  bool same_as(const SocketAddress& other) const;
};

// Parses a numeric IPv4 or IPv6 address (no brackets) completely.
std::optional<SocketAddress> parse_ip_address(std::string_view text, uint16_t port);

// Resolves (host, port) to TCP socket addresses with the system resolver, in
// its order. Numeric addresses need no lookup. Failure: "cannot resolve
// {host}" with the resolver's text as cause.
Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, uint16_t port);

// A blocking TCP socket connected to `address` within `timeout`. With
// `congestion`, TCP_CONGESTION is set before connecting; the kernel's
// refusal fails with a kTcpCongestion error (set_tcp_congestion). A connect
// that takes longer fails with the timed-out error "connection timed out".
Result<UniqueFd> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout,
                             std::optional<std::string_view> congestion = std::nullopt);

// A TCP socket of `family` with SO_REUSEADDR (and IPV6_V6ONLY for IPv6),
// bound to the wildcard address and `port`, listening with a backlog of
// 128. Fails with the operating-system error of the step that failed.
Result<UniqueFd> listen_tcp_wildcard(int family, uint16_t port);

Result<SocketAddress> local_address(int fd);
Result<SocketAddress> peer_address(int fd);

// Selects the congestion control algorithm of a socket (TCP_CONGESTION).
// The kernel's refusal fails with kind kTcpCongestion: "TCP congestion
// control {name} was refused" with the operating-system cause.
Status set_tcp_congestion(int fd, std::string_view name);
// The socket's congestion control algorithm, or none.
std::optional<std::string> tcp_congestion(int fd);

Status set_tcp_nodelay(int fd);

// Gives an established TCP connection a stall limit in the kernel: keepalive
// probes after a third of the limit of silence (then every sixth), and
// TCP_USER_TIMEOUT of the whole limit, so a peer that stopped acknowledging
// (a dropped path) makes the next receive or send fail with ETIMEDOUT
// instead of waiting for the retransmission limit. Fails with the
// operating-system error of the option that was refused.
Status set_tcp_stall_limit(int fd, std::chrono::seconds limit);

// How long the peer of a TCP socket has sent nothing at all: neither data
// nor an acknowledgement (keepalive answers included), in milliseconds.
// None when the kernel does not tell (not a TCP socket).
std::optional<uint64_t> tcp_peer_silence_ms(int fd);

}  // namespace vez::platform
