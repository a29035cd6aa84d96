/*
 * Reads this machine's default gateways from the kernel's text route tables, and its neighbours'
 * link-layer addresses from the ARP table and an rtnetlink neighbour dump, into one
 * RoutingSnapshot. Small helpers split text into fields and non-blank lines and parse hex, dotted
 * IPv4 and colon MAC forms. The three table parsers use these helpers and give none when a line's
 * required fields don't parse. read_routing_snapshot calls the parsers in a fixed order: IPv4
 * routes, which are required, then IPv6 routes, which are optional when unreadable, then
 * neighbours only once a gateway exists, with netlink entries appended after ARP ones.
 */
#include "platform/routing_table.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace vez::platform {
namespace {

// NLMSG_OK without its mixed-sign comparison.
bool netlink_message_fits(const nlmsghdr* h, int remaining) {
  // remaining is checked first, so nlmsg_len is read only when a whole header lies inside the
  // buffer; comparing against remaining as unsigned is sound only after that non-negative check.
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(remaining);
}

// Runs of spaces and tabs separate fields, and leading or trailing runs yield nothing: " eth0\t0 "
// gives {"eth0", "0"}. The views point into line, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Whitespace-only lines are dropped, so the first kept line is the header; a last line without
    // a newline is still kept, since substr with npos takes the rest.
    if (!split_fields(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool parse_hex32(std::string_view text, uint32_t& out) {
  // At most 8 digits, so the value fits 32 bits, and from_chars must consume every character, so
  // "1G" fails; no "0x" prefix is accepted, which is why the ARP parser strips it.
  if (text.empty() || text.size() > 8) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// 32 hex digits in network order.
bool parse_hex128(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() != 32) return false;
  out.assign(16, 0);
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Each pair of digits forms one byte, high nibble first: "fe80" gives 0xfe, 0x80.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool all_zero(const std::vector<unsigned char>& bytes) {
  for (unsigned char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// "a.b.c.d" to network-order bytes.
bool parse_ipv4_text(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  for (int part = 0; part < 4; ++part) {
    // The first three parts end at the next dot and the last takes the rest. "1.2.3" fails because
    // no dot follows the third part, and "1.2.3.4.5" fails because from_chars stops at the fourth
    // dot.
    size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value, 10);
    if (ec != std::errc() || ptr != text.data() + end || value > 255) return false;
    out.push_back(static_cast<unsigned char>(value));
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

bool parse_mac_text(std::string_view text, LinkAddress& out) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    int hi = hex_digit_value(text[3 * i]);
    int lo = hex_digit_value(text[3 * i + 1]);
    // Seventeen characters are six digit pairs joined by five colons; no separator is checked
    // after the last pair. out may be partly written when this returns false.
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::string> read_text_file(const char* path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The rtnetlink neighbour table; none when the kernel does not answer.
std::optional<std::vector<RoutingSnapshot::Neighbour>> dump_netlink_neighbours() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::nullopt;
  // The one-second receive timeout makes a silent kernel end recv with an error, which gives none
  // below instead of blocking forever.
  timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  // A dump request for every neighbour; AF_UNSPEC asks for IPv4 and IPv6 entries alike. The
  // sequence number is not checked on replies.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_UNSPEC;
  // A zeroed netlink address with port id 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry_eintr([&] {
        return ::sendto(fd.get(), &request, request.header.nlmsg_len, 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      }) < 0) {
    return std::nullopt;
  }

  std::vector<RoutingSnapshot::Neighbour> neighbours;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(fd.get(), buffer.data(), buffer.size(), 0); });
    // A timeout, error or zero-length read discards what was already collected and gives none.
    if (n <= 0) return std::nullopt;
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); netlink_message_fits(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      // The dump spans several recv batches and ends only at NLMSG_DONE; an error message voids
      // the whole dump.
      if (h->nlmsg_type == NLMSG_DONE) return neighbours;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
      // Attributes start after the aligned ndmsg and fill the rest of the message.
      int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      RoutingSnapshot::Neighbour entry;
      bool have_link = false;
      for (auto* a =
               reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        size_t len = RTA_PAYLOAD(a);
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
        // Destinations of other sizes and link addresses of other lengths are ignored; a repeated
        // attribute overwrites the earlier one.
        if (a->rta_type == NDA_DST && (len == 4 || len == 16)) {
          entry.address.assign(data, data + len);
        } else if (a->rta_type == NDA_LLADDR && len == 6) {
          std::memcpy(entry.link.data(), data, 6);
          have_link = true;
        }
      }
      char name[IF_NAMESIZE] = {};
      // Entries lacking a link address or a destination, or whose interface index has no name, are
      // skipped.
      if (!have_link || entry.address.empty() ||
          ::if_indextoname(static_cast<unsigned>(nd->ndm_ifindex), name) == nullptr) {
        continue;
      }
      entry.interface = name;
      neighbours.push_back(std::move(entry));
    }
  }
}

}  // namespace

