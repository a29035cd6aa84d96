// The statistics of one TCP socket, from the kernel's TCP_INFO record and
// its congestion-control name.
//
// The kernel returns as much of its record as it has; a counter is present
// only when the returned length covers it, so an older kernel simply yields
// fewer counters. Any thread may call these; they only read the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vez::platform {

struct TcpInfo {
  std::optional<std::string> congestion_control;
  std::optional<uint64_t> bytes_sent;
  std::optional<uint64_t> bytes_retransmitted;
  std::optional<uint64_t> segments_sent;
  std::optional<uint64_t> segments_received;
  std::optional<uint64_t> retransmissions;
  std::optional<uint64_t> rtt_us;
  std::optional<uint64_t> rtt_variance_us;
  std::optional<uint64_t> min_rtt_us;
  std::optional<uint64_t> send_cwnd_bytes;  // congestion window (segments) times the MSS
  std::optional<uint64_t> delivery_rate;    // bytes per second
  std::optional<uint64_t> busy_time_us;
  std::optional<uint64_t> receive_window_limited_us;
  std::optional<uint64_t> send_buffer_limited_us;
  std::optional<uint64_t> ecn_ce_delivered;
};

// Nothing when the descriptor is not a TCP socket or the query fails.
std::optional<TcpInfo> read_tcp_info(int fd);

// The decoding of a raw TCP_INFO record of `length` bytes (for tests).
TcpInfo decode_tcp_info(const void* record, size_t length);

}  // namespace vez::platform
