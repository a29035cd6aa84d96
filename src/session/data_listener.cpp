// A listener advertises the addresses the other side should try, best
// first. The address the SSH connection arrived on is known to be reachable
// from the client, so it leads even when it sits on a filtered interface (a
// forwarded loopback connection); private addresses usually mean a shared
// LAN and come before public ones; overlay networks work almost everywhere
// but are slow, so they come last. Within a class a faster link wins.
// Interfaces that only reach containers, VMs or the machine itself are left
// out: the other side could never use them.
#include "session/data_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/text.h"

namespace vez {
namespace {

// Only EADDRINUSE counts as a taken port that moves the search on; any other failure is remembered
// for the final message.
bool address_in_use(const Error& e) { return e.os_code() == EADDRINUSE; }

// inet_pton accepts only a complete IPv4 literal, so host names or trailing text yield none. The
// std::string copy supplies the terminating NUL that a string_view lacks.
std::optional<in_addr> parse_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}
std::optional<in6_addr> parse_ipv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// The address in the form interface listings use, or none.
std::optional<std::pair<int, std::string>> normalized_address(std::string_view text) {
  // inet_ntop writes the canonical text, so differently spelled IPv6 forms such as "2001:DB8:0::1"
  // become "2001:db8::1" and can be compared as strings.
  char out[INET6_ADDRSTRLEN] = {};
  if (auto v4 = parse_ipv4(text)) {
    ::inet_ntop(AF_INET, &*v4, out, sizeof out);
    return std::pair{AF_INET, std::string(out)};
  }
  if (auto v6 = parse_ipv6(text)) {
    ::inet_ntop(AF_INET6, &*v6, out, sizeof out);
    return std::pair{AF_INET6, std::string(out)};
  }
  return std::nullopt;
}

bool ipv4_filtered(const in_addr& a) {
  const uint32_t v = ntohl(a.s_addr);
  return v == 0 || (v >> 24) == 127 || (v >> 16) == 0xA9FE || (v >> 28) == 0xE || v == 0xFFFFFFFF;
}
// Drops ::, ::1, multicast ff00::/8 and link-local fe80::/10 (first byte 0xFE, with the top two
// bits of the second byte equal to 10).
bool ipv6_filtered(const in6_addr& a) {
  static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
  const unsigned char* b = a.s6_addr;
  bool unspecified = std::all_of(b, b + 16, [](unsigned char c) { return c == 0; });
  return unspecified || std::equal(b, b + 16, kLoopback.s6_addr) || b[0] == 0xFF ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}
bool ipv4_private(const in_addr& a) {
  const uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
}
bool ipv6_private(const in6_addr& a) { return (a.s6_addr[0] & 0xFE) == 0xFC; }

// Loopback names match exactly and the others by prefix, so "docker0" and "bridge100" are dropped
// but "lo1" is not.
bool interface_filtered(std::string_view name) {
  if (name == "lo" || name == "lo0") return true;
  static constexpr std::string_view kPrefixes[] = {"docker", "veth",    "br-",  "virbr", "vmnet",
                                                   "cni",    "flannel", "cali", "kube",  "bridge"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// NaN, infinity, negative values and values above the uint32 range map to 0 (unknown) before the
// cast, which would otherwise be undefined. Fractions are truncated, so 2500.9 becomes 2500.
uint32_t speed_to_mbps(double speed) {
  if (!std::isfinite(speed) || speed < 0 || speed > 4294967295.0) return 0;
  return static_cast<uint32_t>(speed);
}

// The server-side address of an SSH_CONNECTION value ("client port server
// port"), normalized.
std::optional<std::pair<int, std::string>> ssh_server_address(
    const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view rest = *value;
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n\r\f\v");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() < 3) return std::nullopt;
  return normalized_address(fields[2]);
}

}  // namespace

// The whole value must be decimal digits within 2..3600: "45" gives 45 s, while "45s", "1" or an
// overflowing number fall back to 30 s.
std::chrono::seconds data_connection_stall_limit() {
  if (const char* text = std::getenv("VEZ_TCP_STALL_SECONDS")) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && n >= 2 && n <= 3600) {
      return std::chrono::seconds(n);
    }
  }
  return std::chrono::seconds(30);
}

