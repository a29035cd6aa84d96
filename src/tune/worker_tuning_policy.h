// The worker-count policy of one automatically tuned copy: a pure state
// machine fed one throughput score per closed measurement window, answering
// with the worker count it wants next.
//
// It climbs by doubling until the first failed probe, then by steps of 1.3,
// tries midpoints between counts it has measured, backs off from directions
// whose probes failed, and trusts only points measured within the last 24
// measurements. It knows nothing of threads, clocks or workers: the tune
// controller measures, decides when a score may be shown, and activates the
// counts asked for.
//
// Failure: only a minimum above the maximum, which is a defect of the caller
// and stops the process. Arithmetic on counts and measurement numbers
// saturates.
//
// Threads: no lock. One thread owns a policy at a time (the controller while
// it runs, then whoever joined it).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vez {

// A `max` without limit.
inline constexpr uint64_t kUnlimitedWorkers = UINT64_MAX;

enum class TuningDirection : unsigned char { kDown = 0, kUp = 1 };

struct TuningStep {
  enum class Kind : unsigned char { kInitial, kExplore, kHold };
  Kind kind = Kind::kInitial;
  // Meaningful for kExplore only.
  uint64_t from = 0;
  double base = 0;
  TuningDirection direction = TuningDirection::kUp;

  static TuningStep initial() { return {}; }
  static TuningStep hold() { return {Kind::kHold, 0, 0, TuningDirection::kUp}; }
  static TuningStep explore(uint64_t from, double base, TuningDirection d) {
    return {Kind::kExplore, from, base, d};
  }
  bool is_explore() const { return kind == Kind::kExplore; }
  bool is_explore(TuningDirection d) const { return kind == Kind::kExplore && direction == d; }
};

// "Initial", "Hold", or "Explore { from: 4, base: 1250000.0, direction: Up }".
std::string format_tuning_step(const TuningStep& step);

struct TuningPoint {
  double score = 0;          // bytes per second, with the file credit
  uint64_t measured_at = 0;  // the measurement number of its last update
};

// Constants of policy version 7.
inline constexpr int kTuningPolicyVersion = 7;
inline constexpr uint64_t kTuningSampleMs = 2500;
inline constexpr double kTuningStableWithin = 0.1;
inline constexpr size_t kTuningMaximumSamples = 8;
inline constexpr double kTuningNearBestTolerance = 0.05;
inline constexpr double kTuningStep = 1.3;
inline constexpr uint64_t kTuningStartupStep = 2;
inline constexpr uint64_t kTuningFileCredit = 524288;
inline constexpr uint64_t kTuningProbeEvery = 6;
inline constexpr uint32_t kTuningProbeBackoffMax = 3;
inline constexpr uint64_t kTuningEvidenceMaxAge = 24;
inline constexpr double kTuningCollapseFraction = 0.5;
inline constexpr int kTuningCollapseSamples = 2;

struct WorkerTuningPolicy {
  std::vector<uint64_t> applied_counts;  // every count activated, in order
  TuningStep state;
  uint64_t requested = 1;
  uint64_t min = 1;
  uint64_t max = kUnlimitedWorkers;
  uint64_t peak_active = 1;
  uint64_t active = 1;
  uint64_t recommended = 1;
  std::map<uint64_t, TuningPoint> points;
  std::array<uint32_t, 2> failed_probes{0, 0};  // [down, up]
  std::array<uint64_t, 2> next_probe{kTuningProbeEvery, kTuningProbeEvery};
  uint64_t measurement = 0;
  uint64_t comparisons = 0;
  bool startup_doubling = true;
};

// `start` clamped into [min, max] becomes requested, active, peak_active and
// recommended and the first applied count. Stops the process when
// min > max.
WorkerTuningPolicy new_worker_tuning_policy(uint64_t start, uint64_t min, uint64_t max);

// Feeds one closed window's score; returns the new `requested`.
uint64_t observe_tuning_score(WorkerTuningPolicy& policy, double score);

struct TuningExploreResult {
  uint64_t count = 0;
  bool changed = false;
};
// One step in direction `d` from `requested` with `base` as the score to
// beat; enters Explore when the count changes.
TuningExploreResult explore_tuning_direction(WorkerTuningPolicy& policy, TuningDirection d,
                                             double base);

struct TuningProbePlan {
  uint64_t keep = 0;           // slots to keep warm now
  bool probe_ahead = false;    // probe_target > keep
  uint64_t probe_target = 0;   // the count an upward probe would choose
  uint64_t samples_until = 1;  // measurements until that probe may start
};
TuningProbePlan plan_tuning_probe(const WorkerTuningPolicy& policy);

// Whether the recommended count is confirmed from above by recent evidence.
bool tuning_discovery_complete(const WorkerTuningPolicy& policy);

// The largest score among points at most 24 measurements old, from 0.
double tuning_recent_best(const WorkerTuningPolicy& policy);

}  // namespace vez
