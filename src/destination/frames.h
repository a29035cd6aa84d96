// Frames of the named-destination protocol, the timed reads and waits that
// bound every exchange with a receiving machine, the one request/reply
// exchange on a return channel, route texts, transfer tokens and the
// sender-gone test.
//
// A frame is a 4-byte big-endian length N and N bytes holding one compact
// JSON value; N is 1 to the channel's limit. Writers refuse an oversized
// body before sending anything ("{label} exceeds size limit"); readers
// refuse a length of 0 or over the limit before reading the body ("invalid
// {label} size") and leave the stream unread behind the length. After the
// value only JSON whitespace may follow ("trailing characters").
//
// Every call here is synchronous, holds no lock and keeps no state; one
// socket is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "destination/clock.h"
#include "destination/messages.h"
#include "platform/unique_fd.h"
#include "wire/byte_stream.h"

namespace vez::destination {

inline constexpr size_t kNamedMessageLimit = 262'144;
inline constexpr size_t kReceivingStatusLimit = 16'777'216;
inline constexpr std::string_view kNamedMessageLabel = "named destination message";
inline constexpr std::string_view kReceivingStatusLabel = "receiving status";

// --- Frames ----------------------------------------------------------------

// Sends the length and `body` on `fd`, repeating interrupted and partial
// sends; a send that places nothing fails with "failed to write whole
// buffer".
Status write_frame(int fd, std::string_view body, size_t limit, std::string_view label);
// Appends one frame to `out` instead of sending it.
Status append_frame(std::string& out, std::string_view body, size_t limit, std::string_view label);
// Receives one frame body. End of stream inside the frame fails with
// "failed to fill whole buffer".
Result<std::string> read_frame(int fd, size_t limit, std::string_view label);

// Receives one frame body from a plain descriptor (a pipe), repeating short
// and interrupted reads. With a deadline every read first waits for the
// descriptor to become readable and fails with "return channel exchange
// timed out" (kTimedOut) once the deadline has passed.
Result<std::string> read_descriptor_frame(int fd, std::optional<MonotonicTime> deadline,
                                          size_t limit, std::string_view label);

// The request reader of a session served on a return helper's standard
// input. While `handshake` is set (the session clears it once it has
// answered Hello), every read first waits until the descriptor is readable
// or the deadline passes ("return channel exchange timed out",
// kTimedOut). The deadline is `first` after construction; after the first
// read that returns data it becomes `after_first_data` after that read,
// once. Once the flag is clear, reads wait without a deadline, so only the
// handshake is bounded. One thread reads.
class StdinDeadlineReader final : public ByteReader {
 public:
  StdinDeadlineReader(platform::UniqueFd fd, std::shared_ptr<std::atomic<bool>> handshake,
                      std::chrono::milliseconds first = std::chrono::seconds(60),
                      std::chrono::milliseconds after_first_data = std::chrono::seconds(10));
  Result<size_t> read_some(std::span<uint8_t> out) override;

 private:
  platform::UniqueFd fd_;
  std::shared_ptr<std::atomic<bool>> handshake_;
  MonotonicTime deadline_;
  std::chrono::milliseconds after_first_data_;
  bool had_data_ = false;
};

// One frame read as a whole T.
template <typename T>
Result<T> read_json_frame(int fd, size_t limit, std::string_view label) {
  VEZ_TRY(std::string body, read_frame(fd, limit, label));
  return json::read_text<T>(body);
}

// Writes one exec `Event` as a frame appended to `out`.
Status write_exec_event_frame(std::string& out, const Event& event);

// --- Deadlines -------------------------------------------------------------

// Reads from a connected socket, each read bounded by one absolute deadline
// on the monotonic clock.
class DeadlineSocketReader {
 public:
  DeadlineSocketReader(int fd, MonotonicTime deadline, const Clock& clock = system_clock())
      : fd_(fd), deadline_(deadline), clock_(clock) {}
  // Bytes read (0 at end of stream), or "return channel exchange timed out"
  // (kTimedOut) once the deadline has passed, or the operating-system error.
  Result<size_t> read(std::span<unsigned char> out);
  // Fills `out`; end of stream first fails with "failed to fill whole buffer".
  Status read_exact(std::span<unsigned char> out);
  // One frame body.
  Result<std::string> read_frame(size_t limit, std::string_view label);

