// Payload buffers of incoming frames, and windows of shared byte buffers.
//
// A FrameBuffer owns the payload of one incoming frame. A reader that sees a
// stream of large plain frames (range writes, typically) recycles its
// buffers through its FrameBufferSlot: the decoded WriteRange keeps its frame
// buffer alive until the write has been applied, possibly on another thread,
// and the buffer then goes back to the slot instead of being freed. The slot
// keeps as many buffers as a session has range writes in flight (the ones
// queued for the session thread, the one it writes, the one being read), so
// a steady stream of writes reuses memory that is already mapped: fresh
// pages cost a fault each, and on some virtual machines far more than the
// copy they hold. The slot is reached through a weak link, so a buffer that
// outlives its reader is simply freed.
//
// A PayloadWindow is the data field of a WriteRange: a window of a byte
// buffer shared by its holders. A decoded request's window points into its
// frame; a client's window may point into a read buffer that several
// requests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"

namespace vez {

// Buffers of at most this capacity go back to a slot when dropped; plain
// payloads from 64 KiB up to this size are taken from it.
inline constexpr size_t kRecycledFrameBufferMax = 8'388'608;
inline constexpr size_t kRecycledFrameBufferMin = 65'536;

// Holds at most kIdleFrameBuffers idle payload buffers. Any thread may give
// a buffer back.
class FrameBufferSlot {
 public:
  static constexpr size_t kIdleFrameBuffers = 6;

  // Takes an idle buffer out (an empty vector when there is none).
  std::vector<uint8_t> take();
  // Keeps `buffer` if the slot has room and its capacity is at most
  // kRecycledFrameBufferMax; otherwise frees it.
  void give_back(std::vector<uint8_t> buffer);
  bool holds_buffer();
  size_t idle_buffers();

 private:
  Mutex mu_;
  std::vector<std::vector<uint8_t>> idle_ GUARDED_BY(mu_);
};

class FrameBuffer {
 public:
  FrameBuffer() = default;
  // Owns exactly `bytes`.
  explicit FrameBuffer(std::vector<uint8_t> bytes);
  ~FrameBuffer();
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // An empty buffer with room reserved for a payload of `size` bytes; the
  // reader grows it with resize() as the bytes arrive, so memory is touched
  // only for bytes a peer actually sent. A plain payload within the
  // recycled range comes from `slot` (created on first use) and returns to
  // it when dropped; any other payload discards the slot first and gets a
  // fresh buffer with no link.
  static FrameBuffer take(std::shared_ptr<FrameBufferSlot>& slot, size_t size, bool plain);
  // Sets the used length to `n`; new bytes are zero.
  void resize(size_t n);

  std::span<const uint8_t> bytes() const { return {storage_.data(), used_}; }
  std::span<uint8_t> mutable_bytes() { return {storage_.data(), used_}; }
  size_t size() const { return used_; }
  // Cuts the link to the slot: the storage is freed, not recycled.
  void unlink() { slot_.reset(); }
  bool linked() const { return !slot_.expired(); }

  // The storage with its first `begin` bytes removed and its length set to
  // end - begin; the link is cut. Requires begin <= end <= size().
  std::vector<uint8_t> take_range(size_t begin, size_t end) &&;

 private:
  void release();

  std::vector<uint8_t> storage_;
  size_t used_ = 0;
  std::weak_ptr<FrameBufferSlot> slot_;
};

// Bytes [begin, end) of a shared FrameBuffer.
class PayloadWindow {
 public:
  PayloadWindow() = default;
  // A window over exactly `bytes`, held by this window alone.
  explicit PayloadWindow(std::vector<uint8_t> bytes);
  // Requires begin <= end <= buffer->size().
  PayloadWindow(std::shared_ptr<FrameBuffer> buffer, size_t begin, size_t end);

  std::span<const uint8_t> bytes() const;
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // The window's bytes as an owned vector. When this window is the only
  // holder of its buffer, the buffer itself is reused (the data moved to
  // its start, its link to a reader's slot cut) instead of copied. Leaves
  // the window empty.
  std::vector<uint8_t> take_owned();

  friend bool operator==(const PayloadWindow& a, const PayloadWindow& b);

 private:
  std::shared_ptr<FrameBuffer> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace vez
