// A bounded first-in-first-out channel between one sending thread and one
// receiving thread, with an end for each side.
//
// The sender blocks while the channel is full and learns when the receiver
// has gone (its push fails); the receiver blocks while it is empty and
// learns when the sender has finished (its pop reports closed once every
// item was taken). Either side may wait with a deadline on the monotonic
// clock. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vez {

enum class ChannelPop { kItem, kClosed, kTimedOut, kEmpty };

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Blocks while full; false (item dropped) once the receiver has gone.
  bool push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; kClosed once the sender finished and nothing is left.
  ChannelPop pop(T& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || sender_done_; });
    return take_locked(out);
  }

  // As pop, giving up at `deadline` (kTimedOut).
  ChannelPop pop_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline,
                               [&] { return !items_.empty() || sender_done_; })) {
      return ChannelPop::kTimedOut;
    }
    return take_locked(out);
  }

  // Never waits: kEmpty when nothing is queued and the sender goes on.
  ChannelPop try_pop(T& out) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !sender_done_) return ChannelPop::kEmpty;
    return take_locked(out);
  }

  // The items queued now (a snapshot).
  size_t waiting() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The sender has finished; the receiver gets what is queued, then kClosed.
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    not_empty_.notify_all();
  }
  // The receiver has gone; queued items are dropped and pushes fail.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(items_);
      not_full_.notify_all();
    }
  }

 private:
  ChannelPop take_locked(T& out) {
    if (items_.empty()) return ChannelPop::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return ChannelPop::kItem;
  }

  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  const size_t capacity_;
  bool sender_done_ = false;    // guarded by mu_
  bool receiver_gone_ = false;  // guarded by mu_
};

}  // namespace vez
