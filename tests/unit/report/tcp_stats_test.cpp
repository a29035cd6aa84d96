/*
 * Tests the TCP statistics sampler. tcp_socket_stats_from_info turns a kernel tcp_info of a given
 * returned length into TcpSocketStats with optional fields, and sample_tcp_connection_info fills
 * one from a socket descriptor. The first test builds tcp_info by hand and checks that each field
 * appears only when the length covers its kernel member. The others use a loopback connection, a
 * closed descriptor, a Unix socket and -1.
 */
#include "report/tcp_stats.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>

#include "platform/fd_io.h"
#include "testing/loopback.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// One stat under test: its name, the byte offset just past the kernel member it reads, a pointer
// to its TcpSocketStats member, and the value expected from the hand-filled tcp_info.
struct Field {
  const char* name;
  size_t end;  // offset just past the kernel member
  std::optional<uint64_t> TcpSocketStats::*stat;
  uint64_t expected;
};

// The byte offset one past a tcp_info member; a 4-byte member at offset 8 gives 12.
#define VEZ_END(member) (offsetof(tcp_info, member) + sizeof(tcp_info::member))

// Each tcp_info member gets a distinct value, so a stat read from the wrong member would not match
// its expected value.
TEST(TcpStats, EachFieldOnlyWhenTheReturnedLengthCoversIt) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  info.tcpi_bytes_sent = 1001;
  info.tcpi_bytes_retrans = 1002;
  info.tcpi_segs_out = 1003;
  info.tcpi_segs_in = 1004;
  info.tcpi_total_retrans = 1005;
  info.tcpi_rtt = 3000;
  info.tcpi_rttvar = 1007;
  info.tcpi_min_rtt = 1008;
  info.tcpi_snd_cwnd = 10;
  info.tcpi_snd_mss = 1448;
  info.tcpi_delivery_rate = 1010;
  info.tcpi_busy_time = 1011;
  info.tcpi_rwnd_limited = 1012;
  info.tcpi_sndbuf_limited = 1013;
  info.tcpi_delivered_ce = 1014;
  const Field fields[] = {
      {"bytes_sent", VEZ_END(tcpi_bytes_sent), &TcpSocketStats::bytes_sent, 1001},
      {"bytes_retransmitted", VEZ_END(tcpi_bytes_retrans), &TcpSocketStats::bytes_retransmitted,
       1002},
      {"segments_sent", VEZ_END(tcpi_segs_out), &TcpSocketStats::segments_sent, 1003},
      {"segments_received", VEZ_END(tcpi_segs_in), &TcpSocketStats::segments_received, 1004},
      {"retransmissions", VEZ_END(tcpi_total_retrans), &TcpSocketStats::retransmissions, 1005},
      {"rtt_us", VEZ_END(tcpi_rtt), &TcpSocketStats::rtt_us, 3000},
      {"rtt_variance_us", VEZ_END(tcpi_rttvar), &TcpSocketStats::rtt_variance_us, 1007},
      {"min_rtt_us", VEZ_END(tcpi_min_rtt), &TcpSocketStats::min_rtt_us, 1008},
      {"send_cwnd_bytes", std::max(VEZ_END(tcpi_snd_cwnd), VEZ_END(tcpi_snd_mss)),
       &TcpSocketStats::send_cwnd_bytes, 14480},
      {"delivery_rate", VEZ_END(tcpi_delivery_rate), &TcpSocketStats::delivery_rate, 1010},
      {"busy_time_us", VEZ_END(tcpi_busy_time), &TcpSocketStats::busy_time_us, 1011},
      {"receive_window_limited_us", VEZ_END(tcpi_rwnd_limited),
       &TcpSocketStats::receive_window_limited_us, 1012},
      {"send_buffer_limited_us", VEZ_END(tcpi_sndbuf_limited),
       &TcpSocketStats::send_buffer_limited_us, 1013},
      {"ecn_ce_delivered", VEZ_END(tcpi_delivered_ce), &TcpSocketStats::ecn_ce_delivered, 1014},
  };
  for (const Field& f : fields) {
    TcpSocketStats whole = tcp_socket_stats_from_info(&info, f.end, std::nullopt);
    EXPECT_EQ(whole.*f.stat, f.expected) << f.name;
    // One byte short of the member's end leaves that stat empty, so a partly covered member never
    // counts.
    TcpSocketStats short_by_one = tcp_socket_stats_from_info(&info, f.end - 1, std::nullopt);
    EXPECT_EQ(short_by_one.*f.stat, std::nullopt) << f.name;
  }
  // A length of 0 leaves every numeric stat empty, and only the passed congestion control name is
  // kept.
  TcpSocketStats none = tcp_socket_stats_from_info(&info, 0, "cubic");
  EXPECT_EQ(none, TcpSocketStats{.congestion_control = "cubic"});
}

// Reads the first word of the system's default congestion control setting, or an empty string if
// it cannot be read.
std::string default_congestion_control() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  in >> name;
  return name;
}

TEST(TcpStats, LoopbackSocketFillsEveryField) {
  testing::LoopbackListener listener = testing::listen_loopback();
  platform::UniqueFd client = testing::connect_loopback(listener.port);
  platform::UniqueFd server = testing::accept_loopback(listener);
  ASSERT_TRUE(client && server);
  // 200000 bytes are sent and all read on the server side, so the send and receive counters have
  // moved before sampling.
  std::string payload(200000, 'x');
  ASSERT_OK(platform::write_all(client.get(), payload));
  std::string received;
  char buf[65536];
  while (received.size() < payload.size()) {
    ssize_t n = ::read(server.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  std::optional<TcpSocketStats> stats = sample_tcp_connection_info(client.get());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->congestion_control, default_congestion_control());
  for (auto field : {&TcpSocketStats::bytes_sent, &TcpSocketStats::bytes_retransmitted,
                     &TcpSocketStats::segments_sent, &TcpSocketStats::segments_received,
                     &TcpSocketStats::retransmissions, &TcpSocketStats::rtt_us,
                     &TcpSocketStats::rtt_variance_us, &TcpSocketStats::min_rtt_us,
                     &TcpSocketStats::send_cwnd_bytes, &TcpSocketStats::delivery_rate,
                     &TcpSocketStats::busy_time_us, &TcpSocketStats::receive_window_limited_us,
                     &TcpSocketStats::send_buffer_limited_us, &TcpSocketStats::ecn_ce_delivered}) {
    EXPECT_TRUE((*stats.*field).has_value());
  }
  // bytes_sent counts at least every payload byte sent on this connection.
  EXPECT_GE(*stats->bytes_sent, payload.size());
  EXPECT_GT(*stats->segments_sent, 0u);
  EXPECT_GT(*stats->send_cwnd_bytes, 0u);
  std::optional<TcpSocketStats> other_end = sample_tcp_connection_info(server.get());
  ASSERT_TRUE(other_end.has_value());
  EXPECT_GT(*other_end->segments_received, 0u);
}

TEST(TcpStats, NothingForClosedOrNonTcpDescriptors) {
  testing::LoopbackListener listener = testing::listen_loopback();
  platform::UniqueFd client = testing::connect_loopback(listener.port);
  // release stops UniqueFd from closing the descriptor again, so after the close the number refers
  // to no open socket.
  int fd = client.release();
  ::close(fd);
  EXPECT_EQ(sample_tcp_connection_info(fd), std::nullopt);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A Unix stream socket is not TCP, so no stats are returned.
  EXPECT_EQ(sample_tcp_connection_info(pair[0]), std::nullopt);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(sample_tcp_connection_info(-1), std::nullopt);
}

}  // namespace
}  // namespace vez
