// Admission of the S3 work of one command: request slots that bound the
// data requests in flight, the tuner that moves their limit from measured
// throughput, the batch plan (part size, parts per object, how many objects
// at once, the small-upload capacity) and the object-concurrency controller
// that moves the object window by a hill climb.
//
// S3TuningState is shared by every task of a command; its request state is
// guarded by one lock held only for short sections without I/O, and
// acquisitions wait on a condition variable (one waiter woken per release,
// all when the limit changes). The clock and the descriptor queries are
// injectable so that tests drive the state machines directly. The
// controller has one owner (the admission loop) and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "base/error.h"
#include "base/mutex.h"
#include "s3/diagnostics.h"

namespace vez {

enum class S3CopyDirection : unsigned char { kUpload, kDownload, kServerCopy };

// What admission reads of the command.
struct S3AdmissionSettings {
  S3CopyDirection direction = S3CopyDirection::kUpload;
  std::optional<std::string> endpoint;
  std::optional<uint64_t> part_size;         // s3-part-size
  std::optional<uint64_t> parts_per_object;  // s3-parts-per-object
  std::optional<uint64_t> requests;          // s3-requests
  std::optional<uint64_t> objects;           // s3-objects
  std::optional<uint64_t> request_cap;       // --resource-limits s3-requests
  std::optional<uint64_t> object_cap;        // --resource-limits s3-objects
  std::optional<uint64_t> parts_per_object_cap;
  bool dry_run = false;
};

using S3Clock = std::function<S3Instant()>;

// A byte budget: a counting semaphore of bytes.
class S3ByteBudget {
 public:
  explicit S3ByteBudget(uint64_t bytes) : free_(bytes) {}
  void acquire(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t available() const;

 private:
  mutable Mutex mutex_;
  CondVar freed_;
  uint64_t free_ GUARDED_BY(mutex_);
};

class S3TuningState;

// A held request slot; dropping it frees the slot.
class S3RequestSlot {
 public:
  S3RequestSlot() = default;
  S3RequestSlot(S3TuningState* state, bool measured) : state_(state), measured_(measured) {}
  S3RequestSlot(S3RequestSlot&& other) noexcept : state_(other.state_), measured_(other.measured_) {
    other.state_ = nullptr;
  }
  S3RequestSlot& operator=(S3RequestSlot&& other) noexcept;
  ~S3RequestSlot() { release(); }
  void release();
  bool measured() const { return measured_; }

 private:
  S3TuningState* state_ = nullptr;
  bool measured_ = false;
};

class S3TuningState {
 public:
  // The state a command starts with (the provider detection included).
  S3TuningState(S3AdmissionSettings settings, std::shared_ptr<std::atomic<uint64_t>> control_latency,
                S3Clock clock = {});

  const S3AdmissionSettings& settings() const { return settings_; }
  bool outside_provider() const { return outside_provider_; }
  // The control latency, none while nothing was measured.
  std::optional<std::chrono::nanoseconds> control_latency() const;
  S3ByteBudget& small_upload_budget() { return small_upload_budget_; }
  std::atomic<uint64_t>& live_bytes() { return live_bytes_; }

  // Request slots.
  S3RequestSlot acquire_slot();
  void set_request_plan(bool jump, uint64_t wanted_ceiling, uint64_t starting_limit);
  uint64_t current_limit() const;
  uint64_t object_concurrency_ceiling() const;
  void set_object_concurrency(uint64_t count);

  // The tuner.
  void record_bytes_transferred(uint64_t bytes);
  std::optional<uint64_t> freeze_request_limit(uint64_t objects);
  std::optional<uint64_t> failed_request_probe() const;
  bool request_tuning_improved() const;
  uint64_t request_grown_from() const;
  std::optional<std::pair<double, std::chrono::nanoseconds>> measurement_at(uint64_t limit) const;

  // For tests and diagnostics.
  struct Snapshot {
    uint64_t in_flight, limit, ceiling;
    bool automatic, settled, improved, saturated;
    std::optional<uint64_t> probe_base;
  };
  Snapshot snapshot() const;

 private:
  friend class S3RequestSlot;
  void release_slot();
  S3Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void store_measurement(std::chrono::nanoseconds elapsed) REQUIRES(mutex_);

  struct Probe {
    uint64_t base_limit = 0;
    double base_throughput = 0;
    std::optional<double> base_live_rate;
  };
  struct Measurement {
    uint64_t limit = 0;
    double rate = 0;
    std::chrono::nanoseconds duration{0};
  };

  S3AdmissionSettings settings_;
  std::shared_ptr<std::atomic<uint64_t>> latency_;
  S3Clock clock_;
  bool outside_provider_ = false;
  S3ByteBudget small_upload_budget_{268435456};
  std::atomic<uint64_t> live_bytes_{0};

