// The copies of one stream: part by part on the calling thread between
// two local streams, or between a local stream and a stream entry of a
// path endpoint, local or over SSH, served by data workers on threads of
// their own, each with its own data connection. A download cuts the known
// source length into ranges and writes the returned blocks strictly in
// offset order; an upload reads the local source in parts and hands each
// part with its offset to the workers. The serving side writes a
// destination to a temporary file and publishes it only when the finish
// request finds it complete, and the finish request is sent only after the
// producer's commit byte when a commit descriptor is given, so an
// interrupted or uncommitted stream never replaces anything.
//
// Cancellation: one cancel flag per copy, set by SIGINT or SIGTERM and by
// the first failure; every read, write, wait for memory and wait for work
// checks it at least every 100 ms.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/bounded_channel.h"
#include "base/mutex.h"
#include "fsops/descriptor_budget.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "session/endpoint_text.h"
#include "session/tcp_data_session.h"
#include "streams/path_endpoint.h"
#include "tune/tune_scheduler.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"
#include "tune/worker_tuning_policy.h"

namespace vez {
namespace {

using mapping::StreamCancelFlag;
using mapping::StreamEndpoint;
using mapping::StreamReadMode;

constexpr size_t kChannelCapacity = 64;

// ---- Pacing ----

// Holds the stream to the bandwidth limit: each part may end no earlier
// than its bytes allow since the first part started.
class StreamPacer {
 public:
  explicit StreamPacer(uint64_t rate) : rate_(rate) {}
  Status pace(uint64_t bytes, const std::atomic<bool>& cancelled) {
    if (rate_ == 0) return {};
    if (sent_ == 0) started_ = std::chrono::steady_clock::now();
    sent_ += bytes;
    const auto due = started_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                    static_cast<long double>(sent_) * 1e9L / rate_));
    while (std::chrono::steady_clock::now() < due) {
      if (cancelled.load()) return fail(mapping::stream_cancelled_error());
      platform::sleep_for(std::min<std::chrono::steady_clock::duration>(
          mapping::kStreamWaitRound, due - std::chrono::steady_clock::now()));
    }
    return {};
  }

 private:
  uint64_t rate_;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point started_{};
};

// ---- Output metadata ----

Status apply_output_metadata(int fd, const FileMetadata& meta, MetadataFlags flags) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return fail_last_os();
  return apply_metadata_to_descriptor(fd, meta, flags, now);
}

}  // namespace

// ---- The single-path copy ----

Status copy_stream_single(StreamEndpoint& source, StreamEndpoint& output,
                          std::optional<StreamEndpoint>& commit,
                          const std::optional<FileMetadata>& source_meta, const StreamControls& c,
                          const std::atomic<bool>& cancelled) {
  mapping::StreamCheck check(c.promised, c.expected_hash);
  StreamPacer pacer(c.bandwidth);
  std::vector<unsigned char> part;
  for (;;) {
    VEZ_TRY(source.read_part(part, c.request_size, StreamReadMode::kAvailable));
    if (part.empty()) break;
    VEZ_TRY(pacer.pace(part.size(), cancelled));
    VEZ_TRY(check.account(part));
    VEZ_TRY(output.write_chunk(part));
    c.progress->add_bytes_done(part.size());
  }
  VEZ_TRY(check.complete());
  if (commit) VEZ_TRY(mapping::await_producer_commit(*commit));
  if (output.is_regular() && source_meta && c.preserve != 0) {
    VEZ_TRY(apply_output_metadata(output.fd(), *source_meta, c.preserve));
  }
  return {};
}

namespace {

// ---- The parallel copy ----

struct WorkItem {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> bytes;  // an upload's part
  StreamMemoryBudget::Permit permit;
};

// The copy as the worker tuner sees it: stopped once the copy ends or is
// cancelled; its work never "finishes" early.
class StreamTuneScheduler final : public TuneScheduler {
 public:
  explicit StreamTuneScheduler(StreamCancelFlag cancel) : cancel_(std::move(cancel)) {}
  bool is_stopped() override { return stopped_.load() || cancel_->load(); }
  bool is_finished() override { return false; }
  bool has_pending_work() override { return !is_stopped(); }
  void stop() override { stopped_.store(true); }
  void wait_for_event(std::chrono::milliseconds timeout) override {
    platform::sleep_for(std::min(timeout, std::chrono::milliseconds(mapping::kStreamWaitRound)));
  }
  uint64_t take_userspace_worker_requests() override { return 0; }
  SchedulerSample sample(uint64_t, uint64_t, uint64_t) override { return {}; }

