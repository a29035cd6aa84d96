/*
 * Writes a download's byte ranges to a borrowed descriptor with positioned writes. It does so
 * either directly on the caller's thread or through one worker, started on the first write, that
 * drains a FIFO queue of at most eight messages. write() queues data, and run() applies it outside
 * the mutex, keeping only the first failure's text. finish() enqueues a numbered marker and waits
 * until run() has passed it; since the queue is FIFO, every earlier write has then been applied.
 * stopping_ is set by the destructor or by the worker's own exit, and it wakes every waiter.
 */
#include "s3/destination_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/mutex.h"
#include "fsops/hashing.h"
#include "platform/threads.h"
#include "s3/diagnostics.h"

namespace vez {

// Setting stopping_ does not drop queued data: run() keeps popping until the queue is empty before
// it returns, so the join also waits for pending writes.
S3DestinationWriter::~S3DestinationWriter() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status S3DestinationWriter::write(uint64_t offset, std::string bytes) {
  MutexLock lock(mutex_);
  if (caller_thread_) {
    if (stopping_) return fail("S3 destination writer stopped");
    // After a failure, further writes are skipped and still report success; the kept error
    // surfaces only from finish().
    if (failure_) return {};
    lock.unlock();
    auto start = s3_diagnostics_clock();
    Status written = write_all_at(fd_, bytes, offset);
    record_s3_phase_bytes(start, "buffered_write", bytes.size());
    lock.lock();
    if (!written && !failure_) failure_ = written.error().to_string();
    return {};
  }
  if (!started_) {
    auto started = platform::start_thread("vez-s3-write", [this] {
      // However the writer ends, nobody waits for it any more.
      struct Stop {
        S3DestinationWriter& writer;
        ~Stop() {
          {
            MutexLock lock(writer.mutex_);
            writer.stopping_ = true;
          }
          writer.changed_.notify_all();
        }
      } stop{*this};
      run();
    });
    if (!started) return fail(std::move(started.error()));
    started_ = true;
    thread_ = std::move(*started);
  }
  while (!stopping_ && queue_.size() >= kQueueLimit) changed_.wait(mutex_);
  if (stopping_) return fail("S3 destination writer stopped");
  // With eight messages queued, the wait above blocks the caller until run() pops one, which
  // bounds how far network threads run ahead of the disk.
  queue_.push_back({offset, std::move(bytes), false, 0});
  changed_.notify_all();
  return {};
}

Status S3DestinationWriter::finish() {
  MutexLock lock(mutex_);
  if (caller_thread_) {
    if (failure_) return fail(*failure_);
    return {};
  }
  if (!started_) return {};
  if (stopping_) return fail("S3 destination writer stopped");
  // Tickets grow by one per finish() and run() raises answered_ to each marker it reaches, so
  // concurrent finish() calls each wait for their own marker.
  uint64_t ticket = ++tickets_;
  queue_.push_back({0, {}, true, ticket});
  changed_.notify_all();
  while (!stopping_ && answered_ < ticket) changed_.wait(mutex_);
  // The worker stopped before reaching this marker, so the earlier writes are not known to have
  // been applied.
  if (answered_ < ticket) return fail("S3 destination writer failed");
  if (failure_) return fail(*failure_);
  return {};
}

void S3DestinationWriter::run() {
  MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && queue_.empty()) changed_.wait(mutex_);
    // Reached only when stopping with nothing left, because messages still queued are processed
    // after stopping_ is set.
    if (queue_.empty()) return;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    // Wakes writers waiting for room in the queue.
    changed_.notify_all();
    if (m.finish) {
      answered_ = std::max(answered_, m.ticket);
      changed_.notify_all();
      continue;
    }
    if (failure_) continue;
    lock.unlock();
    auto start = s3_diagnostics_clock();
    Status written = write_all_at(fd_, m.bytes, m.offset);
    record_s3_phase_bytes(start, "buffered_write", m.bytes.size());
    lock.lock();
    if (!written && !failure_) failure_ = written.error().to_string();
  }
}

Status write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  // pwrite takes a signed off_t, so offsets above LLONG_MAX are refused. Each call is also capped
  // at INT_MAX bytes, so a 3 GiB buffer takes at least two calls, and a short write continues from
  // where it stopped.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return fail("S3 write offset is too large");
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), INT_MAX);
    ssize_t w = ::pwrite(fd, bytes.data(), n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (w == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(w));
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

std::string s3_partial_object_name(std::span<const unsigned char> identity) {
  std::string_view bytes(reinterpret_cast<const char*>(identity.data()), identity.size());
  return std::string(kS3PartialPrefix) + digest_bytes_hex(HashAlgorithm::kBlake3, bytes).value +
         std::string(kS3PartialSuffix);
}

Result<std::string> new_s3_partial_object_name() {
  unsigned char identity[16];
  size_t got = 0;
  while (got < sizeof identity) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling until all 16 have
    // been read.
    ssize_t n = ::getrandom(identity + got, sizeof identity - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    got += static_cast<size_t>(n);
  }
  return s3_partial_object_name(identity);
}

}  // namespace vez
