// The exchange with a receiving machine is bounded by one deadline fixed
// before anything is sent. The socket carries receive and send time-outs of
// the whole time-out for the caller's later use, but the exchange itself
// never blocks on them: it sends and receives without waiting and polls
// until the deadline, so a silent peer ends the exchange when the deadline
// passes, measured on the injected monotonic clock.
#include "destination/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "crypto/random.h"
#include "destination/state_files.h"
#include "platform/unix_socket.h"

namespace vez::destination {
namespace {

// The next three texts are searched for by return_exchange_explains_itself, so they must stay
// exactly as written.
constexpr std::string_view kTimedOut = "return channel exchange timed out";
constexpr std::string_view kBusy = "receiving machine is busy; try again shortly";
constexpr std::string_view kCouldNotConnect =
    "could not connect to receiving machine; it may be busy or its connection may have "
    "ended; try again, or run `vez persist connect SERVER` on the receiving machine to "
    "connect to this server account";
// A path plus its terminating NUL must fit below this bound.
constexpr size_t kSunPathBound = 104;
// Before the text of an Error reply: the receiving machine's refusal.
constexpr std::string_view kRefusedPrefix = "receiving machine: ";

Error timed_out() { return Error(std::string(kTimedOut), ErrorKind::kTimedOut); }

// Used for an announced length of zero or above the limit, as "invalid {label} size".
Error size_refused(std::string_view label) {
  return Error("invalid " + std::string(label) + " size", ErrorKind::kInvalidData);
}

Status check_body_size(std::string_view body, size_t limit, std::string_view label) {
  if (body.size() > limit) return fail(std::string(label) + " exceeds size limit");
  return {};
}

std::array<unsigned char, 4> length_prefix(size_t size) {
  // Big-endian four bytes: a body of 300 bytes gives 00 00 01 2C.
  const auto n = static_cast<uint32_t>(size);
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

Result<size_t> announced_length(const std::array<unsigned char, 4>& prefix, size_t limit,
                                std::string_view label) {
  // The reverse of length_prefix: 00 00 01 2C gives 300. Zero is rejected, so every frame carries
  // at least one byte.
  const size_t n = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) |
                   (size_t{prefix[2]} << 8) | size_t{prefix[3]};
  if (n == 0 || n > limit) return fail(size_refused(label));
  return n;
}

// One frame read through `read_exact` (a Status of filling a span): the
// length prefix, checked against `limit`, then the body.
template <typename ReadExact>
Result<std::string> read_announced_frame(ReadExact&& read_exact, size_t limit,
                                         std::string_view label) {
  // The body buffer is allocated only after the length passed the limit, so an oversized prefix
  // costs no memory.
  std::array<unsigned char, 4> prefix{};
  VEZ_TRY(read_exact(prefix));
  VEZ_TRY(size_t n, announced_length(prefix, limit, label));
  std::string body(n, '\0');
  VEZ_TRY(read_exact(std::span<unsigned char>(reinterpret_cast<unsigned char*>(body.data()), n)));
  return body;
}

// Milliseconds left until `deadline`, rounded down, at least 1 and at most
// `cap`; nullopt when nothing is left.
std::optional<int> poll_slice(MonotonicTime deadline, const Clock& clock, int cap) {
  // With 2.3 s left and a cap of 100 the slice is 100 ms; with 0.4 ms left the 0 ms rounds up to
  // 1, so poll still waits instead of spinning.
  const auto left = deadline - clock.now();
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, cap));
}