 private:
  StreamCancelFlag cancel_;
  std::atomic<bool> stopped_{false};
};

// What the data workers of one copy share.
struct WorkerShared {
  WorkerShared(StreamCancelFlag flag, StreamConnectionPool& connections, uint64_t start)
      : cancel(flag), scheduler(flag), pool(connections), tuner(new_worker_tuner(start)) {}

  const PathEndpoint* endpoint = nullptr;
  StreamFileTicket ticket;
  bool download = true;
  unsigned depth = 1;
  const StreamControls* controls = nullptr;
  StreamCancelFlag cancel;
  StreamTuneScheduler scheduler;
  StreamConnectionPool& pool;  // the endpoint session's
  std::shared_ptr<WorkerTuner> tuner;
  BoundedChannel<WorkItem> work{kChannelCapacity};
  BoundedChannel<WorkItem> results{kChannelCapacity};
  Mutex mu;
  std::optional<Error> first_error GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;

  void record_error(Error error) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!first_error) first_error = std::move(error);
    }
    cancel->store(true);
  }
  std::optional<Error> error() EXCLUDES(mu) {
    MutexLock lock(mu);
    return first_error;
  }
  // One worker fewer; the last one closes both channels, so that nobody
  // waits for work that no worker takes or for blocks no worker sends.
  void worker_ended() EXCLUDES(mu) {
    bool last = false;
    {
      MutexLock lock(mu);
      last = --running == 0;
    }
    if (last) {
      work.close_receiver();
      results.close_sender();
    }
  }
};

// The next work item: none once the channel is closed or the tuner retired
// `slot`; "stream cancelled" once the copy is. Waits in 100 ms rounds.
Result<std::optional<WorkItem>> next_work_item(WorkerShared& shared, size_t slot) {
  for (;;) {
    if (shared.cancel->load()) return fail(mapping::stream_cancelled_error());
    if (slot >= shared.tuner->target() &&
        !shared.tuner->wait_for_worker_admission(slot, shared.scheduler)) {
      return std::optional<WorkItem>();
    }
    WorkItem item;
    switch (
        shared.work.pop_until(item, std::chrono::steady_clock::now() + mapping::kStreamWaitRound)) {
      case ChannelPop::kItem:
        return std::optional<WorkItem>(std::move(item));
      case ChannelPop::kClosed:
        return std::optional<WorkItem>();
      case ChannelPop::kTimedOut:
      case ChannelPop::kEmpty:
        break;
    }
  }
}

Status run_download_worker(WorkerShared& shared, RemoteSession& session, size_t slot) {
  std::deque<WorkItem> in_flight;
  bool closed = false;
  uint64_t read_bytes = 0;
  while (true) {
    while (!closed && in_flight.size() < shared.depth) {
      std::optional<WorkItem> item;
      if (in_flight.empty()) {
        VEZ_TRY(item, next_work_item(shared, slot));
      } else {
        WorkItem taken;
        const ChannelPop popped = shared.work.try_pop(taken);
        if (popped == ChannelPop::kEmpty) break;
        if (popped == ChannelPop::kItem) item = std::move(taken);
      }
      if (!item) {
        closed = true;
        break;
      }
      req::ReadBlock read;
      read.offset = item->offset;
      read.length = static_cast<uint32_t>(item->length);
      VEZ_TRY(session.send_request(WireRequest(std::move(read))));
      in_flight.push_back(std::move(*item));
    }
    if (in_flight.empty()) break;
    VEZ_TRY_CTX(WireResponse raw, session.read_response(), "read stream range");
    VEZ_TRY(WireResponse reply, error_with_context_message(std::move(raw), "read stream range"));
    WorkItem done = std::move(in_flight.front());
    in_flight.pop_front();
    auto* block = std::get_if<resp::Block>(&reply);
    if (!block || block->off != done.offset || block->data.size() != done.length) {
      return fail("invalid stream range response");
    }
    read_bytes += block->data.size();
    done.bytes = std::move(block->data);
    if (!shared.results.push(std::move(done))) return fail("stream output closed");
  }
  if (shared.controls->verbose >= 2 && !shared.controls->quiet) {
    print_stderr_line(fmt::format("stream worker {}: read {} bytes", slot, read_bytes));
  }
  return {};
}

