/*
 * Collects opt-in S3 timing events as JSON objects in one process-wide State. Its start time both
 * switches diagnostics on and serves as the origin of every at_s and start_s value. The State is
 * built on first use from VEZ_S3_DIAGNOSTICS and is never deleted. Each recorder checks
 * s3_diagnostics_enabled() first and hands its event to push(), which appends under the mutex
 * until 16,384 events are held. Upload buffer bytes are summed in one atomic total that leases
 * raise and lower. s3_diagnostics_line() snapshots the events, and print_s3_diagnostics() writes
 * them to standard error.
 */
#include "base/mutex.h"
#include "s3/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace vez {
namespace {

constexpr size_t kMaxEvents = 16384;

struct State {
  std::optional<S3Instant> start;
  Mutex mutex;
  std::vector<nlohmann::json> events GUARDED_BY(mutex);
};

State& state() {
  // The function-local static makes construction happen once even with concurrent first calls, and
  // the heap State is never destroyed.
  static State* s = [] {
    auto* st = new State;
    const char* v = std::getenv("VEZ_S3_DIAGNOSTICS");
    // Any value other than exactly "1", or no variable at all, leaves start empty, which keeps
    // diagnostics off.
    if (v && std::string_view(v) == "1") st->start = std::chrono::steady_clock::now();
    return st;
  }();
  return *s;
}

// Sum of bytes held by live S3UploadBytesLease objects; it only changes while diagnostics are on.
std::atomic<uint64_t> g_live_upload_bytes{0};

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

nlohmann::json number_or_null(std::optional<double> v) {
  // NaN and infinities become JSON null, as does an absent value.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

double since_start(S3Instant now) {
  State& s = state();
  // Clamped to 0 when diagnostics are off or the time point predates the start.
  if (!s.start || now < *s.start) return 0;
  return seconds(now - *s.start);
}

void push(nlohmann::json event) {
  State& s = state();
  if (!s.start) return;
  MutexLock lock(s.mutex);
  // Events past the limit are dropped; older ones are never replaced.
  if (s.events.size() < kMaxEvents) s.events.push_back(std::move(event));
}

double at_s() { return since_start(std::chrono::steady_clock::now()); }

void record_live(uint64_t total) {
  push({{"phase", "upload_buffers"}, {"at_s", at_s()}, {"live_bytes", total}});
}

}  // namespace

bool s3_diagnostics_enabled() { return state().start.has_value(); }

std::optional<S3Instant> s3_diagnostics_clock() {
  if (!s3_diagnostics_enabled()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void record_s3_phase_bytes(std::optional<S3Instant> start, std::string_view phase, uint64_t bytes) {
  // A start taken before diagnostics were switched off by the testing reset is ignored.
  if (!start || !s3_diagnostics_enabled()) return;
  auto now = std::chrono::steady_clock::now();
  double elapsed = now > *start ? seconds(now - *start) : 0;
  push({{"phase", std::string(phase)}, {"elapsed_s", elapsed}, {"bytes", bytes}});
}

void record_s3_control_plan(std::optional<std::chrono::nanoseconds> control_latency,
                            uint64_t object_workers, uint64_t request_limit) {
  if (!s3_diagnostics_enabled()) return;
  push({{"phase", "plan"},
        {"control_s", control_latency ? nlohmann::json(seconds(*control_latency)) : nullptr},
        {"object_workers", object_workers},
        {"request_limit", request_limit}});
}

void record_s3_request_limit_change(uint64_t before, uint64_t after,
                                    std::chrono::nanoseconds elapsed, uint64_t completed,
                                    bool saturated, std::optional<double> bytes_per_second,
                                    bool settled) {
  if (!s3_diagnostics_enabled()) return;
  push({{"phase", "request_window"}, {"at_s", at_s()}, {"before", before}, {"after", after},
        {"bytes_per_second", number_or_null(bytes_per_second)}, {"elapsed_s", seconds(elapsed)},
        {"completed", completed}, {"saturated", saturated}, {"settled", settled}});
}

void record_s3_object_concurrency_change(uint64_t before, uint64_t after,
                                         std::optional<double> activity_per_second) {
  if (!s3_diagnostics_enabled()) return;
  push({{"phase", "object_concurrency"}, {"at_s", at_s()}, {"before", before}, {"after", after},
        {"activity_per_second", number_or_null(activity_per_second)}});
}

void record_s3_slow_read_retry(uint64_t bytes, uint64_t received, double network_wait_s) {
  if (!s3_diagnostics_enabled()) return;
  push({{"phase", "download_slow_retry"}, {"bytes", bytes}, {"received", received},
        {"network_wait_s", network_wait_s}});
}

void record_s3_admission_snapshot(const S3AdmissionSnapshot& s) {
  if (!s3_diagnostics_enabled()) return;
  push({{"phase", "object_window"},
        {"at_s", at_s()},
        {"generation", s.generation},
        {"limit", s.limit},
        {"active", s.active},
        {"queued", s.queued},
        {"elapsed_s", seconds(s.elapsed)},
        {"completed", s.completed},
        {"activity", s.activity},
        {"fresh_completed", s.fresh_completed},
        {"fresh_activity", s.fresh_activity},
        {"warmup", s.warmup},
        {"previous_rate", number_or_null(s.previous_rate)},
        {"probe_from", s.probe_from ? nlohmann::json(*s.probe_from) : nullptr},
        {"probe_baseline", number_or_null(s.probe_baseline)}});
}

S3UploadBytesLease& S3UploadBytesLease::operator=(S3UploadBytesLease&& other) noexcept {
  if (this != &other) {
    // Releases whatever this lease held first, recording the lowered live total, before taking
    // over the other lease's bytes.
    this->~S3UploadBytesLease();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

S3UploadBytesLease::~S3UploadBytesLease() {
  if (bytes_ == 0) return;
  // fetch_sub returns the previous total: with 300 bytes live, releasing a 100-byte lease returns
  // 300, so the recorded total is 200.
  uint64_t total = g_live_upload_bytes.fetch_sub(bytes_) - bytes_;
  bytes_ = 0;
  record_live(total);
}

S3UploadBytesLease record_s3_upload_live_bytes(uint64_t bytes) {
  // An empty lease holds 0 bytes, so its destructor neither subtracts nor records.
  if (!s3_diagnostics_enabled() || bytes == 0) return {};
  uint64_t total = g_live_upload_bytes.fetch_add(bytes) + bytes;
  record_live(total);
  return S3UploadBytesLease(bytes);
}

std::string s3_operation_label(std::string_view method, std::string_view query) {
  // Matches are plain substring tests on the query. For example, PUT with
  // "partNumber=2&uploadId=x" is UploadPart, and POST with "uploads" but no "uploadId=" is
  // CreateMultipartUpload.
  bool upload_id = query.find("uploadId=") != std::string_view::npos;
  bool uploads = query.find("uploads") != std::string_view::npos;
  bool list = query.find("list-type=") != std::string_view::npos;
  if (method == "PUT") return upload_id ? "UploadPart" : "PutObject";
  if (method == "GET") return list ? "ListObjects" : "GetObject";
  if (method == "POST" && upload_id) return "CompleteMultipartUpload";
  if (method == "POST" && uploads) return "CreateMultipartUpload";
  if (method == "HEAD") return "HeadObject";
  return "other";
}

std::optional<S3RequestTiming> start_s3_request_timing(std::string_view method,
                                                       std::string_view query,
                                                       std::optional<uint64_t> content_length) {
  if (!s3_diagnostics_enabled()) return std::nullopt;
  S3RequestTiming t;
  t.operation = s3_operation_label(method, query);
  t.request_bytes = content_length;
  t.start = std::chrono::steady_clock::now();
  t.start_s = since_start(t.start);
  // Only PutObject and UploadPart with a known body length get the body handoff fields when
  // recorded.
  t.upload = (t.operation == "PutObject" || t.operation == "UploadPart") && content_length;
  return t;
}

void record_s3_request_timing(const S3RequestTiming& t, int status) {
  if (!s3_diagnostics_enabled()) return;
  auto now = std::chrono::steady_clock::now();
  // headers_s is the time from the timing's start to this call, clamped at zero.
  auto total = now > t.start ? now - t.start : std::chrono::nanoseconds(0);
  nlohmann::json event = {{"operation", t.operation},
                          {"start_s", t.start_s},
                          {"headers_s", seconds(total)},
                          {"request_bytes", t.request_bytes ? nlohmann::json(*t.request_bytes) : nullptr},
                          {"status", status}};
  if (t.upload) {
    event["body_handoff_bytes"] = t.handed;
    event["body_handoff_s"] = t.handoff ? nlohmann::json(seconds(*t.handoff)) : nullptr;
    if (t.handoff) {
      // The time from body handoff to the response head, clamped at zero; a 2.0 s total with a 1.5
      // s handoff gives 0.5 s.
      auto after = total > *t.handoff ? total - *t.handoff : std::chrono::nanoseconds(0);
      event["after_body_handoff_s"] = seconds(after);
    } else {
      event["after_body_handoff_s"] = nullptr;
    }
  }
  push(std::move(event));
}

std::string s3_diagnostics_line() {
  State& s = state();
  if (!s.start) return {};
  nlohmann::json events;
  {
    MutexLock lock(s.mutex);
    // Copies under the lock so that serializing and writing the line never block recorders.
    events = s.events;
  }
  if (events.is_null()) events = nlohmann::json::array();
  nlohmann::json out = {{"elapsed_s", at_s()}, {"events", std::move(events)}};
  return "S3_DIAGNOSTICS " + out.dump();
}

void print_s3_diagnostics() {
  std::string line = s3_diagnostics_line();
  if (line.empty()) return;
  line += '\n';
  size_t off = 0;
  // Retries interrupted writes and continues after partial ones; any other error, or a zero-byte
  // write, ends the loop silently.
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void reset_s3_diagnostics_for_testing(bool enabled) {
  State& s = state();
  MutexLock lock(s.mutex);
  s.events.clear();
  // Enabling resets the time origin to now, so later at_s values count from this call.
  if (enabled) {
    s.start = std::chrono::steady_clock::now();
  } else {
    s.start.reset();
  }
}

}  // namespace vez
