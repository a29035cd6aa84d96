/*
 * Recycles the payload buffers of incoming frames and shares them between holders.
 * FrameBuffer::take draws storage from a reader's FrameBufferSlot for plain payloads in the
 * recycled size range and keeps a weak link to that slot. When such a buffer is dropped, release()
 * hands its storage back to the slot from whichever thread drops it, and the slot's mutex guards
 * its idle list. A PayloadWindow holds one FrameBuffer through a shared pointer. take_owned moves
 * the bytes out without copying when the window is the buffer's only holder.
 */
#include "base/mutex.h"
#include "wire/payload.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vez {

// The most recently returned buffer comes out with its capacity and its old contents; the reader
// sets its length with resize().
std::vector<uint8_t> FrameBufferSlot::take() {
  MutexLock lock(mu_);
  std::vector<uint8_t> out;
  if (!idle_.empty()) {
    out = std::move(idle_.back());
    idle_.pop_back();
  }
  return out;
}

void FrameBufferSlot::give_back(std::vector<uint8_t> buffer) {
  // A zero-capacity vector would fill one of the places without saving an allocation. Oversized
  // ones are freed, so a slot holds at most 6 × 8 MiB = 48 MiB.
  if (buffer.capacity() > kRecycledFrameBufferMax || buffer.capacity() == 0) return;
  MutexLock lock(mu_);
  // When the slot is full, `buffer` is freed as this function returns.
  if (idle_.size() < kIdleFrameBuffers) {
    // Reserving all six places at once means no later push_back reallocates while the lock is
    // held.
    if (idle_.capacity() == 0) idle_.reserve(kIdleFrameBuffers);
    idle_.push_back(std::move(buffer));
  }
}

bool FrameBufferSlot::holds_buffer() {
  MutexLock lock(mu_);
  return !idle_.empty();
}

size_t FrameBufferSlot::idle_buffers() {
  MutexLock lock(mu_);
  return idle_.size();
}

FrameBuffer::FrameBuffer(std::vector<uint8_t> bytes)
    : storage_(std::move(bytes)), used_(storage_.size()) {}

FrameBuffer::~FrameBuffer() { release(); }

// The moved-from buffer ends empty and unlinked, so its destructor gives nothing back to the slot.
FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      used_(std::exchange(other.used_, 0)),
      slot_(std::move(other.slot_)) {
  other.storage_.clear();
  other.slot_.reset();
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    // The storage being overwritten goes back to its own slot first.
    release();
    storage_ = std::move(other.storage_);
    used_ = std::exchange(other.used_, 0);
    slot_ = std::move(other.slot_);
    other.storage_.clear();
    other.slot_.reset();
  }
  return *this;
}

void FrameBuffer::release() {
  // Once the reader and its slot are gone, lock() yields null and the storage is simply freed.
  if (auto slot = slot_.lock()) slot->give_back(std::move(storage_));
  slot_.reset();
  storage_ = {};
  used_ = 0;
}

// Example: a plain 1 MiB payload reuses a slot buffer. A 32 KiB payload, or any compressed one,
// resets the caller's slot pointer, which drops the slot and its idle buffers when no other owner
// holds it.
FrameBuffer FrameBuffer::take(std::shared_ptr<FrameBufferSlot>& slot, size_t size, bool plain) {
  FrameBuffer out;
  if (plain && size >= kRecycledFrameBufferMin && size <= kRecycledFrameBufferMax) {
    if (!slot) slot = std::make_shared<FrameBufferSlot>();
    out.storage_ = slot->take();
    out.slot_ = slot;
  } else {
    slot.reset();
  }
  // A recycled buffer that already has at least `size` capacity needs no new allocation.
  out.storage_.reserve(size);
  return out;
}

// Shrinking only moves used_. The storage keeps its bytes, so growing again within the old size
// exposes them unchanged.
void FrameBuffer::resize(size_t n) {
  if (storage_.size() < n) storage_.resize(n, 0);
  used_ = n;
}

// The link is cut first, so this moved-from buffer's destructor returns nothing. Example: begin 10
// and end 110 move 100 bytes to the front with memmove, which allows the overlapping ranges, and
// then resize to 100.
std::vector<uint8_t> FrameBuffer::take_range(size_t begin, size_t end) && {
  slot_.reset();
  std::vector<uint8_t> out = std::move(storage_);
  if (begin > 0 && end > begin) std::memmove(out.data(), out.data() + begin, end - begin);
  out.resize(end - begin);
  used_ = 0;
  storage_ = {};
  return out;
}

PayloadWindow::PayloadWindow(std::vector<uint8_t> bytes) {
  end_ = bytes.size();
  buffer_ = std::make_shared<FrameBuffer>(std::move(bytes));
}

PayloadWindow::PayloadWindow(std::shared_ptr<FrameBuffer> buffer, size_t begin, size_t end)
    : buffer_(std::move(buffer)), begin_(begin), end_(end) {}

// A default window has no buffer and yields an empty span.
std::span<const uint8_t> PayloadWindow::bytes() const {
  if (!buffer_) return {};
  return buffer_->bytes().subspan(begin_, end_ - begin_);
}

std::vector<uint8_t> PayloadWindow::take_owned() {
  std::vector<uint8_t> out;
  // A use count of 1 means no other window or request shares the FrameBuffer, so its storage can
  // be moved out. Otherwise copying leaves the other holders' bytes intact.
  if (buffer_ && buffer_.use_count() == 1) {
    out = std::move(*buffer_).take_range(begin_, end_);
  } else {
    auto b = bytes();
    out.assign(b.begin(), b.end());
  }
  buffer_.reset();
  begin_ = end_ = 0;
  return out;
}

// Only the contents are compared, so windows over different buffers with equal bytes are equal.
bool operator==(const PayloadWindow& a, const PayloadWindow& b) {
  auto x = a.bytes();
  auto y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace vez