// Sends all of `bytes` before the deadline without blocking and without
// SIGPIPE.
Status send_before(int fd, std::span<const unsigned char> bytes, MonotonicTime deadline,
                   const Clock& clock) {
  // Each send is capped at this many bytes; a full buffer is waited for until the deadline without
  // a cancellation probe, so only the deadline ends a stalled peer.
  constexpr size_t kMaxSend = 2'147'483'646;
  while (!bytes.empty()) {
    const size_t chunk = std::min(bytes.size(), kMaxSend);
    const ssize_t n = ::send(fd, bytes.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_last_os();
    VEZ_TRY(wait_return_socket_ready(fd, SocketEvent::kWritable, deadline, {}, clock));
  }
  return {};
}

Error wrap_connect_error(Error cause) {
  // EAGAIN or EWOULDBLOCK from the connect reads as the receiving machine being busy; every other
  // cause gets the longer could-not-connect advice.
  const bool busy = cause.os_code() == EAGAIN || cause.os_code() == EWOULDBLOCK;
  cause.context(std::string(busy ? kBusy : kCouldNotConnect));
  return cause;
}

// A non-blocking Unix stream socket connected to `path`; the connect is not
// waited for.
Result<platform::UniqueFd> connect_return_socket(std::string_view path) {
  // The address is zero-initialized, so the copied path is followed by a NUL, and the length
  // includes that NUL.
  if (path.size() >= kSunPathBound) {
    return fail("path must be shorter than SUN_LEN", ErrorKind::kInvalidInput);
  }
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_last_os();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail_last_os();
  }
  return fd;
}

bool may_reach_other_build(const Message& message) {
  // Ping and Identify may reach a registration of another build; every other message needs the
  // same build identity.
  return std::holds_alternative<Ping>(message) || std::holds_alternative<Identify>(message);
}

}  // namespace

// --- Frames ----------------------------------------------------------------

Status write_frame(int fd, std::string_view body, size_t limit, std::string_view label) {
  // The prefix and the body go out in two send_all calls; a receiver reads them through the same
  // four-byte prefix rule.
  VEZ_TRY(check_body_size(body, limit, label));
  const std::array<unsigned char, 4> prefix = length_prefix(body.size());
  VEZ_TRY(platform::send_all(fd, prefix));
  return platform::send_all(fd, byte_span(body));
}

Status append_frame(std::string& out, std::string_view body, size_t limit, std::string_view label) {
  VEZ_TRY(check_body_size(body, limit, label));
  const std::array<unsigned char, 4> prefix = length_prefix(body.size());
  out.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out += body;
  return {};
}

// Blocking reads: how long they wait depends only on the socket's own timeouts.
Result<std::string> read_frame(int fd, size_t limit, std::string_view label) {
  std::array<unsigned char, 4> prefix{};
  VEZ_TRY(platform::recv_exact(fd, prefix));
  VEZ_TRY(size_t n, announced_length(prefix, limit, label));
  std::string body(n, '\0');
  VEZ_TRY(platform::recv_exact(
      fd, std::span<unsigned char>(reinterpret_cast<unsigned char*>(body.data()), n)));
  return body;
}

// An exec event is framed under the named-message limit and appended to `out` instead of being
// sent.
Status write_exec_event_frame(std::string& out, const Event& event) {
  return append_frame(out, write_exec_event(event), kNamedMessageLimit, kNamedMessageLabel);
}

// Without a deadline the reads block; with one, each read is preceded by a poll for at most the
// time left, and a poll that returns nothing loops back to recompute it.
Result<std::string> read_descriptor_frame(int fd, std::optional<MonotonicTime> deadline,
                                          size_t limit, std::string_view label) {
  auto read_exact = [&](std::span<unsigned char> out) -> Status {
    while (!out.empty()) {
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - system_clock().now());
        if (left.count() <= 0) return fail(timed_out());
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return fail_last_os();
        if (polled <= 0) continue;
      }
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_last_os();
      if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
      out = out.subspan(static_cast<size_t>(n));
    }
    return {};
  };
  return read_announced_frame(read_exact, limit, label);
}

// The first deadline counts from construction, not from the first read.
StdinDeadlineReader::StdinDeadlineReader(platform::UniqueFd fd,
                                         std::shared_ptr<std::atomic<bool>> handshake,
                                         std::chrono::milliseconds first,
                                         std::chrono::milliseconds after_first_data)
    : fd_(std::move(fd)),
      handshake_(std::move(handshake)),
      deadline_(system_clock().now() + first),
      after_first_data_(after_first_data) {}

