/*
 * Wraps a stream descriptor as a StreamEndpoint that moves bytes in chunks while watching a shared
 * cancellation flag, and checks a stream's length and digest as it passes. The adopt functions and
 * open_source_fifo inspect the descriptor's type and choose how I/O waits: regular files are used
 * as they are, owned pipes, sockets and devices are made non-blocking, and an inherited FIFO gets
 * a private non-blocking description where it can, with polling before each call as the fallback.
 * read_part and write_chunk loop over short transfers, wait in 100 ms poll rounds and check the
 * flag each time; await_producer_commit reads the one-byte commit through such an endpoint. A
 * borrowed caller descriptor above 2 carries FD_CLOEXEC while adopted, and release restores its
 * old flags.
 */
#include "mapping/stream_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "fsops/hashing.h"
#include "platform/signal_dispatcher.h"

namespace vez::mapping {
namespace {

constexpr int kPollRoundMs = 100;
// Caps one write call at INT_MAX bytes; a larger span goes out over several calls.
constexpr size_t kMaxWrite = 2'147'483'647;
// What one read of a stream that cannot tell how much is ready may bring.
constexpr size_t kUnknownReadStep = 65'536;

// The tests' hook, run just before a source FIFO is opened; built on first
// use, so that nothing of it runs before main.
struct FifoHook {
  Mutex mu;
  std::function<void()> hook GUARDED_BY(mu);
};

FifoHook& fifo_hook() {
  // Allocated on first call and never freed, so the hook and its mutex stay valid even while
  // statics are being destroyed at exit.
  static FifoHook* const held = new FifoHook;
  return *held;
}

std::string numbered(std::string_view before, int fd, std::string_view after) {
  return std::string(before) + std::to_string(fd) + std::string(after);
}

// The ready events of one poll round: positive when ready, 0 after the
// round passed, -1 with errno on failure.
int poll_round(int fd, short events, int timeout_ms) {
  struct pollfd p {
    fd, events, 0
  };
  const int n = ::poll(&p, 1, timeout_ms);
  // Hang-up and error events count as ready too, so the next read or write reports them.
  if (n <= 0) return n;
  return 1;
}

}  // namespace

StreamCancelFlag new_stream_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

Error stream_cancelled_error() {
  return Error(std::string(kStreamCancelled), ErrorKind::kInterrupted);
}

void set_fifo_open_hook_for_testing(std::function<void()> hook) {
  FifoHook& held = fifo_hook();
  MutexLock lock(held.mu);
  held.hook = std::move(hook);
}

StreamEndpoint::StreamEndpoint(StreamEndpoint&& other) noexcept
    : work_(std::move(other.work_)),
      cancel_(std::move(other.cancel_)),
      status_(other.status_),
      io_(other.io_),
      await_first_writer_(other.await_first_writer_),
      caller_fd_(std::exchange(other.caller_fd_, -1)),
      caller_flags_(other.caller_flags_) {}

StreamEndpoint& StreamEndpoint::operator=(StreamEndpoint&& other) noexcept {
  if (this != &other) {
    // Releases this endpoint's own descriptor and caller flags before taking the other's, so
    // nothing held earlier is left behind.
    release();
    work_ = std::move(other.work_);
    cancel_ = std::move(other.cancel_);
    status_ = other.status_;
    io_ = other.io_;
    await_first_writer_ = other.await_first_writer_;
    caller_fd_ = std::exchange(other.caller_fd_, -1);
    caller_flags_ = other.caller_flags_;
  }
  return *this;
}

StreamEndpoint::~StreamEndpoint() { release(); }

void StreamEndpoint::release() {
  if (caller_fd_ >= 0) {
    ::fcntl(caller_fd_, F_SETFD, caller_flags_);
    caller_fd_ = -1;
  }
  work_.reset();
}

bool StreamEndpoint::cancelled() const { return cancel_ && cancel_->load(); }

Status StreamEndpoint::wait_ready(bool for_reading) {
  const short events = for_reading ? POLLIN : POLLOUT;
  // With no flag, cancelled() is always false and this waits, without limit, until the descriptor
  // is ready.
  while (!cancelled()) {
    const int n = poll_round(work_.get(), events, kPollRoundMs);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail_last_os();
  }
  return fail(stream_cancelled_error());
}

ssize_t StreamEndpoint::read_call(unsigned char* data, size_t length) {
  // MSG_DONTWAIT keeps a socket read from blocking even when the socket's own description is
  // blocking.
  if (io_ == Io::kSocket) return ::recv(work_.get(), data, length, MSG_DONTWAIT);
  return ::read(work_.get(), data, length);
}

ssize_t StreamEndpoint::write_call(const unsigned char* data, size_t length) {
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  if (io_ == Io::kSocket) return ::send(work_.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(work_.get(), data, length);
}

size_t StreamEndpoint::read_step(size_t wanted) const {
  if (io_ == Io::kRegular) return wanted;
  int ready = 0;
  // FIONREAD gives the bytes already queued: wanted 1 MiB with 12,000 ready reads 12,000. When the
  // count is unknown or zero, one read asks for at most 64 KiB.
  if (::ioctl(work_.get(), FIONREAD, &ready) == 0 && ready > 0) {
    return std::min(wanted, static_cast<size_t>(ready));
  }
  return std::min(wanted, kUnknownReadStep);
}

Status StreamEndpoint::read_part(std::vector<unsigned char>& buffer, size_t size,
                                 StreamReadMode mode) {
  buffer.clear();
  // An empty request returns at once with an empty buffer and never touches the descriptor.
  if (size == 0) return {};
  try {
    // Capacity for the whole part is reserved once, so the resizes below never reallocate; an
    // allocation failure returns ENOMEM instead of throwing.
    buffer.reserve(size);
  } catch (const std::bad_alloc&) {
    return fail(Error::os(ENOMEM, "allocate stream part"));
  }
  if (await_first_writer_) {
    // Until a writer has come, a non-blocking read of a FIFO says end of
    // stream; readiness (data, or a writer that came and went) says it has.
    VEZ_TRY(wait_ready(true));
    // Cleared only after readiness was seen, so a cancelled wait is made again on the next call.
    await_first_writer_ = false;
  }
  size_t have = 0;
  while (have < size) {
    if (cancelled()) {
      buffer.clear();
      return fail(stream_cancelled_error());
    }
    // kAvailable blocks only for the first bytes: once some are in, it reads on only while a
    // zero-timeout poll finds more ready, and returns what it has otherwise.
    if (mode == StreamReadMode::kAvailable && have > 0) {
      const int n = poll_round(work_.get(), POLLIN, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        buffer.clear();
        return fail_last_os();
      }
    }
    // A polled descriptor may be blocking, so it waits for readiness before every read rather than
    // relying on EAGAIN.
    if (io_ == Io::kPolled) {
      if (Status ready = wait_ready(true); !ready) {
        buffer.clear();
        return ready;
      }
    }
    // The part grows by what this read can bring, never by the whole
    // request: a pipe yields a few dozen KiB per read, and filling the rest
    // of a large part with zeros for each of them would cost more than the
    // bytes themselves.
    const size_t step = read_step(size - have);
    buffer.resize(have + step);
    const ssize_t got = read_call(buffer.data() + have, step);
    // Shrinks back to the bytes actually read, so a short, empty or failed read leaves no zero
    // fill in the buffer.
    buffer.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) {
      have += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      // An end that comes after SIGINT or SIGTERM is the interruption's,
      // not the producer's finish (Ctrl-C ends the producer of a pipeline
      // too), even before the cancellation itself reaches this copy.
      if (cancel_ && platform::termination_signal_arrived()) {
        buffer.clear();
        return fail(stream_cancelled_error());
      }
      // A plain end of stream returns the bytes read so far, which may be none.
      break;
    }
    if (errno == EINTR) continue;
    // EAGAIN from a non-blocking description waits for the next readiness and reads again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status ready = wait_ready(true); !ready) {
        buffer.clear();
        return ready;
      }
      continue;
    }
    // Every failure return empties the buffer, so a caller never gets a partial part together with
    // an error.
    buffer.clear();
    return fail_last_os("read input stream");
  }
  buffer.resize(have);
  return {};
}

