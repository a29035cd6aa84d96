// How many S3 requests and objects are in flight. Two nested limits: data
// requests hold request slots, whose limit a tuner raises while requests
// queue for slots and throughput keeps improving (doubling, or by a quarter
// after a modest gain), stopping at the first step that does not pay; and
// objects in progress, whose window a hill climb moves once the request
// tuner has settled, keeping a change only when the activity of objects
// admitted under the new window improves by a margin, remembering brackets
// around the best window and backing off after failed probes. Small
// uploads held in memory are bounded by a byte budget and by the open-file
// limit.
#include "s3/admission.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include "base/byte_units.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "fsops/descriptor_budget.h"
#include "s3/endpoint_url.h"

namespace vez {
namespace {

// The Tigris service's endpoints (settings of this build).
constexpr std::string_view kOutsideProviderHosts[] = {"fly.storage.tigris.dev", "t3.storage.dev"};
constexpr std::string_view kOutsideProviderDomain = "tigris.dev";

// Converts to floating-point seconds for rate arithmetic.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Rounds up; b must be non-zero. Example: ceil_div(7, 2) is 4.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Blocks while fewer than `bytes` are free. Each release wakes every waiter, because the freed
// bytes may satisfy several of them.
void S3ByteBudget::acquire(uint64_t bytes) {
  MutexLock lock(mutex_);
  while (free_ < bytes) freed_.wait(mutex_);
  free_ -= bytes;
}

void S3ByteBudget::release(uint64_t bytes) {
  {
    MutexLock lock(mutex_);
    free_ += bytes;
  }
  // Notifies after unlocking, so woken waiters do not immediately block on the mutex.
  freed_.notify_all();
}

uint64_t S3ByteBudget::available() const {
  MutexLock lock(mutex_);
  return free_;
}

// Releases this slot first, then takes over the other's state and clears the other's pointer. That
// way only one of the two returns the slot to the tuner.
S3RequestSlot& S3RequestSlot::operator=(S3RequestSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = other.state_;
    measured_ = other.measured_;
    other.state_ = nullptr;
  }
  return *this;
}

// Idempotent: once state_ is null, a later release or destruction does nothing.
void S3RequestSlot::release() {
  if (state_) {
    state_->release_slot();
    state_ = nullptr;
  }
}

bool s3_endpoint_is_outside_provider(const std::optional<std::string>& endpoint) {
  if (!endpoint) return false;
  auto url = parse_url(*endpoint);
  if (!url || !url->host || url->host->empty()) return false;
  const std::string& host = *url->host;
  for (std::string_view h : kOutsideProviderHosts) {
    if (host == h) return true;
  }
  // Matches the domain only as a whole label suffix. "{label}.{domain}" matches; a bare domain
  // fails the length test; a host merely ending in the same letters fails the dot test.
  return host.size() > kOutsideProviderDomain.size() && host.ends_with(kOutsideProviderDomain) &&
         host[host.size() - kOutsideProviderDomain.size() - 1] == '.';
}

// The starting limit is the explicit request count, or 64, clamped to the cap. The ceiling is 256,
// or the cap if that is smaller. Tuning is automatic only when no request count was given. Server
// copies never count as going to the outside provider.
S3TuningState::S3TuningState(S3AdmissionSettings settings,
                             std::shared_ptr<std::atomic<uint64_t>> control_latency, S3Clock clock)
    : settings_(std::move(settings)), latency_(std::move(control_latency)), clock_(std::move(clock)) {
  outside_provider_ = settings_.direction != S3CopyDirection::kServerCopy &&
                      s3_endpoint_is_outside_provider(settings_.endpoint);
  request_cap_ = settings_.request_cap;
  limit_ = settings_.requests.value_or(64);
  if (request_cap_) limit_ = std::min(limit_, *request_cap_);
  ceiling_ = request_cap_ ? std::min<uint64_t>(*request_cap_, 256) : 256;
  auto_ = !settings_.requests;
  probed_limit_ = limit_;
}

// kSaturated is read as no measurement. Larger values are clamped to INT64_MAX before conversion.
std::optional<std::chrono::nanoseconds> S3TuningState::control_latency() const {
  if (!latency_) return std::nullopt;
  uint64_t v = latency_->load();
  if (v == kSaturated) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)));
}

