/*
 * Tests the Unix socket helpers. These cover messages that carry a payload plus SCM_RIGHTS
 * descriptors, with a limit on descriptor count and refusal of other ancillary data. They also
 * cover peer credentials, socket timeouts, exact reads, whole writes and socket path length.
 * SocketPair gives a connected stream pair owned by UniqueFd. WatchedPipe lets a test check
 * whether every copy of a pipe end has been closed.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "testing/watched_pipe.h"

namespace vez::platform {
namespace {

using vez::testing::WatchedPipe;

// A constructor cannot use ASSERT_*, so a failed socketpair aborts the test binary instead.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Sends one byte with `count` copies of `fd`, bypassing our own limits.
void send_raw_descriptors(int socket, int fd, size_t count) {
  // The control buffer is sized with CMSG_SPACE for `count` ints and holds a single SCM_RIGHTS
  // header of CMSG_LEN length. The receiver gets one new descriptor per copy of `fd`.
  std::vector<int> fds(count, fd);
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * count));
  unsigned char byte = 'x';
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * count);
  // An ASSERT in a void helper only returns from the helper; the calling test carries on.
  ASSERT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), 1);
}

std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Three descriptors are sent, one of them repeated. Each arrives as its own descriptor at 3 or
// above, with FD_CLOEXEC set.
TEST(DescriptorMessageTest, CarriesPayloadAndDescriptorsCloseOnExec) {
  SocketPair pair;
  WatchedPipe pipe;
  const int fds[3] = {pipe.write_end.get(), pipe.write_end.get(), pipe.read_end.get()};
  ASSERT_OK(send_descriptor_message(pair.a.get(), bytes("hello"), fds));

  auto message = recv_descriptor_message(pair.b.get(), 64);
  ASSERT_OK(message);
  EXPECT_EQ(std::string(message->payload.begin(), message->payload.end()), "hello");
  ASSERT_EQ(message->descriptors.size(), 3u);
  for (const auto& fd : message->descriptors) {
    EXPECT_GE(fd.get(), 3);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  // The received write end is a working copy of ours.
  ASSERT_EQ(::write(message->descriptors[0].get(), "z", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pipe.read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

// Four descriptors, and an empty payload with no descriptors, are both refused before anything is
// sent. The nonblocking recv ending in EAGAIN shows the peer received no byte.
TEST(DescriptorMessageTest, RefusesUnsupportedMessagesBeforeSending) {
  SocketPair pair;
  const int four[4] = {0, 1, 2, 0};
  EXPECT_ERROR_TEXT(send_descriptor_message(pair.a.get(), bytes("x"), four),
                    "unsupported descriptor message");
  EXPECT_ERROR_TEXT(send_descriptor_message(pair.a.get(), {}, {}),
                    "unsupported descriptor message");
  // Nothing reached the peer.
  ASSERT_OK(set_nonblocking(pair.b.get(), true));
  char c;
  EXPECT_EQ(::recv(pair.b.get(), &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Closing the sender makes the receiver see end-of-file, which is reported as kUnexpectedEof.
TEST(DescriptorMessageTest, PeerClosedWithoutMessage) {
  SocketPair pair;
  pair.a.reset();
  auto message = recv_descriptor_message(pair.b.get(), 16);
  EXPECT_ERROR_TEXT(message, "peer closed without a message");
  EXPECT_TRUE(message.error().is(ErrorKind::kUnexpectedEof));
}

// More descriptors than the receiver allows, whether they still fit the
// control buffer (two for one) or are truncated by the kernel (four for
// three): the message is refused and every descriptor that arrived is closed.
TEST(DescriptorMessageTest, ExcessDescriptorsAreRefusedAndClosed) {
  struct Case {
    size_t sent;
    size_t allowed;
  };
  // Besides the two cases described above, (3,1) and (5,3) send further excess descriptors.
  // all_copies_closed confirms that each descriptor received before the refusal was closed.
  for (Case c : {Case{2, 1}, Case{4, 3}, Case{3, 1}, Case{5, 3}}) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.allowed) + " allowed");
    SocketPair pair;
    WatchedPipe pipe;
    send_raw_descriptors(pair.a.get(), pipe.write_end.get(), c.sent);
    unsigned char buffer[4];
    auto received = receive_with_descriptors(pair.b.get(), buffer, c.allowed, "malformed");
    EXPECT_ERROR_TEXT(received, "malformed");
    EXPECT_TRUE(received.error().is(ErrorKind::kInvalidData));
    EXPECT_TRUE(pipe.all_copies_closed());
  }
}

TEST(DescriptorMessageTest, OtherControlMessagesAreMalformed) {
  SocketPair pair;
  int on = 1;
  // The kernel now attaches SCM_CREDENTIALS to every message.
  ASSERT_EQ(::setsockopt(pair.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  ASSERT_OK(send_descriptor_message(pair.a.get(), bytes("x"), {}));
  EXPECT_ERROR_TEXT(recv_descriptor_message(pair.b.get(), 16),
                    "descriptor message carried malformed ancillary data");
}

// Both ends of a socketpair belong to this process, so the peer's uid and pid are our own.
TEST(UnixSocketTest, PeerCredentialsAreOurs) {
  SocketPair pair;
  auto peer = peer_credentials(pair.b.get());
  ASSERT_OK(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
}

// A zero duration is refused as invalid input. With a 20 ms receive timeout and nothing sent,
// recv_exact fails with OS code EAGAIN instead of blocking forever.
TEST(UnixSocketTest, TimeoutsMustBePositiveAndEndBlockedReads) {
  SocketPair pair;
  auto zero = set_socket_timeouts(pair.b.get(), std::chrono::nanoseconds(0));
  EXPECT_ERROR_TEXT(zero, "cannot set a 0 duration timeout");
  EXPECT_TRUE(zero.error().is(ErrorKind::kInvalidInput));

  ASSERT_OK(set_socket_timeouts(pair.b.get(), std::chrono::milliseconds(20)));
  unsigned char buffer[4];
  auto read = recv_exact(pair.b.get(), buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_code(), EAGAIN);
}

// Three bytes are sent and the writer closes. The first two-byte read succeeds; the second finds
// only one byte before end-of-file and fails as kUnexpectedEof.
TEST(UnixSocketTest, ExactReadsAndWholeWrites) {
  SocketPair pair;
  ASSERT_OK(send_all(pair.a.get(), bytes("abc")));
  pair.a.reset();
  unsigned char two[2];
  ASSERT_OK(recv_exact(pair.b.get(), two));
  EXPECT_EQ(std::string(two, two + 2), "ab");
  auto rest = recv_exact(pair.b.get(), two);
  EXPECT_ERROR_TEXT(rest, "failed to fill whole buffer");
  EXPECT_TRUE(rest.error().is(ErrorKind::kUnexpectedEof));
}

// A path of 205 bytes is refused with ENAMETOOLONG before any socket is bound.
TEST(UnixSocketTest, OverlongSocketPathIsRefused) {
  auto listener = listen_unix_socket("/tmp/" + std::string(200, 'a'));
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().os_code(), ENAMETOOLONG);
}

}  // namespace
}  // namespace vez::platform
