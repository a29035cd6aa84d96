// Linux reports an interface's nominal speed in sysfs (Mbit/s, -1 without a
// link) and an IPv6 address's state (tentative, failed duplicate address
// detection, deprecated) in /proc/net/if_inet6, one address per line as 32
// hex digits followed by the index, prefix length, scope, flags and name.
// Reading those files needs no privilege and no netlink socket, and both
// roots can be pointed at a prepared tree in tests.
#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/text.h"
#include "platform/fd_io.h"

namespace vez::platform {
namespace {

// Read without a lock by interface_link_speed_mbps, so replacing it through
// set_sysfs_root_for_testing is only for when no other thread uses this module; the static is
// built on first use.
std::string& sysfs_root() {
  static std::string root = "/sys";
  return root;
}
// Read the same way by list_interface_addresses and replaced by set_procfs_root_for_testing.
std::string& procfs_root() {
  static std::string root = "/proc";
  return root;
}

// Any open or read failure gives nullopt, and UniqueFd closes the descriptor on every return path.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  auto text = read_to_end(owned.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Strips only spaces, tabs and newlines from both ends, so the "1000\n" a sysfs file holds becomes
// "1000"; a carriage return or other whitespace stays and later fails parsing.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// lstat does not follow a final symlink, so a dangling link counts as present; only existence is
// tested, not the entry's type.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The 32 hex digits if_inet6 writes for an address.
std::optional<std::string> if_inet6_hex(std::string_view address) {
  // inet_pton accepts every IPv6 text form, so "::1" and "0:0:0:0:0:0:0:1" give the same 16 bytes
  // and the same 32 hex digits; the copy supplies the NUL terminator inet_pton needs.
  in6_addr a{};
  std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  return encode_hex_lowercase(a.s6_addr);
}

}  // namespace

// An empty root restores "/sys"; any other root is put in front of paths such as
// "/class/net/eth0/speed" exactly as given.
void set_sysfs_root_for_testing(std::string root) {
  sysfs_root() = root.empty() ? "/sys" : std::move(root);
}
void set_procfs_root_for_testing(std::string root) {
  procfs_root() = root.empty() ? "/proc" : std::move(root);
}

double interface_link_speed_mbps(std::string_view name) {
  // An interface name fits IFNAMSIZ (16 bytes with its NUL), so a longer one names nothing;
  // refusing "/", "." and ".." keeps the name a single entry inside class/net instead of a path
  // that leads elsewhere.
  if (name.empty() || name.size() > 15 || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return 0.0;
  }
  const std::string dir = sysfs_root() + "/class/net/" + std::string(name);
  // A wireless device is recognised by either entry in its sysfs directory and gives 0.0 without
  // its speed file being read.
  if (path_exists(dir + "/wireless") || path_exists(dir + "/phy80211")) return 0.0;
  auto text = read_small_file(dir + "/speed");
  if (!text) return 0.0;
  std::string_view digits = trim(*text);
  int64_t speed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), speed);
  // The whole trimmed text must parse: "1000" gives 1000.0, "-1" (no link) parses but fails speed
  // <= 0, "1000 Mb" fails the end check, and an empty file or a value past int64_t range fails
  // from_chars.
  if (ec != std::errc() || end != digits.data() + digits.size() || speed <= 0) return 0.0;
  return static_cast<double>(speed);
}

