/*
 * Checks that decode_tcp_info reports a counter only when the record length covers its field, and
 * that read_tcp_info works on a loopback TCP connection but gives nothing for a pipe.
 */
#include "platform/tcp_info.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>

#include <cstddef>

#include "testing/loopback.h"

namespace vez::platform {
namespace {

TEST(TcpInfo, ACounterIsPresentOnlyWhenTheRecordCoversIt) {
  struct tcp_info info {};
  info.tcpi_rtt = 1500;
  info.tcpi_rttvar = 300;
  info.tcpi_snd_cwnd = 10;
  info.tcpi_snd_mss = 1448;
  info.tcpi_bytes_sent = 4096;
  // An older kernel's record that ends after the total retransmissions.
  const size_t short_length = offsetof(struct tcp_info, tcpi_total_retrans) + 4;
  TcpInfo old = decode_tcp_info(&info, short_length);
  EXPECT_EQ(old.rtt_us, 1500u);
  EXPECT_EQ(old.rtt_variance_us, 300u);
  // The window in bytes is segments times MSS: 10 × 1448 = 14480.
  EXPECT_EQ(old.send_cwnd_bytes, 14'480u);
  // These fields lie past tcpi_total_retrans, beyond the short record, so they stay empty.
  EXPECT_FALSE(old.bytes_sent.has_value());
  EXPECT_FALSE(old.delivery_rate.has_value());
  EXPECT_FALSE(old.min_rtt_us.has_value());
  TcpInfo full = decode_tcp_info(&info, sizeof info);
  EXPECT_EQ(full.bytes_sent, 4096u);
}

TEST(TcpInfo, ALoopbackConnectionReportsItsCounters) {
  auto listener = testing::listen_loopback();
  auto client = testing::connect_loopback(listener.port);
  auto server = testing::accept_loopback(listener);
  ASSERT_TRUE(client.valid() && server.valid());
  auto info = read_tcp_info(client.get());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->rtt_us.has_value());
  ASSERT_TRUE(info->congestion_control.has_value());
  EXPECT_FALSE(info->congestion_control->empty());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is not a TCP socket, so no record comes back.
  EXPECT_FALSE(read_tcp_info(pipe_fds[0]).has_value());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace vez::platform
