/*
 * Builds the control messages' JSON bodies, frames and sends them over the shared control socket,
 * and runs the two-way hello that opens the channel. open_stream_mapping_channel checks and adopts
 * the inherited descriptor, sends vez's hello and only then reads the peer's. For each entry,
 * open_stream_mapping_pipe sends "start" with the two handed-over descriptors, and
 * finish_stream_entry orders the commit wait, the publication and the single "transferred" report.
 * Every send and the hello read hold the channel's mutex. The handle's atomics mark an entry
 * started only after its "start" went out, and let "transferred" be sent at most once.
 */
#include "mapping/stream_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "platform/unix_socket.h"

namespace vez::mapping {
namespace {

// The peer's hello as the JSON reader fills it; the spec below is marked kOpen, in line with the
// rule that any other members of the peer's hello are ignored.
struct PeerHello {
  uint64_t version = 0;
};
constexpr json::Member kPeerHelloMembers[] = {
    json::member<&PeerHello::version>("version"),
};
constexpr json::RecordSpec kPeerHello{"struct Hello", json::kOpen, kPeerHelloMembers};
[[maybe_unused]] const json::RecordSpec& json_record_spec(const PeerHello*) { return kPeerHello; }

Error handshake_error() {
  return Error("invalid stream mapping handshake", ErrorKind::kInvalidData);
}

// Waits until `fd` has bytes (or an end) to read, in 100 ms rounds, so
// that a peer that never answers cannot keep a cancelled run alive.
Status wait_readable(int fd, const StreamCancelFlag& cancel) {
  // With a null flag the loop never runs and the function returns at once, leaving the caller's
  // read to block; a set flag is checked before every round.
  while (cancel) {
    if (cancel->load()) return fail(stream_cancelled_error());
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int n = ::poll(&p, 1, 100);
    // Any ready event counts, hang-up or error included, so the read that follows reports the end
    // or the failure itself.
    if (n > 0) return {};
    // EINTR starts another round; any other poll failure ends the wait with the OS error.
    if (n < 0 && errno != EINTR) return fail_last_os();
  }
  return {};
}

// Reads exactly `out.size()` bytes; the peer closing first fails with
// "failed to fill whole buffer".
Status recv_exact_cancellable(int fd, std::span<unsigned char> out,
                              const StreamCancelFlag& cancel) {
  size_t done = 0;
  while (done < out.size()) {
    VEZ_TRY(wait_readable(fd, cancel));
    // MSG_DONTWAIT is used only when there is a flag: a read that finds nothing then returns
    // EAGAIN and loops back to the cancellable poll instead of blocking; without a flag the read
    // blocks.
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, cancel ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_last_os();
    }
    if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    // Short reads accumulate: a 4-byte prefix arriving as 1 byte and then 3 takes done from 0 to 1
    // to 4, and the loop ends.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Carries the same version number that read_hello accepts from the peer.
std::string stream_control_hello_body() { return R"({"type":"hello","version":1})"; }

std::string stream_control_start_body(uint64_t entry, StreamEntryDirection direction) {
  // Example: entry 7 with consume gives {"type":"start","entry":7,"direction":"consume"}; the
  // entry is plain decimal, so nothing here needs escaping.
  return R"({"type":"start","entry":)" + std::to_string(entry) + R"(,"direction":")" +
         (direction == StreamEntryDirection::kProduce ? "produce" : "consume") + "\"}";
}

std::string stream_control_transferred_body(uint64_t entry,
                                            const std::optional<std::string>& error) {
  // Only the error text can hold quotes or control characters, so only it goes through
  // append_json_string; no error gives "error":null.
  std::string body = R"({"type":"transferred","entry":)" + std::to_string(entry) + R"(,"error":)";
  if (error) {
    append_json_string(body, *error);
  } else {
    body += "null";
  }
  body.push_back('}');
  return body;
}

std::string stream_control_end_body() { return R"({"type":"end"})"; }

Status StreamMappingChannel::send(std::string_view body, std::span<const int> fds) {
  // Checked before the lock is taken, so an empty or oversize body sends nothing; the limit also
  // keeps the length within the 32-bit prefix.
  if (body.empty() || body.size() > kMaxStreamControlBody) {
    return fail("stream mapping control message is too large", ErrorKind::kInvalidInput);
  }
  const auto length = static_cast<uint32_t>(body.size());
  // Big-endian length, high byte first: a 300-byte body gives the bytes 00 00 01 2C.
  const std::array<unsigned char, 4> prefix{
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  static constexpr unsigned char kMarker[] = {'S'};
  // Marker, prefix and body all go out under one lock, so a concurrent send cannot slip its bytes
  // between them; the descriptors travel only with the marker byte.
  MutexLock lock(mu_);
  VEZ_TRY(platform::send_descriptor_message(socket_.get(), kMarker, fds));
  VEZ_TRY(platform::send_all(socket_.get(), prefix));
  return platform::send_all(
      socket_.get(), std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

Status StreamMappingChannel::read_hello(const StreamCancelFlag& cancel) {
  MutexLock lock(mu_);
  // Holding mu_ also holds back every send while the hello is read; open_stream_mapping_channel
  // calls this only after its own hello was sent.
  VEZ_TRY(wait_readable(socket_.get(), cancel));
  Result<platform::DescriptorMessage> marker = platform::recv_descriptor_message(socket_.get(), 1);
  // A peer that closes before its first byte sent no "S".
  if (!marker && marker.error().is(ErrorKind::kUnexpectedEof)) return fail(handshake_error());
  if (!marker) return fail(std::move(marker.error()));
  if (marker->payload.size() != 1 || marker->payload[0] != 'S' || !marker->descriptors.empty()) {
    return fail(handshake_error());  // received descriptors close with `marker`
  }
  std::array<unsigned char, 4> prefix{};
  VEZ_TRY(recv_exact_cancellable(socket_.get(), prefix, cancel));
  // Rebuilds the big-endian length, the inverse of the prefix written in send.
  const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  // Zero and anything above kMaxStreamControlBody are refused before the body buffer is allocated,
  // so a bad prefix cannot make it ask for up to 4 GiB.
  if (length < 1 || length > kMaxStreamControlBody) {
    return fail("invalid stream mapping handshake length", ErrorKind::kInvalidData);
  }
  std::vector<unsigned char> body(length, 0);
  VEZ_TRY(recv_exact_cancellable(socket_.get(), body, cancel));
  VEZ_TRY(PeerHello hello, json::read_text<PeerHello>(std::string_view(
                               reinterpret_cast<const char*>(body.data()), body.size())));
  if (hello.version != 1) {
    return fail("unsupported stream mapping protocol version", ErrorKind::kInvalidData);
  }
  return {};
}

Result<std::shared_ptr<StreamMappingChannel>> open_stream_mapping_channel(
    int fd, const StreamCancelFlag& cancel) {
  // Descriptors 0 to 2 are refused, so standard input, output and error are never taken as the
  // control socket; fd is left as it was.
  if (fd < 3) {
    return fail("stream mapping control descriptor must be greater than 2", ErrorKind::kUsage);
  }
  // FD_CLOEXEC keeps the control socket out of programs vez starts; this failure returns before
  // anything takes ownership of fd, so it stays open.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail_last_os("protect stream mapping control descriptor");
  }
  // From here on the UniqueFd owns fd, so each later failure closes it.
  platform::UniqueFd socket(fd);
  struct sockaddr_storage address {};
  socklen_t length = sizeof(address);
  // getpeername fails on anything that is not a connected socket, which turns away files, pipes
  // and unconnected sockets.
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    return fail(Error::last_os().context(
        "stream mapping control descriptor must be a connected Unix socket"));
  }
  // The peer of a socketpair end has an unnamed address: the family alone.
  if (length != 0 && address.ss_family != AF_UNIX) {
    return fail(Error("file descriptor did not correspond to a Unix socket")
                    .context("stream mapping control descriptor must be a connected Unix socket"));
  }
  // Shared, because each entry handle holds a reference to the channel.
  auto channel = std::make_shared<StreamMappingChannel>(std::move(socket));
  // vez's hello is sent before the peer's is read, the order read_hello expects.
  VEZ_TRY(channel->send(stream_control_hello_body()));
  VEZ_TRY(channel->read_hello(cancel));
  return channel;
}

Result<StreamEntryPipe> open_stream_mapping_pipe(StreamEntryHandle& handle,
                                                 StreamEntryDirection direction,
                                                 StreamCancelFlag cancel) {
  int pipe_fds[2];
  // Every pipe and socket-pair end is close-on-exec and is wrapped at once, so any return below
  // closes it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_last_os("create stream entry pipe");
  platform::UniqueFd read_end(pipe_fds[0]);
  platform::UniqueFd write_end(pipe_fds[1]);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail_last_os("create stream completion channel");
  }
  platform::UniqueFd kept_socket(pair[0]);
  platform::UniqueFd given_socket(pair[1]);
  const bool produce = direction == StreamEntryDirection::kProduce;
  // Produce: vez keeps the read end and hands over the write end; consume: the reverse.
  platform::UniqueFd kept_pipe = produce ? std::move(read_end) : std::move(write_end);
  platform::UniqueFd given_pipe = produce ? std::move(write_end) : std::move(read_end);
  VEZ_TRY(StreamEndpoint data, adopt_owned_stream(std::move(kept_pipe), produce, cancel));
  // The completion end is always adopted for reading, since vez only waits there for the commit
  // byte.
  VEZ_TRY(StreamEndpoint completion, adopt_owned_stream(std::move(kept_socket), true, cancel));
  // Without a channel nothing is sent and the given ends just close below; started_ turns true
  // only after "start" was sent, so a failed send leaves it false.
  if (handle.channel_) {
    const int given[] = {given_pipe.get(), given_socket.get()};
    VEZ_TRY(handle.channel_->send(stream_control_start_body(handle.entry_, direction), given));
    handle.started_.store(true);
  }
  // The peer holds its own copies now; ours close here, so the peer sees
  // end of stream when vez closes its end.
  given_pipe.reset();
  given_socket.reset();
  return StreamEntryPipe{std::move(data), std::move(completion)};
}

Status finish_stream_entry(StreamEntryHandle& handle, StreamEntryPipe& pipe,
                           StreamEntryDirection direction, Status moved,
                           const std::function<Status()>& publish) {
  Status outcome = std::move(moved);
  if (direction == StreamEntryDirection::kProduce) {
    // A failed copy skips both the commit wait and publication; the commit is awaited before
    // publish, so a producer that ends without committing never has its data published.
    if (outcome) outcome = await_producer_commit(pipe.completion);
    if (outcome && publish) outcome = publish();
    // Carries outcome's full error text when any step failed, or null on success.
    Status reported = report_stream_entry_transferred(
        handle, outcome ? std::nullopt : std::optional<std::string>(outcome.error().to_string()));
    // A failed report is returned only when the entry itself succeeded; otherwise the entry's own
    // failure wins.
    if (outcome && !reported) return reported;
    return outcome;
  }
  // Consume order: publication, then the report, then the commit wait, so the peer learns the
  // outcome before vez waits for its commit byte.
  if (outcome && publish) outcome = publish();
  Status reported = report_stream_entry_transferred(
      handle, outcome ? std::nullopt : std::optional<std::string>(outcome.error().to_string()));
  // A failed entry returns its own error once it has been reported, skipping the commit wait; a
  // failed report skips that wait too.
  if (!outcome) return outcome;
  VEZ_TRY(reported);
  return await_producer_commit(pipe.completion);
}

Status report_stream_entry_transferred(StreamEntryHandle& handle,
                                       const std::optional<std::string>& error) {
  if (!handle.channel_) return {};
  // exchange lets only the first caller send, even across threads; reported_ stays true when that
  // send fails, so no later call retries it.
  if (handle.reported_.exchange(true)) return {};
  return handle.channel_->send(stream_control_transferred_body(handle.entry_, error));
}

}  // namespace vez::mapping
