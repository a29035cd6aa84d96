// Actors are switched by their own thread and read by any thread, without a
// lock on the switching side: a switch publishes its changes between two
// increments of a sequence counter, and a reader copies the counters and
// retries until it saw an even sequence that did not change during the
// copy. A snapshot therefore shows a state, a switch time and counters
// that belong together, and the switching thread never waits.
#include "observe/observations.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include "base/mutex.h"
#include "base/saturating.h"
#include "base/text.h"
#include "platform/platform.h"
#include "wire/records.h"

namespace vez {
namespace {

constexpr std::string_view kStateNames[kObservedStateCount] = {
    "inactive",        "other_work",        "awaiting_work",   "parked",          "source_request",
    "source_response", "destination_send",  "destination_ack", "pacing",          "source_read",
    "hashing",         "destination_write", "filesystem_copy", "prefetch_advice", "prefetch_fence",
    "request_wait",    "handling",          "response_send",
};

[[noreturn]] void state_out_of_range(uint64_t state) {
  std::fprintf(stderr, "vez: internal error: observed actor state %llu is out of range\n",
               static_cast<unsigned long long>(state));
  std::abort();
}

// The observation epoch of each clock: fixed by the first snapshot taken
// with it.
uint64_t epoch_of(ObservationClock clock, uint64_t now) {
  static Mutex mutex;
  static std::map<ObservationClock, uint64_t>* epochs = new std::map<ObservationClock, uint64_t>();
  MutexLock lock(mutex);
  auto [it, inserted] = epochs->try_emplace(clock, now);
  return it->second;
}

uint64_t timeval_nanos(const struct timeval& tv) {
  uint64_t seconds = tv.tv_sec < 0 ? 0 : static_cast<uint64_t>(tv.tv_sec);
  uint64_t micros = tv.tv_usec < 0 ? 0 : static_cast<uint64_t>(tv.tv_usec);
  uint64_t ns = seconds > kSaturated / 1'000'000'000 ? kSaturated : seconds * 1'000'000'000;
  return saturating_add(ns, micros > kSaturated / 1000 ? kSaturated : micros * 1000);
}

std::string make_process_id() {
  unsigned char bytes[16];
  if (platform::try_fill_random(bytes)) {
    return encode_hex_lowercase(bytes);
  }
  struct timespec ts {};
  uint64_t wall = 0;
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    wall = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
  }
  return std::to_string(::getpid()) + "-" + std::to_string(wall);
}

}  // namespace

std::string_view actor_state_name(uint64_t state) {
  return state < kObservedStateCount ? kStateNames[state] : std::string_view("unknown");
}

uint64_t observation_monotonic_nanos() { return platform::monotonic_nanos(); }

ObservedActor::ObservedActor(std::string label, bool enabled, ObservationClock clock)
    : clock_(clock), start_(clock()), label_(std::move(label)), enabled_(enabled) {}

uint64_t ObservedActor::now_ns(bool* before_start) const {
  uint64_t now = clock_();
  if (before_start) *before_start = now < start_;
  return now < start_ ? 0 : now - start_;
}

ActorState ObservedActor::switch_to(ActorState next) {
  if (index(next) >= kObservedStateCount) state_out_of_range(index(next));
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  // The switch time is read inside the odd window: a reader that finished
  // before it read its own time earlier, so the time it credited to the
  // old state never exceeds what this switch books.
  uint64_t now = now_ns();
  unsigned char previous = state_.load(std::memory_order_relaxed);
  uint64_t last = last_switch_ns_.exchange(now, std::memory_order_acq_rel);
  if (previous >= kObservedStateCount) state_out_of_range(previous);
  if (previous != 0) {
    times_[previous].fetch_add(now > last ? now - last : 0, std::memory_order_acq_rel);
  }
  state_.store(static_cast<unsigned char>(next), std::memory_order_release);
  sequence_.fetch_add(1, std::memory_order_release);
  return static_cast<ActorState>(previous);
}

ActorSnapshot ObservedActor::snapshot() const {
  // Every value written during a switch is published with release order and
  // read here with acquire order: a reader that sees any of them also sees
  // the sequence number the switch began with, and retries.
  ActorSnapshot out;
  uint64_t last = 0;
  bool before_start = false;
  uint64_t now = 0;
  for (;;) {
    uint64_t seq = sequence_.load(std::memory_order_acquire);
    if (seq & 1) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    out.state = state_.load(std::memory_order_acquire);
    last = last_switch_ns_.load(std::memory_order_acquire);
    for (size_t s = 0; s < kObservedStateCount; ++s) {
      out.times[s] = times_[s].load(std::memory_order_acquire);
      out.bytes[s] = bytes_[s].load(std::memory_order_acquire);
    }
    now = now_ns(&before_start);
    if (sequence_.load(std::memory_order_acquire) == seq) break;
  }
  if (out.state >= kObservedStateCount) state_out_of_range(out.state);
  if (out.state != 0 && !before_start) {
    out.times[out.state] = saturating_add(out.times[out.state], now > last ? now - last : 0);
  }
  out.role = label_;
  MutexLock lock(cpu_mutex_);
  if (thread_cpu_) out.thread_cpu = CpuTimes{thread_cpu_->first, thread_cpu_->second};
  return out;
}

ObservationGuard observe_enter_operation(const std::shared_ptr<ObservedActor>& actor,
                                         ActorState state) {
  if (!actor || !actor->enabled()) return {};
  ActorState previous = actor->switch_to(state);
  return ObservationGuard(actor, previous, state);
}

std::shared_ptr<ObservedActor> ObservationRegistry::register_actor(std::string_view label) {
  MutexLock lock(mutex_);
  auto actor = std::make_shared<ObservedActor>(std::string(label), enabled(), clock_);
  actors_.push_back(actor);
  return actor;
}

void ObservationRegistry::enable() {
  enabled_.store(true, std::memory_order_release);
  MutexLock lock(mutex_);
  for (const auto& actor : actors_) actor->enable();
}

size_t ObservationRegistry::actor_count() const {
  MutexLock lock(mutex_);
  return actors_.size();
}

ServerSnapshot ObservationRegistry::snapshot() const {
  ServerSnapshot out;
  MutexLock lock(mutex_);
  out.actors.reserve(actors_.size());
  for (const auto& actor : actors_) out.actors.push_back(actor->snapshot());
  out.process = observation_process_id();
  uint64_t now = clock_();
  uint64_t epoch = epoch_of(clock_, now);
  out.at_ns = now < epoch ? 0 : now - epoch;
  out.cpu = process_cpu_times();
  return out;
}

std::shared_ptr<ObservationRegistry> make_observation_registry(ObservationClock clock) {
  return std::make_shared<ObservationRegistry>(clock);
}

std::shared_ptr<ObservedActor> register_observed_actor(ObservationRegistry& registry,
                                                       std::string_view label) {
  return registry.register_actor(label);
}

ServerSnapshot snapshot_observed_actors(const ObservationRegistry& registry) {
  return registry.snapshot();
}

const std::string& observation_process_id() {
  static const std::string* id = new std::string(make_process_id());
  return *id;
}

std::optional<CpuTimes> process_cpu_times() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return CpuTimes{timeval_nanos(usage.ru_utime), timeval_nanos(usage.ru_stime)};
}

}  // namespace vez
