// The byte streams that frames travel over, and the buffers in front of them.
//
// A session's streams are the helper's standard input and output, TCP data
// connections (through the record layer, which implements these interfaces
// itself), named-destination channels and in-memory streams in tests. The
// frame reader and writer take any of them. Each stream object is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vez {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `out` (which is not empty), or returns 0 at
  // the end of the stream. Interrupted reads are retried.
  virtual Result<size_t> read_some(std::span<uint8_t> out) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`. Interrupted writes are retried; a write that makes
  // no progress fails with kind kWriteZero.
  virtual Status write_all(std::span<const uint8_t> data) = 0;
  // Pushes written bytes towards the peer.
  virtual Status flush() = 0;
};

// "failed to fill whole buffer" (kind kUnexpectedEof).
Error unexpected_end_of_stream_error();

// Reads a descriptor (pipe or socket). Owns it when `owned`.
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  Result<size_t> read_some(std::span<uint8_t> out) override;

 private:
  int fd_;
  bool owned_;
};

// Writes a descriptor; sockets are written with MSG_NOSIGNAL. Owns it when
// `owned`.
class FdWriter final : public ByteWriter {
 public:
  FdWriter(int fd, bool owned);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  Status write_all(std::span<const uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  int fd_;
  bool owned_;
  bool socket_;
};

// Reads from bytes held in memory, at most `chunk` bytes per call.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes, size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<size_t> read_some(std::span<uint8_t> out) override;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Appends to a vector that the caller owns and may inspect.
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::vector<uint8_t>& out) : out_(out) {}
  Status write_all(std::span<const uint8_t> data) override;
  Status flush() override;
  int flush_count() const { return flushes_; }

 private:
  std::vector<uint8_t>& out_;
  int flushes_ = 0;
};

// A read buffer in front of a ByteReader.
class BufferedInput {
 public:
  explicit BufferedInput(ByteReader& stream, size_t capacity = 16'384);

  // Fills `out` completely; a stream that ends first gives
  // unexpected_end_of_stream_error(), a read error passes through.
  Status read_exact(std::span<uint8_t> out);
  // Waits until at least one byte is buffered or the stream has ended.
  Status wait_readable();
  // True when the stream has ended and every buffered byte was taken.
  bool exhausted() const { return ended_ && begin_ == end_; }

 private:
  ByteReader& stream_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

// A write buffer in front of a ByteWriter. A write that fits the spare room
// is copied into it; otherwise the buffer is drained first, and a write at
// least as long as the capacity goes to the stream directly.
class BufferedOutput {
 public:
  explicit BufferedOutput(ByteWriter& stream, size_t capacity = 1'048'576);

  Status write(std::span<const uint8_t> data);
  // Writes the buffered bytes to the stream.
  Status drain();
  // drain(), then flushes the stream.
  Status flush();
  size_t buffered() const { return buf_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  ByteWriter& stream_;
  std::vector<uint8_t> buf_;
  size_t capacity_;
};

}  // namespace vez
