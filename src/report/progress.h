// The live progress state of one copy or removal run. Every thread of the
// run bumps the reporter's counters (plain atomics, no lock); a ticker
// thread redraws one progress line on standard error every 100 ms through
// the output layer and, with a --results stream attached, writes a
// "progress" record at most once a second. The reporter also counts and
// reports the errors that do not stop a run (its error count decides a
// "partial" copy), carries the run's results stream and tuning history in
// set-once slots, and owns the copy's worker observation state.
//
// How to use:
//   auto reporter = progress_reporter_new(!quiet && !no_progress && !dry_run,
//                                         progress_flag, progress_width);
//   reporter->attach_results(stream);            // optional, once
//   start_transfer_observation(reporter->observations());  // with --stats
//   auto ticker = start_progress_ticker(reporter);
//   ... workers: reporter->add_bytes_done(n); reporter->files_done += 1; ...
//   ... errors:  report_copy_error(*reporter, "vez: ...", "io", os_kind);
//   reporter->set_totals_known();                // when planning ends
//   stop_progress_ticker(std::move(ticker));     // or drop it
//   finish_progress(*reporter, completed);
//   write_results_copy_summary(reporter->results(), ...);
//   exit_code = exit_status_with_results(*reporter, exit_code);
//
// A results stream that fails after it was opened counts as one error of
// the run (its "result" record is lost), so a copy with a broken stream
// ends "partial" (23) unless it is worse; the warning is printed once by
// the stream.
//
// Threads: counters and flags from any thread; renders are serialised by
// the reporter's lock, which is taken before the results stream's lock and
// the output layer's lock. The text formats are pure functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "observe/observations.h"

namespace vez {

class ResultsStream;
class TransferObservations;
struct ObservationReport;

class ProgressReporter : public std::enable_shared_from_this<ProgressReporter> {
 public:
  // Use progress_reporter_new.
  ProgressReporter(bool shown, std::optional<uint64_t> width, ObservationClock clock);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Counters. bytes_done and files_completed have peaks that never fall;
  // change them through the calls below.
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> bytes_unchanged{0};
  std::atomic<uint64_t> files_total{0};  // removal mode: entries planned
  std::atomic<uint64_t> files_done{0};   // removal mode: entries finished
  std::atomic<uint64_t> files_unchanged{0};
  std::atomic<uint64_t> files_excluded{0};
  std::atomic<uint64_t> ignored{0};  // paths or subtrees skipped by ignore rules
  std::atomic<uint64_t> scanned{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> deletions_planned{0}, deletions_completed{0}, deletions_blocked{0};
  std::atomic<uint64_t> directories_created{0}, symlinks_created{0}, specials_created{0};
  std::atomic<uint64_t> connections{0};  // the current worker target

  void add_bytes_done(uint64_t n);
  void sub_bytes_done(uint64_t n);  // a rolled-back range
  void add_files_completed(uint64_t n);
  void sub_files_completed(uint64_t n);  // a finished file is redone
  uint64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }
  uint64_t bytes_done_peak() const { return bytes_done_peak_.load(std::memory_order_relaxed); }
  uint64_t files_completed() const { return files_completed_.load(std::memory_order_relaxed); }
  uint64_t files_completed_peak() const {
    return files_completed_peak_.load(std::memory_order_relaxed);
  }

  // Data movement times, in nanoseconds since the reporter was made.
  void record_first_data_time();
  void record_last_data_time();
  // last - first when data moved (and last is not earlier), else nullopt.
  std::optional<uint64_t> copying_ns() const;
  // Nanoseconds since the reporter was made (0 when the clock reads earlier).
  uint64_t elapsed_ns() const;

  // Flags.
  bool shown() const { return shown_; }
  void set_removal_mode() { removal_mode_.store(true); }
  void set_streaming() { streaming_.store(true); }
  void set_totals_known() { totals_known_.store(true); }
  bool totals_known() const { return totals_known_.load(); }
  // Asks the ticker to end at its next wake-up.
  void set_stopped();
  bool stopped() const { return stopped_.load(); }

  // Set-once slots; a second attach is ignored. Null: none attached.
  void attach_results(std::shared_ptr<ResultsStream> stream);
  ResultsStream* results() const;
  // The run's tuning history, owned here for the layers that record one.
  void attach_tuning_history(std::shared_ptr<void> history);
  template <typename T>
  std::shared_ptr<T> tuning_history() const {
    return std::static_pointer_cast<T>(tuning_history_slot());
  }

  // Device numbers of planned destination entries; collected only while a
  // tuning history is attached.
  void register_planned_file_ids(std::span<const uint64_t> devices);
  std::vector<uint64_t> planned_file_ids() const;

  TransferObservations& observations();
  // The latest observation report, if one was made.
  std::optional<std::string> observation_summary() const;

  // One redraw (see render_progress_line).
  void render(std::optional<std::string_view> final_suffix);