Status StreamEndpoint::write_chunk(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (cancelled()) return fail(stream_cancelled_error());
    // Polled descriptors wait for room before each write; non-blocking ones wait only after
    // EAGAIN.
    if (io_ == Io::kPolled) VEZ_TRY(wait_ready(false));
    const size_t length = bytes.size() < kMaxWrite ? bytes.size() : kMaxWrite;
    const ssize_t put = write_call(bytes.data(), length);
    if (put > 0) {
      // A partial write advances the span: 10 bytes with 4 accepted leave 6 for the next round.
      bytes = bytes.subspan(static_cast<size_t>(put));
      continue;
    }
    // A zero-byte write with bytes still pending fails instead of looping forever.
    if (put == 0) return fail(Error::io(ErrorKind::kWriteZero, "output stream made no progress"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      VEZ_TRY(wait_ready(false));
      continue;
    }
    return fail_last_os("write output stream");
  }
  return {};
}

Result<std::optional<uint64_t>> StreamEndpoint::remaining_from_offset() const {
  // Only a regular file has a knowable remainder; every other type gives an empty optional.
  if (!is_regular()) return std::optional<uint64_t>();
  const off_t offset = ::lseek(work_.get(), 0, SEEK_CUR);
  if (offset < 0) return fail_last_os("inspect stream offset");
  // st_size comes from the fstat made at adoption, the offset from now: size 100 at offset 30
  // leaves 70, and an offset at or past the end gives 0.
  const auto size = static_cast<uint64_t>(status_.st_size);
  const auto at = static_cast<uint64_t>(offset);
  return std::optional<uint64_t>(at >= size ? 0 : size - at);
}

