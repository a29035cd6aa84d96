/*
 * Completes a path on an SSH host. A job built from the typed word and options goes to a detached
 * worker thread, which connects with a fail-fast ssh transport, asks the helper for a listing, and
 * sends the results over a one-slot channel. When the plain listing succeeds and details are on,
 * the worker sends a detailed listing second. The requester waits for the first message within the
 * remote wait and for the second within the detail wait. The worker publishes its persistence
 * scope in shared leftovers, so a requester that gives up can kill ssh children and delete the
 * scope's private directory. Every answer is checked before it becomes candidates.
 */
#include "completion/remote.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/bounded_channel.h"
#include "base/mutex.h"
#include "base/text.h"
#include "completion/options.h"
#include "platform/threads.h"
#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "wire/response_text.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// The transport of a completion session: fail fast, never ask.
constexpr std::string_view kCompletionTransport[] = {
    "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "-o", "ConnectionAttempts=1",
    "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=1"};

// The worker lambda captures this by value, so it outlives the request that built it.
struct RemoteCompletionJob {
  CompletionEndpoint endpoint;
  std::string directory;
  std::optional<std::string> base;
  std::string prefix;
  std::optional<std::string> helper_program;
  bool no_bootstrap = false;
  std::optional<std::string> scope;
  bool directories_through_symlinks = true;
  FollowMode follow = FollowMode::kNoFollow;
  bool details = false;
};

using ListingMessage = Result<CompletionListing>;

// What the requester needs to clean up after a worker it gave up on: the
// private control directory of the worker's connection.
struct WorkerLeftovers {
  Mutex mutex;
  // The worker sets this once it has settings. The worker's own ending and the requester's cleanup
  // both read it, always under the mutex.
  std::shared_ptr<PersistenceScope> scope GUARDED_BY(mutex);
};

Result<RemoteEndpointSpec> completion_endpoint_spec(const RemoteCompletionJob& job) {
  SshEndpointOptions options;
  options.host = job.endpoint.host;
  options.user = job.endpoint.user;
  options.port = job.endpoint.port;
  options.vez_path = job.helper_program;
  options.no_bootstrap = job.no_bootstrap;
  options.pscope = job.scope;
  options.quiet = true;
  VEZ_TRY(RemoteEndpointSpec spec, endpoint_ssh_settings(options));
  // This replaces the command chosen by endpoint_ssh_settings with kCompletionTransport. BatchMode
  // stops ssh from prompting, and the connect and keepalive options bound how long a dead host can
  // hold the worker.
  spec.ssh_command.assign(std::begin(kCompletionTransport), std::end(kCompletionTransport));
  // A managed helper is kept only when neither an explicit helper path nor no-bootstrap was given.
  spec.managed_helper = spec.managed_helper && !job.helper_program && !job.no_bootstrap;
  return spec;
}

Result<CompletionListing> list_remote_directory(RemoteSession& session,
                                                const RemoteCompletionJob& job, bool details) {
  const SymlinkPolicy policy = symlink_policy_for(job.follow);
  WireRequest request;
  // Each of the three request kinds caps the answer at kRemoteCompletionLimit names. The filtered
  // kind carries the details flag as a field instead of having a separate variant.
  if (job.directories_through_symlinks) {
    if (details) {
      request = req::CompleteDirectoryDetails{job.directory, job.base, job.prefix,
                                              kRemoteCompletionLimit, policy};
    } else {
      request = req::CompleteDirectory{job.directory, job.base, job.prefix, kRemoteCompletionLimit,
                                       policy};
    }
  } else {
    request = req::CompleteDirectoryFiltered{job.directory,          job.base, job.prefix,
                                             kRemoteCompletionLimit, policy,   details};
  }
  VEZ_TRY(WireResponse response, session.round_trip(std::move(request)));
  return completion_listing_from_response(std::move(response), job.prefix);
}

void remote_completion_worker(const RemoteCompletionJob& job,
                              BoundedChannel<ListingMessage>& channel, WorkerLeftovers& leftovers) {
  auto spec = completion_endpoint_spec(job);
  if (!spec) {
    // Failures travel as an error message, so the requester handles them the same way as a
    // listing.
    channel.push(std::unexpected(std::move(spec.error())));
    return;
  }
  {
    MutexLock lock(leftovers.mutex);
    // The scope is published before connecting, so a requester that times out during the connect
    // can still find the control directory to remove.
    leftovers.scope = spec->persistence_scope;
  }
  auto session = connect_remote_session_for_completion(*spec);
  if (!session) {
    channel.push(std::unexpected(std::move(session.error())));
    return;
  }
  ListingMessage plain = list_remote_directory(**session, job, false);
  const bool listed = plain.has_value();
  // The detailed listing is asked for only when the plain push went through, the plain listing
  // succeeded and details were requested. A failed listing ends the worker after one message.
  if (channel.push(std::move(plain)) && listed && job.details) {
    channel.push(list_remote_directory(**session, job, true));
  }
}

