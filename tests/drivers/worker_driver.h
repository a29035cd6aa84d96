// A copy worker test driver: copies chosen files of one directory into
// another through the real copy workers (copy/worker.h), with the worker
// sessions served in this process or by `vez --server` helpers over pipes.
//
// The driver does what the copy driver does around the workers, and no
// more: it registers the source directory and anchors the destination
// directory on a control session, registers each file in a CopyScheduler
// with the entries it stats itself, and runs worker threads, each with its
// own pair of sessions. Helpers started with `debug` print their end-of-
// session lines ("vez server: {} blocks, {} MiB") to standard error, which
// `helper_stderr` returns once the sessions have ended.
//
// Failures are test failures (gtest assertions) or returned statuses. One
// driver per test; not shared between threads except through `run`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy/copy_options.h"
#include "report/progress.h"
#include "copy/scheduler.h"
#include "copy/worker.h"
#include "session/remote_session.h"
#include "testing/temp_dir.h"

namespace vez::testing {

enum class DriverEndpoint : unsigned char { kInProcess, kHelper };

const char* driver_endpoint_name(DriverEndpoint endpoint);

class WorkerDriver {
 public:
  // `source_dir` and `destination_dir` exist. Options start as the local
  // copy's defaults (times preserved, block size 4 MiB); change them
  // before the first add_file.
  WorkerDriver(DriverEndpoint endpoint, std::string source_dir, std::string destination_dir,
               bool debug = false);
  ~WorkerDriver();
  WorkerDriver(const WorkerDriver&) = delete;
  WorkerDriver& operator=(const WorkerDriver&) = delete;

  CopyWorkerOptions& options() { return options_; }
  ProgressReporter& progress() { return *progress_; }
  CopyScheduler& scheduler();

  // Registers `name` (relative to both directories): the source is stat'ed,
  // the destination's regular file (when present) becomes its entry.
  uint64_t add_file(const std::string& name);

  // One worker pair: (source, destination).
  std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>> open_pair();

  // Marks the scan done and runs `workers` worker threads to the end;
  // returns each worker's result.
  std::vector<Status> run(size_t workers);
  // The same with sessions the caller opened (one pair per worker).
  std::vector<Status> run_with(
      std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>>
          pairs);
  WorkerStatistics statistics() const { return statistics_; }
  // The tuner's worker target the workers see (default: the worker count).
  void set_worker_target(uint64_t target) { worker_target_ = target; }

  // Ends the control session and returns each helper's standard error, by
  // role ("control", "source", "destination"), in the order they started.
  std::vector<std::pair<std::string, std::string>> helper_stderr();

 private:
  std::unique_ptr<RemoteSession> open(WorkerRole role);

  std::vector<std::string> helper_roles_;
  std::optional<uint64_t> worker_target_;

  DriverEndpoint endpoint_;
  std::string source_dir_;
  std::string destination_dir_;
  bool debug_;
  TempDir tmp_;
  int helpers_ = 0;
  std::unique_ptr<RemoteSession> control_;
  std::vector<RegisteredSourceRoot> roots_;
  std::optional<DestinationRootTicket> destination_;
  CopyWorkerOptions options_;
  std::shared_ptr<ProgressReporter> progress_ = progress_reporter_new(false, false, std::nullopt);
  std::unique_ptr<CopyScheduler> scheduler_;
  WorkerStatistics statistics_;
};

// A session that passes everything to another one, with two faults a test
// can switch on: `alter` may change each reply read (before the caller sees
// it), and after `fail_after_replies` replies the connection counts as lost
// (every later call fails with "test connection lost" and transport_failed
// is true).
class ScriptedSession final : public RemoteSession {
 public:
  explicit ScriptedSession(std::unique_ptr<RemoteSession> inner) : inner_(std::move(inner)) {}

  std::function<void(WireResponse&)> alter;
  std::optional<uint64_t> fail_after_replies;
  uint64_t replies() const { return replies_; }

  Status observe_worker(TransferObservations& observations, std::shared_ptr<ObservedActor> actor,
                        bool source_role, uint64_t worker_index) override;
  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override;
  Result<WireResponse> read_response() override;
  Result<TimedResponse> read_response_timed() override;
  Status begin_streaming_writes() override;
  Status check_streaming_writes() override;
  Status fence_streaming_writes() override;
  Status finish_streaming_writes(uint64_t expected_replies,
                                 std::optional<Error> caller_error) override;
  bool transport_failed() const override { return lost_ || inner_->transport_failed(); }
  bool is_remote() const override { return inner_->is_remote(); }
  std::optional<uint64_t> data_socket_rtt_us() override { return inner_->data_socket_rtt_us(); }
  std::optional<TransportSample> transport_stats_sample() override {
    return inner_->transport_stats_sample();
  }
  Status scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) override {
    return inner_->scan_tree(request, sinks);
  }
  Status native_remove(const req::NativeRemove& request, const NativeRemoveSinks& sinks) override {
    return inner_->native_remove(request, sinks);
  }

 private:
  Status check_lost() const;
  std::unique_ptr<RemoteSession> inner_;
  uint64_t replies_ = 0;
  bool lost_ = false;
};

}  // namespace vez::testing