S3RequestSlot S3TuningState::acquire_slot() {
  MutexLock lock(mutex_);
  // Any wait marks the window as saturated. Saturation is the only case in which the tuner tries a
  // larger limit.
  while (in_flight_ >= limit_) {
    saturated_ = true;
    waiters_.wait(mutex_);
  }
  if (!window_start_) window_start_ = now();
  ++in_flight_;
  // The slot is flagged as measured only while automatic tuning has not settled.
  return S3RequestSlot(this, auto_ && !settled_);
}

void S3TuningState::release_slot() {
  {
    MutexLock lock(mutex_);
    --in_flight_;
  }
  // One freed slot can admit only one waiter.
  waiters_.notify_one();
}

// Resets the measurement window and sets the ceiling and limit. Example: wanted 256, cap 100, no
// explicit count and starting 64 gives ceiling 100 and limit 64. With `jump`, control latency of
// at least 50 ms, and not an upload to the outside provider, the limit starts at 100 instead.
void S3TuningState::set_request_plan(bool jump, uint64_t wanted_ceiling, uint64_t starting_limit) {
  uint64_t floor = settings_.requests.value_or(1);
  uint64_t ceiling = std::max(wanted_ceiling, floor);
  if (request_cap_) ceiling = std::min(ceiling, *request_cap_);
  auto latency = control_latency();
  bool slow = latency && latency->count() >= 50000000;
  {
    MutexLock lock(mutex_);
    window_start_.reset();
    saturated_ = false;
    ceiling_ = ceiling;
    limit_ = std::min(ceiling, settings_.requests.value_or(starting_limit));
    bool upload_outside = settings_.direction == S3CopyDirection::kUpload && outside_provider_;
    if (jump && !settings_.requests && slow && !upload_outside) limit_ = ceiling;
  }
  // All waiters are woken, because the limit may have risen by more than one.
  waiters_.notify_all();
}

uint64_t S3TuningState::current_limit() const {
  MutexLock lock(mutex_);
  return limit_;
}

uint64_t S3TuningState::object_concurrency_ceiling() const {
  MutexLock lock(mutex_);
  // One object more than request slots, keeping the saturated sentinel unchanged.
  return limit_ == kSaturated ? kSaturated : limit_ + 1;
}

// Only an automatic limit adopts the count. Either way automatic tuning stops.
void S3TuningState::set_object_concurrency(uint64_t count) {
  if (request_cap_) count = std::min(count, *request_cap_);
  {
    MutexLock lock(mutex_);
    if (auto_) {
      limit_ = count;
      ceiling_ = count;
    }
    auto_ = false;
  }
  waiters_.notify_all();
}

// Called with mutex_ held. A rate is kept only for a window that held at least limit_ completions.
// Each completion adds kS3ActivityCredit bytes, so many small objects still show activity.
// Example: 10 MB, 20 completions and credit C over 2 s gives (10e6 + 20C) / 2.
void S3TuningState::store_measurement(std::chrono::nanoseconds elapsed) {
  measurement_.reset();
  if (window_completions_ >= limit_) {
    double secs = seconds(elapsed);
    double rate =
        (static_cast<double>(window_bytes_) +
         static_cast<double>(kS3ActivityCredit) * static_cast<double>(window_completions_)) /
        secs;
    measurement_ = Measurement{limit_, rate, elapsed};
  }
}

