/*
 * Test helpers for loopback TCP. listen_loopback binds a kernel-chosen port. connect_loopback and
 * accept_loopback complete a connection to it. Failures are recorded as non-fatal gtest
 * expectations, and each helper still returns its descriptor.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vez::testing {
namespace {

sockaddr_in loopback_address(in_port_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is stored as given, in network byte order; callers pass the sin_port read back from
  // getsockname.
  addr.sin_port = port;
  return addr;
}

}  // namespace

LoopbackListener listen_loopback() {
  LoopbackListener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(l.fd.valid());
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in addr = loopback_address(0);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(l.fd.get(), 128), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Kept in network byte order, ready for connect_loopback.
  l.port = addr.sin_port;
  return l;
}

platform::UniqueFd connect_loopback(in_port_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback_address(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

platform::UniqueFd accept_loopback(const LoopbackListener& listener) {
  // The peer address is not needed, so both address arguments are null.
  platform::UniqueFd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  return fd;
}

}  // namespace vez::testing