std::optional<std::vector<RoutingSnapshot::Gateway>> parse_ipv4_default_gateways(
    std::string_view proc_net_route) {
  std::vector<std::string_view> lines = split_lines(proc_net_route);
  if (lines.empty()) return std::nullopt;
  std::vector<RoutingSnapshot::Gateway> gateways;
  // Index 0 is the header line. Fields used: 0 interface, 1 destination, 2 gateway, 3 flags, 7
  // mask.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = split_fields(lines[i]);
    uint32_t destination, gateway, flags, mask;
    if (f.size() < 8 || !parse_hex32(f[1], destination) || !parse_hex32(f[2], gateway) ||
        !parse_hex32(f[3], flags) || !parse_hex32(f[7], mask)) {
      return std::nullopt;
    }
    // Only default routes count: up, through a gateway, with destination and mask both zero.
    if ((flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) continue;
    if (destination != 0 || mask != 0) continue;
    RoutingSnapshot::Gateway g;
    g.interface = std::string(f[0]);
    g.address.resize(4);
    std::memcpy(g.address.data(), &gateway, 4);  // the table holds host byte order
    gateways.push_back(std::move(g));
  }
  return gateways;
}

std::optional<std::vector<RoutingSnapshot::Gateway>> parse_ipv6_default_gateways(
    std::string_view proc_net_ipv6_route) {
  std::vector<RoutingSnapshot::Gateway> gateways;
  // This table has no header, so empty text gives an empty list rather than none. Fields used: 0
  // destination, 1 prefix length, 4 next hop, 8 flags, 9 interface.
  for (std::string_view line : split_lines(proc_net_ipv6_route)) {
    std::vector<std::string_view> f = split_fields(line);
    std::vector<unsigned char> destination, next_hop;
    uint32_t prefix, flags;
    if (f.size() < 10 || !parse_hex128(f[0], destination) || !parse_hex32(f[1], prefix) ||
        !parse_hex128(f[4], next_hop) || !parse_hex32(f[8], flags)) {
      return std::nullopt;
    }
    if ((flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) continue;
    if (prefix != 0 || !all_zero(destination)) continue;
    gateways.push_back({std::string(f[9]), std::move(next_hop)});
  }
  return gateways;
}

std::optional<std::vector<RoutingSnapshot::Neighbour>> parse_arp_neighbours(
    std::string_view proc_net_arp) {
  std::vector<std::string_view> lines = split_lines(proc_net_arp);
  if (lines.empty()) return std::nullopt;
  std::vector<RoutingSnapshot::Neighbour> neighbours;
  // Fields used: 0 IPv4 text, 1 hardware type with a "0x" prefix, 3 MAC, 5 device.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = split_fields(lines[i]);
    uint32_t hw_type;
    RoutingSnapshot::Neighbour n;
    if (f.size() < 6 || !parse_ipv4_text(f[0], n.address) || !f[1].starts_with("0x") ||
        !parse_hex32(f[1].substr(2), hw_type)) {
      return std::nullopt;
    }
    // Other hardware types or an unparseable MAC skip only that entry instead of failing the
    // table.
    if (hw_type != 1 || !parse_mac_text(f[3], n.link)) continue;
    n.interface = std::string(f[5]);
    neighbours.push_back(std::move(n));
  }
  return neighbours;
}

std::optional<RoutingSnapshot> read_routing_snapshot() {
  std::optional<std::string> route = read_text_file("/proc/net/route");
  if (!route) return std::nullopt;
  auto v4 = parse_ipv4_default_gateways(*route);
  if (!v4) return std::nullopt;
  RoutingSnapshot snapshot;
  snapshot.gateways = std::move(*v4);
  // An unreadable IPv6 table is passed over, but a readable one that fails to parse voids the
  // whole snapshot.
  if (std::optional<std::string> route6 = read_text_file("/proc/net/ipv6_route")) {
    auto v6 = parse_ipv6_default_gateways(*route6);
    if (!v6) return std::nullopt;
    snapshot.gateways.insert(snapshot.gateways.end(), v6->begin(), v6->end());
  }
  // With no gateway, both neighbour sources are skipped.
  if (snapshot.gateways.empty()) return snapshot;
  if (std::optional<std::string> arp = read_text_file("/proc/net/arp")) {
    // ARP read or parse failures leave the neighbours empty without failing the snapshot.
    if (auto entries = parse_arp_neighbours(*arp)) {
      snapshot.neighbours = std::move(*entries);
    }
  }
  if (auto entries = dump_netlink_neighbours()) {
    // Netlink entries are appended with no deduplication, so an IPv4 neighbour may appear once
    // from ARP and once from netlink.
    snapshot.neighbours.insert(snapshot.neighbours.end(), entries->begin(), entries->end());
  }
  return snapshot;
}

}  // namespace vez::platform