void S3TuningState::record_bytes_transferred(uint64_t bytes) {
  MutexLock lock(mutex_);
  window_bytes_ = saturating_add(window_bytes_, bytes);
  ++window_completions_;
  if (!window_start_ || !auto_ || settled_) return;
  S3Instant t = now();
  auto elapsed = t > *window_start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(t - *window_start_)
                                    : std::chrono::nanoseconds(0);
  // Keeps at most the 17 newest samples for the early-rejection estimate below.
  samples_.emplace_back(t, bytes);
  if (samples_.size() == 18) samples_.pop_front();
  // A decision needs at least 250 ms and 16 completions. Without an open probe it also needs a
  // full limit's worth of completions.
  if (elapsed < std::chrono::milliseconds(250) || window_completions_ < 16 ||
      (!probe_ && window_completions_ < limit_)) {
    return;
  }
  double secs = seconds(elapsed);
  double throughput = static_cast<double>(window_bytes_) / secs;
  uint64_t live_now = live_bytes_.load();
  double live_rate = static_cast<double>(saturating_sub(live_now, live_snapshot_)) / secs;
  uint64_t doubled = limit_ > kSaturated / 2 ? kSaturated : limit_ * 2;
  uint64_t before = limit_;
  bool enough = window_completions_ >= limit_;

  enum class Next { kMeasure, kGrow, kReject } next = Next::kMeasure;
  uint64_t step = doubled;
  // With no probe open, a window that made callers wait grows the limit; otherwise it only records
  // a measurement.
  if (!probe_) {
    next = saturated_ ? Next::kGrow : Next::kMeasure;
  } else {
    // r is the probe's relative growth and g the gain it must show. Example: base 32 and limit 64
    // give r = 1 and g = 1.05. Base 64 and limit 80 give r = 0.25 and g = 1.0125.
    double r = static_cast<double>(limit_) / static_cast<double>(probe_->base_limit) - 1;
    double g = 1 + 0.05 * r;
    bool live_base = probe_->base_live_rate && *probe_->base_live_rate > 0;
    double required = live_base ? g : 1.05;
    bool pass = throughput >= required * probe_->base_throughput;
    if (pass && enough) {
      grown_from_ = probe_->base_limit;
      // A pass that gains less than a quarter of r makes the next step grow by a quarter instead
      // of doubling. Example: base 32, limit 64 and 1.1 times the base throughput give a next
      // limit of 80.
      if (live_base && throughput < (1 + 0.25 * r) * probe_->base_throughput) {
        uint64_t quarter = std::max<uint64_t>(limit_ / 4, 1);
        step = saturating_add(limit_, quarter);
      }
      probe_.reset();
      next = Next::kGrow;
    } else if (pass) {
      return;
    } else if (enough) {
      next = Next::kReject;
    } else if (saturated_) {
      if (live_base) {
        if (live_rate >= g * *probe_->base_live_rate) return;
        next = Next::kReject;
      } else {
        // Waits until the deque is full, 17 samples, before estimating a rate from it.
        if (samples_.size() < 17) return;
        uint64_t sum = 0;
        for (const auto& s : samples_) sum = saturating_add(sum, s.second);
        auto span = t > samples_.front().first ? t - samples_.front().first : std::chrono::nanoseconds(0);
        double span_s = seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(span));
        // Samples that all arrived at one instant show no rate yet.
        if (span_s <= 0) return;
        double rate = static_cast<double>(sum) / span_s;
        if (rate >= required * probe_->base_throughput) return;
        next = Next::kReject;
      }
    } else {
      return;
    }
  }

  if (next == Next::kGrow) {
    // Growth only happens while callers queue for slots and the ceiling has room. The current
    // limit becomes the new probe's base.
    if (saturated_ && limit_ < ceiling_) {
      probe_ = Probe{limit_, throughput, live_rate};
      limit_ = std::min(step, ceiling_);
      probed_limit_ = limit_;
      measurement_.reset();
    } else {
      store_measurement(elapsed);
    }
  } else if (next == Next::kMeasure) {
    store_measurement(elapsed);
  } else {
    // A rejected probe restores the base limit and ends tuning. probe_ stays set, which
    // failed_request_probe relies on. improved_ records whether the probe still beat its base.
    improved_ = throughput >= probe_->base_throughput;
    limit_ = probe_->base_limit;
    settled_ = true;
    measurement_.reset();
  }
  record_s3_request_limit_change(before, limit_, elapsed, window_completions_, saturated_, throughput,
                                 settled_);
  // Every decision starts a fresh window, so the next judgement uses only traffic under the new
  // limit.
  window_start_ = t;
  window_bytes_ = 0;
  window_completions_ = 0;
  live_snapshot_ = live_now;
  samples_.clear();
  saturated_ = false;
  lock.unlock();
  waiters_.notify_all();
}

