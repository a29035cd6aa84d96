// The stream-mapping control channel: a connected Unix stream socket that
// the invoking program passes in (--stream-mapping-fd), over which vez
// announces each callback entry with the two descriptors of its exchange
// and reports each entry's outcome.
//
// Every message is one descriptor message holding the byte "S" (with the
// message's descriptors as SCM_RIGHTS data), then the body length as a
// big-endian 32-bit number, then the body: compact JSON of 1 to 65,536
// bytes. The messages of vez:
//   {"type":"hello","version":1}                    first, no descriptors
//   {"type":"start","entry":N,"direction":"produce"|"consume"}
//                                                   the pipe end, then the
//                                                   completion socket end
//   {"type":"transferred","entry":N,"error":null|"text"}
//   {"type":"end"}                                  last
// The peer sends one hello ({"version":1}; other members are ignored).
//
// Each callback entry gets exactly one "transferred", also an entry that
// never started: the peer counts one per entry.
//
// Threads: one mutex is held for the whole of one outgoing message (and for
// reading the peer's hello), so messages of concurrent entries never
// interleave. The channel is shared by reference count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "mapping/stream_endpoint.h"
#include "platform/unique_fd.h"

namespace vez::mapping {

inline constexpr size_t kMaxStreamControlBody = 65'536;

enum class StreamEntryDirection : unsigned char {
  kProduce,  // the invoking program writes the entry's bytes
  kConsume,  // the invoking program reads them
};

// The body of a message: compact JSON with its strings escaped.
std::string stream_control_hello_body();
std::string stream_control_start_body(uint64_t entry, StreamEntryDirection direction);
std::string stream_control_transferred_body(uint64_t entry,
                                            const std::optional<std::string>& error);
std::string stream_control_end_body();

class StreamMappingChannel {
 public:
  explicit StreamMappingChannel(platform::UniqueFd socket) : socket_(std::move(socket)) {}

  // Sends one whole message with up to three descriptors (still the
  // caller's afterwards). Failures: "stream mapping control message is too
  // large" (nothing written; an empty body too); the send's error.
  Status send(std::string_view body, std::span<const int> fds = {}) EXCLUDES(mu_);
  // Reads the peer's hello (once, after ours was sent); with `cancel`,
  // waits in 100 ms rounds and fails with "stream cancelled" once it is set.
  Status read_hello(const StreamCancelFlag& cancel) EXCLUDES(mu_);
  int fd() const { return socket_.get(); }

 private:
  Mutex mu_;
  platform::UniqueFd socket_;
};

// Adopts the inherited descriptor `fd`, sends vez's hello and reads the
// peer's. Failures: "stream mapping control descriptor must be greater than
// 2" (fd untouched); "protect stream mapping control descriptor: {os}"
// (not closed); "stream mapping control descriptor must be a connected
// Unix socket: {cause}"; "invalid stream mapping handshake" (also when the
// peer closes before its first byte); "failed to fill whole buffer" (the
// peer closes inside its hello); "invalid stream mapping handshake
// length"; the JSON reader's message; "unsupported stream mapping protocol
// version"; "stream cancelled" once `cancel` (may be null) is set while
// the peer's hello is awaited. From the third check on, a failure closes
// the descriptor.
Result<std::shared_ptr<StreamMappingChannel>> open_stream_mapping_channel(
    int fd, const StreamCancelFlag& cancel = nullptr);

struct StreamEntryPipe;

// One callback entry's side of the channel.
class StreamEntryHandle {
 public:
  StreamEntryHandle(std::shared_ptr<StreamMappingChannel> channel, uint64_t entry)
      : channel_(std::move(channel)), entry_(entry) {}

  uint64_t entry() const { return entry_; }
  bool started() const { return started_.load(); }
  bool reported() const { return reported_.load(); }

 private:
  friend Result<StreamEntryPipe> open_stream_mapping_pipe(StreamEntryHandle& handle,
                                                          StreamEntryDirection direction,
                                                          StreamCancelFlag cancel);
  friend Status report_stream_entry_transferred(StreamEntryHandle& handle,
                                                const std::optional<std::string>& error);
  std::shared_ptr<StreamMappingChannel> channel_;  // null: not a stream mapping
  uint64_t entry_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> reported_{false};
};

// What vez keeps of an entry's exchange: its end of the data pipe (read
// end when producing, write end when consuming) and its end of the
// completion channel, both non-blocking and cancellable.
struct StreamEntryPipe {
  StreamEndpoint data;
  StreamEndpoint completion;
};

// Creates the pipe and the completion socket pair, sends "start" with the
// handed-over pipe end and socket end (in that order), then closes vez's
// copies of them. Any failure closes every descriptor made so far.
Result<StreamEntryPipe> open_stream_mapping_pipe(StreamEntryHandle& handle,
                                                 StreamEntryDirection direction,
                                                 StreamCancelFlag cancel);

// Ends an entry whose bytes have moved (`moved`: success, or the failure
// of the copy or of its checks) and returns the entry's outcome, reporting
// it in exactly one "transferred":
// - produce: the producer's commit byte is awaited first (end of stream
//   alone never publishes), then `publish` runs (for a copy, the finish
//   request that publishes the destination), and only then is the outcome
//   reported, so a commit or publication that fails is never reported as
//   a success;
// - consume: "transferred" reports `moved` first, then the consumer's
//   commit byte is awaited.
// A failure skips the later steps and is what "transferred" carries.
Status finish_stream_entry(StreamEntryHandle& handle, StreamEntryPipe& pipe,
                           StreamEntryDirection direction, Status moved,
                           const std::function<Status()>& publish);

// Sends the entry's "transferred" once: later calls, and calls on a handle
// without a channel, succeed without sending. `error` is the error text
// with its whole cause chain.
Status report_stream_entry_transferred(StreamEntryHandle& handle,
                                       const std::optional<std::string>& error);

}  // namespace vez::mapping