// Ends the ssh children of this process and removes the private control
// directory of a worker that the request gave up on.
void clean_up_after_worker(WorkerLeftovers& leftovers) {
  std::vector<pid_t> children;
  // Each thread's children file is read, because a child is listed under the thread that forked
  // it. Together they give every child of this process.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      // Skips "." and "..", which are not task directories.
      if (task->d_name[0] == '.') continue;
      std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
      pid_t pid = 0;
      while (list >> pid) children.push_back(pid);
    }
    ::closedir(tasks);
  }
  // Every child found gets SIGTERM, then the loop polls for them without blocking.
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  // Give them a moment to go, so the control socket is not made again
  // after the directory is removed.
  for (int round = 0; round < 50 && !children.empty(); ++round) {
    // waitpid with WNOHANG returns 0 while the child still runs. Any other result drops the pid.
    // At most 50 rounds of 10 ms bound the wait to about half a second.
    std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (!children.empty()) platform::sleep_for(std::chrono::milliseconds(10));
  }
  std::string directory;
  {
    MutexLock lock(leftovers.mutex);
    // The path is copied under the lock because the worker may move the scope out at the same
    // moment.
    if (leftovers.scope) directory = leftovers.scope->private_directory;
  }
  // An empty path means the worker never got a scope or has already taken it, and that scope is
  // destroyed on the worker's own way out.
  if (directory.empty()) return;
  // The directory's entries are unlinked first, because rmdir only removes an empty directory.
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  }
  ::rmdir(directory.c_str());
}

}  // namespace

Status check_remote_completion_entries(const std::vector<CompletionEntry>& entries,
                                       std::string_view prefix) {
  // The limit equals the cap sent in every request, so a longer answer fails the whole listing.
  if (entries.size() > kRemoteCompletionLimit) {
    return fail("remote completion returned too many entries");
  }
  for (const CompletionEntry& entry : entries) {
    const std::string_view name = entry.name;
    // The explicit length of 2 makes the NUL part of the set; a plain literal would end before it.
    // An empty prefix accepts every name.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("\0/", 2)) != std::string_view::npos ||
        !name.starts_with(prefix)) {
      return fail("remote completion returned an unsafe directory entry");
    }
  }
  return {};
}

Result<CompletionListing> completion_listing_from_response(WireResponse response,
                                                           std::string_view prefix) {
  if (auto* plain = std::get_if<resp::DirectoryEntries>(&response)) {
    VEZ_TRY(check_remote_completion_entries(plain->entries, prefix));
    return CompletionListing{std::move(plain->entries), {}};
  }
  if (auto* detailed = std::get_if<resp::DetailedDirectoryEntries>(&response)) {
    // Rows must pair one to one with entries, both here and when they are attached to candidates
    // by index.
    if (detailed->details.size() != detailed->entries.size()) {
      return fail("invalid remote completion details");
    }
    for (const std::string& row : detailed->details) {
      if (row.size() > kRemoteDetailRowLimit) return fail("invalid remote completion details");
    }
    VEZ_TRY(check_remote_completion_entries(detailed->entries, prefix));
    // The marker is added after the length check, so the last row may exceed kRemoteDetailRowLimit
    // by the marker's length.
    if (detailed->truncated && !detailed->details.empty()) {
      detailed->details.back() += " [listing limited; narrow the prefix]";
    }
    // Rows are escaped only after they have been checked, so the checks see the helper's raw text.
    for (std::string& row : detailed->details) row = escape_path_for_display(row);
    return CompletionListing{std::move(detailed->entries), std::move(detailed->details)};
  }
  if (auto* error = std::get_if<resp::EndpointError>(&response)) {
    return fail(error_from_wire(error->error));
  }
  if (auto* err = std::get_if<resp::Err>(&response)) {
    return fail("list remote directory: " + err->message);
  }
  return fail("unexpected remote completion response: " + response_text(response));
}