std::optional<uint64_t> S3TuningState::freeze_request_limit(uint64_t objects) {
  MutexLock lock(mutex_);
  // Refuses while automatic tuning is still running and either the limit is below `objects` or a
  // probe is open. Otherwise tuning settles. Example: limit 48 and 32 objects gives 32.
  if (auto_ && !settled_ && (limit_ < objects || probe_)) return std::nullopt;
  settled_ = true;
  return std::min(objects, limit_);
}

std::optional<uint64_t> S3TuningState::failed_request_probe() const {
  MutexLock lock(mutex_);
  // Only a rejected probe leaves probe_ set after settling with the limit back at its base. The
  // limit that was tried is then reported.
  if (probe_ && settled_ && limit_ == probe_->base_limit) return probed_limit_;
  return std::nullopt;
}

bool S3TuningState::request_tuning_improved() const {
  MutexLock lock(mutex_);
  return improved_;
}

uint64_t S3TuningState::request_grown_from() const {
  MutexLock lock(mutex_);
  return grown_from_;
}

std::optional<std::pair<double, std::chrono::nanoseconds>> S3TuningState::measurement_at(
    uint64_t limit) const {
  MutexLock lock(mutex_);
  // A rate counts only if it was measured at the asked limit.
  if (!measurement_ || measurement_->limit != limit) return std::nullopt;
  return std::pair{measurement_->rate, measurement_->duration};
}

S3TuningState::Snapshot S3TuningState::snapshot() const {
  MutexLock lock(mutex_);
  Snapshot s{in_flight_, limit_, ceiling_, auto_, settled_, improved_, saturated_, std::nullopt};
  if (probe_) s.probe_base = probe_->base_limit;
  return s;
}

S3DescriptorQuery system_descriptor_query() {
  S3DescriptorQuery q;
  q.soft_limit = []() -> Result<uint64_t> {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail_last_os("read S3 descriptor limit");
    // An unlimited soft limit is reported as kSaturated.
    return rl.rlim_cur == RLIM_INFINITY ? kSaturated : static_cast<uint64_t>(rl.rlim_cur);
  };
  q.open_descriptors = []() -> Result<uint64_t> {
    rlimit rl{};
    // The descriptor count is bounded by the soft limit, or by 1048576 when that limit is
    // unlimited or unreadable.
    uint64_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1048576;
    return count_open_descriptors(limit);
  };
  return q;
}

Result<uint64_t> s3_descriptor_capacity(uint64_t bytes_per_object, const S3DescriptorQuery& query) {
  VEZ_TRY(uint64_t soft, query.soft_limit());
  VEZ_TRY(uint64_t open, query.open_descriptors());
  // Keeps 64 descriptors aside and gives each object four. The object count is also bounded by 256
  // MiB in total and by 4096. Example: soft limit 1024, 100 open and 1 MiB objects gives min(256,
  // 215, 4096) = 215.
  uint64_t spare = saturating_sub(saturating_sub(soft, open), 64);
  if (spare < 4) {
    return fail("insufficient file descriptors for S3 objects; raise the open-file limit or reduce "
                "source selectors");
  }
  uint64_t per = bytes_per_object == 0 ? 1 : bytes_per_object;
  return std::min({uint64_t{268435456} / per, spare / 4, uint64_t{4096}});
}

uint64_t s3_batch_part_size(const S3TuningState& state, uint64_t largest) {
  // The smallest whole-MiB part that fits the largest object in 10000 parts. Example: 200 GiB
  // needs 21,474,837 bytes per part, which rounds up to 21 MiB.
  uint64_t g = ceil_div(largest, 10000);
  g = ceil_div(g, kMiB) * kMiB;
  const S3AdmissionSettings& s = state.settings();
  switch (s.direction) {
    case S3CopyDirection::kServerCopy:
      // Server copies use the largest part size unless one is set. A set size is clamped between g
      // and that largest size.
      if (!s.part_size) return kS3LargestPart;
      return std::min(std::max(*s.part_size, g), kS3LargestPart);
    case S3CopyDirection::kUpload: {
      uint64_t base = s.part_size.value_or(state.outside_provider() ? 8 * kMiB : 16 * kMiB);
      return std::max(base, g);
    }
    case S3CopyDirection::kDownload: {
      uint64_t base;
      auto latency = state.control_latency();
      if (s.part_size) {
        base = *s.part_size;
      } else if (latency && latency->count() < 3000000) {
        base = 64 * kMiB;
      } else {
        base = state.outside_provider() ? 16 * kMiB : 8 * kMiB;
      }
      return std::max(base, g);
    }
  }
  return g;
}

