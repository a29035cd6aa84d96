/*
 * Sets up copy tests around a real CopyScheduler. The constructor opens a control session,
 * registers source_dir as a source root and anchors destination_dir. add_file then lstats each
 * named file and registers it with the scheduler, and run opens one source/destination session
 * pair per worker and runs run_copy_worker_session on a thread for each. Sessions either live in
 * this process as WorkerSessionState objects or are spawned helpers whose standard error goes to
 * files under tmp_, which helper_stderr reads back with their roles. Failures become gtest
 * expectation failures instead of returned errors. ScriptedSession wraps another session to fake a
 * lost connection after a set number of replies or to rewrite replies.
 */
#include "worker_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/mutex.h"
#include "copy/session_requests.h"
#include "mapping/descriptor_session.h"
#include "platform/threads.h"
#include "session/in_process_session.h"
#include "session/remote_connection.h"
#include "testing/helper_process.h"
#include "worker/source_roots.h"
#include "worker/worker_state.h"

namespace vez::testing {
namespace {

// Uses lstat, so a symlink describes itself, not its target, and is classed kOther. Any lstat
// failure, a missing path included, gives nullopt.
std::optional<Entry> stat_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.kind = S_ISREG(st.st_mode) ? EntryKind::kFile
           : S_ISDIR(st.st_mode) ? EntryKind::kDir
                                 : EntryKind::kOther;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime = st.st_mtim.tv_sec;
  e.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

}  // namespace

const char* driver_endpoint_name(DriverEndpoint endpoint) {
  return endpoint == DriverEndpoint::kHelper ? "Helper" : "InProcess";
}

// Each failed step records a gtest failure and stops setup. Without control_ nothing is
// registered, and without an anchored destination destination_ stays empty, so later destination
// roles carry no root.
WorkerDriver::WorkerDriver(DriverEndpoint endpoint, std::string source_dir,
                           std::string destination_dir, bool debug)
    : endpoint_(endpoint),
      source_dir_(std::move(source_dir)),
      destination_dir_(std::move(destination_dir)),
      debug_(debug) {
  options_.preserve_mask = metadata_flag::kTimes;
  options_.umask = 022;
  // Fills partial_identity with the fixed pattern 0x40, 0x41, 0x42 and so on, one byte per index,
  // so every run uses the same bytes.
  for (size_t i = 0; i < options_.partial_identity.size(); ++i) {
    options_.partial_identity[i] = static_cast<uint8_t>(0x40 + i);
  }
  control_ = open(ControlRole{});
  if (!control_) return;
  req::RegisterSourceRoots registration;
  registration.base = SourceBase{source_dir_, false};
  // source_dir serves as both the base and the single selection. add_file builds each file's
  // registered path from that selection.
  registration.selections.push_back(SourceSelection{source_dir_, true});
  auto roots = register_source_roots(*control_, registration);
  EXPECT_TRUE(roots.has_value()) << roots.error().to_string();
  if (roots) roots_ = std::move(*roots);
  // The destination must already exist and symlinks are refused. A successful lookup that finds
  // nothing is reported as "missing destination".
  auto anchor = remote_resolve_operator_path(*control_, destination_dir_, false,
                                             SymlinkPolicy::kRefuse);
  EXPECT_TRUE(anchor.has_value() && anchor->has_value())
      << (anchor ? "missing destination" : anchor.error().to_string());
  if (!anchor || !*anchor) return;
  auto ticket = anchor_destination_root(*control_, **anchor);
  EXPECT_TRUE(ticket.has_value()) << ticket.error().to_string();
  // The ticket keeps the resolved path, under which add_file names destination paths.
  if (ticket) destination_ = DestinationRootTicket{std::move(*ticket), (*anchor)->path};
}

WorkerDriver::~WorkerDriver() = default;

// Built on first use, so a block_size changed after construction still applies. At that moment
// default_request_size is set to block_size. A block_size of 65536 gives the scheduler 65536 and
// 131072.
CopyScheduler& WorkerDriver::scheduler() {
  if (!scheduler_) {
    options_.default_request_size = options_.block_size;
    scheduler_ = std::make_unique<CopyScheduler>(options_.block_size, 2 * options_.block_size);
  }
  return *scheduler_;
}

// Returns what register_file returns. A missing source still registers a record, but with kind,
// size and times left at their defaults and no progress totals added.
uint64_t WorkerDriver::add_file(const std::string& name) {
  std::optional<Entry> source = stat_entry(source_dir_ + "/" + name);
  EXPECT_TRUE(source.has_value()) << name;
  ScheduledFileRecord r;
  r.source_path = source_dir_ + "/" + name;
  // The registered path is the selection's relative path joined with the name, or the name alone
  // when relative is empty. For example, relative "a" and name "f" give "a/f".
  if (!roots_.empty()) {
    const RegisteredPath& selection = roots_.front().selection;
    r.source = RegisteredPath{selection.root,
                              selection.relative.empty() ? name : selection.relative + "/" + name};
  }
  // Destination paths are named under the anchored root's path.
  r.destination_path = destination_ ? destination_->path + "/" + name : name;
  r.key = name;
  r.display_name = destination_dir_ + "/" + name;
  if (source) {
    r.kind = source->kind;
    r.size = source->size;
    r.mtime = source->mtime;
    r.mtime_nsec = source->mtime_nsec;
    r.mode = source->mode;
    r.uid = source->uid;
    r.gid = source->gid;
    progress_->files_total.fetch_add(1);
    progress_->bytes_total.fetch_add(source->size);
  }
  r.in_place = options_.inplace;
  // An existing destination entry is passed to the scheduler with its path set to the bare name. A
  // missing one is passed as nullptr.
  std::optional<Entry> destination = stat_entry(destination_dir_ + "/" + name);
  if (destination) destination->path = name;
  return scheduler().register_file(
      std::move(r), destination ? std::make_shared<const Entry>(*destination) : nullptr);
}

// In-process mode builds a WorkerSessionState here and installs the role's roots directly. Helper
// mode spawns a vez process and sends Hello with the role. Any helper failure returns nullptr,
// which run_with reports as sessions that did not open.
std::unique_ptr<RemoteSession> WorkerDriver::open(WorkerRole role) {
  if (endpoint_ == DriverEndpoint::kInProcess) {
    mapping::DescriptorSessionOptions options;
    options.signal_cleanup = false;
    auto state = std::make_unique<WorkerSessionState>(
        register_filesystem_observer(mapping::new_descriptor_session(options)));
    // A ControlRole matches neither branch below and stays a control connection.
    ConnectionKind kind = ConnectionKind::kControl;
    if (auto* source = std::get_if<SourceRole>(&role)) {
      auto installed = init_source_worker_roots(*state, source->roots, true);
      EXPECT_TRUE(installed.has_value()) << installed.error().to_string();
      kind = ConnectionKind::kSourceWorker;
    } else if (auto* destination = std::get_if<DestinationRole>(&role)) {
      auto found = lookup_registered_root(*state, *destination->root);
      EXPECT_TRUE(found.has_value()) << found.error().to_string();
      if (!destination->local_sources.empty()) {
        auto local = init_local_copy_sources(*state, destination->local_sources);
        EXPECT_TRUE(local.has_value()) << local.error().to_string();
      }
      kind = ConnectionKind::kDestinationWorker;
    }
    return std::make_unique<InProcessSession>(std::move(state), kind);
  }
  // helper_roles_ and helpers_ grow together even when a spawn fails, so stderr.N always belongs
  // to helper_roles_[N].
  helper_roles_.push_back(std::holds_alternative<SourceRole>(role)        ? "source"
                          : std::holds_alternative<DestinationRole>(role) ? "destination"
                                                                          : "control");
  HelperProcess helper = spawn_vez(tmp_.join("stderr." + std::to_string(helpers_++)));
  EXPECT_GE(helper.pid, 0);
  if (helper.pid < 0) return nullptr;
  RemoteConnection connection;
  connection.responses = std::make_unique<FdReader>(helper.output.release(), true);
  connection.requests = std::make_unique<FdWriter>(helper.input.release(), true);
  connection.endpoint = "test helper";
  connection.child = helper.pid;
  auto session = RemoteConnectionSession::start(std::move(connection));
  EXPECT_TRUE(session.has_value());
  if (!session) return nullptr;
  if (debug_) ::setenv("VEZ_DEBUG", "1", 1);
  auto hello = send_hello(**session, false, {}, std::move(role));
  if (debug_) ::unsetenv("VEZ_DEBUG");
  EXPECT_TRUE(hello.has_value()) << hello.error().to_string();
  if (!hello) return nullptr;
  return std::move(*session);
}

// The destination gets the source roots as local sources only when same_machine and clone_enabled
// are both set. Either session may be nullptr.
std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>> WorkerDriver::open_pair() {
  auto source = open(SourceRole{roots_});
  DestinationRole role;
  role.root = destination_;
  if (options_.same_machine && options_.clone_enabled) role.local_sources = roots_;
  auto destination = open(std::move(role));
  return {std::move(source), std::move(destination)};
}

std::vector<Status> WorkerDriver::run(size_t workers) {
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  // All pairs are opened before any worker thread starts.
  for (size_t i = 0; i < workers; ++i) pairs.push_back(open_pair());
  return run_with(std::move(pairs));
}

// Starts one worker thread per pair. A missing session or a failed thread start fills that slot
// with an error instead. mark_scan_done comes after every start, so all files must be added before
// this call.
std::vector<Status> WorkerDriver::run_with(
    std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs) {
  CopyScheduler& sched = scheduler();
  std::vector<Status> results(pairs.size());
  Mutex mutex;
  std::vector<platform::Thread> threads;
  for (size_t w = 0; w < pairs.size(); ++w) {
    if (!pairs[w].first || !pairs[w].second) {
      results[w] = fail("worker sessions did not open");
      continue;
    }
    auto started = platform::start_thread("vez-driver", [&, w] {
      CopyWorkerContext context;
      context.source = pairs[w].first.get();
      context.destination = pairs[w].second.get();
      context.worker_index = w;
      context.scheduler = &sched;
      context.progress = progress_.get();
      context.options = &options_;
      // The batch ceiling is 2048 files unless tuning sets one. The worker target defaults to the
      // number of pairs, including pairs whose sessions failed to open.
      context.batch_file_ceiling = options_.tuning.batch_files.value_or(2048);
      context.fixed_worker_target = worker_target_.value_or(pairs.size());
      Status done = run_copy_worker_session(context);
      // statistics_ is shared by all worker threads, so merging happens under the mutex.
      MutexLock lock(mutex);
      statistics_.merge(context.statistics);
      results[w] = std::move(done);
    });
    if (!started) {
      results[w] = fail(std::move(started.error()));
      continue;
    }
    threads.push_back(std::move(*started));
  }
  sched.mark_scan_done();
  for (platform::Thread& t : threads) t.join();
  pairs.clear();  // ends the worker sessions (helpers print their last lines)
  return results;
}

// Resets control_ first so the control helper's session has ended before its file is read. Entries
// come back in spawn order, each paired with the role recorded in open.
std::vector<std::pair<std::string, std::string>> WorkerDriver::helper_stderr() {
  control_.reset();
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < helpers_; ++i) {
    out.emplace_back(helper_roles_[static_cast<size_t>(i)],
                     tmp_.read("stderr." + std::to_string(i)));
  }
  return out;
}