Result<StreamEndpoint> adopt_stream_descriptor(int fd, bool for_reading, StreamCancelFlag cancel) {
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0) return fail(numbered("descriptor ", fd, " is not open"));
  // The access mode must allow the wanted direction; O_RDWR passes for either.
  const int access = status_flags & O_ACCMODE;
  if (for_reading && access == O_WRONLY) {
    return fail(numbered("descriptor ", fd, " is not open for reading"));
  }
  if (!for_reading && access == O_RDONLY) {
    return fail(numbered("descriptor ", fd, " is not open for writing"));
  }
  // The working copy takes the lowest free number from 3 up, close-on-exec, so it is never a
  // standard descriptor; the caller's fd itself is untouched until the flag change below.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail_last_os("duplicate stream descriptor");
  StreamEndpoint endpoint;
  endpoint.work_ = platform::UniqueFd(dup);
  endpoint.cancel_ = std::move(cancel);
  // Returning here destroys endpoint, which closes the copy; caller_fd_ is not set yet, so no
  // flags are restored.
  if (::fstat(dup, &endpoint.status_) != 0) return fail_last_os();
  const mode_t type = endpoint.status_.st_mode & S_IFMT;
  if (type == S_IFREG) {
    endpoint.io_ = StreamEndpoint::Io::kRegular;
  } else if (type == S_IFSOCK) {
    endpoint.io_ = StreamEndpoint::Io::kSocket;
  } else if (type == S_IFIFO) {
    // A description of our own, non-blocking, on the same pipe: the
    // caller's description keeps its flags.
    const std::string proc = "/proc/self/fd/" + std::to_string(dup);
    const int mode = for_reading ? O_RDONLY : O_WRONLY;
    const int own = ::open(proc.c_str(), mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat opened {};
    // Device and inode confirm the reopen reached the same FIFO; if not, or if the open failed,
    // the first copy stays and is polled.
    if (own >= 0 && ::fstat(own, &opened) == 0 && opened.st_dev == endpoint.status_.st_dev &&
        opened.st_ino == endpoint.status_.st_ino) {
      int moved = own;
      // A reopened descriptor below 3 is moved up like the first copy; if that fails, the
      // non-blocking one is dropped and the first copy is polled.
      if (own < 3) {
        moved = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
        ::close(own);
      }
      if (moved >= 0) {
        endpoint.work_ = platform::UniqueFd(moved);
        endpoint.io_ = StreamEndpoint::Io::kNonBlocking;
      } else {
        endpoint.io_ = StreamEndpoint::Io::kPolled;
      }
    } else {
      if (own >= 0) ::close(own);
      endpoint.io_ = StreamEndpoint::Io::kPolled;
    }
  } else if (type == S_IFCHR) {
    // Character devices are always polled through the first copy, since their flags are not
    // changed.
    endpoint.io_ = StreamEndpoint::Io::kPolled;
  } else {
    return fail(
        numbered("descriptor ", fd, " must refer to a file, pipe, socket, or character device"));
  }
  const int descriptor_flags = ::fcntl(fd, F_GETFD);
  // Standard descriptors keep their flags; any other gets FD_CLOEXEC so programs vez starts do not
  // inherit it, and its old flags are kept for release to restore.
  if (fd > 2 && descriptor_flags >= 0) {
    if (::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0) {
      return fail_last_os("protect stream descriptor inheritance");
    }
    endpoint.caller_fd_ = fd;
    endpoint.caller_flags_ = descriptor_flags;
  }
  return endpoint;
}