uint64_t s3_parts_per_object(const S3TuningState& state) {
  const S3AdmissionSettings& s = state.settings();
  uint64_t n;
  if (s.parts_per_object) {
    n = *s.parts_per_object;
  } else {
    auto latency = state.control_latency();
    switch (s.direction) {
      case S3CopyDirection::kUpload:
        n = state.outside_provider() ? 32 : 64;
        break;
      case S3CopyDirection::kDownload:
        if (latency && latency->count() < 3000000) {
          n = 4;
        } else {
          n = state.outside_provider() ? 8 : 64;
        }
        break;
      case S3CopyDirection::kServerCopy:
      default:
        // Server copies default to one part per request slot, using the explicit count or the
        // current ceiling.
        n = s.requests ? *s.requests : state.snapshot().ceiling;
        break;
    }
  }
  if (s.parts_per_object_cap) n = std::min(n, *s.parts_per_object_cap);
  // Always at least one part.
  return std::max<uint64_t>(n, 1);
}

Result<S3AdmissionPlan> plan_s3_small_upload_capacity(const std::shared_ptr<S3TuningState>& state,
                                                      const std::vector<uint64_t>& sizes,
                                                      const S3DescriptorQuery& query) {
  S3AdmissionPlan plan;
  if (sizes.empty()) return plan;
  const S3AdmissionSettings& s = state->settings();
  uint64_t n = sizes.size();
  uint64_t total = 0, largest = 0;
  for (uint64_t v : sizes) {
    total = saturating_add(total, v);
    largest = std::max(largest, v);
  }
  uint64_t average = total / n;
  uint64_t part_size = s3_batch_part_size(*state, largest);
  // Multipart when the largest object exceeds one part.
  bool multipart = largest > part_size;
  bool small_average = average < kMiB;
  bool small_upload = s.direction == S3CopyDirection::kUpload && largest <= kMiB;
  bool fixed = s.objects.has_value();
  auto latency = state->control_latency();
  bool high_latency = latency && latency->count() >= 50000000;

  uint64_t capacity = 256;
  if (small_upload) {
    // Only small uploads are bounded by the descriptor capacity. Otherwise capacity stays 256.
    VEZ_TRY(capacity, s3_descriptor_capacity(largest, query));
  }
  uint64_t window;
  if (fixed) {
    if (small_upload && *s.objects > capacity) {
      return fail("s3-objects exceeds the available small-upload capacity (" + std::to_string(capacity) +
                  "); lower it or increase the open-file limit");
    }
    window = *s.objects;
  } else if (!small_average) {
    // Medium objects share the 256 MiB budget, but never fewer than 32 are admitted. Example: a 4
    // MiB average gives max(32, 64) = 64.
    window = multipart ? 32 : std::max<uint64_t>(32, uint64_t{268435456} / average);
    if (small_upload) window = std::min(window, capacity);
  } else {
    window = 256;
    if (small_upload) {
      window = high_latency && !state->outside_provider() ? capacity : std::min<uint64_t>(256, capacity);
    }
  }
  if (s.object_cap) window = std::min(window, *s.object_cap);

  uint64_t wanted = small_upload ? window : 256;
  // Only a small average lets the request limit jump straight to the ceiling. The other plans
  // start at 64 or 32 slots. Medium objects are capped at the request limit set here.
  if (small_average || multipart || fixed) {
    state->set_request_plan(small_average, wanted, 64);
  } else {
    state->set_request_plan(false, wanted, 32);
    window = std::min(window, state->current_limit());
  }

  // The controller runs only when more objects remain than the window and nothing fixes or forbids
  // tuning.
  plan.enabled = !(n <= window || fixed || multipart || s.dry_run);
  if (plan.enabled) {
    uint64_t m;
    switch (s.direction) {
      case S3CopyDirection::kUpload: {
        // Uploads size descriptor capacity from the largest object, capped at 8 MiB for the
        // outside provider and at 1 MiB otherwise.
        VEZ_TRY(m, s3_descriptor_capacity(std::min(largest, state->outside_provider() ? 8 * kMiB : kMiB),
                                          query));
        break;
      }
      case S3CopyDirection::kDownload:
        if (largest < kMiB) {
          VEZ_TRY(m, s3_descriptor_capacity(largest, query));
        } else {
          m = 256;
        }
        break;
      default:
        m = 256;
    }
    m = std::min(m, n);
    if (s.object_cap) m = std::min(m, *s.object_cap);
    plan.largest_window = m;
    plan.object_target = m;
    plan.tuning = state;
  } else {
    plan.largest_window = capacity;
  }
  plan.starting_window = plan.enabled ? std::min(window, plan.largest_window) : window;
  // The window never starts at zero.
  if (plan.starting_window == 0) plan.starting_window = 1;
  plan.high_latency = high_latency;
  record_s3_control_plan(latency, plan.starting_window, state->current_limit());
  return plan;
}