 private:
  friend class ProgressTicker;
  friend void finish_progress(ProgressReporter& reporter, bool completed);
  struct Inner;
  std::shared_ptr<void> tuning_history_slot() const;
  uint64_t now() const;
  bool wait_for_tick();  // false when stopped
  // Erases the live line unless the final frame was drawn: that one stays.
  void clear_unless_final();

  ObservationClock clock_;
  uint64_t start_;
  std::optional<uint64_t> width_;
  bool shown_;
  std::atomic<uint64_t> bytes_done_{0}, bytes_done_peak_{0};
  std::atomic<uint64_t> files_completed_{0}, files_completed_peak_{0};
  std::atomic<uint64_t> first_data_ns_{UINT64_MAX};
  std::atomic<uint64_t> last_data_ns_{0};
  std::atomic<bool> removal_mode_{false}, streaming_{false}, totals_known_{false};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<Inner> inner_;
};

// shown = enabled && (forced || standard error is a terminal); the terminal
// is asked only when enabled and not forced. `width` fixes the line width;
// absent, the terminal's width is asked at every redraw (80 when unknown).
std::shared_ptr<ProgressReporter> progress_reporter_new(
    bool enabled, bool forced, std::optional<uint64_t> width,
    ObservationClock clock = observation_monotonic_nanos);

// The ticker thread of a reporter; stopping or dropping it joins the
// thread, which clears the moving line when it ends.
class ProgressTicker {
 public:
  explicit ProgressTicker(std::shared_ptr<ProgressReporter> reporter);
  ~ProgressTicker();
  ProgressTicker(ProgressTicker&&) = delete;
  // Sets stopped, wakes and joins the thread; the error reports a thread
  // that ended by an exception ("progress ticker panicked: ...").
  Status stop();

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// Starts the ticker when the line is shown, a results stream is attached
// or observation has started; null otherwise.
std::unique_ptr<ProgressTicker> start_progress_ticker(std::shared_ptr<ProgressReporter> reporter);
Status stop_progress_ticker(std::unique_ptr<ProgressTicker> ticker);

// One redraw: the rate window, the observation refresh (once a second),
// the "progress" record (once a second, always with a final suffix except
// in removal mode) and, when shown, the line.
inline void render_progress_line(ProgressReporter& reporter,
                                 std::optional<std::string_view> final_suffix) {
  reporter.render(final_suffix);
}
// The last redraw of a run ("done" or "incomplete"), left on the terminal
// with a newline; then the observation text when it is to be shown. It also
// stops the ticker, and a tick that comes after it draws and records
// nothing, so the final line and the final "progress" record stay last even
// when the ticker is joined afterwards.
void finish_progress(ProgressReporter& reporter, bool completed);

// Counts one error that does not stop the run, prints `message` (the whole
// line, e.g. "vez: ...") on standard error even when quiet, and writes an
// "error" record.
void report_copy_error(ProgressReporter& reporter, std::string_view message,
                       std::optional<std::string_view> failure_class,
                       std::optional<std::string_view> os_kind);
inline void report_copy_error_message(ProgressReporter& reporter, std::string_view message) {
  report_copy_error(reporter, message, std::nullopt, std::nullopt);
}
// Sets first-data time; returns the reporter.
inline ProgressReporter& record_first_data_time(ProgressReporter& reporter) {
  reporter.record_first_data_time();
  return reporter;
}

// `exit_code`, or 23 when it is 0 and the run's results stream failed (its
// final record is lost). Call after writing the final record.
int exit_status_with_results(const ProgressReporter& reporter, int exit_code);

// The inputs of one progress line, as the render computes them.
struct ProgressLineInput {
  uint64_t width = 80;
  std::optional<std::string_view> final_suffix;
  bool totals_known = false, streaming = false, removal_mode = false;
  uint64_t scanned = 0, errors = 0;
  uint64_t bytes_done = 0, bytes_total = 0, bytes_unchanged = 0;
  uint64_t files_done = 0, files_total = 0;
  uint64_t connections = 0;
  double rate = 0;                    // bytes per second
  std::optional<double> eta_seconds;  // when an estimate exists
  double since_change_seconds = 0;    // since the byte count last changed
  double elapsed_seconds = 0;
};
// The fitted line: a bar of avail/5 columns (3 to 24) with its percentage
// or " ---", then the fields that fit in width - 1 columns.
std::string format_progress_line(const ProgressLineInput& input);

// "0 B", "1023 B", "1.00 KiB", "10.0 KiB", "100 KiB", ... up to PiB.
std::string format_byte_size(uint64_t bytes);
// "1,234,567".
std::string format_count_grouped(uint64_t count);
// "0:59", "1:00:00", "25:01:01" (rounded to whole seconds; negative: "0:00").
std::string format_clock_duration(double seconds);

}  // namespace vez