Status run_upload_worker(WorkerShared& shared, RemoteSession& session, size_t slot) {
  uint64_t outstanding = 0, requests = 0, sent = 0;
  auto read_one = [&]() -> Status {
    VEZ_TRY_CTX(WireResponse raw, session.read_response(), "write stream range");
    VEZ_TRY(WireResponse reply, error_with_context_message(std::move(raw), "write stream range"));
    --outstanding;
    if (!std::holds_alternative<resp::Ok>(reply)) return fail("invalid stream range response");
    return {};
  };
  while (true) {
    VEZ_TRY(std::optional<WorkItem> item, next_work_item(shared, slot));
    if (!item) break;
    req::WriteRange write;
    write.offset = item->offset;
    const size_t length = item->bytes.size();
    write.data = PayloadWindow(std::move(item->bytes));
    VEZ_TRY(session.send_request(WireRequest(std::move(write))));
    ++outstanding;
    ++requests;
    sent += length;
    // The part's memory goes back once its bytes have been handed on.
    item->permit.release();
    if (outstanding >= shared.depth) VEZ_TRY(read_one());
  }
  while (outstanding > 0) VEZ_TRY(read_one());
  if (shared.controls->verbose >= 2 && !shared.controls->quiet) {
    print_stderr_line(
        fmt::format("stream worker {}: sent {} bytes in {} requests", slot, sent, requests));
  }
  return {};
}

// One data worker: a connection lease (a spare connection rebound to the
// entry, or a new one), then ranges or parts until the work ends or the
// tuner retires its slot; a clean end leaves the connection as a spare.
void stream_data_worker(WorkerShared& shared, size_t slot) {
  WorkerTuner& tuner = *shared.tuner;
  tuner.mark_tuning_worker_warming(slot);
  std::unique_ptr<RemoteSession> session;
  bool leased = false;
  Status ran = [&]() -> Status {
    VEZ_TRY(session, shared.pool.lease(*shared.cancel));
    leased = true;
    if (session) {
      VEZ_TRY(bind_spare_stream_connection(*session, shared.ticket));
    } else {
      auto opened = open_stream_worker_session(*shared.endpoint, shared.ticket);
      if (!opened) return fail(std::move(opened.error()).context("bind stream entry"));
      session = std::move(*opened);
    }
    tuner.mark_tuning_worker_ready(slot);
    const StreamControls& c = *shared.controls;
    if (c.verbose >= 2 && !c.quiet) {
      const std::string_view transport =
          shared.endpoint->spec
              ? data_transport_kind_name(session_data_transport_kind(*shared.endpoint->spec))
              : std::string_view("local");
      print_stderr_line(fmt::format("stream data worker {} ready ({})", slot, transport));
    }
    VEZ_TRY(shared.download ? run_download_worker(shared, *session, slot)
                            : run_upload_worker(shared, *session, slot));
    return release_stream_connection(*session);
  }();
  if (leased) shared.pool.give_back(ran ? std::move(session) : nullptr);
  if (!ran) shared.record_error(std::move(ran.error()));
  tuner.mark_tuning_worker_absent(slot);
  shared.worker_ended();
}

class WorkerSet {
 public:
  explicit WorkerSet(WorkerShared& shared) : shared_(shared) {}
  ~WorkerSet() { join(); }
  // Starts the worker of `slot` on a thread "stream-{slot}".
  void spawn(size_t slot) {
    {
      MutexLock lock(shared_.mu);
      ++shared_.running;
    }
    auto thread = platform::start_thread("stream-" + std::to_string(slot),
                                         [this, slot] { stream_data_worker(shared_, slot); });
    if (!thread) {
      shared_.tuner->mark_tuning_worker_absent(slot);
      shared_.record_error(std::move(thread.error()).context("start stream data worker"));
      shared_.worker_ended();
      return;
    }
    threads_.push_back(std::move(*thread));
  }
  void join() {
    shared_.scheduler.stop();
    for (platform::Thread& thread : threads_) {
      if (thread.joinable() && !thread.join())
        shared_.record_error(Error("stream worker panicked"));
    }
    threads_.clear();
  }

 private:
  WorkerShared& shared_;
  std::vector<platform::Thread> threads_;
};

