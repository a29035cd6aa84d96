// Where observed threads spend their time. Every observed thread or
// activity is an actor that is always in exactly one ActorState; code that
// starts a piece of work enters the matching state through an
// ObservationGuard, and the actor returns to its previous state when the
// guard ends. The time between two switches is added to a per-state
// nanosecond counter of the actor, and byte counts can be charged to the
// state of a guard. A registry holds the actors of one serving side (its
// file layer "filesystem" and, in a helper, its session thread "server") or
// of the coordinator (its copy workers, "worker"), and takes consistent
// snapshots of them without stopping them.
//
// Use: a serving side makes one registry (make_observation_registry) and
// registers its actors; code enters states with observe_enter_operation;
// on a telemetry request the side calls enable_observation and
// snapshot_observed_actors. Observation is off until enable_observation;
// while off, entering a state is one flag test and records nothing.
//
// Threads: only the thread holding a guard switches its actor; snapshots,
// byte charges, registration and enabling may come from any thread.
// Snapshots never block a switching thread. Nothing here reports errors; a
// state number above 17 is an internal error that aborts the process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace vez {

struct ActorSnapshot;
struct ServerSnapshot;
struct CpuTimes;

enum class ActorState : unsigned char {
  kInactive = 0,  // a new actor's state; time in it is never counted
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

// "inactive", "other_work", ... "response_send"; index 0 to 17. An index
// above 17 gives "unknown".
std::string_view actor_state_name(uint64_t state);

// The monotonic clock of observation, in nanoseconds. Tests inject their
// own; production uses the platform's monotonic clock.
using ObservationClock = uint64_t (*)();
uint64_t observation_monotonic_nanos();

class ObservedActor {
 public:
  ObservedActor(std::string label, bool enabled, ObservationClock clock);

  const std::string& label() const { return label_; }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  ActorState state() const { return static_cast<ActorState>(state_.load()); }
  // Even while no switch is under way, odd during one.
  uint64_t sequence() const { return sequence_.load(); }
  // The counters as the actor holds them (the time of the current state is
  // added only at its next switch).
  uint64_t nanos(ActorState s) const { return times_[index(s)].load(); }
  uint64_t bytes(ActorState s) const { return bytes_[index(s)].load(); }

  // Makes `next` current and returns the state left, charging the time
  // since the last switch to that state (never to state 0). Holder of the
  // actor's guards only.
  ActorState switch_to(ActorState next);
  // Charges `n` bytes to state `s` when the actor is enabled. Any thread.
  void add_bytes(ActorState s, uint64_t n) {
    if (enabled()) bytes_[index(s)].fetch_add(n, std::memory_order_relaxed);
  }
  void enable() { enabled_.store(true, std::memory_order_release); }

  // A consistent copy of the actor at this moment, the current state's
  // running time included; the actor is not changed.
  ActorSnapshot snapshot() const;

 private:
  static size_t index(ActorState s) { return static_cast<size_t>(s); }
  // Nanoseconds since start_, saturating; `before_start` is set when the
  // clock reads earlier than start_.
  uint64_t now_ns(bool* before_start = nullptr) const;

  ObservationClock clock_;
  uint64_t start_;
  std::string label_;
  std::atomic<bool> enabled_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> last_switch_ns_{0};
  std::atomic<unsigned char> state_{0};
  std::array<std::atomic<uint64_t>, kObservedStateCount> times_{};
  std::array<std::atomic<uint64_t>, kObservedStateCount> bytes_{};
  mutable Mutex cpu_mutex_;
  std::optional<std::pair<uint64_t, uint64_t>> thread_cpu_
      GUARDED_BY(cpu_mutex_);  // (user, system) ns; never filled
};

// While alive, the actor is in the entered state; ending it (destruction or
// restore()) switches the actor back to the state before. Inert (does
// nothing at all) when entered without an actor or while observation was
// off, also after observation is turned on.
class ObservationGuard {
 public:
  ObservationGuard() = default;
  ObservationGuard(std::shared_ptr<ObservedActor> actor, ActorState previous, ActorState state)
      : actor_(std::move(actor)), previous_(previous), state_(state) {}
  ~ObservationGuard() { restore(); }
  ObservationGuard(ObservationGuard&& other) noexcept
      : actor_(std::move(other.actor_)),
        previous_(other.previous_),
        state_(other.state_),
        restored_(other.restored_) {
    other.restored_ = true;
  }
  ObservationGuard& operator=(ObservationGuard&&) = delete;
  ObservationGuard(const ObservationGuard&) = delete;
  ObservationGuard& operator=(const ObservationGuard&) = delete;

  // Switches back now and keeps the handle; later ends do nothing.
  void restore() {
    if (actor_ && !restored_) actor_->switch_to(previous_);
    restored_ = true;
  }
  // Charges `n` bytes to the entered state (not the actor's current one).
  void add_bytes(uint64_t n) const {
    if (actor_) actor_->add_bytes(state_, n);
  }
  bool active() const { return actor_ != nullptr; }

 private:
  std::shared_ptr<ObservedActor> actor_;
  ActorState previous_ = ActorState::kInactive;
  ActorState state_ = ActorState::kInactive;
  bool restored_ = false;
};

// Enters `state` on `actor` (which may be null) and returns the guard that
// leaves it. Off or null: an inert guard, no clock read, nothing changed.
ObservationGuard observe_enter_operation(const std::shared_ptr<ObservedActor>& actor,
                                         ActorState state);
inline void restore_observed_operation(ObservationGuard& guard) { guard.restore(); }
inline void add_observed_bytes(const ObservationGuard& guard, uint64_t n) { guard.add_bytes(n); }

// The actors of one serving side or of the coordinator. Actors are never
// removed: snapshots list every actor ever registered, in registration
// order, so that samples can be compared position by position.
class ObservationRegistry {
 public:
  explicit ObservationRegistry(ObservationClock clock = observation_monotonic_nanos)
      : clock_(clock) {}

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Creates an actor in state 0, enabled when the registry is.
  std::shared_ptr<ObservedActor> register_actor(std::string_view label);
  // Turns the registry and every registered actor on, for good.
  void enable();
  ServerSnapshot snapshot() const;
  size_t actor_count() const;

 private:
  ObservationClock clock_;
  std::atomic<bool> enabled_{false};
  mutable Mutex mutex_;
  std::vector<std::shared_ptr<ObservedActor>> actors_ GUARDED_BY(mutex_);
};

std::shared_ptr<ObservationRegistry> make_observation_registry(
    ObservationClock clock = observation_monotonic_nanos);

std::shared_ptr<ObservedActor> register_observed_actor(ObservationRegistry& registry,
                                                       std::string_view label);
inline void enable_observation(ObservationRegistry& registry) { registry.enable(); }
// Every actor in registration order, the process identifier, the time
// since the process's first snapshot (its observation epoch) and the
// process's CPU times (absent when they cannot be read); `tcp` absent.
ServerSnapshot snapshot_observed_actors(const ObservationRegistry& registry);

// This process's observation identifier: 32 lowercase hexadecimal digits of
// 16 random bytes, made once; "{pid}-{wall clock ns}" when the entropy
// source fails.
const std::string& observation_process_id();
// The user and system CPU time of this process, or nullopt.
std::optional<CpuTimes> process_cpu_times();

}  // namespace vez
