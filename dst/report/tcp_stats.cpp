// Linux reports a socket's TCP statistics through getsockopt(TCP_INFO),
// whose structure has grown over kernel versions: an older kernel returns
// a shorter structure. A member is therefore taken only when the returned
// length covers it whole, so that a value the kernel did not report stays
// absent instead of reading as zero. The congestion window is reported in
// segments and converted to bytes with the sending segment size.
#include "report/tcp_stats.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vez {
namespace {

constexpr socklen_t kCongestionNameMax = 16;  // the kernel's limit on algorithm names

template <typename T>
std::optional<uint64_t> member(const unsigned char* info, size_t length, size_t offset) {
  if (length < offset + sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, info + offset, sizeof(T));
  return static_cast<uint64_t>(value);
}

#define VEZ_TCPI(name) member<decltype(tcp_info::name)>(bytes, length, offsetof(tcp_info, name))

}  // namespace

TcpSocketStats tcp_socket_stats_from_info(const void* info, size_t length,
                                          std::optional<std::string> congestion_control) {
  const auto* bytes = static_cast<const unsigned char*>(info);
  TcpSocketStats out;
  out.congestion_control = std::move(congestion_control);
  out.bytes_sent = VEZ_TCPI(tcpi_bytes_sent);
  out.bytes_retransmitted = VEZ_TCPI(tcpi_bytes_retrans);
  out.segments_sent = VEZ_TCPI(tcpi_segs_out);
  out.segments_received = VEZ_TCPI(tcpi_segs_in);
  out.retransmissions = VEZ_TCPI(tcpi_total_retrans);
  out.rtt_us = VEZ_TCPI(tcpi_rtt);
  out.rtt_variance_us = VEZ_TCPI(tcpi_rttvar);
  out.min_rtt_us = VEZ_TCPI(tcpi_min_rtt);
  std::optional<uint64_t> cwnd = VEZ_TCPI(tcpi_snd_cwnd);
  std::optional<uint64_t> mss = VEZ_TCPI(tcpi_snd_mss);
  if (cwnd && mss) out.send_cwnd_bytes = *cwnd * *mss;
  out.delivery_rate = VEZ_TCPI(tcpi_delivery_rate);
  out.busy_time_us = VEZ_TCPI(tcpi_busy_time);
  out.receive_window_limited_us = VEZ_TCPI(tcpi_rwnd_limited);
  out.send_buffer_limited_us = VEZ_TCPI(tcpi_sndbuf_limited);
  out.ecn_ce_delivered = VEZ_TCPI(tcpi_delivered_ce);
  return out;
}

std::optional<TcpSocketStats> sample_tcp_connection_info(int fd) {
  struct tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  std::optional<std::string> congestion;
  char name[kCongestionNameMax + 1] = {};
  socklen_t name_length = kCongestionNameMax;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &name_length) == 0) {
    congestion = std::string(name, strnlen(name, name_length));
    if (congestion->empty()) congestion.reset();
  }
  return tcp_socket_stats_from_info(&info, length, std::move(congestion));
}

}  // namespace vez