// The worker-count tuning of an automatic copy: every 2.5 s the bytes
// moved since the window started become a rate; a complete sample moves
// the policy, a decrease applies at once and an increase once its new
// workers are all ready.
class StreamTuning {
 public:
  // Starts `initial` of the plan's workers (all of them when none is given).
  StreamTuning(WorkerShared& shared, WorkerSet& workers, const StreamWorkerPlan& plan,
               std::optional<uint64_t> initial = std::nullopt)
      : shared_(shared),
        workers_(workers),
        automatic_(plan.automatic),
        start_(plan.start),
        started_(std::min(plan.start, initial.value_or(plan.start))) {
    if (automatic_) {
      policy_ = new_worker_tuning_policy(plan.start, 1, plan.ceiling.value_or(kUnlimitedWorkers));
    }
    history_ = shared_.controls->history;
    if (history_) {
      shared_.tuner->attach_tuning_history(history_);
      record_tuning_event(
          *history_, "workers_start",
          nlohmann::json{
              {"workers", plan.start}, {"active", plan.start}, {"automatic", plan.automatic}});
    }
    for (size_t slot : shared_.tuner->begin_warming_tuning_workers(started_)) {
      workers_.spawn(slot);
    }
    restart(false);
  }

  // Adds one more of the plan's workers when parts pile up (more than one
  // waits) while every worker started so far is ready: a stream of unknown
  // length starts with one worker and gets as many as it keeps busy, so a
  // short one never pays for workers it cannot use.
  void grow_for_waiting_parts() {
    if (started_ >= start_ || shared_.work.waiting() < 2) return;
    if (!shared_.tuner->tuning_workers_all_ready(started_)) return;
    ++started_;
    for (size_t slot : shared_.tuner->begin_warming_tuning_workers(started_)) {
      workers_.spawn(slot);
    }
  }

  void tick() {
    if (!automatic_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_tick_ < std::chrono::milliseconds(kTuningSampleMs)) return;
    last_tick_ = now;
    WorkerTuner& tuner = *shared_.tuner;
    const double elapsed = std::chrono::duration<double>(now - window_start_).count();
    const uint64_t done = shared_.controls->progress->bytes_done();
    const uint64_t bytes = done >= window_bytes_ ? done - window_bytes_ : 0;
    if (!tuner.tuning_workers_all_ready(policy_.requested)) return;
    if (tuner.target() != policy_.requested) {
      tuner.set_tuned_worker_target(policy_.requested);
      event("candidate_ready", nlohmann::json{{"workers", policy_.requested}});
      restart(true);
      return;
    }
    if (elapsed < 1.25) return;
    if (warmup_) {
      restart(false);
      return;
    }
    const StreamSampleStep step = samples_.push(static_cast<double>(bytes) / elapsed);
    restart(false);
    if (!step.complete) return;
    const uint64_t count = observe_tuning_score(policy_, *step.complete);
    const StreamWorkerTargets targets =
        next_stream_worker_targets(tuner.target(), tuner.peak_target(), count);
    if (targets.decreased) {
      tuner.set_tuned_worker_target(targets.target);
      tuner.set_tuning_worker_limits(targets.peak, targets.peak);
      event("decrease_activated",
            nlohmann::json{{"workers", targets.target}, {"peak", targets.peak}});
    }
    for (size_t slot : tuner.begin_warming_tuning_workers(count)) workers_.spawn(slot);
    restart(true);
  }

 private:
  void event(std::string_view kind, nlohmann::json data) {
    if (history_) record_tuning_event(*history_, kind, std::move(data));
  }
  void restart(bool warmup) {
    window_start_ = std::chrono::steady_clock::now();
    window_bytes_ = shared_.controls->progress->bytes_done();
    warmup_ = warmup;
  }

  WorkerShared& shared_;
  WorkerSet& workers_;
  bool automatic_;
  uint64_t start_;    // the plan's start
  uint64_t started_;  // started so far (grows up to start_)
  WorkerTuningPolicy policy_;
  std::shared_ptr<TuningHistory> history_;
  StreamSampleWindow samples_;
  std::chrono::steady_clock::time_point window_start_{};
  std::chrono::steady_clock::time_point last_tick_ = std::chrono::steady_clock::now();
  uint64_t window_bytes_ = 0;
  bool warmup_ = false;
};

// ---- One stream entry at the path endpoint ----

