// The rate shown is measured over a sliding window of byte-count samples:
// a sample is added only when the count changed, and the window keeps the
// last five seconds plus one older sample, so the rate reflects recent
// throughput but never divides by a tiny span (under 0.2 s it reads 0). The
// time since the newest sample is how long the count has not moved, which
// turns the status into "no update" after five seconds. Counters are read
// once per redraw without a lock, so a line may combine values taken at
// slightly different moments; the peaks the tuner reads never fall.
#include "report/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <set>

#include "base/mutex.h"
#include "base/saturating.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/observation_report.h"
#include "report/results_stream.h"

namespace vez {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kTickNanos = 100'000'000;
constexpr uint64_t kRateWindowNanos = 5 * kSecond;
constexpr uint64_t kMinRateSpanNanos = 200'000'000;

// Rounds to the nearest whole number, halves away from zero, so 2.5 gives 3. NaN, zero and
// negative values give 0. Anything at or above the largest uint64_t returns kSaturated, which
// keeps the cast from ever seeing an out-of-range double.
uint64_t round_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  double rounded = std::round(value);
  if (rounded >= 18446744073709551615.0) return kSaturated;
  return static_cast<uint64_t>(rounded);
}

// The same guards as round_to_u64, but drops the fraction, so 4.9 gives 4. The progress line uses
// it for whole seconds since the last change and for the rate text.
uint64_t truncate_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551615.0) return kSaturated;
  return static_cast<uint64_t>(value);
}

// Stores `value` only while it is higher than what is seen. A failed compare_exchange_weak reloads
// `seen`, so racing callers settle on the largest value. This is why the peaks never fall.
void raise_to(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Returns the exact value this call stored, not a fresh read. That lets the caller raise the peak
// to its own result even while other threads keep adding.
uint64_t add_saturating(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = saturating_add(seen, n);
  } while (!counter.compare_exchange_weak(seen, next, std::memory_order_relaxed));
  return next;
}

