/*
 * Tests how a copy picks and records its starting worker count. choose_copy_starting_workers
 * consults the legacy tuning cache and the tuning history, record_copy_tuning_result stores the
 * chosen count and updates the cache at the end, and start_copy_tuning spawns the workers and
 * builds a policy. HistoryFixture keeps the cache and history in a private directory, and
 * StderrCapture checks the exact messages printed. Each test finishes a history run and drops its
 * handle before reading the run back through the fixture.
 */
#include "tune/copy_tuning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "history_test_util.h"
#include "tune/tuning_cache.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

using testing::HistoryFixture;
using testing::ScopedEnv;

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  // Standard error is redirected into a pipe enlarged to 1 MiB, because nothing drains the pipe
  // until take() runs and a full pipe would block the writer. The old descriptor 2 is kept in
  // saved_.
  StderrCapture() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  ~StderrCapture() { restore(); }
  // restore() runs first so this object's write end is closed. The non-blocking read loop then
  // ends once the pipe is empty instead of waiting for more data.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Setting saved_ to -1 makes a second call do nothing, since take() and the destructor both call
  // this.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// Verbosity 2 is the level at which the tests below expect the start messages on standard error.
// The starting count of 16 is what an override run falls back to.
CopyTuningStartInputs inputs_to(std::string host) {
  CopyTuningStartInputs in;
  in.starting_count = 16;
  in.destination = TuningEndpoint{std::move(host), TuningTransport::kSsh};
  in.remote_ssh_side = true;
  in.mode = copy_tuning_mode_text(false, false, 0, false, "Blake3", false, std::nullopt);
  in.verbosity = 2;
  return in;
}

// The seven arguments map in order to inplace, compress, bandwidth, checksum, hash, integrity and
// transfer_hash. A present transfer hash is shown as Some(...).
TEST(CopyTuning, ModeText) {
  EXPECT_EQ(copy_tuning_mode_text(true, false, 1000, true, "Sha256", false, "Blake3"),
            "inplace=true;compress=false;bandwidth=1000;checksum=true;hash=Sha256;"
            "integrity=false;transfer_hash=Some(Blake3)");
}

// The cache holds 3 for this source and destination key. With no history (nullptr) that count is
// used, reported as the legacy count and pushed to the tuner's target.
TEST(CopyTuning, TheLegacyCacheSuppliesARememberedCount) {
  HistoryFixture fixture;
  CopyTuningStartInputs in = inputs_to("bob@127.0.0.1");
  store_tuning_cache_workers(*tuning_cache_key(in.source, in.destination), 3);
  auto tuner = new_worker_tuner(16);
  StderrCapture err;
  CopyTuningStartDecision d = choose_copy_starting_workers(nullptr, *tuner, in);
  EXPECT_EQ(err.take(), "vez: auto-tuning: starting with 3 connections remembered for this path\n");
  EXPECT_EQ(d.starting_count, 3u);
  EXPECT_EQ(d.legacy_workers, 3u);
  EXPECT_EQ(tuner->target(), 3u);
  // Capped by the worker limit; silent below -vv; no lookups with overrides.
  in.worker_cap = 2;
  in.verbosity = 1;
  StderrCapture quiet;
  // A worker cap of 2 lowers the remembered 3 to 2. With overrides the cache is not consulted and
  // the input's 16 is used unchanged.
  EXPECT_EQ(choose_copy_starting_workers(nullptr, *tuner, in).starting_count, 2u);
  in.overrides = true;
  EXPECT_EQ(choose_copy_starting_workers(nullptr, *tuner, in).starting_count, 16u);
  EXPECT_EQ(quiet.take(), "");
}

// The first run has no hint yet and starts from the cached 3. Recording a policy that settled on 5
// after two comparisons makes the run eligible and rewrites the cache to 5. The second run then
// takes 5 from the first run's history.
TEST(CopyTuning, AHistoryHintWinsAndIsRecorded) {
  HistoryFixture fixture;
  CopyTuningStartInputs in = inputs_to("bob@127.0.0.1");
  store_tuning_cache_workers(*tuning_cache_key(in.source, in.destination), 3);

  // A first copy over the route, finished and made eligible with 5 workers.
  auto first = fixture.start();
  const int64_t first_run = tuning_history_run_id(*first);
  auto tuner = new_worker_tuner(16);
  {
    StderrCapture err;
    CopyTuningStartDecision d = choose_copy_starting_workers(first, *tuner, in);
    EXPECT_EQ(d.starting_count, 3u);
    EXPECT_FALSE(d.hint);
    ASSERT_TRUE(d.route);
    WorkerTuningPolicy policy = new_worker_tuning_policy(5, 1, 64);
    policy.comparisons = 2;
    CopyTuningEndInputs end;
    end.clean = true;
    end.destination = in.destination;
    end.mode = in.mode;
    record_copy_tuning_result(first, d, policy, end);
    finish_tuning_history_run(*first, true, {});
  }
  first.reset();
  EXPECT_EQ(fixture.run(first_run).at("selected_workers"), 5);
  EXPECT_EQ(fixture.run(first_run).at("recommendation_eligible"), true);
  EXPECT_EQ(tuning_cache_lookup_workers(*tuning_cache_key(in.source, in.destination)), 5u);

  auto second = fixture.start();
  const int64_t second_run = tuning_history_run_id(*second);
  StderrCapture err;
  CopyTuningStartDecision d = choose_copy_starting_workers(second, *tuner, in);
  EXPECT_EQ(err.take(), "vez: auto-tuning: starting with 5 connections from transfer " +
                            std::to_string(first_run) + " (route match)\n");
  ASSERT_TRUE(d.hint);
  EXPECT_EQ(d.starting_count, 5u);
  EXPECT_FALSE(d.hint->refine);
  second.reset();
  auto counts = fixture.data_of(second_run, "starting_count");
  ASSERT_EQ(counts.size(), 1u);
  // nlohmann::json objects sort their keys, so the dump lists hint, legacy_workers, reason and
  // workers alphabetically. legacy_workers is 5 because the first run rewrote the cache.
  EXPECT_EQ(
      counts[0].dump(),
      "{\"hint\":{\"matched\":\"route\",\"refine\":false,\"run\":" + std::to_string(first_run) +
          ",\"workers\":5},\"legacy_workers\":5,\"reason\":\"history\",\"workers\":5}");
  auto contexts = fixture.data_of(second_run, "context");
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].at("key").at("route"), d.route->route);
  // inputs_to sets no source, so the recorded context has a null source_type.
  EXPECT_EQ(contexts[0].at("source_type"), nullptr);
}