// The request that opens the stream's entry at the path endpoint: the
// source path of a download; the target, its existence condition and the
// metadata to apply of an upload.
DescriptorStreamOpen stream_open_request(PathEndpoint& endpoint, const StreamPathSide& side,
                                         const LocalSide& local, const StreamControls& c,
                                         const StreamOptions& options) {
  DescriptorStreamOpen open;
  open.entry_id = endpoint.next_entry.fetch_add(1);
  open.open_flags = {c.dry_run, c.only_new, c.only_existing};
  open.destination = !side.download;
  open.extra_flag = side.follow;
  open.options = options;
  if (side.download) {
    open.path = side.path;
    open.source_root = side.source_root;
    return open;
  }
  open.path = side.path;
  if (side.name) open.base.path = *side.name;
  // The serving side reads the mode as the existence condition: of the
  // file for --as, of its directory for --into.
  open.base.mode =
      static_cast<SymlinkPolicy>(side.condition == PlacementCondition::kNew        ? 1
                                 : side.condition == PlacementCondition::kExisting ? 2
                                                                                   : 0);
  open.metadata_options.flags = c.preserve;
  open.metadata_options.skip_newer = c.skip_newer;
  if (local.source_meta) {
    const FileMetadata& m = *local.source_meta;
    open.metadata = Meta{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
  }
  return open;
}

// An entry the serving side only inspected (a dry run, or a stream its
// existence options skip): the length it found and the skip are recorded.
Status record_inspected_entry(const resp::DescriptorInspected& inspected, bool download,
                              const StreamControls& c, StreamReport& report) {
  if (!c.dry_run && !inspected.skipped) return fail("stream was not opened");
  if (download && inspected.size) {
    c.progress->bytes_total.store(*inspected.size);
    c.progress->set_totals_known();
  }
  if (inspected.skipped) report.skipped.store(true);
  return {};
}

// An opened entry: closed at once when it does not finish, not left open
// (with its temporary file) on a session later entries go on using.
class OpenStreamEntry {
 public:
  OpenStreamEntry(PathEndpoint& endpoint, uint64_t id) : endpoint_(endpoint), id_(id) {}
  OpenStreamEntry(const OpenStreamEntry&) = delete;
  OpenStreamEntry& operator=(const OpenStreamEntry&) = delete;
  ~OpenStreamEntry() {
    if (finished_) return;
    (void)endpoint_.request(
        WireRequest(req::DescriptorStream{DescriptorStreamOp(DescriptorStreamAbort{id_})}),
        "abort stream entry");
  }

  // Ends the entry with the `moved` bytes; the serving side closes it with
  // this request, whatever it answers.
  Status complete(uint64_t moved) {
    finished_ = true;
    VEZ_TRY(endpoint_.request(WireRequest(req::DescriptorStream{
                                  DescriptorStreamOp(DescriptorStreamComplete{id_, moved})}),
                              "finish stream"));
    return {};
  }

 private:
  PathEndpoint& endpoint_;
  const uint64_t id_;
  bool finished_ = false;
};

// How many data workers the entry starts with and may reach.
struct EntryWorkers {
  StreamWorkerPlan plan;
  std::optional<uint64_t> initial;  // fewer to start with than the plan's start
};

EntryWorkers plan_entry_workers(const PathEndpoint& endpoint, bool tcp, bool download,
                                std::optional<uint64_t> size, const StreamControls& c) {
  StreamWorkerPlanInputs inputs;
  // An upload's length is known when its producer promised one.
  inputs.size = download ? size : c.promised;
  inputs.request_size = c.request_size;
  inputs.remote = endpoint.spec.has_value();
  inputs.tcp = tcp;
  inputs.configured = c.configured_workers;
  inputs.limit = c.worker_limit;
  inputs.restricted_grant = c.restricted_grant;
  inputs.local_default = default_copy_worker_limit();
  EntryWorkers workers{plan_stream_workers(inputs), std::nullopt};
  // An upload whose length nobody promised starts with one worker and
  // grows as parts pile up (StreamTuning::grow_for_waiting_parts).
  if (!download && !inputs.size) workers.initial = 1;
  return workers;
}

void print_starting_workers(const EntryWorkers& workers, const StreamControls& c) {
  if (c.verbose == 0 || c.quiet) return;
  const StreamWorkerPlan& plan = workers.plan;
  const uint64_t starting = std::min(plan.start, workers.initial.value_or(plan.start));
  print_stderr_line(fmt::format("stream: {} data worker{}{}", starting, starting == 1 ? "" : "s",
                                plan.automatic ? " (automatic)" : ""));
}

// The data connections the entry may lease at once: the configured workers,
// else the workers limit (at most 128 under a restricted grant).
std::optional<uint64_t> stream_connection_limit(const StreamControls& c) {
  if (c.configured_workers) return c.configured_workers;
  std::optional<uint64_t> limit = c.worker_limit;
  if (c.restricted_grant) limit = std::min<uint64_t>(limit.value_or(128), 128);
  return limit;
}

// ---- Moving the bytes ----

// What the pump of one entry works with.
struct StreamPump {
  WorkerShared& shared;
  StreamTuning& tuning;
  LocalSide& local;
  const StreamControls& c;
  StreamMemoryBudget& budget;
  StreamPacer& pacer;
  uint64_t moved = 0;
};

// Cuts the source length into ranges for the workers, each waiting for its
// memory; on its own thread.
void produce_ranges(StreamPump& pump, uint64_t length, Status& produced) {
  WorkerShared& shared = pump.shared;
  uint64_t offset = 0;
  while (offset < length) {
    const uint64_t range = std::min<uint64_t>(pump.c.request_size, length - offset);
    auto permit = pump.budget.acquire(range, *shared.cancel);
    if (!permit) {
      produced = fail(std::move(permit.error()));
      break;
    }
    if (!shared.work.push(WorkItem{offset, range, {}, std::move(*permit)})) break;
    offset += range;
  }
  shared.work.close_sender();
}

// Writes the blocks the workers return to the output in offset order.
Status write_blocks_in_order(StreamPump& pump, uint64_t length) {
  WorkerShared& shared = pump.shared;
  const StreamControls& c = pump.c;
  StreamReorder reorder;
  mapping::StreamCheck check(c.promised, c.expected_hash);
  while (reorder.next_offset() < length) {
    if (shared.cancel->load()) {
      return fail(shared.error().value_or(mapping::stream_cancelled_error()));
    }
    pump.tuning.tick();
    WorkItem block;
    const ChannelPop popped = shared.results.pop_until(
        block, std::chrono::steady_clock::now() + mapping::kStreamWaitRound);
    if (popped == ChannelPop::kTimedOut || popped == ChannelPop::kEmpty) continue;
    if (popped == ChannelPop::kClosed) {
      return fail(shared.error().value_or(Error("stream workers stopped before EOF")));
    }
    VEZ_TRY(reorder.insert(block.offset, std::move(block.bytes)));
    while (auto next = reorder.take_next()) {
      VEZ_TRY(pump.pacer.pace(next->size(), *shared.cancel));
      VEZ_TRY(check.account(*next));
      VEZ_TRY(pump.local.output->write_chunk(*next));
      c.progress->add_bytes_done(next->size());
      pump.moved += next->size();
    }
  }
  VEZ_TRY(check.complete());
  return {};
}

Status pump_download(StreamPump& pump, uint64_t length) {
  WorkerShared& shared = pump.shared;
  Status produced;
  auto producer =
      platform::start_thread("stream-ranges", [&] { produce_ranges(pump, length, produced); });
  if (!producer) {
    shared.work.close_sender();
    return fail(std::move(producer.error()));
  }
  Status written = write_blocks_in_order(pump, length);
  if (!written) {
    shared.cancel->store(true);
    shared.results.close_receiver();
  }
  shared.work.close_receiver();
  (void)producer->join();
  VEZ_TRY(written);
  return produced;
}

// Reads the local source in parts, each waiting for its memory, and hands
// them with their offsets to the workers.
Status read_parts_for_workers(StreamPump& pump) {
  WorkerShared& shared = pump.shared;
  const StreamControls& c = pump.c;
  mapping::StreamCheck check(c.promised, c.expected_hash);
  uint64_t offset = 0;
  std::vector<unsigned char> part;
  for (;;) {
    VEZ_TRY(StreamMemoryBudget::Permit permit, pump.budget.acquire(c.request_size, *shared.cancel));
    VEZ_TRY(pump.local.source->read_part(part, c.request_size, StreamReadMode::kAvailable));
    if (part.empty()) break;
    pump.tuning.tick();
    VEZ_TRY(pump.pacer.pace(part.size(), *shared.cancel));
    VEZ_TRY(check.account(part));
    const uint64_t length = part.size();
    if (!shared.work.push(WorkItem{offset, length, std::move(part), std::move(permit)})) {
      return fail(shared.error().value_or(Error("stream workers stopped")));
    }
    pump.tuning.grow_for_waiting_parts();
    part = {};
    c.progress->add_bytes_done(length);
    offset += length;
  }
  VEZ_TRY(pump.moved, check.complete());
  return {};
}

Status pump_upload(StreamPump& pump) {
  WorkerShared& shared = pump.shared;
  Status read = read_parts_for_workers(pump);
  shared.work.close_sender();
  if (!read) {
    shared.cancel->store(true);
    shared.work.close_receiver();
  }
  return read;
}

// Ends the entry: an upload publishes only after the producer's commit; a
// download's output gets the source's metadata once the producer committed.
Status finish_stream_entry(OpenStreamEntry& entry, uint64_t moved, bool download, LocalSide& local,
                           const std::optional<Meta>& remote_meta, const StreamControls& c) {
  if (!download) {
    if (local.commit) VEZ_TRY(mapping::await_producer_commit(*local.commit));
    return entry.complete(moved);
  }
  VEZ_TRY(entry.complete(moved));
  if (local.commit) VEZ_TRY(mapping::await_producer_commit(*local.commit));
  if (c.preserve != 0 && remote_meta && local.output->is_regular()) {
    VEZ_TRY(
        apply_output_metadata(local.output->fd(),
                              FileMetadata{remote_meta->mode, remote_meta->uid, remote_meta->gid,
                                           remote_meta->mtime, remote_meta->mtime_nsec},
                              c.preserve));
  }
  return {};
}

}  // namespace

