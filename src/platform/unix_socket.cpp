// Descriptor passing, sized for Linux: a control message is CMSG_LEN(n * 4)
// bytes long and occupies CMSG_SPACE(n * 4) bytes of buffer, both larger than
// on systems with a 12-byte cmsghdr. Because CMSG_SPACE rounds up, a buffer
// sized for n descriptors can hold more, so the count is checked after the
// kernel has filled it, and a truncated control message is refused: the
// kernel then dropped descriptors we can no longer account for.
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vez::platform {
namespace {

// Rejects an empty path and any embedded NUL. A path of sizeof sun_path bytes or more fails, so
// the zeroed address always keeps a terminating NUL.
Result<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string_view::npos) return fail_os(EINVAL);
  if (path.size() >= sizeof addr.sun_path) return fail_os(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// SOCK_CLOEXEC sets close-on-exec in the same call that creates the socket, rather than in a later
// fcntl.
Result<UniqueFd> unix_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_last_os();
  return UniqueFd(fd);
}

// Room for kMaxMessageDescriptors descriptors, aligned for cmsghdr.
union ControlBuffer {
  cmsghdr align;
  unsigned char bytes[CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors)];
};

}  // namespace

Result<UniqueFd> listen_unix_socket(std::string_view path) {
  VEZ_TRY(sockaddr_un addr, unix_address(path));
  VEZ_TRY(UniqueFd fd, unix_stream_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail_last_os();
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail_last_os();
  return fd;
}

Result<UniqueFd> connect_unix_socket(std::string_view path) {
  VEZ_TRY(sockaddr_un addr, unix_address(path));
  VEZ_TRY(UniqueFd fd, unix_stream_socket());
  // connect is retried while it fails with EINTR; any other error ends the call.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return fail_last_os();
  }
  return fd;
}

Result<UniqueFd> accept_unix_connection(int listen_fd) {
  for (;;) {
    // Null address arguments: the peer's address is not wanted. SOCK_CLOEXEC marks the accepted
    // socket close-on-exec.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail_last_os();
  }
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail_last_os("read peer credentials");
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Status clear_socket_timeouts(int fd) {
  // A zeroed timeval means no timeout for both options.
  const timeval none{};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &none, sizeof none) != 0) return fail_last_os();
  }
  return {};
}

Status set_socket_timeouts(int fd, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return fail("cannot set a 0 duration timeout", ErrorKind::kInvalidInput);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // 2.5 ms gives 0 seconds and 2500 microseconds; a remainder below a microsecond is dropped.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>(micros.count());
  // Below a microsecond the kernel would read zero as "no timeout".
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail_last_os();
  }
  return {};
}

Status set_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_last_os();
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL runs only when the flag actually changes.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return fail_last_os();
  return {};
}

Status set_fd_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return fail_last_os();
  if (!(flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail_last_os();
  }
  return {};
}

Result<UniqueFd> duplicate_cloexec(int fd) {
  // Asks for the lowest free number from 3 up, so the duplicate never lands on 0, 1 or 2.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail_last_os();
  return UniqueFd(dup);
}

Status send_all(int fd, std::span<const unsigned char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    // A send of 0 bytes would otherwise loop forever.
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status recv_exact(int fd, std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    // recv returns 0 at end of stream.
    if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> send_with_descriptors(int fd, std::span<const unsigned char> payload,
                                     std::span<const int> fds) {
  // The limit keeps the control message within ControlBuffer.
  if (fds.size() > kMaxMessageDescriptors) return fail("unsupported descriptor message");
  // iovec takes a non-const pointer; sendmsg only reads the payload.
  iovec iov{const_cast<unsigned char*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ControlBuffer control{};
  // With no descriptors the message goes out with no control data at all.
  if (!fds.empty()) {
    msg.msg_control = control.bytes;
    // On 64-bit Linux, one descriptor gives cmsg_len CMSG_LEN(4) = 20 inside CMSG_SPACE(4) = 24
    // bytes of control buffer.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    // After EINTR the whole sendmsg, descriptors included, is issued again.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail_last_os();
  }
}

Result<ReceivedMessage> receive_with_descriptors(int fd, std::span<unsigned char> buffer,
                                                 size_t max_descriptors,
                                                 std::string_view malformed_message) {
  // Clamped so the requested space fits ControlBuffer.
  if (max_descriptors > kMaxMessageDescriptors) max_descriptors = kMaxMessageDescriptors;
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ControlBuffer control{};
  msg.msg_control = control.bytes;
  // Room for at least one descriptor even when none are allowed, so an unexpected descriptor
  // arrives and is counted, closed and refused.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * (max_descriptors ? max_descriptors : 1));
  ssize_t n;
  for (;;) {
    // MSG_CMSG_CLOEXEC marks every received descriptor close-on-exec as it is installed.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno != EINTR) return fail_last_os();
  }

  ReceivedMessage received;
  received.size = static_cast<size_t>(n);
  // MSG_CTRUNC means the kernel dropped control data that did not fit.
  bool malformed = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
      malformed = true;
      continue;
    }
    // A cmsg_len below the bare header counts as no data instead of wrapping around.
    size_t data_len = cmsg->cmsg_len >= CMSG_LEN(0) ? cmsg->cmsg_len - CMSG_LEN(0) : 0;
    // A 6-byte data part is malformed; the loop below still takes the one whole descriptor at
    // offset 0.
    if (data_len < sizeof(int) || data_len % sizeof(int) != 0) malformed = true;
    // Take every whole descriptor, also of a malformed message, so that each
    // one is closed.
    const unsigned char* data = CMSG_DATA(cmsg);
    for (size_t off = 0; off + sizeof(int) <= data_len; off += sizeof(int)) {
      int received_fd;
      std::memcpy(&received_fd, data + off, sizeof(int));
      // Each descriptor goes straight into a UniqueFd, so an error return closes all of them when
      // received is destroyed.
      received.descriptors.emplace_back(received_fd);
    }
  }
  // With max_descriptors 1 and two arriving, both are closed and the message is refused.
  if (malformed || received.descriptors.size() > max_descriptors) {
    return fail(Error::io(ErrorKind::kInvalidData, std::string(malformed_message)));
  }
  return received;
}

Status send_descriptor_message(int fd, std::span<const unsigned char> payload,
                               std::span<const int> fds) {
  // Checked before anything reaches the socket.
  if (payload.empty() || fds.size() > kMaxMessageDescriptors) {
    return fail("unsupported descriptor message");
  }
  VEZ_TRY(size_t sent, send_with_descriptors(fd, payload, fds));
  // A partial sendmsg is not continued; it fails as incomplete.
  if (sent != payload.size()) {
    return fail(Error::io(ErrorKind::kWriteZero, "descriptor message was sent incompletely"));
  }
  return {};
}

Result<DescriptorMessage> recv_descriptor_message(int fd, size_t max_payload) {
  DescriptorMessage message;
  // The buffer is sized to max_payload; with 0 it is empty, recvmsg reads no bytes, and the call
  // fails below as end of stream.
  message.payload.assign(max_payload, 0);
  VEZ_TRY(ReceivedMessage received,
          receive_with_descriptors(fd, message.payload, kMaxMessageDescriptors,
                                   "descriptor message carried malformed ancillary data"));
  // End of stream; any descriptors received with it close when received goes out of scope.
  if (received.size == 0) {
    return fail(Error::io(ErrorKind::kUnexpectedEof, "peer closed without a message"));
  }
  message.payload.resize(received.size);
  message.descriptors = std::move(received.descriptors);
  return message;
}

}  // namespace vez::platform