  mutable Mutex mutex_;
  CondVar waiters_;
  std::optional<uint64_t> request_cap_;  // set by the constructor only
  uint64_t in_flight_ GUARDED_BY(mutex_) = 0;
  uint64_t limit_ GUARDED_BY(mutex_) = 64;
  uint64_t ceiling_ GUARDED_BY(mutex_) = 256;
  bool auto_ GUARDED_BY(mutex_) = true;
  std::optional<S3Instant> window_start_ GUARDED_BY(mutex_);
  uint64_t window_bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t window_completions_ GUARDED_BY(mutex_) = 0;
  uint64_t live_snapshot_ GUARDED_BY(mutex_) = 0;
  bool saturated_ GUARDED_BY(mutex_) = false;
  bool settled_ GUARDED_BY(mutex_) = false;
  bool improved_ GUARDED_BY(mutex_) = false;
  std::optional<Probe> probe_ GUARDED_BY(mutex_);
  uint64_t probed_limit_ GUARDED_BY(mutex_) = 0;
  uint64_t grown_from_ GUARDED_BY(mutex_) = 0;
  std::optional<Measurement> measurement_ GUARDED_BY(mutex_);
  std::deque<std::pair<S3Instant, uint64_t>> samples_ GUARDED_BY(mutex_);
};

// True when the endpoint host belongs to the Tigris service.
bool s3_endpoint_is_outside_provider(const std::optional<std::string>& endpoint);

// The open-file facts the small-upload capacity needs.
struct S3DescriptorQuery {
  std::function<Result<uint64_t>()> soft_limit;      // RLIMIT_NOFILE soft limit
  std::function<Result<uint64_t>()> open_descriptors;
};
S3DescriptorQuery system_descriptor_query();

// min(256 MiB / bytes per object, spare / 4, 4096), spare = soft limit −
// open − 64. "insufficient file descriptors for S3 objects; raise the
// open-file limit or reduce source selectors" when spare < 4.
Result<uint64_t> s3_descriptor_capacity(uint64_t bytes_per_object, const S3DescriptorQuery& query);

struct S3AdmissionPlan {
  bool enabled = false;
  uint64_t largest_window = 0;
  uint64_t starting_window = 1;
  std::shared_ptr<S3TuningState> tuning;  // present exactly when enabled
  bool high_latency = false;
  std::optional<uint64_t> object_target;  // the object count handed to the tuning state
};

// What one completed object counts for in the admission's activity and
// throughput measures beside its bytes: the fixed cost of a request.
inline constexpr uint64_t kS3ActivityCredit = 524288;

// The largest part S3 accepts, and the largest object one copy request copies.
inline constexpr uint64_t kS3LargestPart = 5 * kGiB;

// The part size of a batch whose largest object has `largest` bytes.
uint64_t s3_batch_part_size(const S3TuningState& state, uint64_t largest);
uint64_t s3_parts_per_object(const S3TuningState& state);

// The plan of one batch of object sizes. Errors: the descriptor capacity's,
// "s3-objects exceeds the available small-upload capacity ({}); lower it or
// increase the open-file limit".
Result<S3AdmissionPlan> plan_s3_small_upload_capacity(const std::shared_ptr<S3TuningState>& state,
                                                      const std::vector<uint64_t>& sizes,
                                                      const S3DescriptorQuery& query);

// The object-concurrency controller of one batch.
class S3ObjectConcurrencyController {
 public:
  // Nothing when the plan is off or the request tuner has not settled yet.
  static std::optional<S3ObjectConcurrencyController> create(const S3AdmissionPlan& plan,
                                                             uint64_t remaining);

  // One 250 ms evaluation; returns the window to use from now on.
  uint64_t adapt(uint64_t active, double activity_per_second, double carried_per_second,
                 uint64_t queued, uint64_t demand, std::chrono::nanoseconds tick);

  uint64_t window() const { return window_; }
  uint64_t largest_window() const { return largest_; }
  uint64_t lower_bracket() const { return lower_; }
  uint64_t upper_bracket() const { return upper_; }
  bool upward() const { return upward_; }
  uint64_t hold() const { return hold_; }
  bool probing() const { return probe_state_ != ProbeState::kNone; }
  void add_fresh_completions(uint64_t n) { fresh_completions_ += n; }
  std::optional<double> previous_rate() const;
  std::optional<uint64_t> probe_from() const;
  std::optional<double> probe_baseline() const;
  bool settled() const { return probe_state_ == ProbeState::kNone && restart_ == false && hold_ == 0; }
  // Test hook: the next evaluation at which an upward exploration is allowed.
  uint64_t next_allowed_up() const { return next_allowed_[0]; }
  uint64_t evaluations() const { return evaluations_; }

 private:
  enum class ProbeState : unsigned char { kNone, kProbing, kAwaiting };
  struct Sample {
    double rate = 0;
    std::optional<double> fresh;
    std::chrono::nanoseconds duration{0};
  };
  uint64_t next_target() const;
  void update_noise(double r);
  uint64_t after_change(uint64_t active, double r);
  void start_probe(uint64_t target, double baseline, bool bold);

  std::optional<Sample> previous_;
  bool restart_ = true;
  std::optional<double> average_;
  uint64_t drift_ = 0;
  double noise_ = 0;
  std::optional<std::pair<uint64_t, double>> last_result_;
  uint64_t probe_from_ = 0;
  double probe_baseline_ = 0;
  bool probe_upward_ = false;
  bool probe_bold_ = false;
  ProbeState probe_state_ = ProbeState::kNone;
  uint64_t window_ = 1;
  uint64_t largest_ = 1;
  uint64_t fresh_completions_ = 0;
  uint64_t hold_ = 0;
  uint64_t lower_ = 0;
  uint64_t upper_ = 2;
  uint64_t evaluations_ = 0;
  uint32_t backoff_[2] = {0, 0};       // [up, down]
  uint64_t next_allowed_[2] = {0, 0};  // [up, down]
  bool narrowed_[2] = {false, false};
  bool upward_ = false;
};

}  // namespace vez