Status run_parallel_stream_copy(PathEndpoint& endpoint, const StreamPathSide& side,
                                LocalSide& local, const StreamControls& c, StreamReport& report,
                                const StreamCancelFlag& cancel) {
  const bool download = side.download;
  const StreamOptions options{c.request_size, HashAlgorithm::kBlake3, false};
  DescriptorStreamOpen open = stream_open_request(endpoint, side, local, c, options);
  const uint64_t entry_id = open.entry_id;
  VEZ_TRY(WireResponse opened,
          endpoint.request(WireRequest(req::DescriptorStream{DescriptorStreamOp(std::move(open))}),
                           "open stream"));
  if (auto* inspected = std::get_if<resp::DescriptorInspected>(&opened)) {
    return record_inspected_entry(*inspected, download, c, report);
  }
  auto* answer = std::get_if<resp::DescriptorOpened>(&opened);
  if (!answer) return fail("unexpected stream open response");
  OpenStreamEntry entry(endpoint, entry_id);
  if (local.open_late) VEZ_TRY(local.open_late(local));
  std::optional<uint64_t> size;
  std::optional<Meta> remote_meta;
  if (download) {
    if (!answer->size) return fail("stream source did not report its length");
    size = answer->size;
    remote_meta = answer->metadata;
    c.progress->bytes_total.store(*size);
    c.progress->set_totals_known();
  }
  VEZ_TRY(const bool tcp, settle_stream_data_path(endpoint));
  const EntryWorkers workers = plan_entry_workers(endpoint, tcp, download, size, c);
  if (c.configured_workers) VEZ_TRY(check_source_descriptor_budget(1, 0, *c.configured_workers));
  print_starting_workers(workers, c);
  report_stream_ready(report);

  WorkerShared shared(cancel, endpoint.connections(stream_connection_limit(c)), workers.plan.start);
  shared.endpoint = &endpoint;
  shared.ticket = StreamFileTicket{answer->ticket, options};
  shared.download = download;
  shared.depth = endpoint.spec ? std::max(1u, c.pipeline_depth) : 1;
  shared.controls = &c;
  StreamMemoryBudget budget;
  StreamPacer pacer(c.bandwidth);
  uint64_t moved = 0;
  Status pumped = [&]() -> Status {
    WorkerSet set(shared);
    StreamTuning tuning(shared, set, workers.plan, workers.initial);
    StreamPump pump{shared, tuning, local, c, budget, pacer};
    Status pumped_bytes = download ? pump_download(pump, *size) : pump_upload(pump);
    set.join();
    VEZ_TRY(pumped_bytes);
    moved = pump.moved;
    if (std::optional<Error> failed = shared.error()) return fail(std::move(*failed));
    return {};
  }();
  VEZ_TRY(pumped);
  return finish_stream_entry(entry, moved, download, local, remote_meta, c);
}

}  // namespace vez