// Floors at zero, so subtracting 10 from 7 leaves 0. The matching peak is left untouched, which
// keeps the peak monotonic.
void subtract_floor(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, seen > n ? seen - n : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Render state, the result slots, the planned ids and the tick wait each have their own mutex.
// Looking up the results stream or the tuning slot therefore never waits behind a render that
// holds `lock`.
struct ProgressReporter::Inner {
  Mutex lock;  // renders: rate window, observation report, timers
  std::deque<std::pair<uint64_t, uint64_t>> rate_samples GUARDED_BY(lock);  // (instant, bytes)
  std::optional<ObservationReport> observation_report GUARDED_BY(lock);
  std::optional<uint64_t> last_record_at GUARDED_BY(lock);
  std::optional<uint64_t> last_observation_at GUARDED_BY(lock);
  bool finished GUARDED_BY(lock) = false;  // the final redraw was made: later ticks draw nothing

  // Mutable so the const accessors results(), tuning_history_slot() and planned_file_ids() can
  // lock it.
  mutable Mutex slots_lock;
  std::shared_ptr<ResultsStream> results GUARDED_BY(slots_lock);
  std::shared_ptr<void> tuning_history GUARDED_BY(slots_lock);

  mutable Mutex planned_lock;
  std::set<uint64_t> planned_file_ids GUARDED_BY(planned_lock);

  Mutex tick_lock;
  CondVar tick;

  TransferObservations observations;

  explicit Inner(ObservationClock clock) : observations(clock) {}
};

ProgressReporter::ProgressReporter(bool shown, std::optional<uint64_t> width,
                                   ObservationClock clock)
    : clock_(clock),
      start_(clock()),
      width_(width),
      shown_(shown),
      inner_(std::make_unique<Inner>(clock)) {
  // Seeds the rate window with (start, 0). The very first render then has an oldest sample to
  // measure against instead of an empty window.
  inner_->rate_samples.emplace_back(start_, 0);
}

ProgressReporter::~ProgressReporter() = default;

uint64_t ProgressReporter::now() const { return clock_(); }

// Reads 0 if the clock reports a time before start_, so durations never wrap.
uint64_t ProgressReporter::elapsed_ns() const {
  uint64_t t = now();
  return t > start_ ? t - start_ : 0;
}

void ProgressReporter::add_bytes_done(uint64_t n) {
  raise_to(bytes_done_peak_, add_saturating(bytes_done_, n));
}
void ProgressReporter::sub_bytes_done(uint64_t n) { subtract_floor(bytes_done_, n); }
void ProgressReporter::add_files_completed(uint64_t n) {
  raise_to(files_completed_peak_, add_saturating(files_completed_, n));
}
void ProgressReporter::sub_files_completed(uint64_t n) { subtract_floor(files_completed_, n); }

// Keeps the earliest time reported by any thread. kSaturated means no data yet (see copying_ns),
// so a real elapsed time is capped one below it and can never be read as unset.
void ProgressReporter::record_first_data_time() {
  uint64_t elapsed = std::min(elapsed_ns(), kSaturated - 1);
  uint64_t seen = first_data_ns_.load(std::memory_order_relaxed);
  while (elapsed < seen &&
         !first_data_ns_.compare_exchange_weak(seen, elapsed, std::memory_order_relaxed)) {
  }
}

void ProgressReporter::record_last_data_time() { raise_to(last_data_ns_, elapsed_ns()); }

// Returns nullopt when no first time was recorded or the last time is before the first. For
// example, a first time of 2 s and a last of 7 s give 5 s.
std::optional<uint64_t> ProgressReporter::copying_ns() const {
  uint64_t first = first_data_ns_.load();
  uint64_t last = last_data_ns_.load();
  if (first == kSaturated || last < first) return std::nullopt;
  return last - first;
}

// Notifies while holding tick_lock, so a ticker between checking its predicate and starting to
// wait cannot miss the stop. A stopped ticker wakes at once instead of after its 100 ms tick.
void ProgressReporter::set_stopped() {
  stopped_.store(true);
  MutexLock lock(inner_->tick_lock);
  inner_->tick.notify_all();
}

// Returns true after at most one tick if not stopped, and false once set_stopped has run. The
// ticker loop ends on false.
bool ProgressReporter::wait_for_tick() {
  MutexLock lock(inner_->tick_lock);
  inner_->tick.wait_for(inner_->tick_lock, std::chrono::nanoseconds(kTickNanos),
                        [&] { return stopped(); });
  return !stopped();
}

// Only the first non-null stream is attached; later calls change nothing. The failure listener
// holds only a weak pointer, so the stream does not keep the reporter alive, and a failure after
// the reporter is gone is ignored.
void ProgressReporter::attach_results(std::shared_ptr<ResultsStream> stream) {
  if (!stream) return;
  {
    MutexLock lock(inner_->slots_lock);
    if (inner_->results) return;
    inner_->results = stream;
  }
  // A stream that breaks later loses the run's records, the final "result"
  // among them: that counts as an error of the run.
  std::weak_ptr<ProgressReporter> weak = weak_from_this();
  set_results_failure_listener(*stream, [weak] {
    if (auto reporter = weak.lock()) reporter->errors.fetch_add(1);
  });
}

ResultsStream* ProgressReporter::results() const {
  MutexLock lock(inner_->slots_lock);
  return inner_->results.get();
}

void ProgressReporter::attach_tuning_history(std::shared_ptr<void> history) {
  MutexLock lock(inner_->slots_lock);
  if (!inner_->tuning_history) inner_->tuning_history = std::move(history);
}

std::shared_ptr<void> ProgressReporter::tuning_history_slot() const {
  MutexLock lock(inner_->slots_lock);
  return inner_->tuning_history;
}

// Ids are kept only once a tuning history is attached. The set drops duplicates, and
// planned_file_ids returns them in ascending order.
void ProgressReporter::register_planned_file_ids(std::span<const uint64_t> devices) {
  if (!tuning_history_slot()) return;
  MutexLock lock(inner_->planned_lock);
  inner_->planned_file_ids.insert(devices.begin(), devices.end());
}

std::vector<uint64_t> ProgressReporter::planned_file_ids() const {
  MutexLock lock(inner_->planned_lock);
  return {inner_->planned_file_ids.begin(), inner_->planned_file_ids.end()};
}

TransferObservations& ProgressReporter::observations() { return inner_->observations; }

std::optional<std::string> ProgressReporter::observation_summary() const {
  MutexLock lock(inner_->lock);
  if (!inner_->observation_report) return std::nullopt;
  return inner_->observation_report->summary;
}

// Called by the ticker with nullopt and by finish_progress with a suffix. The first final call
// sets `finished`, after which only further final calls still draw. Everything below runs under
// `lock`, so the window and timers see one render at a time.
void ProgressReporter::render(std::optional<std::string_view> final_suffix) {
  Inner& in = *inner_;
  MutexLock lock(in.lock);
  if (in.finished && !final_suffix) return;
  if (final_suffix) in.finished = true;
  const uint64_t t = now();
  const uint64_t b = bytes_done();

  auto& window = in.rate_samples;
  // A drop in the count, from sub_bytes_done, would make the difference negative, so the window
  // restarts from the current sample.
  if (!window.empty() && b < window.back().second) window.clear();
  if (window.empty() || b != window.back().second) window.emplace_back(t, b);
  // Trims from the front while the second sample is already over five seconds old, keeping at
  // least two samples. With samples at 0, 1, 3 and 6 s at t = 7 s, only the 0 s sample goes; the
  // oldest becomes 1 s and the span is 6 s.
  while (window.size() >= 3 && t > window[1].first && t - window[1].first > kRateWindowNanos) {
    window.pop_front();
  }
  const auto& oldest = window.front();
  uint64_t span = t > oldest.first ? t - oldest.first : 0;
  double rate = 0;
  // Example: the oldest sample is (1 s, 100 MB) and now is (6 s, 600 MB), giving 500 MB over 5 s,
  // or 100 MB/s. Spans under 0.2 s leave the rate at 0, and then no ETA is computed.
  if (span >= kMinRateSpanNanos) {
    rate = static_cast<double>(b - std::min(b, oldest.second)) / (static_cast<double>(span) / 1e9);
  }

  const uint64_t total = bytes_total.load();
  const uint64_t done_files = files_done.load();
  const uint64_t total_files = files_total.load();
  const uint64_t unchanged = bytes_unchanged.load();
  const bool known = totals_known();
  const bool removal = removal_mode_.load();
  std::optional<double> eta;
  // Remaining bytes divided by the rate, or 0 once done reaches the total. There is no estimate
  // while totals are unknown or the rate is 0.
  if (rate > 0 && known) eta = static_cast<double>(b >= total ? 0 : total - b) / rate;

  if (in.observations.started()) {
    // The activity report is rebuilt at most once a second, and always on the final render. Both
    // the progress record and finish_progress's summary read the stored report.
    bool refresh = final_suffix.has_value() || !in.last_observation_at ||
                   (t >= *in.last_observation_at && t - *in.last_observation_at >= kSecond);
    if (refresh) {
      in.last_observation_at = t;
      in.observation_report = render_observation_text(in.observations);
    }
  }

  ResultsStream* stream = results();
  // Records go out at most once a second plus the final one. The final record is skipped in
  // removal mode.
  if (stream && (!final_suffix || !removal)) {
    uint64_t n = now();
    bool due = final_suffix.has_value() || !in.last_record_at ||
               (n >= *in.last_record_at && n - *in.last_record_at >= kSecond);
    if (due) {
      in.last_record_at = n;
      uint64_t fresh = now();
      ResultsProgressSample sample{
          .bytes_done = b,
          .bytes_total = total,
          .bytes_unchanged = unchanged,
          .files_done = done_files,
          .files_total = total_files,
          .files_unchanged = files_unchanged.load(),
          .files_excluded = files_excluded.load(),
          .scanned = scanned.load(),
          .scan_done = known,
          .elapsed_ms = (fresh > start_ ? fresh - start_ : 0) / 1'000'000,
          .rate_bytes_per_second = round_to_u64(rate),
          .eta_ms = eta ? std::optional<uint64_t>(round_to_u64(*eta * 1000)) : std::nullopt,
          .activity = in.observation_report ? &*in.observation_report : nullptr,
      };
      write_results_progress_record(stream, sample);
    }
  }

  if (!shown_) return;
  // Time since the newest window sample, which is added only when the count changed. That makes it
  // how long the count has stood still, driving the "no update" status and hiding the ETA after
  // five seconds.
  uint64_t since = t > window.back().first ? t - window.back().first : 0;
  // An explicit width wins; otherwise the terminal columns of standard error are used; otherwise
  // 80.
  uint64_t width = 80;
  if (width_) {
    width = *width_;
  } else if (auto columns = platform::terminal_columns(2); columns && *columns > 0) {
    width = *columns;
  }
  ProgressLineInput input{
      .width = width,
      .final_suffix = final_suffix,
      .totals_known = known,
      .streaming = streaming_.load(),
      .removal_mode = removal,
      .scanned = scanned.load(),
      .errors = errors.load(),
      .bytes_done = b,
      .bytes_total = total,
      .bytes_unchanged = unchanged,
      .files_done = done_files,
      .files_total = total_files,
      .connections = connections.load(),
      .rate = rate,
      .eta_seconds = eta,
      .since_change_seconds = static_cast<double>(since) / 1e9,
      .elapsed_seconds = static_cast<double>(t > start_ ? t - start_ : 0) / 1e9,
  };
  set_live_progress_line(format_progress_line(input));
}

std::shared_ptr<ProgressReporter> progress_reporter_new(bool enabled, bool forced,
                                                        std::optional<uint64_t> width,
                                                        ObservationClock clock) {
  // The line is shown only when enabled, and then when forced or when standard error is a
  // terminal.
  bool shown = enabled && (forced || platform::is_terminal(2));
  return std::make_shared<ProgressReporter>(shown, width, clock);
}

struct ProgressTicker::Thread {
  std::shared_ptr<ProgressReporter> reporter;
  platform::Thread thread;
  std::exception_ptr panic;
};

ProgressTicker::ProgressTicker(std::shared_ptr<ProgressReporter> reporter)
    : thread_(std::make_unique<Thread>()) {
  thread_->reporter = reporter;
  Thread* state = thread_.get();
  // The opening frame is drawn here, before the caller starts its scan, so
  // the line is on the screen from the first moment whatever the thread's
  // start-up takes. The ticker's exception becomes stop()'s error; without a
  // thread there is only no ticking.
  try {
    reporter->render(std::nullopt);
  } catch (...) {
    state->panic = std::current_exception();
    return;
  }
  // When the thread cannot start, `thread` stays unjoinable: stop() then has nothing to join and
  // reports success.
  auto started =
      platform::start_thread("vez-progress", [state, reporter = std::move(reporter)]() mutable {
        try {
          while (reporter->wait_for_tick()) reporter->render(std::nullopt);
          // The reporter reference is dropped inside the thread so it does not outlive the loop.
          reporter->clear_unless_final();
        } catch (...) {
          state->panic = std::current_exception();
        }
        reporter.reset();
      });
  if (started) thread_->thread = std::move(*started);
}

// Rethrows the stored exception only to read its message; a non-std exception keeps "unknown
// exception". Clearing `panic` makes a second stop, such as the destructor's, return success.
Status ProgressTicker::stop() {
  if (!thread_) return {};
  if (thread_->thread.joinable()) {
    thread_->reporter->set_stopped();
    thread_->thread.join();
  }
  if (!thread_->panic) return {};
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(thread_->panic);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  thread_->panic = nullptr;
  return fail("progress ticker panicked: " + what);
}

ProgressTicker::~ProgressTicker() { (void)stop(); }

std::unique_ptr<ProgressTicker> start_progress_ticker(std::shared_ptr<ProgressReporter> reporter) {
  // No ticker when there is no line to draw, no results stream and no observation. The caller then
  // gets nullptr, which stop_progress_ticker accepts.
  if (!reporter->shown() && !reporter->results() && !reporter->observations().started()) {
    return nullptr;
  }
  return std::make_unique<ProgressTicker>(std::move(reporter));
}

Status stop_progress_ticker(std::unique_ptr<ProgressTicker> ticker) {
  if (!ticker) return {};
  return ticker->stop();
}

void ProgressReporter::clear_unless_final() {
  if (!shown_) return;
  MutexLock lock(inner_->lock);
  // A line finished by a final render stays on screen; only a live, unfinished line is cleared.
  if (!inner_->finished) clear_live_progress_line();
}

// Stops the ticker first, then draws the final frame. That frame sets `finished`, so the ticker's
// clear_unless_final leaves the final line in place.
void finish_progress(ProgressReporter& reporter, bool completed) {
  reporter.set_stopped();
  reporter.render(completed ? "done" : "incomplete");
  if (reporter.shown()) end_live_progress_line();
  if (reporter.observations().report_at_end()) {
    MutexLock lock(reporter.inner_->lock);
    if (reporter.inner_->observation_report) {
      print_stderr_line(reporter.inner_->observation_report->summary);
    }
  }
}

void report_copy_error(ProgressReporter& reporter, std::string_view message,
                       std::optional<std::string_view> failure_class,
                       std::optional<std::string_view> os_kind) {
  reporter.errors.fetch_add(1);
  print_stderr_line(message);
  write_results_error_record(reporter.results(), message, failure_class, os_kind);
}

int exit_status_with_results(const ProgressReporter& reporter, int exit_code) {
  // A run that otherwise succeeded exits with 23 when the results stream failed; any nonzero code
  // passes through unchanged.
  if (exit_code == 0 && results_stream_failed(reporter.results())) return 23;
  return exit_code;
}

std::string format_progress_line(const ProgressLineInput& in) {
  // The usable width is one less than the given width, and 0 when the width is 0.
  const uint64_t avail = in.width == 0 ? 0 : in.width - 1;
  const uint64_t since_whole = truncate_to_u64(in.since_change_seconds);
  const std::string rate_text = format_byte_size(truncate_to_u64(in.rate)) + "/s";

  std::string status;
  // Status priority: the final suffix, then the streaming rate, scanning, errors, removing,
  // finishing, the rate while the count moved within 5 s, and "no update" otherwise.
  if (in.final_suffix) {
    status = std::string(*in.final_suffix);
  } else if (!in.totals_known && in.streaming) {
    status = rate_text;
  } else if (!in.totals_known) {
    status = "scanning " + format_count_grouped(in.scanned);
  } else if (in.errors > 0) {
    status = std::to_string(in.errors) + " errors";
  } else if (in.removal_mode) {
    status = "removing";
  } else if (in.bytes_done >= in.bytes_total && in.files_done < in.files_total) {
    status = "finishing";
  } else if (since_whole < 5) {
    status = rate_text;
  } else {
    status = "no update " + format_clock_duration(in.since_change_seconds);
  }

  std::string amount;
  if (in.removal_mode) {
    amount = format_count_grouped(in.files_done) + "/" + format_count_grouped(in.files_total) +
             " entries";
  } else if (!in.totals_known && in.streaming) {
    amount = format_byte_size(in.bytes_done);
  } else {
    amount = format_byte_size(in.bytes_done) + "/" + format_byte_size(in.bytes_total);
  }

  std::vector<std::string> fields{status, amount,
                                  "elapsed " + format_clock_duration(in.elapsed_seconds)};
  // The ETA is shown only while the count is moving, off the final frame and outside removal mode.
  if (!in.final_suffix && since_whole < 5 && in.eta_seconds && !in.removal_mode) {
    fields.push_back("ETA " + format_clock_duration(*in.eta_seconds));
  }
  if (!in.removal_mode) {
    fields.push_back("files " + std::to_string(in.files_done) + "/" +
                     std::to_string(in.files_total));
  }
  if (in.bytes_unchanged > 0) fields.push_back("unchanged " + format_byte_size(in.bytes_unchanged));
  if (in.connections > 0) fields.push_back(std::to_string(in.connections) + " conn");

  uint64_t done = in.removal_mode ? in.files_done : in.bytes_done;
  uint64_t total = in.removal_mode ? in.files_total : in.bytes_total;
  uint64_t percent = 0;
  if (total > 0) {
    percent =
        static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(done, total)) * 100 / total);
  } else if (in.final_suffix == std::optional<std::string_view>("done")) {
    percent = 100;
  } else if (!in.final_suffix && in.totals_known && in.files_total > 0 &&
             in.files_done == in.files_total && in.errors == 0) {
    percent = 100;
  }

  // For example, width 81 gives avail 80 and a 16-column bar. At 25%, 25 × 16 / 100 fills 4
  // columns.
  const uint64_t bar_width = std::clamp<uint64_t>(avail / 5, 3, 24);
  std::string label;
  uint64_t filled = 0;
  if (!in.final_suffix && !in.totals_known) {
    label = " ---";
  } else {
    label = fmt::format("{:>3}%", percent);
    filled = percent * bar_width / 100;
  }
  std::string bar =
      "[" + std::string(filled, '=') + std::string(bar_width - filled, ' ') + "] " + label;
  // When even the bar does not fit, only the trimmed label is returned, cut to the usable width.
  if (bar.size() > avail) {
    size_t first = label.find_first_not_of(" \t");
    size_t last = label.find_last_not_of(" \t");
    std::string trimmed = first == std::string::npos ? "" : label.substr(first, last - first + 1);
    return trimmed.substr(0, avail);
  }
  std::string line = bar;
  // Each field is tried on its own, so one that does not fit is skipped while a shorter later one
  // may still be added.
  for (const std::string& field : fields) {
    if (line.size() + 2 + field.size() <= avail) {
      line += "  ";
      line += field;
    }
  }
  return line;
}

// Each step divides by 1024 and stops at PiB, so very large sizes show more than 1024 PiB.
// Examples: 1536 gives "1.50 KiB", and 15 MiB gives "15.0 MiB".
std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++unit;
  }
  if (x < 10) return fmt::format("{:.2f} {}", x, kUnits[unit]);
  if (x < 100) return fmt::format("{:.1f} {}", x, kUnits[unit]);
  return fmt::format("{:.0f} {}", x, kUnits[unit]);
}

std::string format_count_grouped(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  // `lead` is the length of the first group. For 1234567, lead is 1 and commas go before positions
  // 1 and 4, giving "1,234,567". With lead 0, the i >= lead test skips the comma at position 0.
  size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i - lead) % 3 == 0 && i >= lead) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_clock_duration(double seconds) {
  // Rounds to whole seconds first: 75.4 gives "1:15" and 3725 gives "1:02:05". An hour or more
  // switches to the three-part form.
  uint64_t s = round_to_u64(seconds);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace vez