// ---------------------------------------------------------------------------
// The object-concurrency controller.

std::optional<S3ObjectConcurrencyController> S3ObjectConcurrencyController::create(
    const S3AdmissionPlan& plan, uint64_t remaining) {
  // A disabled plan gives no controller.
  if (!plan.enabled) return std::nullopt;
  S3ObjectConcurrencyController c;
  uint64_t m = std::max<uint64_t>(plan.largest_window, 1);
  c.largest_ = m;
  uint64_t s = plan.starting_window;
  uint64_t frozen = s;
  std::optional<uint64_t> failed;
  bool upward = plan.high_latency;
  std::optional<std::pair<double, std::chrono::nanoseconds>> seed;
  uint64_t lower = 0;
  if (plan.tuning) {
    auto f = plan.tuning->freeze_request_limit(s);
    // A request tuner that has not frozen also gives no controller.
    if (!f) return std::nullopt;
    frozen = *f;
    failed = plan.tuning->failed_request_probe();
    upward = plan.high_latency && !failed ? true : plan.tuning->request_tuning_improved();
    seed = plan.tuning->measurement_at(frozen);
    // The lower bracket is one below the frozen window, or the limit the request tuner grew from
    // if that is lower.
    lower = std::min(saturating_sub(frozen, 1), plan.tuning->request_grown_from());
  }
  c.window_ = std::clamp<uint64_t>(frozen, 1, m);
  c.lower_ = lower;
  // upper_ is exclusive, one above the largest window. A failed request probe pulls it down toward
  // the failed limit, but never below frozen + 1.
  c.upper_ = m + 1;
  if (failed) c.upper_ = std::min(c.upper_, std::max(frozen + 1, *failed));
  c.upward_ = upward;
  if (upward && seed) {
    // A seeded upward start probes at once when enough objects remain for two full windows.
    // Example: frozen 16, largest 64 and upper 65 give t = min(40, 32, 64) = 32, probed only if at
    // least 64 objects remain.
    uint64_t t = std::min({(c.upper_ + c.window_) / 2, 2 * c.window_, m});
    if (t <= frozen || remaining < 2 * t) {
      c.previous_ = Sample{seed->first, std::nullopt, seed->second};
    } else {
      record_s3_object_concurrency_change(frozen, t, seed->first);
      c.window_ = t;
      c.probe_from_ = frozen;
      c.probe_baseline_ = seed->first;
      c.probe_upward_ = true;
      c.probe_bold_ = false;
      c.probe_state_ = ProbeState::kProbing;
    }
  } else if (seed) {
    c.previous_ = Sample{seed->first, std::nullopt, seed->second};
  }
  c.restart_ = true;
  return c;
}

std::optional<double> S3ObjectConcurrencyController::previous_rate() const {
  if (!previous_) return std::nullopt;
  return previous_->rate;
}

std::optional<uint64_t> S3ObjectConcurrencyController::probe_from() const {
  if (probe_state_ == ProbeState::kNone) return std::nullopt;
  return probe_from_;
}

std::optional<double> S3ObjectConcurrencyController::probe_baseline() const {
  if (probe_state_ == ProbeState::kNone) return std::nullopt;
  return probe_baseline_;
}

