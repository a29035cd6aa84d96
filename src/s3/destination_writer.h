// The writer of one download's partial file: ranges received from S3 are
// handed over as byte buffers at file offsets and written by one thread of
// the writer's own with positioned writes, in the order they were queued,
// so network threads never block on the disk for longer than the queue
// lets them run ahead (8 messages).
//
// A failed write does not fail the call that queued it: its text is kept
// as the first failure, every later write is skipped, and the next finish()
// returns it. finish() waits until everything queued before it is written.
// The thread starts with the first write and ends when the writer is
// dropped. A writer made with kCallerThread starts no thread: each write is
// applied on the calling thread before write() returns (for a body that
// arrives as one buffer there is nothing to overlap, and a thread per small
// object costs more than its write). The descriptor is borrowed and must
// outlive the writer. Any number of threads may queue and finish at once.
//
// Also here: the hidden name of a download's partial file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/threads.h"

namespace vez {

enum class S3WriterThread : unsigned char { kOwn, kCaller };

class S3DestinationWriter {
 public:
  explicit S3DestinationWriter(int fd, S3WriterThread thread = S3WriterThread::kOwn)
      : fd_(fd), caller_thread_(thread == S3WriterThread::kCaller) {}
  ~S3DestinationWriter();
  S3DestinationWriter(const S3DestinationWriter&) = delete;
  S3DestinationWriter& operator=(const S3DestinationWriter&) = delete;

  // Queues `bytes` for the offset; waits while 8 messages are queued.
  // "S3 destination writer stopped" once the writer has ended.
  Status write(uint64_t offset, std::string bytes);
  // Waits until every write queued before it has been applied; the first
  // write failure's text, if any.
  Status finish();

 private:
  struct Message {
    uint64_t offset = 0;
    std::string bytes;
    bool finish = false;
    uint64_t ticket = 0;
  };
  void run() EXCLUDES(mutex_);
  static constexpr size_t kQueueLimit = 8;

  int fd_;
  bool caller_thread_;
  Mutex mutex_;
  CondVar changed_;
  std::deque<Message> queue_ GUARDED_BY(mutex_);
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  uint64_t tickets_ GUARDED_BY(mutex_) = 0;
  uint64_t answered_ GUARDED_BY(mutex_) = 0;
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  platform::Thread thread_;
};

// Writes all of `bytes` at `offset` with positioned writes (retried when
// interrupted): "failed to write whole buffer" when a call writes nothing.
Status write_all_at(int fd, std::string_view bytes, uint64_t offset);

// ".vez-s3-" + 64 lowercase hex digits of BLAKE3(identity) + ".partial".
std::string s3_partial_object_name(std::span<const unsigned char> identity);
inline constexpr std::string_view kS3PartialPrefix = ".vez-s3-";
inline constexpr std::string_view kS3PartialSuffix = ".partial";

// A fresh name from 16 bytes of the system's random source.
Result<std::string> new_s3_partial_object_name();

}  // namespace vez
