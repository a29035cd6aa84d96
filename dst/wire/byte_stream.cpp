/*
 * Implements byte streams over descriptors and memory, and the buffered reader and writer that sit
 * on top of them. BufferedInput pulls from a ByteReader through read_some and treats a zero-length
 * read as end of stream, which stays set in ended_. BufferedOutput gathers writes up to its
 * capacity and hands them to a ByteWriter's write_all. MemoryReader can cap each read at chunk_
 * bytes to produce short reads.
 */
#include "wire/byte_stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vez {

Error unexpected_end_of_stream_error() {
  return Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

FdReader::~FdReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::read_some(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Interrupted reads are retried; a result of 0 means end of file and is passed on.
    if (errno == EINTR) continue;
    return fail_last_os();
  }
}

FdWriter::FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {
  struct stat st;
  // Sockets are later written with send and MSG_NOSIGNAL, so a closed peer gives EPIPE rather than
  // SIGPIPE; if fstat fails, the descriptor is treated as a non-socket.
  socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Status FdWriter::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                        : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    // A zero-byte write would loop forever, so it is reported as kWriteZero.
    if (n == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> MemoryReader::read_some(std::span<uint8_t> out) {
  // Gives 0 once the bytes are used up and caps each read at chunk_, so a chunk_ of 1 yields one
  // byte per call.
  size_t n = std::min({out.size(), bytes_.size() - pos_, chunk_});
  if (n == 0) return n;
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status MemoryWriter::write_all(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

Status MemoryWriter::flush() {
  ++flushes_;
  return {};
}

BufferedInput::BufferedInput(ByteReader& stream, size_t capacity)
    : stream_(stream), buf_(capacity) {}

Status BufferedInput::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (begin_ < end_) {
      size_t n = std::min(out.size(), end_ - begin_);
      std::memcpy(out.data(), buf_.data() + begin_, n);
      begin_ += n;
      out = out.subspan(n);
      continue;
    }
    if (ended_) return fail(unexpected_end_of_stream_error());
    // A request at least as large as the buffer is read straight into out, which saves a copy.
    if (out.size() >= buf_.size()) {
      // Large reads bypass the buffer.
      VEZ_TRY(size_t n, stream_.read_some(out));
      if (n == 0) {
        ended_ = true;
        return fail(unexpected_end_of_stream_error());
      }
      out = out.subspan(n);
      continue;
    }
    VEZ_TRY(size_t n, stream_.read_some(buf_));
    // A zero-length refill leaves the buffer empty, so the next turn reaches the ended_ check and
    // fails.
    if (n == 0) ended_ = true;
    begin_ = 0;
    end_ = n;
  }
  return {};
}

Status BufferedInput::wait_readable() {
  // Reads at most once to wait for data or end of stream; it consumes nothing.
  if (begin_ < end_ || ended_) return {};
  VEZ_TRY(size_t n, stream_.read_some(buf_));
  if (n == 0) ended_ = true;
  begin_ = 0;
  end_ = n;
  return {};
}

BufferedOutput::BufferedOutput(ByteWriter& stream, size_t capacity)
    : stream_(stream), capacity_(capacity) {
  buf_.reserve(capacity);
}

Status BufferedOutput::write(std::span<const uint8_t> data) {
  if (data.size() <= capacity_ - buf_.size()) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  VEZ_TRY(drain());
  // With capacity 64 and 60 bytes held, writing 10 first drains the 60 and then buffers the 10;
  // after a drain, a write of 64 or more goes straight to the stream.
  if (data.size() >= capacity_) return stream_.write_all(data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

Status BufferedOutput::drain() {
  if (buf_.empty()) return {};
  Status st = stream_.write_all(buf_);
  // The buffer is cleared even when the write fails.
  buf_.clear();
  return st;
}

Status BufferedOutput::flush() {
  VEZ_TRY(drain());
  return stream_.flush();
}

}  // namespace vez
