/*
 * Lets one restricted copy accept more SSH connections through a private Unix socket guarded by a
 * random 32-byte secret. The starter returned by ssh_worker_admission_starter runs once per
 * control session. Each run creates a broker whose listener passes every connection to
 * accept_ssh_worker_admission along with one shared Admission. The ticket it returns is the broker
 * directory's last path component, a colon, and the secret in hex. On the relay side,
 * join_live_restricted_copy parses such a ticket, connects to "{name}/s" and sends the secret. It
 * then copies standard input to the socket on a detached thread while the calling thread copies
 * the socket to standard output.
 */
#include "restricted/worker_admission.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "crypto/random.h"
#include "fsops/private_state.h"
#include "mapping/descriptor_session.h"
#include "mapping/private_broker.h"
#include "platform/fd_io.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "restricted/receiver_account.h"
#include "wire/validators.h"

namespace vez::restricted {
namespace {

// One deadline per connection, in nanoseconds; it bounds both reading the secret and the handshake
// until the session answers Hello.
constexpr uint64_t kAdmissionNanos = 10'000'000'000;
// Bytes read per call in both relay directions.
constexpr size_t kRelayChunk = 65'536;
// The ticket carries these bytes as 64 lowercase hex digits.
constexpr size_t kSecretBytes = 32;

// One instance is shared by every connection of a broker through the shared_ptr the listener
// callback captures, so the secret, authority and descriptor session stay alive while any
// connection thread uses them.
struct Admission {
  std::array<unsigned char, kSecretBytes> secret{};
  std::shared_ptr<RequestAuthority> authority;
  mapping::DescriptorSession descriptors;
};

// SO_RCVTIMEO of the time left until `deadline`, at least one microsecond;
// false when none is left or the option cannot be set.
bool receive_until(int fd, uint64_t deadline) {
  const uint64_t now = platform::monotonic_nanos();
  if (now >= deadline) return false;
  // The one-microsecond floor matters because a zero timeval means no timeout at all for
  // SO_RCVTIMEO. Example: 2.5 s left gives 2,500,000 microseconds, so tv_sec 2 and tv_usec
  // 500,000.
  const uint64_t micros = std::max<uint64_t>((deadline - now) / 1000, 1);
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// One connection on the admission socket: the 32 secret bytes within ten
// seconds, then the server session of one more connection of the grant.
// Every failure only closes the connection; the relay sees its socket end.
void accept_ssh_worker_admission(mapping::TrackedConnection connection, const Admission& admission) {
  const int fd = connection.fd();
  const uint64_t deadline = platform::monotonic_nanos() + kAdmissionNanos;
  std::array<unsigned char, kSecretBytes> presented{};
  size_t have = 0;
  // Each recv is re-armed with only the time still left, so a peer that sends the secret a byte at
  // a time must still finish within the first deadline.
  while (have < presented.size()) {
    if (!receive_until(fd, deadline)) return;
    const ssize_t n = ::recv(fd, presented.data() + have, presented.size() - have, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    have += static_cast<size_t>(n);
  }
  // A mismatch returns before any session starts, and the connection is simply closed.
  if (!crypto::constant_time_equal(presented, admission.secret)) return;
  // The handshake stays bounded by the same deadline; the session clears
  // the timeouts once it has answered Hello.
  if (!receive_until(fd, deadline)) return;
  // The session owns a duplicate descriptor, so `connection` keeps its own for the shutdown below.
  Result<platform::UniqueFd> session_fd = platform::duplicate_cloexec(fd);
  if (!session_fd) return;
  (void)run_server_session_socket(std::move(*session_fd), admission.descriptors,
                                  admission.authority);
  ::shutdown(fd, SHUT_RDWR);
}

struct RunningAdmission {
  std::string ticket;
  mapping::PrivateBroker broker;
};

Result<RunningAdmission> create_ssh_worker_admission(std::shared_ptr<RequestAuthority> authority,
                                                     const mapping::DescriptorSession& descriptors) {
  // Starts with an all-zero secret that getentropy fills before the broker exists, so no
  // connection can ever see the zero value.
  auto admission = std::make_shared<Admission>(Admission{{}, std::move(authority), descriptors});
  if (::getentropy(admission->secret.data(), admission->secret.size()) != 0) {
    return fail_last_os("generate SSH worker admission");
  }
  // The socket inside each "w-" directory is named "s", which is the path
  // join_live_restricted_copy connects to as "{name}/s".
  const mapping::PrivateBrokerConfig config{
      .directory_prefix = "w-",
      .socket_name = "s",
      .listener_thread_name = "receiver-ssh",
      .connection_thread_name = "receiver-ssh-worker",
      .connection_slots = 128,
      .connection_timeout = std::chrono::seconds(10)};
  VEZ_TRY(mapping::PrivateBroker broker,
          mapping::start_private_broker(
              config,
              [admission](mapping::TrackedConnection connection,
                          const std::shared_ptr<mapping::PrivateBrokerConnections>&) {
                accept_ssh_worker_admission(std::move(connection), *admission);
              },
              mapping::PrivateBrokerOptions{.signal_cleanup = true, .in_current_directory = true}));
  // Only the directory's last component goes into the ticket, because the relay resolves it
  // relative to its working directory. It must be non-empty UTF-8 text, since the ticket travels
  // as a string.
  const std::string& directory = broker.directory_path();
  const size_t slash = directory.rfind('/');
  const std::string name = slash == std::string::npos ? directory : directory.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return fail("SSH worker directory is not UTF-8");
  return RunningAdmission{name + ":" + encode_hex_lowercase(admission->secret), std::move(broker)};
}

// Standard input to the socket until end of input, then the socket's
// writing half is shut down. Errors end the copying silently.
void relay_input(platform::UniqueFd socket) {
  // Runs on its own thread. On end of input, or on any read or send error, it shuts down only the
  // writing half, so the server sees end of input while output keeps flowing.
  std::vector<unsigned char> buffer(kRelayChunk);
  for (;;) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!platform::send_all(socket.get(), std::span(buffer.data(), static_cast<size_t>(n)))) break;
  }
  ::shutdown(socket.get(), SHUT_WR);
}

// The socket to standard output until the socket ends.
Status relay_output(int socket) {
  // An orderly end of the socket returns success. A receive error or a failed write to standard
  // output returns the error.
  std::vector<char> buffer(kRelayChunk);
  for (;;) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os("read SSH worker socket");
    if (n == 0) return {};
    VEZ_TRY(platform::write_all(1, std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

}  // namespace

WorkerAdmissionStarter ssh_worker_admission_starter(std::shared_ptr<RequestAuthority> authority) {
  // Each call starts a separate broker with its own secret, all serving the same captured
  // authority.
  return [authority = std::move(authority)](const mapping::DescriptorSession& descriptors) {
    Result<RunningAdmission> running = create_ssh_worker_admission(authority, descriptors);
    // On failure the error text takes the ticket's place and no broker is kept.
    if (!running) {
      return WorkerAdmission{
          std::unexpected("start restricted SSH workers: " + running.error().to_string()),
          nullptr};
    }
    // The broker stays alive for as long as a holder keeps this pointer.
    auto keep = std::make_shared<mapping::PrivateBroker>(std::move(running->broker));
    return WorkerAdmission{std::move(running->ticket), std::move(keep)};
  };
}

Status join_live_restricted_copy(std::string_view ticket) {
  // The checks run in this order: the ticket's form, the enrollment's revocation state, then the
  // admission directory. All of them happen before any connection is made.
  VEZ_TRY(SshWorkerAdmission parsed, parse_ssh_worker_ticket(ticket));
  VEZ_TRY(check_receiver_not_revoked("."));
  VEZ_TRY(open_private_dir_checked(parsed.name));
  VEZ_TRY_CTX(platform::UniqueFd socket, platform::connect_unix_socket(parsed.name + "/s"),
              "join live restricted copy");
  // The ten-second timeouts bound connecting and sending the secret.
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), std::chrono::seconds(10)));
  VEZ_TRY(platform::send_all(socket.get(), parsed.secret));
  // After admission, either direction may rightly sit idle for a long time, so both timeouts are
  // cleared with a zero timeval.
  struct timeval none {};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
    return fail_last_os("clear SSH worker socket timeouts");
  }
  // The input thread owns this duplicate and shuts down only its writing half when input ends.
  VEZ_TRY(platform::UniqueFd input_copy, platform::duplicate_cloexec(socket.get()));
  VEZ_TRY(platform::start_detached_thread(
      "receiver-ssh-input",
      [copy = std::move(input_copy)]() mutable { relay_input(std::move(copy)); }));
  // Returns when the live receiver ends the socket. Shutting down both halves afterwards also
  // makes further sends from the input thread fail.
  Status relayed = relay_output(socket.get());
  ::shutdown(socket.get(), SHUT_RDWR);
  if (!relayed) return fail(std::move(relayed.error()).context("relay restricted SSH worker"));
  return {};
}

}  // namespace vez::restricted
