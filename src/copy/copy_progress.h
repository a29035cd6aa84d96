// The counters of one copy and the way a copy reports an error that does
// not stop it: count it, print one line on standard error, and (once the
// results stream exists) record it.
//
// Every thread of the copy updates the counters without a lock; whoever
// raises a counter that has a peak raises the peak too. The error counter
// decides the "partial" outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vez {

struct CopyProgress {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> bytes_done_peak{0};
  std::atomic<uint64_t> bytes_unchanged{0};
  std::atomic<uint64_t> files_total{0};
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> files_completed{0};
  std::atomic<uint64_t> files_completed_peak{0};
  std::atomic<uint64_t> files_unchanged{0};
  std::atomic<uint64_t> files_excluded{0};
  std::atomic<uint64_t> files_skipped{0};
  std::atomic<uint64_t> ignored{0};
  std::atomic<uint64_t> scanned{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> directories_created{0};
  std::atomic<uint64_t> symlinks_created{0};
  std::atomic<uint64_t> specials_created{0};
  std::atomic<uint64_t> first_data_ns{UINT64_MAX};
  std::atomic<uint64_t> last_data_ns{0};
  bool quiet = false;

  // bytes_done += n (saturating) and its peak raised.
  void add_bytes_done(uint64_t n);
  // bytes_done -= n (not below 0).
  void take_back_bytes_done(uint64_t n);
  void add_files_completed(uint64_t n);
  void take_back_files_completed(uint64_t n);
  // The first and last data-movement marks, in nanoseconds since `start`.
  void mark_activity_start();
  void mark_activity_end();
  uint64_t elapsed_ns() const;
};

// Counts one error and prints `line` (which begins "vez: ") on standard
// error, also when quiet.
void report_copy_error_message(CopyProgress& progress, std::string_view line);

}  // namespace vez