// Once lost_ is set, every guarded call fails with this same message, like a dropped connection.
Status ScriptedSession::check_lost() const {
  if (lost_) return fail("test connection lost");
  return {};
}

Status ScriptedSession::observe_worker(TransferObservations& observations,
                                       std::shared_ptr<ObservedActor> actor, bool source_role,
                                       uint64_t worker_index) {
  return inner_->observe_worker(observations, std::move(actor), source_role, worker_index);
}

Result<std::optional<std::vector<uint8_t>>> ScriptedSession::send_request_returning_buffer(
    WireRequest request) {
  VEZ_TRY(check_lost());
  return inner_->send_request_returning_buffer(std::move(request));
}

// With fail_after_replies set to 2, the first two replies pass and bump replies_ to 2. The third
// read then sets lost_ and fails. alter may rewrite each reply that passes.
Result<WireResponse> ScriptedSession::read_response() {
  VEZ_TRY(check_lost());
  if (fail_after_replies && replies_ >= *fail_after_replies) {
    lost_ = true;
    return fail("test connection lost");
  }
  VEZ_TRY(WireResponse reply, inner_->read_response());
  ++replies_;
  if (alter) alter(reply);
  return reply;
}

// Goes through read_response, so the lost check and alter both apply. The reported time is always
// 0.
Result<TimedResponse> ScriptedSession::read_response_timed() {
  VEZ_TRY(WireResponse reply, read_response());
  return TimedResponse{std::move(reply), 0};
}

Status ScriptedSession::begin_streaming_writes() {
  VEZ_TRY(check_lost());
  return inner_->begin_streaming_writes();
}
Status ScriptedSession::check_streaming_writes() {
  VEZ_TRY(check_lost());
  return inner_->check_streaming_writes();
}
Status ScriptedSession::fence_streaming_writes() {
  VEZ_TRY(check_lost());
  return inner_->fence_streaming_writes();
}
// Unlike the other streaming calls, finishing skips the lost check and always reaches the inner
// session.
Status ScriptedSession::finish_streaming_writes(uint64_t expected_replies,
                                                std::optional<Error> caller_error) {
  return inner_->finish_streaming_writes(expected_replies, std::move(caller_error));
}

}  // namespace vez::testing
