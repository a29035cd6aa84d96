// Stream endpoints: the byte streams of descriptor copies and stream
// mappings that are not files chosen by path — descriptors the invoking
// program passes in (--src-fd, --as-fd, --stream-commit-fd), named pipes
// given as a source, and the pipe and socket ends vez creates for callback
// entries.
//
// Every read, write and wait is cancellable: the copy's cancel flag is
// checked before every call and after every readiness wait of at most
// 100 ms, so a silent producer or a consumer that stopped reading never
// keeps a cancelled copy alive. Descriptors vez owns are made non-blocking.
// Inherited descriptors are shared with the invoking program, so their
// file status flags are never changed: a pipe or FIFO is read or written
// through a private non-blocking open of /proc/self/fd/N (a description of
// its own on the same pipe), a socket with MSG_DONTWAIT, and anything else
// after a readiness poll. An inherited descriptor above 2 is made
// close-on-exec while the endpoint lives and gets its former descriptor
// flags back afterwards; the caller's descriptor is never closed.
//
// A named pipe is opened non-blocking, so opening never waits for a
// writer; the first read then waits, in 100 ms poll rounds, for the first
// writer (Linux reports a hang-up only after a writer came and went).
//
// Threads: an endpoint is used by one thread at a time; the cancel flag is
// shared with whoever cancels the copy.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez {
class ContentHasher;
}

namespace vez::mapping {

// The cancel flag of one copy, shared by all of its endpoints.
using StreamCancelFlag = std::shared_ptr<std::atomic<bool>>;
StreamCancelFlag new_stream_cancel_flag();

inline constexpr std::string_view kStreamCancelled = "stream cancelled";
// kStreamCancelled as the interrupted error a cancelled copy ends with.
Error stream_cancelled_error();
// The longest a stream copy's thread waits before it looks at the cancel
// flag again.
inline constexpr std::chrono::milliseconds kStreamWaitRound{100};
inline constexpr std::string_view kProducerDidNotCommit =
    "stream producer did not commit the upload";

enum class StreamReadMode : unsigned char {
  kFill,       // until the size is reached or the stream ends
  kAvailable,  // the first bytes, then only what is ready at once
};

class StreamEndpoint {
 public:
  enum class Io : unsigned char {
    kRegular,      // a regular file: plain calls never wait for a peer
    kNonBlocking,  // the working descriptor is non-blocking
    kSocket,       // an inherited socket: MSG_DONTWAIT
    kPolled,       // an inherited device: readiness polls, then a plain call
  };

  StreamEndpoint(StreamEndpoint&& other) noexcept;
  StreamEndpoint& operator=(StreamEndpoint&& other) noexcept;
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;
  ~StreamEndpoint();

  bool is_regular() const { return S_ISREG(status_.st_mode); }
  bool is_fifo() const { return S_ISFIFO(status_.st_mode); }
  // The status taken when the stream was adopted.
  const struct stat& status() const { return status_; }
  // The working descriptor (close-on-exec, 3 or above).
  int fd() const { return work_.get(); }
  Io io() const { return io_; }

  // Reads at most `size` bytes into `buffer` (emptied first); an empty
  // buffer means end of stream. Failures: "stream cancelled"; "allocate
  // stream part: ..."; "read input stream: {os error}".
  Status read_part(std::vector<unsigned char>& buffer, size_t size, StreamReadMode mode);
  // Writes every byte. Failures: "stream cancelled"; "output stream made no
  // progress"; "write output stream: {os error}".
  Status write_chunk(std::span<const unsigned char> bytes);
  // Waits until the stream can be read (or written), in 100 ms rounds.
  Status wait_ready(bool for_reading);
  // The bytes between the current offset and the size at adoption, for a
  // regular file; none for anything else. Failure: "inspect stream offset:
  // {os error}".
  Result<std::optional<uint64_t>> remaining_from_offset() const;

 private:
  friend Result<StreamEndpoint> adopt_stream_descriptor(int fd, bool for_reading,
                                                        StreamCancelFlag cancel);
  friend Result<StreamEndpoint> adopt_owned_stream(platform::UniqueFd fd, bool for_reading,
                                                   StreamCancelFlag cancel);
  friend Result<StreamEndpoint> open_source_fifo(int parent, const std::string& name,
                                                 StreamCancelFlag cancel);
  StreamEndpoint() = default;
  void release();
  bool cancelled() const;
  // How much of `wanted` one read may bring: what is ready, when the
  // descriptor tells.
  size_t read_step(size_t wanted) const;
  ssize_t read_call(unsigned char* data, size_t length);
  ssize_t write_call(const unsigned char* data, size_t length);

  platform::UniqueFd work_;  // the duplicate every call uses
  StreamCancelFlag cancel_;
  struct stat status_ {};
  Io io_ = Io::kRegular;
  bool await_first_writer_ = false;  // a FIFO opened before any writer came
  int caller_fd_ = -1;               // an inherited descriptor above 2
  int caller_flags_ = 0;             // its descriptor flags as found
};

// Adopts a descriptor the invoking program passed in, leaving its file
// status flags alone. Failures: "descriptor {n} is not open"; "descriptor
// {n} is not open for reading|writing"; "duplicate stream descriptor: ...";
// the fstat error; "descriptor {n} must refer to a file, pipe, socket, or
// character device"; "protect stream descriptor inheritance: ...".
Result<StreamEndpoint> adopt_stream_descriptor(int fd, bool for_reading, StreamCancelFlag cancel);

// Adopts a descriptor vez created or opened itself (consumed in every
// case) and makes it non-blocking unless it is a regular file ("make owned
// stream cancellable: ...").
Result<StreamEndpoint> adopt_owned_stream(platform::UniqueFd fd, bool for_reading,
                                          StreamCancelFlag cancel);

// Opens the FIFO `name` in the directory `parent` for reading, without
// following a final link and without waiting for a writer. Failures: the
// lookup's os error; "pipe source is not a FIFO"; "open source FIFO: ...";
// "source FIFO changed while opening" when the object opened is not the one
// looked up.
Result<StreamEndpoint> open_source_fifo(int parent, const std::string& name,
                                        StreamCancelFlag cancel);
// Test hook: runs between the lookup and the open of open_source_fifo.
void set_fifo_open_hook_for_testing(std::function<void()> hook);

// Reads the commit channel: success only when its first read is exactly
// the one byte "C"; end of stream, another byte or more than one byte fail
// with "stream producer did not commit the upload".
Status await_producer_commit(StreamEndpoint& channel);

// The accounting of one stream: its promised length and expected digest.
class StreamCheck {
 public:
  StreamCheck(std::optional<uint64_t> promised, std::optional<DigestInput> expected);
  ~StreamCheck();
  StreamCheck(StreamCheck&&) noexcept;
  StreamCheck& operator=(StreamCheck&&) noexcept;

  // "stream length overflow"; "stream exceeds its promised size".
  Status account(std::span<const unsigned char> chunk);
  // "stream promised {p} bytes but produced {n}"; "expected {name} hash
  // {x}, got {y}". Returns the produced count.
  Result<uint64_t> complete();
  uint64_t produced() const { return produced_; }

 private:
  std::optional<uint64_t> promised_;
  std::optional<DigestInput> expected_;
  std::unique_ptr<ContentHasher> hasher_;
  uint64_t produced_ = 0;
};

}  // namespace vez::mapping
