// Fakes of the copy side the auto-tuner sees: a clock that moves only when
// told, a scheduler whose event wait advances that clock, and progress
// counters; plus a scoped environment variable and a history on a private
// database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tune/tune_scheduler.h"

namespace vez::testing {

// Sets an environment variable for the object's lifetime and puts back the previous state on
// destruction, so cases run in a loop do not leak settings into each other.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Captures the prior value before changing anything. An unset variable leaves old_ empty, so
    // the destructor unsets it rather than writing an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty optional unsets the variable, while an empty string sets it to empty; the tests
    // rely on these being different.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that only one object restores a given variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Keeps the caller's pointer, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// now() moves only through advance(), so any timing the tuner derives from it is fully determined
// by the test.
class FakeClock final : public TuneClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }

 private:
  // seconds() measures from start_, so it reads 0 until advance() is called; now_ begins at the
  // same point.
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_{start_};
};

class FakeScheduler final : public TuneScheduler {
 public:
  // Defaults describe a finished scan with plenty still to do: 2^40 remaining bytes, 1000 queued
  // files and a minimum split of 1 << 20 = 1048576 bytes. A test edits counts to shape later
  // samples.
  explicit FakeScheduler(FakeClock& clock) : clock_(clock) {
    counts.scan_done = true;
    counts.remaining_bytes = uint64_t{1} << 40;
    counts.queued_files = 1000;
    counts.minimum_split = 1 << 20;
  }

  bool is_stopped() override { return stopped; }
  bool is_finished() override { return finished; }
  bool has_pending_work() override { return pending; }
  void stop() override { stopped = true; }
  // Each wait jumps the fake clock by the whole timeout and then runs on_wait, where a test can
  // change counts, flags or progress between the tuner's ticks.
  void wait_for_event(std::chrono::milliseconds timeout) override {
    clock_.advance(timeout);
    if (on_wait) on_wait();
  }
  // Hands back the pending requests and zeroes them, so each request is reported once.
  uint64_t take_userspace_worker_requests() override { return std::exchange(userspace, 0); }
  SchedulerSample sample(uint64_t workers, uint64_t minimum_activity,
                         uint64_t file_credit) override {
    // Records what the tuner asked for, then builds the sample from counts through
    // make_scheduler_sample, the same builder given the caller's file credit.
    samples.push_back({workers, minimum_activity});
    return make_scheduler_sample(counts, workers, minimum_activity, file_credit);
  }

  bool stopped = false;
  bool finished = false;
  bool pending = true;
  uint64_t userspace = 0;
  SchedulerCounts counts;
  std::function<void()> on_wait;
  std::vector<std::pair<uint64_t, uint64_t>> samples;  // (workers, minimum activity)

 private:
  FakeClock& clock_;
};

class FakeProgress final : public TuneProgress {
 public:
  uint64_t copied_bytes() const override { return bytes.load(); }
  uint64_t finished_files() const override { return files.load(); }
  // Every count shown is appended, so a test can check the whole sequence a user would have seen.
  void show_connection_count(uint64_t count) override { shown.push_back(count); }
  std::shared_ptr<TuningHistory> tuning_history() const override { return history; }

  // A test raises these counters directly, for example from on_wait, and the tuner reads them
  // through copied_bytes and finished_files.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> files{0};
  std::vector<uint64_t> shown;
  // Stays null unless a test sets it; tuning_history() returns it as is.
  std::shared_ptr<TuningHistory> history;
};

}  // namespace vez::testing
