// Whole reads and writes on the descriptors of receipt spools.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"

namespace vez::attest {

// Reads exactly `n` bytes, repeating interrupted and short reads: the OS
// error, or "failed to fill whole buffer" (kUnexpectedEof) at end of file.
Status read_exact(int fd, void* buf, size_t n);
// An anonymous read-write file in $TMPDIR (or /tmp), reachable by no name
// and gone with its last descriptor.
Result<int> create_anonymous_spool();

// Reads a spool front to back from the descriptor's current offset, a
// buffer at a time: a receipt of many small records costs a read call per
// buffer, not two per record. The descriptor's own offset runs ahead of
// what was taken. The descriptor must outlive the reader.
class SpoolReader {
 public:
  explicit SpoolReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}
  // As read_exact.
  Status read_exact(void* buf, size_t n);
  // Whether no byte is left; the OS error of the read that asks.
  Result<bool> at_end();

 private:
  static constexpr size_t kBufferBytes = 65'536;
  // Refills the empty buffer; false at end of file.
  Result<bool> fill();

  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vez::attest