uint64_t S3ObjectConcurrencyController::next_target() const {
  // Going up moves halfway to upper_, at most doubling and never beyond largest_. Going down moves
  // halfway to lower_, rounded up, but not below half the window. Example: window 32 and lower 8
  // give 20.
  if (upward_) return std::min({(window_ + upper_) / 2, 2 * window_, largest_});
  uint64_t t = ceil_div(window_ + lower_, 2);
  return std::max({t, window_ / 2, uint64_t{1}});
}

void S3ObjectConcurrencyController::update_noise(double r) {
  if (!average_) {
    average_ = r;
    drift_ = 0;
    return;
  }
  double deviation = std::fabs(r - *average_);
  // A rate more than 25% from the average counts as drift. Three in a row mean conditions changed,
  // so the brackets, backoffs and last result are reset.
  if (deviation > 0.25 * *average_) {
    ++drift_;
    if (drift_ >= 3) {
      lower_ = 0;
      upper_ = largest_ + 1;
      last_result_.reset();
      backoff_[0] = backoff_[1] = 0;
      next_allowed_[0] = next_allowed_[1] = 0;
      average_ = r;
      drift_ = 0;
    }
    return;
  }
  // Otherwise the noise and average follow exponential averages weighted 0.1 toward the new rate.
  if (*average_ > 0) noise_ = 0.9 * noise_ + 0.1 * deviation / *average_;
  average_ = 0.9 * *average_ + 0.1 * r;
  drift_ = 0;
}

void S3ObjectConcurrencyController::start_probe(uint64_t target, double baseline, bool bold) {
  probe_from_ = window_;
  probe_baseline_ = baseline;
  probe_upward_ = upward_;
  probe_bold_ = bold;
  probe_state_ = ProbeState::kProbing;
  window_ = target;
}

uint64_t S3ObjectConcurrencyController::after_change(uint64_t active, double r) {
  // A new window discards the pending sample and requests a restart, so no rate measured under the
  // old window is judged against the new one.
  if (window_ != active) {
    previous_.reset();
    fresh_completions_ = 0;
    restart_ = true;
    record_s3_object_concurrency_change(active, window_, r);
  }
  return window_;
}

