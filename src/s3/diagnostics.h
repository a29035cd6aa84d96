// S3 diagnostics: an opt-in record of what the S3 engine did, printed once
// at the end of an S3 command as one line on standard error:
//   S3_DIAGNOSTICS {"elapsed_s":...,"events":[...]}
// They are on for the whole process when VEZ_S3_DIAGNOSTICS is exactly "1"
// at the first use of anything here; the decision never changes afterwards.
// With diagnostics off every recorder returns at once and allocates
// nothing. Events are JSON objects with their members in byte order of the
// names; at most 16,384 are kept, later ones are dropped.
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

using S3Instant = std::chrono::steady_clock::time_point;

bool s3_diagnostics_enabled();

// A phase start: now when diagnostics are on, nothing when they are off.
std::optional<S3Instant> s3_diagnostics_clock();

// {"bytes","elapsed_s","phase"} when `start` is present.
void record_s3_phase_bytes(std::optional<S3Instant> start, std::string_view phase, uint64_t bytes);

// {"control_s","object_workers","phase":"plan","request_limit"}.
void record_s3_control_plan(std::optional<std::chrono::nanoseconds> control_latency,
                            uint64_t object_workers, uint64_t request_limit);

// {"after","at_s","before","bytes_per_second","completed","elapsed_s",
//  "phase":"request_window","saturated","settled"}.
void record_s3_request_limit_change(uint64_t before, uint64_t after,
                                    std::chrono::nanoseconds elapsed, uint64_t completed,
                                    bool saturated, std::optional<double> bytes_per_second,
                                    bool settled);

// {"activity_per_second","after","at_s","before","phase":"object_concurrency"}.
void record_s3_object_concurrency_change(uint64_t before, uint64_t after,
                                         std::optional<double> activity_per_second);

// The object admission window as one "object_window" event.
struct S3AdmissionSnapshot {
  uint64_t generation = 0;
  uint64_t fresh_completed = 0;
  uint64_t fresh_activity = 0;
  uint64_t limit = 0;
  uint64_t active = 0;
  uint64_t queued = 0;
  std::chrono::nanoseconds elapsed{0};
  uint64_t completed = 0;
  uint64_t activity = 0;
  bool warmup = false;
  std::optional<double> previous_rate;
  std::optional<uint64_t> probe_from;
  std::optional<double> probe_baseline;
};
void record_s3_admission_snapshot(const S3AdmissionSnapshot& snapshot);

// Counts `bytes` of upload buffer as live while the lease lives, recording
// {"at_s","live_bytes","phase":"upload_buffers"} when it is taken and when it
// is released. Does nothing with diagnostics off.
class S3UploadBytesLease {
 public:
  S3UploadBytesLease() = default;
  explicit S3UploadBytesLease(uint64_t bytes) : bytes_(bytes) {}
  S3UploadBytesLease(S3UploadBytesLease&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  S3UploadBytesLease& operator=(S3UploadBytesLease&& other) noexcept;
  ~S3UploadBytesLease();

 private:
  uint64_t bytes_ = 0;
};
S3UploadBytesLease record_s3_upload_live_bytes(uint64_t bytes);

// The timing of one request attempt, recorded after its response head:
// {"headers_s","operation","request_bytes","start_s","status"} and, for an
// upload, {"after_body_handoff_s","body_handoff_bytes","body_handoff_s"}.
struct S3RequestTiming {
  std::string operation;
  std::optional<uint64_t> request_bytes;
  S3Instant start;
  double start_s = 0;
  bool upload = false;
  uint64_t handed = 0;
  std::optional<std::chrono::nanoseconds> handoff;
};
// Labels a request by method and query: "UploadPart", "PutObject",
// "ListObjects", "GetObject", "CompleteMultipartUpload",
// "CreateMultipartUpload", "HeadObject" or "other".
std::string s3_operation_label(std::string_view method, std::string_view query);
// Starts a timing for a request about to be sent (diagnostics on only).
std::optional<S3RequestTiming> start_s3_request_timing(std::string_view method,
                                                       std::string_view query,
                                                       std::optional<uint64_t> content_length);
void record_s3_request_timing(const S3RequestTiming& timing, int status);

// The line print_s3_diagnostics writes, without its newline; empty when
// diagnostics are off.
std::string s3_diagnostics_line();
// Writes the line and a newline straight to standard error.
void print_s3_diagnostics();

// Tests: switches diagnostics on or off and forgets the events.
void reset_s3_diagnostics_for_testing(bool enabled);

}  // namespace vez