std::optional<uint32_t> ipv6_flags_from_if_inet6(std::string_view listing, std::string_view address,
                                                 std::string_view interface) {
  // Text that is not IPv6 can match no line, so there is nothing to scan for.
  auto hex = if_inet6_hex(address);
  if (!hex) return std::nullopt;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    // A last line without a newline is still read, and npos then ends the loop; blank lines give
    // no fields and are skipped.
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    // address index prefix scope flags name
    std::string_view fields[6];
    size_t count = 0;
    // Splits on runs of spaces or tabs, trimming first to drop the separator substr(sp) leaves in
    // front; at most six fields are taken, so text after the name is ignored.
    while (count < 6) {
      line = trim(line);
      if (line.empty()) break;
      size_t sp = line.find_first_of(" \t");
      fields[count++] = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    }
    // A line with fewer than six fields is skipped, and both the address digits and the interface
    // name must match, so the same address listed under another interface is passed over.
    if (count != 6 || fields[0] != *hex || fields[5] != interface) continue;
    uint32_t flags = 0;
    // The flags field is plain hex without a "0x" prefix: "c0" parses to 192.
    auto [end, ec] =
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), flags, 16);
    // A matching line with malformed flags ends the search with none instead of looking for a
    // later match; list_interface_addresses then marks the address unusable.
    if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;
    return flags;
  }
  return std::nullopt;
}

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // On failure no list was handed out, so there is nothing to free.
  if (::getifaddrs(&list) != 0) return out;
  // The listing is read at most once per call, lazily at the first IPv6 entry, so a host with only
  // IPv4 addresses never opens it; a failed read stays nullopt and is not retried.
  std::optional<std::string> if_inet6;
  bool if_inet6_read = false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address, or of another family such as AF_PACKET, are left out.
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.interface = entry->ifa_name;
    a.family = family;
    // Only IFF_UP is looked at, so an interface that is up without a carrier still counts as up.
    a.up = (entry->ifa_flags & IFF_UP) != 0;
    // INET6_ADDRSTRLEN also fits any IPv4 text; the zeroed buffer leaves an empty address if
    // inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    // inet_ntop writes no zone, which is the form if_inet6_hex parses for the lookup.
    a.address = text;
    if (family == AF_INET6) {
      if (!if_inet6_read) {
        if_inet6 = read_small_file(procfs_root() + "/net/if_inet6");
        if_inet6_read = true;
      }
      std::optional<uint32_t> flags;
      if (if_inet6) flags = ipv6_flags_from_if_inet6(*if_inet6, a.address, a.interface);
      // Set when the flags are missing (no listing, no matching row, bad field) or any
      // kUnusableIpv6Flags bit is present, e.g. 0x20; IPv4 entries keep false.
      a.unusable = !flags || (*flags & kUnusableIpv6Flags) != 0;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

// ---------------------------------------------------------------------------

uint16_t SocketAddress::port() const {
  // Ports are stored in network byte order, so ntohs gives the host value; any other family gives
  // 0.
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
                sizeof text);
    return text;
  }
  if (family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string host = text;
    // Only a nonzero scope id is appended, as a number and not an interface name: fe80::1 on scope
    // 2 gives "fe80::1%2".
    if (in6->sin6_scope_id != 0) {
      host.push_back('%');
      host.append(std::to_string(in6->sin6_scope_id));
    }
    return host;
  }
  // Any other family, including a default-constructed SocketAddress, gives an empty host.
  return {};
}

std::string SocketAddress::text() const {
  const std::string h = host();
  // Brackets keep the IPv6 colons apart from the port; an address of another family gives ":0".
  if (family() == AF_INET6) return "[" + h + "]:" + std::to_string(port());
  return h + ":" + std::to_string(port());
}

bool SocketAddress::same_as(const SocketAddress& other) const {
  // Compares fields instead of raw storage, so padding such as sin_zero and the length member play
  // no part; an unknown family is never equal, not even to itself.
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    // Two IPv6 addresses that differ only in flow information or scope id count as different.
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

std::optional<SocketAddress> parse_ip_address(std::string_view text, uint16_t port) {
  // The copy gives inet_pton its NUL terminator.
  std::string s(text);
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, s.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  // Zeroes storage again before the IPv6 attempt, so flow information and scope id start at 0 and
  // the result carries no zone.
  out = SocketAddress{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, s.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, uint16_t port) {
  // Any family, TCP stream sockets only, so each address comes back once rather than once per
  // socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  // The port goes in as decimal service text, so getaddrinfo writes it into every address; port 0
  // is "0".
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &result);
  if (rc != 0) {
    // EAI_SYSTEM keeps its cause in errno; every other code has its own text from gai_strerror.
    std::string cause = rc == EAI_SYSTEM ? describe_os_error(errno) : ::gai_strerror(rc);
    return fail(Error(cause).context("cannot resolve " + host_text));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Entries of other families or too long for sockaddr_storage are dropped, so success can carry
    // an empty vector.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(result);
  return out;
}

Status set_tcp_congestion(int fd, std::string_view name) {
  const std::string text(name);
  // The option takes the name bytes with an explicit length and no NUL.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, text.data(),
                   static_cast<socklen_t>(text.size())) != 0) {
    // The distinct kind lets callers tell a refused algorithm from other failures.
    return fail(Error::last_os("TCP congestion control " + text + " was refused")
                    .set_kind(ErrorKind::kTcpCongestion));
  }
  return {};
}

