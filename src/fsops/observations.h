// Where a serving thread spends its time: each thread that serves
// requests is an observed actor whose current activity is one ActorState;
// every switch adds the time spent in the previous state to that state's
// counter, and the work done adds the bytes it moved to the state's byte
// counter. The copy driver's telemetry reads the counters of every actor of
// the process's registry at any moment.
//
// One thread switches an actor's state (its owner); any thread may read the
// counters. The registry hands out actors and remembers them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

enum class ActorState : unsigned char {
  kInactive = 0,
  kOtherWork,
  kAwaitingWork,
  kParked,
  kSourceRequest,
  kSourceResponse,
  kDestinationSend,
  kDestinationAck,
  kPacing,
  kSourceRead,
  kHashing,
  kDestinationWrite,
  kFilesystemCopy,
  kPrefetchAdvice,
  kPrefetchFence,
  kRequestWait,
  kHandling,
  kResponseSend,
};
inline constexpr size_t kObservedStateCount = 18;

class ObservedActor {
 public:
  ObservedActor(std::string label, bool enabled);

  const std::string& label() const { return label_; }
  bool enabled() const { return enabled_; }
  ActorState state() const { return static_cast<ActorState>(state_.load()); }
  // Incremented before and after every switch: an odd value means a switch
  // is under way.
  uint64_t sequence() const { return sequence_.load(); }
  uint64_t nanos(ActorState s) const { return nanos_[index(s)].load(); }
  uint64_t bytes(ActorState s) const { return bytes_[index(s)].load(); }

  // Owner thread only: makes `next` current and returns the previous state,
  // adding the time since the last switch to the previous state's counter.
  ActorState switch_to(ActorState next);
  // Any thread.
  void add_bytes(ActorState s, uint64_t n) {
    if (enabled_) bytes_[index(s)].fetch_add(n);
  }

 private:
  static size_t index(ActorState s) { return static_cast<size_t>(s); }

  std::string label_;
  bool enabled_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<unsigned char> state_{0};
  std::atomic<uint64_t> last_switch_;
  std::array<std::atomic<uint64_t>, kObservedStateCount> nanos_{};
  std::array<std::atomic<uint64_t>, kObservedStateCount> bytes_{};
};

// While alive, the actor is in the state given to observe_enter_operation;
// destroying it accounts that time and restores the previous state. Empty
// (does nothing) when the actor is absent or not enabled.
class ObservationGuard {
 public:
  ObservationGuard() = default;
  ObservationGuard(std::shared_ptr<ObservedActor> actor, ActorState previous)
      : actor_(std::move(actor)), previous_(previous) {}
  ~ObservationGuard();
  ObservationGuard(ObservationGuard&& other) noexcept
      : actor_(std::move(other.actor_)), previous_(other.previous_) {}
  ObservationGuard& operator=(ObservationGuard&&) = delete;
  ObservationGuard(const ObservationGuard&) = delete;
  ObservationGuard& operator=(const ObservationGuard&) = delete;

 private:
  std::shared_ptr<ObservedActor> actor_;
  ActorState previous_ = ActorState::kInactive;
};

ObservationGuard observe_enter_operation(const std::shared_ptr<ObservedActor>& actor,
                                         ActorState state);

// The actors of one process. Whether new actors record anything is decided
// when they are registered.
class ObservationRegistry {
 public:
  explicit ObservationRegistry(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool enabled) { enabled_.store(enabled); }

  std::shared_ptr<ObservedActor> register_actor(std::string_view label);
  std::vector<std::shared_ptr<ObservedActor>> actors() const;

 private:
  std::atomic<bool> enabled_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ObservedActor>> actors_;  // guarded by mutex_
};

// The registry of this process (observation off until enabled).
ObservationRegistry& process_observation_registry();

std::shared_ptr<ObservedActor> register_observed_actor(ObservationRegistry& registry,
                                                       std::string_view label);

}  // namespace vez