 private:
  int fd_;
  MonotonicTime deadline_;
  const Clock& clock_;
};

// One frame read as a whole T, every read bounded by a deadline of now plus
// `timeout`.
template <typename T>
Result<T> read_json_frame_before(int fd, std::chrono::nanoseconds timeout, size_t limit,
                                 std::string_view label, const Clock& clock = system_clock()) {
  DeadlineSocketReader reader(fd, clock.now() + timeout, clock);
  VEZ_TRY(std::string body, reader.read_frame(limit, label));
  return json::read_text<T>(body);
}

// Reads the first request of a named channel's serving side: `read_fd` and
// `timeout_fd` are two descriptors of one connection, and every read is cut
// short at `deadline`. A socket without a receive time-out (zero) reads with
// no deadline at all; otherwise the receive time-out is set to the time left
// (at least one microsecond) before each read, and a passed deadline fails
// with "named channel Hello timed out" (kTimedOut). A read that runs out of
// time is the operating-system error EAGAIN.
class HelloDeadlineReader {
 public:
  HelloDeadlineReader(int read_fd, int timeout_fd, MonotonicTime deadline,
                      const Clock& clock = system_clock())
      : read_fd_(read_fd), timeout_fd_(timeout_fd), deadline_(deadline), clock_(clock) {}
  // Bytes read, 0 at end of stream.
  Result<size_t> read(std::span<unsigned char> out);

 private:
  int read_fd_;
  int timeout_fd_;
  MonotonicTime deadline_;
  const Clock& clock_;
};

enum class SocketEvent : unsigned char { kReadable, kWritable };

// Waits until `fd` is ready for `event`. Fails with "return request
// cancelled" (kInterrupted) when `cancelled` reports true (checked before
// every poll slice of at most 100 ms), with "return channel exchange timed
// out" (kTimedOut) at the deadline, or with the poll error.
Status wait_return_socket_ready(int fd, SocketEvent event, MonotonicTime deadline,
                                const std::function<bool()>& cancelled = {},
                                const Clock& clock = system_clock());

// --- The exchange ----------------------------------------------------------

struct ReturnExchange {
  platform::UniqueFd stream;  // still open; the caller keeps or closes it
  DestinationReply reply;     // never an "Error" reply
};

// Connects to the registration's return socket, sends one Envelope carrying
// `message` and reads one DestinationReply, all within `timeout`.
// Failures:
// - a message other than Ping or Identify to a registration of another
//   build: "named destination requires its matching helper; reconnect from
//   the receiving machine", before connecting;
// - no time left, a socket path of 104 bytes or more ("path must be shorter
//   than SUN_LEN"), or a failed connect: "receiving machine is busy; try
//   again shortly" (the connect would block) or "could not connect to
//   receiving machine; it may be busy or its connection may have ended; try
//   again, or run `vez persist connect SERVER` on the receiving machine to
//   connect to this server account", with the cause behind it;
// - the deadline passing while sending or reading: "return channel exchange
//   timed out"; frame and reader errors as above;
// - an "Error" reply: "receiving machine: {text}".
// The stream keeps receive and send time-outs of `timeout`.
Result<ReturnExchange> exchange_on_return_channel(const Registration& registration,
                                                  const Message& message,
                                                  std::chrono::nanoseconds timeout,
                                                  const Clock& clock = system_clock());

// Whether a failed exchange's own text tells the user what to do, whatever
// build answers at the other end: the receiving machine refused the message
// with an Error reply (a busy one among them), or its return socket could
// not be reached. Other failures (no reply, or one that cannot be read) may
// come from a receiving machine of another build.
bool return_exchange_explains_itself(const Error& error);

// --- Routes and tokens -----------------------------------------------------

inline constexpr std::string_view kRoutePrefix = "named-v2:";
inline constexpr size_t kMaxRouteText = 262'144;

// "named-v2:" and the Route's JSON in URL-safe Base64 without padding.
Result<std::string> encode_named_destination_route(const Route& route);
// Fails with "invalid named destination route" without the prefix, "named
// route too large" for more than 262,144 characters after it, or the Base64
// or JSON reader's error.
Result<Route> parse_named_destination_route(std::string_view text);

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::string new_random_token();

// True when the peer has sent data, closed, or the socket failed; false
// while nothing is waiting. Reads nothing.
bool peek_connection_activity(int fd);

}  // namespace vez::destination
