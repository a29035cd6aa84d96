// Unix-domain stream sockets and descriptor passing.
//
// Every descriptor made or received here is close-on-exec. Sends use
// MSG_NOSIGNAL, so a closed peer is an error value, never SIGPIPE. Calls
// interrupted by a signal are repeated. Any thread may call these functions;
// concurrent calls on one socket are the caller's business.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::platform {

// A Unix stream socket bound at `path` and listening. A path that does not
// fit a socket address fails with ENAMETOOLONG; bind and listen failures are
// returned as operating-system errors without context.
Result<UniqueFd> listen_unix_socket(std::string_view path);

// A Unix stream socket connected to `path` (blocking).
Result<UniqueFd> connect_unix_socket(std::string_view path);

// Accepts one connection. The new socket is blocking whatever the listening
// socket's mode. Nothing waiting on a non-blocking listener is the
// operating-system error EAGAIN.
Result<UniqueFd> accept_unix_connection(int listen_fd);

// The process at the other end of a connected Unix socket, as the kernel
// recorded it when the connection was made (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCredentials> peer_credentials(int fd);

// Sets SO_RCVTIMEO and then SO_SNDTIMEO. A zero timeout would mean "never"
// and is refused ("cannot set a 0 duration timeout", invalid input). A read
// or write that times out fails with the operating-system error EAGAIN.
Status set_socket_timeouts(int fd, std::chrono::nanoseconds timeout);
// Lifts both timeouts: reads and writes may wait for ever.
Status clear_socket_timeouts(int fd);

Status set_nonblocking(int fd, bool nonblocking);

// Reads the descriptor flags and sets FD_CLOEXEC.
Status set_fd_cloexec(int fd);

// A close-on-exec duplicate numbered 3 or higher (F_DUPFD_CLOEXEC).
Result<UniqueFd> duplicate_cloexec(int fd);

// Sends all of `bytes`, continuing after partial sends. A send that places
// nothing fails with "failed to write whole buffer" (kWriteZero).
Status send_all(int fd, std::span<const unsigned char> bytes);

// Fills `out` completely, continuing after partial reads. End of stream
// first fails with "failed to fill whole buffer" (kUnexpectedEof).
Status recv_exact(int fd, std::span<unsigned char> out);

// The most descriptors one descriptor message carries.
inline constexpr size_t kMaxMessageDescriptors = 3;

// Sends one message: `payload` as its data and `fds` (borrowed, still the
// caller's afterwards) as one SCM_RIGHTS control message. Returns how many
// payload bytes the kernel took; a short send is not continued.
Result<size_t> send_with_descriptors(int fd, std::span<const unsigned char> payload,
                                     std::span<const int> fds);

// One received message: how many bytes landed in the caller's buffer (0 at
// end of stream) and the descriptors that came with it.
struct ReceivedMessage {
  size_t size = 0;
  std::vector<UniqueFd> descriptors;
};

// Receives one message into `buffer`, with room for at most
// `max_descriptors` descriptors (received with MSG_CMSG_CLOEXEC). The
// ancillary data is refused, and every descriptor that came with it closed,
// when it holds anything but SCM_RIGHTS, a control message without a whole
// number of descriptors, more than `max_descriptors` descriptors, or when the
// kernel reports it truncated; the error is `malformed_message` (kInvalidData).
Result<ReceivedMessage> receive_with_descriptors(int fd, std::span<unsigned char> buffer,
                                                 size_t max_descriptors,
                                                 std::string_view malformed_message);

// A nonempty payload with at most three descriptors, as one sendmsg.
// Failures: "unsupported descriptor message" before anything is sent (empty
// payload or more than three descriptors), the operating-system error of
// sendmsg, "descriptor message was sent incompletely" (kWriteZero).
Status send_descriptor_message(int fd, std::span<const unsigned char> payload,
                               std::span<const int> fds);

struct DescriptorMessage {
  std::vector<unsigned char> payload;  // as many bytes as were received
  std::vector<UniqueFd> descriptors;   // close-on-exec, at most three
};

// Receives one message of at most `max_payload` bytes with up to three
// descriptors. Failures: "peer closed without a message" (kUnexpectedEof),
// "descriptor message carried malformed ancillary data" (kInvalidData), the
// operating-system error of recvmsg. On failure no descriptor stays open.
Result<DescriptorMessage> recv_descriptor_message(int fd, size_t max_payload);

}  // namespace vez::platform
