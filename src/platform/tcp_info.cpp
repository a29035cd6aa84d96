/*
 * Turns a kernel TCP_INFO record into a TcpInfo whose counters are set only when the returned
 * bytes cover them, and adds the congestion-control name from a second socket query. read_tcp_info
 * passes the length the kernel reported to decode_tcp_info, which tests can also feed raw bytes.
 */
#include "platform/tcp_info.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vez::platform {
namespace {

// The field of `info` when the first `length` bytes cover it.
#define VEZ_TCPI(field) \
  (offsetof(struct tcp_info, field) + sizeof(info.field) <= length \
       ? std::optional<uint64_t>(info.field)                       \
       : std::nullopt)

}  // namespace

TcpInfo decode_tcp_info(const void* record, size_t length) {
  struct tcp_info info {};
  // Clamping keeps memcpy inside info; any uncopied tail stays zero, and VEZ_TCPI leaves those
  // fields empty.
  length = std::min(length, sizeof(info));
  std::memcpy(&info, record, length);
  TcpInfo out;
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
  // Both fields are needed: a window of 10 segments and an MSS of 1448 give 14480 bytes.
  if (cwnd && mss) out.send_cwnd_bytes = *cwnd * *mss;
  out.delivery_rate = VEZ_TCPI(tcpi_delivery_rate);
  out.busy_time_us = VEZ_TCPI(tcpi_busy_time);
  out.receive_window_limited_us = VEZ_TCPI(tcpi_rwnd_limited);
  out.send_buffer_limited_us = VEZ_TCPI(tcpi_sndbuf_limited);
  out.ecn_ce_delivered = VEZ_TCPI(tcpi_delivered_ce);
  return out;
}

#undef VEZ_TCPI

std::optional<TcpInfo> read_tcp_info(int fd) {
  struct tcp_info info {};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  TcpInfo out = decode_tcp_info(&info, length);
  char name[16] = {};  // the kernel's longest congestion-control name
  socklen_t name_length = sizeof(name);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &name_length) == 0) {
    // The name ends at the first NUL or at name_length, whichever comes first.
    out.congestion_control = std::string(name, strnlen(name, name_length));
  }
  return out;
}

}  // namespace vez::platform