Result<ListenerSet> bind_listener_in_port_range(uint16_t first, uint16_t last) {
  // The counter is 32-bit so that a range ending at 65535 still terminates. When last is below
  // first, only first is tried.
  std::vector<uint16_t> ports;
  if (first == 0 && last == 0) {
    ports.assign(8, 0);
  } else {
    for (uint32_t p = first; p <= std::max(first, last); ++p)
      ports.push_back(static_cast<uint16_t>(p));
  }
  std::optional<Error> remembered;
  for (uint16_t requested : ports) {
    uint16_t port = requested;
    auto v4 = platform::listen_tcp_wildcard(AF_INET, port);
    // A taken IPv4 port skips IPv6 on that port too; any other IPv4 failure still lets an
    // IPv6-only set succeed.
    if (!v4 && address_in_use(v4.error())) continue;
    if (!v4) remembered = v4.error();
    // For a system-chosen port, the number IPv4 got is read back so IPv6 binds the same one. If
    // IPv4 failed, port stays 0 and IPv6 gets its own choice.
    if (v4 && port == 0) {
      auto local = platform::local_address(v4->get());
      if (!local) return fail(std::move(local.error()));
      port = local->port();
    }
    auto v6 = platform::listen_tcp_wildcard(AF_INET6, port);
    if (v6) {
      if (port == 0) {
        auto local = platform::local_address(v6->get());
        if (!local) return fail(std::move(local.error()));
        port = local->port();
      }
      ListenerSet set;
      set.port = port;
      if (v4) set.ipv4 = std::move(*v4);
      set.ipv6 = std::move(*v6);
      return set;
    }
    // A taken IPv6 port drops the IPv4 socket just made (its UniqueFd goes out of scope) and tries
    // the next port, so both families end up sharing one number.
    if (address_in_use(v6.error())) continue;
    remembered = v6.error();
    // Any other IPv6 failure yields an IPv4-only set; if IPv4 had failed too, the next port is
    // tried.
    if (v4) {
      ListenerSet set;
      set.port = port;
      set.ipv4 = std::move(*v4);
      return set;
    }
  }
  std::string text = "no free port in " + std::to_string(first) + "-" + std::to_string(last);
  if (remembered) text += " (" + remembered->to_string() + ")";
  return fail(std::move(text));
}

bool is_overlay_network_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) {
    const uint32_t v = ntohl(v4->s_addr);
    return (v >> 24) == 100 && ((v >> 16) & 0xFF) >= 64 && ((v >> 16) & 0xFF) <= 127;
  }
  if (auto v6 = parse_ipv6(text)) {
    static constexpr unsigned char kPrefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::equal(std::begin(kPrefix), std::end(kPrefix), v6->s6_addr);
  }
  return false;
}