Result<size_t> StdinDeadlineReader::read_some(std::span<uint8_t> out) {
  for (;;) {
    // The deadline is enforced only while the shared handshake flag is set; otherwise the read
    // blocks. The first non-empty read moves the deadline to now plus after_first_data_, and 0 is
    // returned at end of input.
    if (handshake_->load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - system_clock().now());
      if (left.count() <= 0) return fail(timed_out());
      pollfd ready{fd_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return fail_last_os();
      if (polled <= 0) continue;
    }
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os();
    if (n > 0 && !had_data_) {
      had_data_ = true;
      deadline_ = system_clock().now() + after_first_data_;
    }
    return static_cast<size_t>(n);
  }
}

// --- Deadlines -------------------------------------------------------------

Status wait_return_socket_ready(int fd, SocketEvent event, MonotonicTime deadline,
                                const std::function<bool()>& cancelled, const Clock& clock) {
  // With a cancellation probe, poll waits at most 100 ms at a time so the probe is asked that
  // often; without one, a single poll can run to the deadline. Any revents, including hang-up or
  // error, count as ready, and the following send or recv reports the condition.
  constexpr int kCancellableSlice = 100;
  constexpr int kLongestSlice = 2'147'483'647;
  for (;;) {
    if (cancelled && cancelled()) {
      return fail("return request cancelled", ErrorKind::kInterrupted);
    }
    const std::optional<int> slice =
        poll_slice(deadline, clock, cancelled ? kCancellableSlice : kLongestSlice);
    if (!slice) return fail(timed_out());
    pollfd p{fd, static_cast<short>(event == SocketEvent::kReadable ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, *slice);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail_last_os();
  }
}

Result<size_t> DeadlineSocketReader::read(std::span<unsigned char> out) {
  for (;;) {
    // The deadline is checked before every recv, so even a peer that keeps sending cannot extend
    // the exchange past it. A zero return is end of data, which read_exact turns into an
    // unexpected end.
    if (deadline_ - clock_.now() <= std::chrono::nanoseconds::zero()) return fail(timed_out());
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_last_os();
    VEZ_TRY(wait_return_socket_ready(fd_, SocketEvent::kReadable, deadline_, {}, clock_));
  }
}

Status DeadlineSocketReader::read_exact(std::span<unsigned char> out) {
  while (!out.empty()) {
    VEZ_TRY(size_t n, read(out));
    if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> DeadlineSocketReader::read_frame(size_t limit, std::string_view label) {
  return read_announced_frame([this](std::span<unsigned char> out) { return read_exact(out); },
                              limit, label);
}

Result<size_t> HelloDeadlineReader::read(std::span<unsigned char> out) {
  timeval current{};
  socklen_t size = sizeof current;
  // The read time-out is adjusted only when one is already set on timeout_fd_; with none the recv
  // below blocks without a bound. With 2.5 s left the new time-out is 2 s and 500000 µs, and under
  // 1 µs becomes 1 µs.
  if (::getsockopt(timeout_fd_, SOL_SOCKET, SO_RCVTIMEO, &current, &size) != 0) {
    return fail_last_os();
  }
  if (current.tv_sec != 0 || current.tv_usec != 0) {
    const auto left = deadline_ - clock_.now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return fail("named channel Hello timed out", ErrorKind::kTimedOut);
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (micros < 1) micros = 1;
    const timeval limit{static_cast<time_t>(micros / 1'000'000),
                        static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(timeout_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      return fail_last_os();
    }
  }
  for (;;) {
    const ssize_t n = ::recv(read_fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail_last_os();
  }
}

// --- The exchange ----------------------------------------------------------

Result<ReturnExchange> exchange_on_return_channel(const Registration& registration,
                                                  const Message& message,
                                                  std::chrono::nanoseconds timeout,
                                                  const Clock& clock) {
  // The build check comes before any connection, so a mismatched registration is refused without
  // contacting the receiving machine.
  if (!may_reach_other_build(message) && registration.identity != own_build_identity()) {
    return fail(
        "named destination requires its matching helper; reconnect from the receiving machine");
  }
  const MonotonicTime deadline = clock.now() + timeout;
  // A zero or negative timeout fails at once, under the could-not-connect text because the
  // timed-out error carries no operating-system code.
  if (deadline - clock.now() <= std::chrono::nanoseconds::zero()) {
    return fail(wrap_connect_error(timed_out()));
  }
  Result<platform::UniqueFd> connected = connect_return_socket(registration.socket);
  if (!connected) return fail(wrap_connect_error(std::move(connected).error()));
  platform::UniqueFd stream = std::move(*connected);
  // The socket was created non-blocking for the connect; it is switched back to blocking and given
  // the time-outs for the caller's later use, while this exchange keeps using MSG_DONTWAIT and
  // polling.
  if (auto blocking = platform::set_nonblocking(stream.get(), false); !blocking) {
    return fail(wrap_connect_error(std::move(blocking).error()));
  }
  VEZ_TRY(platform::set_socket_timeouts(stream.get(), timeout));

  Envelope envelope;
  envelope.identity = registration.identity;
  envelope.secret = registration.secret;
  envelope.message = message;
  std::string frame;
  VEZ_TRY(append_frame(frame, write_envelope(envelope), kNamedMessageLimit, kNamedMessageLabel));
  VEZ_TRY(send_before(stream.get(), byte_span(frame), deadline, clock));
  // Sending may have used up the deadline; checking here gives the timed-out error before any read
  // is tried.
  if (deadline - clock.now() <= std::chrono::nanoseconds::zero()) return fail(timed_out());

  DeadlineSocketReader reader(stream.get(), deadline, clock);
  VEZ_TRY(std::string body, reader.read_frame(kNamedMessageLimit, kNamedMessageLabel));
  VEZ_TRY(DestinationReply reply, json::read_text<DestinationReply>(body));
  // An Error reply becomes "receiving machine: {text}", the prefix that
  // return_exchange_explains_itself recognizes.
  if (const auto* error = std::get_if<ReplyError>(&reply)) {
    return fail(std::string(kRefusedPrefix) + error->text);
  }
  return ReturnExchange{std::move(stream), std::move(reply)};
}

bool return_exchange_explains_itself(const Error& error) {
  // True when any cause in the chain is a refusal, the busy text or the could-not-connect text,
  // the ones that already tell the user what happened.
  return std::any_of(error.chain().begin(), error.chain().end(), [](const ErrorCause& cause) {
    return cause.message.starts_with(kRefusedPrefix) || cause.message == kBusy ||
           cause.message == kCouldNotConnect;
  });
}

// --- Routes and tokens -----------------------------------------------------

Result<std::string> encode_named_destination_route(const Route& route) {
  VEZ_TRY(std::string json_text, write_route(route));
  return std::string(kRoutePrefix) + encode_base64_url(json_text);
}

Result<Route> parse_named_destination_route(std::string_view text) {
  // The bound is checked on the encoded text after the prefix, before any decoding.
  if (!text.starts_with(kRoutePrefix)) return fail("invalid named destination route");
  text.remove_prefix(kRoutePrefix.size());
  if (text.size() > kMaxRouteText) return fail("named route too large");
  VEZ_TRY(std::string json_text, decode_base64_url(text));
  return json::read_text<Route>(json_text);
}

std::string new_random_token() {
  // 32 bytes from crypto::random_bytes, encoded as base64url.
  std::array<unsigned char, 32> bytes{};
  crypto::random_bytes(bytes);
  return encode_base64_url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool peek_connection_activity(int fd) {
  unsigned char byte = 0;
  // MSG_PEEK leaves any byte unread. Data or end of data counts as activity, as does any error
  // except would-block or EINTR; only a quiet connection returns false.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace vez::destination
