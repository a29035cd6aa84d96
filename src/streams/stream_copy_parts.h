// The pieces of a parallel stream copy that hold no descriptors or
// sessions: the memory budget that bounds the bytes in flight, the reorder
// map that puts the blocks of a download back into stream order, the
// worker plan, and the throughput samples of the worker-count tuning.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "session/remote_session.h"

namespace vez {

// A counting budget of KiB units (131,072 units: 128 MiB) shared by the
// stream copies of one run.
class StreamMemoryBudget {
 public:
  explicit StreamMemoryBudget(uint64_t units = 131'072) : free_(units) {}

  class Permit {
   public:
    Permit() = default;
    Permit(StreamMemoryBudget* budget, uint64_t units) : budget_(budget), units_(units) {}
    Permit(Permit&& other) noexcept : budget_(other.budget_), units_(other.units_) {
      other.budget_ = nullptr;
    }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    uint64_t units() const { return budget_ ? units_ : 0; }

   private:
    StreamMemoryBudget* budget_ = nullptr;
    uint64_t units_ = 0;
  };

  // ceil(bytes / 1024) units, waiting in rounds of at most 100 ms and
  // failing with "stream cancelled" once `cancelled` is set.
  Result<Permit> acquire(uint64_t bytes, const std::atomic<bool>& cancelled) EXCLUDES(mu_);
  uint64_t free_units() EXCLUDES(mu_);

 private:
  void give_back(uint64_t units) EXCLUDES(mu_);
  Mutex mu_;
  CondVar changed_;
  uint64_t free_ GUARDED_BY(mu_);
};

// The blocks of a download that arrived ahead of the next offset to write.
class StreamReorder {
 public:
  // Keeps a block; a block below the next offset, or at the offset of one
  // already kept, fails with "duplicate stream range".
  Status insert(uint64_t offset, std::vector<uint8_t> data);
  // The block at the next offset, if it arrived; advances the next offset.
  std::optional<std::vector<uint8_t>> take_next();
  uint64_t next_offset() const { return next_; }
  size_t pending() const { return blocks_.size(); }

 private:
  std::map<uint64_t, std::vector<uint8_t>> blocks_;
  uint64_t next_ = 0;
};

// How many data workers a stream copy starts and how many it may reach.
struct StreamWorkerPlanInputs {
  std::optional<uint64_t> size;  // the stream's length, when known
  uint64_t request_size = 2'097'152;
  bool remote = false;                 // the endpoint has a host part
  bool tcp = false;                    // its data goes over TCP
  std::optional<uint64_t> configured;  // the workers item of --performance-tuning
  std::optional<uint64_t> limit;       // the workers resource limit
  bool restricted_grant = false;
  uint64_t local_default = 32;  // default_copy_worker_limit()
};
struct StreamWorkerPlan {
  uint64_t start = 1;
  std::optional<uint64_t> ceiling;  // none: unlimited
  bool automatic = true;
};
StreamWorkerPlan plan_stream_workers(const StreamWorkerPlanInputs& inputs);

// The throughput samples of one tuning window: a sample completes when the
// last two rates agree within 10% ("stable") or when 8 rates are held
// ("sample_limit"); its value is the mean of the last two.
struct StreamSampleStep {
  std::string state;               // "collecting", "stable" or "sample_limit"
  std::optional<double> complete;  // the sample's value when complete
};
class StreamSampleWindow {
 public:
  StreamSampleStep push(double rate);
  size_t held() const { return rates_.size(); }

 private:
  std::vector<double> rates_;
};

// The worker targets after the policy chose `count` while `target` workers
// were admitted: a decrease applies at once, with the peak at max(count, 2)
// (workers at or above the peak retire); an increase waits until the new
// workers are ready (target unchanged, peak raised to count).
struct StreamWorkerTargets {
  uint64_t target = 1;
  uint64_t peak = 1;
  bool decreased = false;
};
StreamWorkerTargets next_stream_worker_targets(uint64_t target, uint64_t peak, uint64_t count);

// The data connections of one stream copy: at most `limit` leased at a
// time, and a stack of spare connections left by workers that ended
// cleanly (their release request sent, its answer not read yet).
class StreamConnectionPool {
 public:
  explicit StreamConnectionPool(std::optional<uint64_t> limit) : limit_(limit) {}

  // Takes a lease, waiting in 100 ms rounds while `limit` are leased
  // ("stream cancelled" once `cancelled` is set); with it comes a spare
  // connection when one is left, else none.
  Result<std::unique_ptr<RemoteSession>> lease(const std::atomic<bool>& cancelled) EXCLUDES(mu_);
  // Returns a lease; a clean connection becomes a spare, null closes it.
  void give_back(std::unique_ptr<RemoteSession> clean) EXCLUDES(mu_);
  size_t spares() EXCLUDES(mu_);
  uint64_t leased() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar returned_;
  std::optional<uint64_t> limit_;
  uint64_t leased_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<RemoteSession>> spares_ GUARDED_BY(mu_);
};

// Binds a spare connection to another stream entry: sends the binding,
// then reads the answer to the previous worker's release ("release stream
// entry") and the answer to the binding ("bind stream entry").
Status bind_spare_stream_connection(RemoteSession& session, const StreamFileTicket& ticket);
// Sends the release of the bound entry without reading its answer.
Status release_stream_connection(RemoteSession& session);

}  // namespace vez