std::vector<AdvertisedDataAddress> rank_advertised_addresses(const InterfaceInventory& inventory,
                                                             bool want_ipv4, bool want_ipv6) {
  const auto ssh = ssh_server_address(inventory.ssh_connection);
  std::map<std::string, uint32_t, std::less<>> speeds;
  // Caches each interface's speed so link_speed is asked once per name per call, even for
  // interfaces carrying several addresses. Without a callback every speed is 0.
  auto speed_of = [&](const std::string& name) -> uint32_t {
    auto it = speeds.find(name);
    if (it != speeds.end()) return it->second;
    uint32_t s = inventory.link_speed ? speed_to_mbps(inventory.link_speed(name)) : 0;
    speeds.emplace(name, s);
    return s;
  };
  auto wanted = [&](int family) {
    return (family == AF_INET && want_ipv4) || (family == AF_INET6 && want_ipv6);
  };

  std::vector<AdvertisedDataAddress> out;
  for (const platform::InterfaceAddress& entry : inventory.addresses) {
    // Down interfaces and entries without a name are skipped. IPv6 entries are also dropped when
    // flagged unusable or when their interface name has 16 or more characters.
    if (!entry.up || entry.interface.empty()) continue;
    if (entry.family == AF_INET6 && (entry.interface.size() >= 16 || entry.unusable)) continue;
    if (!wanted(entry.family)) continue;
    if (entry.family == AF_INET) {
      auto a = parse_ipv4(entry.address);
      if (!a || ipv4_filtered(*a)) continue;
    } else if (entry.family == AF_INET6) {
      auto a = parse_ipv6(entry.address);
      if (!a || ipv6_filtered(*a)) continue;
    } else {
      continue;
    }
    if (interface_filtered(entry.interface)) continue;
    AdvertisedDataAddress item;
    item.address = entry.address;
    item.speed_mbps = speed_of(entry.interface);
    // The normalized SSH address is compared with the listing text unchanged, so the two match
    // only when the listing uses the canonical spelling.
    if (ssh && ssh->second == entry.address) {
      item.address_class = DataAddressClass::kSshConnection;
    } else if (is_overlay_network_address(entry.address)) {
      item.address_class = DataAddressClass::kOverlay;
    } else if (entry.family == AF_INET) {
      item.address_class = ipv4_private(*parse_ipv4(entry.address)) ? DataAddressClass::kPrivate
                                                                    : DataAddressClass::kPublic;
    } else {
      item.address_class = ipv6_private(*parse_ipv6(entry.address)) ? DataAddressClass::kPrivate
                                                                    : DataAddressClass::kPublic;
    }
    out.push_back(std::move(item));
  }
  // When the SSH address was filtered out or no interface lists it, it is still advertised with
  // speed 0 so that it leads the ranking. An example is a forwarded connection arriving on
  // 127.0.0.1.
  if (ssh && wanted(ssh->first) &&
      std::none_of(out.begin(), out.end(),
                   [&](const AdvertisedDataAddress& a) { return a.address == ssh->second; })) {
    out.push_back({0, ssh->second, DataAddressClass::kSshConnection});
  }
  // Class decides first, then speed, and stable_sort keeps interface order for ties. For example,
  // private 1000, private 100 and public 10000 sort in that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const AdvertisedDataAddress& a, const AdvertisedDataAddress& b) {
                     if (a.address_class != b.address_class)
                       return a.address_class < b.address_class;
                     return a.speed_mbps > b.speed_mbps;
                   });
  // Drops repeated address text, keeping the first and therefore best-ranked copy.
  std::vector<AdvertisedDataAddress> unique;
  for (AdvertisedDataAddress& a : out) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const AdvertisedDataAddress& u) { return u.address == a.address; })) {
      unique.push_back(std::move(a));
    }
  }
  return unique;
}

std::vector<AdvertisedDataAddress> find_ssh_connection_interface(bool want_ipv4, bool want_ipv6) {
  InterfaceInventory inventory;
  if (const char* value = std::getenv("SSH_CONNECTION")) inventory.ssh_connection = value;
  inventory.addresses = platform::list_interface_addresses();
  inventory.link_speed = &platform::interface_link_speed_mbps;
  return rank_advertised_addresses(inventory, want_ipv4, want_ipv6);
}

std::vector<AdvertisedAddress> advertised_listener_addresses(const ListenerSet& listeners) {
  bool want_ipv4 = false;
  bool want_ipv6 = false;
  // A family is wanted only if its socket is open and its local address can be read, so an
  // IPv4-only set never advertises IPv6 addresses.
  for (const platform::UniqueFd* fd : {&listeners.ipv4, &listeners.ipv6}) {
    if (!fd->valid()) continue;
    auto local = platform::local_address(fd->get());
    if (!local) continue;
    want_ipv4 = want_ipv4 || local->family() == AF_INET;
    want_ipv6 = want_ipv6 || local->family() == AF_INET6;
  }
  std::vector<AdvertisedAddress> out;
  for (AdvertisedDataAddress& a : find_ssh_connection_interface(want_ipv4, want_ipv6)) {
    out.push_back({std::move(a.address), a.speed_mbps});
  }
  return out;
}

}  // namespace vez