uint64_t S3ObjectConcurrencyController::adapt(uint64_t active, double a, double b, uint64_t queued,
                                              uint64_t demand, std::chrono::nanoseconds tick) {
  // A positive `a` that does not exceed `b`, with no restart pending, drops the pending
  // half-sample and leaves the window as it is.
  if (a > 0 && a <= b && !restart_) {
    previous_.reset();
    return window_;
  }
  // Waits until the active count actually reaches the window.
  if (active != window_) {
    previous_.reset();
    restart_ = true;
    return window_;
  }
  // Skips the first tick after a change.
  if (restart_) {
    restart_ = false;
    return window_;
  }
  double e = std::max(a - b, 0.0);
  // Rates are judged over two ticks: the first is stored, the second is combined with it.
  if (!previous_) {
    previous_ = Sample{a, e, tick};
    return window_;
  }
  double d0 = seconds(previous_->duration), d1 = seconds(tick);
  double a0 = previous_->rate, e0 = previous_->fresh.value_or(previous_->rate);
  double total = d0 + d1;
  // Duration-weighted average. Example: 100 over 1 s, then 130 over 2 s, gives r = 120.
  double r = total > 0 ? (a * d1 + a0 * d0) / total : a;
  double fr = total > 0 ? (e * d1 + e0 * d0) / total : e;
  previous_.reset();
  ++evaluations_;

  if (probe_state_ != ProbeState::kNone) {
    // Upward probes must beat their baseline by 2%.
    double threshold = probe_baseline_ * (probe_upward_ ? 1.02 : 1.0);
    auto keep = [&] {
      previous_ = Sample{a, e, tick};
      return window_;
    };
    // While the overall rate passes but the fresh rate does not, the sample is kept and the
    // judgement waits.
    if (fr < threshold && r >= threshold) return keep();
    bool success = fr > 0 && fr >= threshold;
    // An upward success is confirmed only once fresh_completions_ reaches the active count.
    if (success && probe_upward_ && fresh_completions_ < active) return keep();
    // A bold probe whose gain lies within twice the noise gets one more evaluation, in the
    // awaiting state, before it is judged.
    if (success && probe_bold_ && probe_state_ == ProbeState::kProbing &&
        fr < (1 + 2 * noise_) * probe_baseline_) {
      probe_state_ = ProbeState::kAwaiting;
      return window_;
    }
    int dir = probe_upward_ ? 0 : 1;
    if (success) {
      backoff_[dir] = 0;
      average_ = fr;
      drift_ = 0;
      if (!probe_upward_) {
        upper_ = probe_from_;
        if (probe_bold_) lower_ = 0;
      } else {
        if (probe_bold_) upper_ = largest_ + 1;
        lower_ = probe_from_;
        // An upward success is remembered in last_result_ when it gained less than half its linear
        // growth. Example: going from 16 to 32 below 1.5 times the baseline is remembered.
        double linear = static_cast<double>(window_) / static_cast<double>(probe_from_) - 1;
        if (fr < probe_baseline_ * (1 + 0.5 * linear)) {
          last_result_ = std::pair{probe_from_, probe_baseline_};
        } else {
          last_result_.reset();
        }
      }
      upward_ = probe_upward_;
      hold_ = 0;
      probe_state_ = ProbeState::kNone;
      return window_;
    }
    // A failure bounds the bracket at the tried window. Backoff in that direction grows to at most
    // 3, delaying the next bold try there by 16, 32, then 64 evaluations. The window returns to
    // where the probe started, reverses direction, and holds for one evaluation.
    if (probe_upward_) {
      upper_ = active;
    } else {
      lower_ = active;
    }
    backoff_[dir] = std::min<uint32_t>(backoff_[dir] + 1, 3);
    next_allowed_[dir] = evaluations_ + (uint64_t{8} << backoff_[dir]);
    average_ = probe_baseline_;
    drift_ = 0;
    window_ = probe_from_;
    upward_ = !probe_upward_;
    hold_ = 1;
    probe_state_ = ProbeState::kNone;
    return after_change(active, r);
  }

  // An overall rate more than 2% above the fresh rate is not judged yet.
  if (r > 1.02 * fr) {
    previous_ = Sample{a, e, tick};
    return window_;
  }
  if (hold_ > 0) {
    --hold_;
    return window_;
  }
  if (r <= 0) return window_;
  // Tuning acts only while at least twice the active count, or the demand if larger, is queued.
  uint64_t need = std::max(2 * active, demand);
  if (queued < need) return window_;
  update_noise(r);
  auto last = last_result_;
  last_result_.reset();
  if (last) {
    // After a modest upward gain, keeps going up only if r beats that baseline by a quarter of the
    // linear growth since then.
    upward_ = r >= last->second * (1 + 0.25 * (static_cast<double>(window_) / static_cast<double>(last->first) - 1));
  }
  if (window_ == 1) {
    upward_ = true;
  } else if (window_ == largest_) {
    upward_ = false;
  }
  uint64_t t = next_target();
  // When one direction gives no move, the other direction is tried.
  if (t == window_) {
    upward_ = !upward_;
    t = next_target();
  }
  if (t != window_) {
    start_probe(t, r, false);
    return after_change(active, r);
  }
  // Bold fallback steps: up by half the window, down by a quarter, skipping any direction still in
  // backoff. Every other try in a direction, the step is capped at the larger of the bracket room
  // and twice the window times the noise.
  for (int pass = 0; pass < 2; ++pass) {
    bool up = pass == 0 ? upward_ : !upward_;
    int dir = up ? 0 : 1;
    if (evaluations_ < next_allowed_[dir]) continue;
    uint64_t step = up ? ceil_div(window_, 2) : ceil_div(window_, 4);
    if (narrowed_[dir]) {
      uint64_t room = up ? saturating_sub(upper_, window_) : saturating_sub(window_, lower_);
      uint64_t noisy = static_cast<uint64_t>(std::ceil(2.0 * static_cast<double>(window_) * noise_));
      step = std::min(step, std::max(room, noisy));
    }
    uint64_t target = up ? std::min(window_ + step, largest_) : std::max<uint64_t>(saturating_sub(window_, step), 1);
    if (target == window_) continue;
    narrowed_[dir] = !narrowed_[dir];
    upward_ = up;
    start_probe(target, average_.value_or(r), true);
    return after_change(active, r);
  }
  return window_;
}

}  // namespace vez
