/*
 * Implements CopyProgress's lock-free counter updates with compare-and-swap loops, so concurrent
 * threads can add, take back, and raise peaks and activity marks without a mutex.
 */
#include "copy/copy_progress.h"

#include <limits>

#include "output/output.h"

namespace vez {
namespace {

// On failure compare_exchange_weak reloads current, so the loop ends once the stored value is at
// least value, whichever thread raised it.
void raise_to(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t current = peak.load();
  while (current < value && !peak.compare_exchange_weak(current, value)) {
  }
}

// first_data_ns starts at UINT64_MAX, so the first mark always lowers it.
void lower_to(std::atomic<uint64_t>& mark, uint64_t value) {
  uint64_t current = mark.load();
  while (current > value && !mark.compare_exchange_weak(current, value)) {
  }
}

uint64_t saturating_add(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t current = counter.load();
  for (;;) {
    // Clamps at the maximum instead of wrapping, and returns the stored value so the caller raises
    // the peak to exactly what this call produced.
    uint64_t next = current > std::numeric_limits<uint64_t>::max() - n
                        ? std::numeric_limits<uint64_t>::max()
                        : current + n;
    if (counter.compare_exchange_weak(current, next)) return next;
  }
}

uint64_t saturating_sub(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t current = counter.load();
  for (;;) {
    uint64_t next = current < n ? 0 : current - n;
    if (counter.compare_exchange_weak(current, next)) return next;
  }
}

}  // namespace

void CopyProgress::add_bytes_done(uint64_t n) {
  raise_to(bytes_done_peak, saturating_add(bytes_done, n));
}
// The peak is left as it is, so it still holds the highest count reached before work was taken
// back.
void CopyProgress::take_back_bytes_done(uint64_t n) { saturating_sub(bytes_done, n); }
void CopyProgress::add_files_completed(uint64_t n) {
  raise_to(files_completed_peak, saturating_add(files_completed, n));
}
void CopyProgress::take_back_files_completed(uint64_t n) { saturating_sub(files_completed, n); }

uint64_t CopyProgress::elapsed_ns() const {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  uint64_t ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  // Capped one below UINT64_MAX, so no mark can equal first_data_ns's unset value.
  return std::min<uint64_t>(ns, std::numeric_limits<uint64_t>::max() - 1);
}

void CopyProgress::mark_activity_start() { lower_to(first_data_ns, elapsed_ns()); }
void CopyProgress::mark_activity_end() { raise_to(last_data_ns, elapsed_ns()); }

void report_copy_error_message(CopyProgress& progress, std::string_view line) {
  progress.errors.fetch_add(1);
  print_stderr_line(line);
}

}  // namespace vez