Result<Candidates> complete_remote_path(std::string_view subcommand,
                                        std::span<const std::string> option_words,
                                        const CompletionEndpoint& endpoint, std::string_view word,
                                        std::string_view display_prefix, const CompletionBase& base,
                                        bool directories_through_symlinks, FollowMode follow) {
  // When a remote-shell option is present, completion yields no candidates and makes no
  // connection.
  if (remote_shell_option_present(subcommand, option_words)) return Candidates{};
  const TypedPath typed = split_typed_path(word);
  const std::optional<ResolvedDirectory> resolved =
      resolve_completion_directory(typed.directory, base);
  // A typed directory that does not resolve against base gives no candidates and no connection.
  if (!resolved) return Candidates{};

  // rsync uses its own option names, --rsync-path and --vez-no-bootstrap, for the same settings.
  const bool rsync = subcommand == "rsync";
  RemoteCompletionJob job;
  job.endpoint = endpoint;
  job.directory = resolved->directory;
  job.base = resolved->confined_root;
  job.prefix = typed.name_prefix;
  // The last value given wins. A value that is not valid UTF-8 is ignored, leaving the helper
  // program unset.
  if (auto helper = last_option_value(option_words, rsync ? "--rsync-path" : "--vez-path");
      helper && is_valid_utf8(*helper)) {
    job.helper_program = std::move(*helper);
  }
  const std::string_view no_bootstrap = rsync ? "--vez-no-bootstrap" : "--no-bootstrap";
  for (const std::string& w : option_words) {
    // Words after "--" are operands, so the scan for no-bootstrap stops there.
    if (w == "--") break;
    if (w == no_bootstrap) job.no_bootstrap = true;
  }
  job.scope = persistence_scope_argument(subcommand, option_words);
  job.directories_through_symlinks = directories_through_symlinks;
  job.follow = follow;
  job.details = completion_details_requested();

  // The channel holds one message at a time. It and the leftovers are shared pointers, so they
  // outlive this call for the detached worker.
  auto channel = std::make_shared<BoundedChannel<ListingMessage>>(1);
  auto leftovers = std::make_shared<WorkerLeftovers>();
  auto thread = platform::start_thread("vez-compl-remote", [job, channel, leftovers] {
    {
      // Everything of the connection ends inside this scope (its session,
      // ssh child and control directory), before the requester hears that
      // the worker is done.
      std::shared_ptr<PersistenceScope> held;
      remote_completion_worker(job, *channel, *leftovers);
      MutexLock lock(leftovers->mutex);
      // Moving the scope into held destroys it when the block ends, before close_sender. It also
      // leaves leftovers empty, so a later cleanup finds no directory.
      held = std::move(leftovers->scope);
    }
    // The channel closes only after the connection is gone, so kClosed tells the requester the
    // worker has nothing left running.
    channel->close_sender();
  });
  // No thread was started, so there is nothing to clean up.
  if (!thread) return fail("failed to spawn thread");
  thread->detach();

  // On every way out: a worker that does not end right after its last
  // message (it ends its connection first) is ended here, with its ssh and
  // its private control directory, so no request leaves anything behind.
  struct WorkerEnd {
    BoundedChannel<ListingMessage>& channel;
    WorkerLeftovers& leftovers;
    bool wait_briefly = true;
    // With wait_briefly set, the destructor waits up to one second for kClosed. A timeout or a
    // late message means the worker is still alive, so it is killed and cleaned up. Without
    // wait_briefly, cleanup starts at once. The receiver is closed on every path.
    ~WorkerEnd() {
      ListingMessage late = CompletionListing{};
      if (!wait_briefly ||
          channel.pop_until(late, std::chrono::steady_clock::now() + std::chrono::seconds(1)) !=
              ChannelPop::kClosed) {
        channel.close_receiver();
        clean_up_after_worker(leftovers);
      }
      channel.close_receiver();
    }
  } worker_end{*channel, *leftovers};

  const auto wait = remote_listing_wait();
  ListingMessage received = CompletionListing{};
  // A timeout or a close before any message fails the request, and the destructor cleans up
  // without the brief wait.
  if (channel->pop_until(received, std::chrono::steady_clock::now() + wait) != ChannelPop::kItem) {
    worker_end.wait_briefly = false;
    return fail("remote completion timed out after " + std::to_string(wait.count()) + " seconds");
  }
  // A worker error returns here; the destructor then gives the worker its one second to close.
  VEZ_TRY(CompletionListing listing, std::move(received));

  std::vector<std::string> rows;
  if (job.details) {
    ListingMessage second = CompletionListing{};
    const ChannelPop got =
        channel->pop_until(second, std::chrono::steady_clock::now() + detail_rows_wait());
    // The detailed listing replaces the plain one, entries included, so rows and entries come from
    // the same answer.
    if (got == ChannelPop::kItem && second) {
      listing = std::move(*second);
      rows = std::move(listing.details);
    } else {
      // Otherwise each plain entry gets a placeholder row. Only a timeout skips the brief wait,
      // because the worker is still busy; a close or an error does not.
      rows = unavailable_detail_rows(listing.entries.size());
      if (got == ChannelPop::kTimedOut) worker_end.wait_briefly = false;
    }
  }

  Candidates candidates = path_candidates_from_entries(display_prefix, typed.candidate_prefix,
                                                       typed.name_prefix, listing.entries);
  if (job.details) {
    // Rows are attached by index, and the loop stops at the shorter of the two lists.
    for (size_t i = 0; i < candidates.size() && i < rows.size(); ++i) {
      candidates[i].description = std::move(rows[i]);
    }
  }
  return candidates;
}

}  // namespace vez