// The destination starts over SSH but ends over encrypted TCP. The run is therefore left without a
// selected count, and the cache key taken at start stays empty.
TEST(CopyTuning, ARouteThatChangedStoresNothing) {
  HistoryFixture fixture;
  ScopedEnv debug("VEZ_DEBUG", "1");
  CopyTuningStartInputs in = inputs_to("bob@127.0.0.1");
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  auto tuner = new_worker_tuner(16);
  CopyTuningStartDecision d = choose_copy_starting_workers(history, *tuner, in);
  WorkerTuningPolicy policy = new_worker_tuning_policy(7, 1, 64);
  policy.comparisons = 1;
  CopyTuningEndInputs end;
  end.clean = true;
  end.destination = TuningEndpoint{"bob@127.0.0.1", TuningTransport::kEncryptedTcp};
  end.mode = in.mode;
  StderrCapture err;
  record_copy_tuning_result(history, d, policy, end);
  EXPECT_EQ(err.take(),
            "vez: auto-tuning: transport or network context changed during transfer; not "
            "updating cache\n");
  finish_tuning_history_run(*history, true, {});
  history.reset();
  EXPECT_EQ(fixture.run(run).at("selected_workers"), nullptr);
  EXPECT_EQ(tuning_cache_lookup_workers(*d.legacy_key), std::nullopt);

  // A file-system identity that was revised during the copy still counts
  // as the same route.
  auto again = fixture.start();
  const int64_t again_run = tuning_history_run_id(*again);
  // The file-system identity goes from ext4:1 at start to ext4:2 at the end, and 7 is still
  // stored.
  in.destination_filesystem = "ext4:1";
  d = choose_copy_starting_workers(again, *tuner, in);
  end.destination = in.destination;
  end.destination_filesystem = "ext4:2";
  record_copy_tuning_result(again, d, policy, end);
  finish_tuning_history_run(*again, true, {});
  again.reset();
  EXPECT_EQ(fixture.run(again_run).at("selected_workers"), 7);

  // Without a completed comparison nothing is stored.
  auto third = fixture.start();
  const int64_t third_run = tuning_history_run_id(*third);
  d = choose_copy_starting_workers(third, *tuner, in);
  // The route now matches, yet zero comparisons keep selected_workers null.
  policy.comparisons = 0;
  record_copy_tuning_result(third, d, policy, end);
  finish_tuning_history_run(*third, true, {});
  third.reset();
  EXPECT_EQ(fixture.run(third_run).at("selected_workers"), nullptr);
}

// The hint's workers equal the starting count of 5, so startup doubling is turned off. Five slots,
// 0 to 4, are spawned and the tuner's target becomes 5, while the last argument becomes the
// policy's max. With the second argument false no policy is returned, yet that call still logs a
// workers_start event: three calls give three events.
TEST(CopyTuning, StartingTheWorkersAndThePolicy) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  auto tuner = new_worker_tuner(16);
  std::vector<size_t> spawned;
  WorkerSpawner spawn = [&](size_t slot) { spawned.push_back(slot); };
  TuningStartHint hint{"route", 1, 5, true};
  auto policy = start_copy_tuning(history, true, *tuner, spawn, 5, hint, 32);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->startup_doubling);
  EXPECT_EQ(policy->max, 32u);
  EXPECT_EQ(spawned, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tuner->target(), 5u);
  hint.workers = 4;  // the count is not the remembered one: doubling stays
  EXPECT_TRUE(start_copy_tuning(history, true, *tuner, spawn, 5, hint, 32)->startup_doubling);
  EXPECT_FALSE(start_copy_tuning(history, false, *tuner, spawn, 5, hint, 32));
  history.reset();
  auto starts = fixture.data_of(run, "workers_start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].dump(), "{\"active\":5,\"automatic\":true,\"workers\":5}");
}

}  // namespace
}  // namespace vez