std::optional<std::string> tcp_congestion(int fd) {
  char name[64] = {};
  // Passing one byte less than the buffer leaves room for a NUL; strnlen then stops at the
  // kernel's terminator or at the returned length, whichever comes first.
  socklen_t length = sizeof name - 1;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return std::nullopt;
  std::string out(name, strnlen(name, length));
  // An empty name is reported as none.
  if (out.empty()) return std::nullopt;
  return out;
}

Status set_tcp_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail_last_os("TCP_NODELAY");
  }
  return {};
}

Status set_tcp_stall_limit(int fd, std::chrono::seconds limit) {
  // Limits below 1 s become 1 s. Worked numbers: 30 s gives idle 10 s, interval 5 s, 3 probes and
  // a 30000 ms user timeout; 2 s gives idle 1, interval 1 (both floored at 1) and 2000 ms.
  const int seconds = static_cast<int>(std::max<int64_t>(1, limit.count()));
  const int idle = std::max(1, seconds / 3);
  const int interval = std::max(1, seconds / 6);
  const int probes = 3;
  const unsigned user_timeout = static_cast<unsigned>(seconds) * 1000u;
  int one = 1;
  // Options are set in this order and the first refusal returns at once, leaving the options
  // before it in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    return fail_last_os("SO_KEEPALIVE");
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
    return fail_last_os("TCP_KEEPIDLE");
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    return fail_last_os("TCP_KEEPINTVL");
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return fail_last_os("TCP_KEEPCNT");
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
    return fail_last_os("TCP_USER_TIMEOUT");
  }
  return {};
}

std::optional<uint64_t> tcp_peer_silence_ms(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A kernel that fills a shorter tcp_info than this build knows may leave out tcpi_last_ack_recv,
  // so a length not covering it gives none.
  if (length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv) {
    return std::nullopt;
  }
  // Both fields are milliseconds since the last data and since the last acknowledgement, so the
  // smaller is the time since either arrived.
  return std::min<uint64_t>(info.tcpi_last_data_recv, info.tcpi_last_ack_recv);
}

Result<UniqueFd> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout,
                             std::optional<std::string_view> congestion) {
  // Non-blocking so the connect can be bounded by poll; it is made blocking again before return.
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail_last_os();
  UniqueFd socket(fd);
  // Setting the algorithm first means a refusal fails before any connection attempt.
  if (congestion) VEZ_TRY(set_tcp_congestion(fd, *congestion));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  // After EINTR a non-blocking connect carries on in the background, so it is waited for like
  // EINPROGRESS; an immediate success (rc 0) skips the wait.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return fail_last_os();
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The remaining time is recomputed on every pass, so repeats after EINTR never stretch the
    // total wait past the deadline; a past deadline polls once with 0, which is also what a zero
    // timeout does.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_last_os();
      if (n == 0) return fail(Error::io(ErrorKind::kTimedOut, "connection timed out"));
      break;
    }
    // Readiness only means the attempt ended; SO_ERROR says whether it succeeded, for example
    // ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail_last_os();
    if (error != 0) return fail_os(error);
  }
  // Clears only O_NONBLOCK, keeping the other status flags.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_last_os();
  return socket;
}

Result<UniqueFd> listen_tcp_wildcard(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail_last_os();
  UniqueFd socket(fd);
  int one = 1;
  // Set before bind so a port still held by a closed connection in TIME_WAIT can be bound again.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_last_os();
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    // IPv6-only, so this socket does not also take IPv4 connections and an IPv4 listener can share
    // the port.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail_last_os();
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    length = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail_last_os();
  // Port 0 lets the kernel choose; local_address then tells which port was given.
  if (::listen(fd, 128) != 0) return fail_last_os();
  return socket;
}

Result<SocketAddress> local_address(int fd) {
  SocketAddress a;
  // The length is in-out: the buffer size goes in and the kernel writes the real address length
  // back.
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return fail_last_os();
  }
  return a;
}

Result<SocketAddress> peer_address(int fd) {
  SocketAddress a;
  // Same in-out length; a socket with no peer fails here with the OS error.
  a.length = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return fail_last_os();
  }
  return a;
}

}  // namespace vez::platform