Result<StreamEndpoint> adopt_owned_stream(platform::UniqueFd fd, bool for_reading,
                                          StreamCancelFlag cancel) {
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0) return fail(numbered("descriptor ", fd.get(), " is not open"));
  const int access = status_flags & O_ACCMODE;
  if ((for_reading && access == O_WRONLY) || (!for_reading && access == O_RDONLY)) {
    return fail(numbered("descriptor ", fd.get(),
                         for_reading ? " is not open for reading" : " is not open for writing"));
  }
  // A descriptor from 3 up is taken over as it is; a lower one is duplicated to 3 or above, and
  // the original closes when fd goes out of scope.
  const int work = fd.get() >= 3 ? fd.release() : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (work < 0) return fail_last_os("duplicate stream descriptor");
  StreamEndpoint endpoint;
  endpoint.work_ = platform::UniqueFd(work);
  endpoint.cancel_ = std::move(cancel);
  ::fcntl(work, F_SETFD, FD_CLOEXEC);
  if (::fstat(work, &endpoint.status_) != 0) return fail_last_os();
  const mode_t type = endpoint.status_.st_mode & S_IFMT;
  // A regular file is returned without O_NONBLOCK.
  if (type == S_IFREG) return endpoint;
  if (type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR) {
    return fail(
        numbered("descriptor ", work, " must refer to a file, pipe, socket, or character device"));
  }
  // O_NONBLOCK goes on the open file description itself, which this process owns, so every later
  // read or write can return EAGAIN and go back to the cancellable wait.
  if (::fcntl(work, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    return fail_last_os("make owned stream cancellable");
  }
  endpoint.io_ = StreamEndpoint::Io::kNonBlocking;
  return endpoint;
}

Result<StreamEndpoint> open_source_fifo(int parent, const std::string& name,
                                        StreamCancelFlag cancel) {
  struct stat looked {};
  // AT_SYMLINK_NOFOLLOW inspects the name itself, so a symlink to a FIFO is refused.
  if (::fstatat(parent, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return fail_last_os();
  if (!S_ISFIFO(looked.st_mode)) return fail("pipe source is not a FIFO");
  {
    FifoHook& held = fifo_hook();
    MutexLock lock(held.mu);
    if (held.hook) held.hook();
  }
  // O_NONBLOCK lets a read-only FIFO open return at once even without a writer; O_NOFOLLOW refuses
  // a symlink put in place after the check.
  const int fd =
      ::openat(parent, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return fail_last_os("open source FIFO");
  platform::UniqueFd opened(fd);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail_last_os();
  // Device and inode must match the earlier fstatat, so a name replaced between the two steps
  // fails as kChanged.
  if (!S_ISFIFO(now.st_mode) || now.st_dev != looked.st_dev || now.st_ino != looked.st_ino) {
    return fail("source FIFO changed while opening", ErrorKind::kChanged);
  }
  VEZ_TRY(StreamEndpoint endpoint, adopt_owned_stream(std::move(opened), true, std::move(cancel)));
  // Set after adoption so that the first read_part waits for a writer instead of taking the
  // writerless end of stream.
  endpoint.await_first_writer_ = true;
  return endpoint;
}

Status await_producer_commit(StreamEndpoint& channel) {
  std::vector<unsigned char> part;
  // Asks for up to 2 bytes in kAvailable mode: a lone "C", followed by an end or by nothing more
  // ready, commits; no byte at all, any other byte, or "C" plus a second byte fails.
  VEZ_TRY(channel.read_part(part, 2, StreamReadMode::kAvailable));
  if (part.size() == 1 && part[0] == 'C') return {};
  return fail(std::string(kProducerDidNotCommit));
}

StreamCheck::StreamCheck(std::optional<uint64_t> promised, std::optional<DigestInput> expected)
    : promised_(promised), expected_(std::move(expected)) {
  // A hasher exists only when a digest is expected.
  if (expected_) hasher_ = std::make_unique<ContentHasher>(expected_->algorithm);
}
StreamCheck::~StreamCheck() = default;
StreamCheck::StreamCheck(StreamCheck&&) noexcept = default;
StreamCheck& StreamCheck::operator=(StreamCheck&&) noexcept = default;

Status StreamCheck::account(std::span<const unsigned char> chunk) {
  // Checked before adding, so produced_ never wraps past UINT64_MAX.
  if (chunk.size() > UINT64_MAX - produced_) return fail("stream length overflow");
  produced_ += chunk.size();
  // The promised size fails as soon as a chunk crosses it, before that chunk is hashed.
  if (promised_ && produced_ > *promised_) return fail("stream exceeds its promised size");
  if (hasher_) hasher_->update(chunk);
  return {};
}

Result<uint64_t> StreamCheck::complete() {
  // Example: promised 10 with 8 produced fails with "stream promised 10 bytes but produced 8".
  if (promised_ && *promised_ != produced_) {
    return fail("stream promised " + std::to_string(*promised_) + " bytes but produced " +
                std::to_string(produced_));
  }
  if (hasher_) {
    DigestBuffer computed = std::move(*hasher_).finish();
    // finish consumes the hasher; once it is reset, a later complete() skips the digest check.
    hasher_.reset();
    VEZ_TRY(check_expected_digest(*expected_, computed));
  }
  return produced_;
}

}  // namespace vez::mapping
