// Which advertised address is reachable cannot be told in advance, so all
// are tried at once with short connection attempts. Waiting for every probe
// would cost a full timeout whenever one address is firewalled; instead the
// wait ends as soon as the answers still outstanding cannot change the
// selection: without known speeds, when the first candidate in order that
// is not known to be unreachable has answered; with speeds, when no
// unsettled candidate is at least half as fast as the fastest reachable
// one. Resolution and probing run on detached threads that report into
// channels the caller owns, so a slow resolver or a probe that outlives the
// deadline never holds the copy up; its late report is dropped.
#include "session/data_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "base/mutex.h"
#include "platform/fd_io.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "session/data_listener.h"

namespace vez {
namespace {

// An unbounded multi-producer channel whose receiver may go away first.
template <class T>
class Channel {
 public:
  // senders is the number of producers expected to call sender_done. receive treats zero remaining
  // senders with an empty queue as the end of the stream.
  explicit Channel(size_t senders) : senders_(senders) {}

  // After close the value is discarded, so a detached producer reporting late neither blocks nor
  // fills a queue nobody reads. The shared_ptr each producer holds keeps the channel alive.
  void send(T value) {
    MutexLock lock(mutex_);
    if (!closed_) queue_.push_back(std::move(value));
    cv_.notify_one();
  }
  void sender_done() {
    MutexLock lock(mutex_);
    if (senders_ > 0) --senders_;
    cv_.notify_one();
  }
  void close() {
    // Drops anything queued and every later send. It does not notify, so it is meant for a
    // receiver that has finished receiving.
    MutexLock lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  // Waits for the next value until `deadline` (none: no deadline); none on
  // timeout or when every sender is gone and nothing is queued.
  std::optional<T> receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(mutex_);
    while (queue_.empty() && senders_ != 0) {
      if (!deadline) {
        cv_.wait(mutex_);
      } else if (!cv_.wait_until(mutex_, *deadline) && queue_.empty() && senders_ != 0) {
        return std::nullopt;
      }
    }
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  std::deque<T> queue_ GUARDED_BY(mutex_);
  size_t senders_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// One resolver report: the candidate's index and its socket addresses, left empty when neither a
// literal nor resolution worked.
struct Resolved {
  size_t candidate = 0;
  std::vector<platform::SocketAddress> addresses;
};
struct Probed {
  size_t target = 0;
  bool success = false;
};

// Starts a detached thread; a refusal becomes an error.
Status start_detached(std::string role, std::move_only_function<void()> body,
                      std::string_view context) {
  Status started = platform::start_detached_thread(std::move(role), std::move(body));
  if (!started) return fail(Error::os(started.error().os_code(), std::string(context)));
  return {};
}

// Matches any first word ending in "ssh", such as "/usr/bin/ssh" or "autossh"; only such commands
// are asked for their configuration with -G.
bool ends_with_ssh(std::string_view word) { return word.ends_with("ssh"); }

// Runs `argv` with standard input and error on /dev/null and returns what it
// wrote to standard output; none when it cannot be started. The exit
// status is not looked at.
std::optional<std::string> capture_command_output(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 places on its
  // standard output, which stays inheritable.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child gets SIGPIPE back at its default action and an empty signal mask, so signals this
  // process ignores or blocks do not carry over into it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its copy of the write end before reading; otherwise read_to_end would never
  // see end of file after the child exits.
  write_end.reset();
  if (rc != 0) return std::nullopt;
  auto output = platform::read_to_end(read_end.get());
  int status = 0;
  // The child is reaped only after its output has been read to the end, retrying waitpid when a
  // signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!output) return std::nullopt;
  return std::move(*output);
}

// True when a speed could still make the cut against `fastest`.
bool could_be_selected(uint64_t speed, uint64_t fastest) { return speed * 2 >= fastest; }

}  // namespace

std::string_view data_transport_kind_name(DataTransportKind kind) {
  switch (kind) {
    case DataTransportKind::kSsh:
      return "Ssh";
    case DataTransportKind::kEncryptedTcp:
      return "EncryptedTcp";
    case DataTransportKind::kPlaintextTcp:
      return "PlaintextTcp";
  }
  return "Ssh";
}

std::string format_socket_address(std::string_view host, uint16_t port) {
  // Any colon marks an IPv6 literal, which gets brackets: ("::1", 443) gives "[::1]:443", while
  // ("db1", 22) gives "db1:22".
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string text;
  if (bracket) text.push_back('[');
  text.append(host);
  if (bracket) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Result<std::vector<TcpCandidate>> probe_candidates(const std::vector<AdvertisedAddress>& advertised,
                                                   const std::optional<std::string>& ssh_target) {
  if (advertised.size() > kMaxAdvertisedAddresses) {
    return fail("TCP listener advertised too many addresses (limit " +
                std::to_string(kMaxAdvertisedAddresses) + ")");
  }
  std::vector<TcpCandidate> candidates;
  for (const AdvertisedAddress& a : advertised) {
    candidates.push_back(
        {a.address, a.link_speed_mbps, TcpCandidateSource::kRemoteInterface, std::nullopt, false});
  }
  // The SSH target is added only when no advertised address has the same text. It goes just before
  // the first overlay address, or at the end if there is none, with speed 0, so it outranks
  // overlays but not the listener's other addresses.
  if (ssh_target && std::none_of(candidates.begin(), candidates.end(),
                                 [&](const TcpCandidate& c) { return c.address == *ssh_target; })) {
    auto overlay = std::find_if(candidates.begin(), candidates.end(), [](const TcpCandidate& c) {
      return is_overlay_network_address(c.address);
    });
    candidates.insert(overlay,
                      {*ssh_target, 0, TcpCandidateSource::kSshTarget, std::nullopt, false});
  }
  if (candidates.size() > kMaxProbeCandidates) return fail("too many TCP probe candidates");
  return candidates;
}

Result<std::vector<TcpCandidate>> probe_tcp_candidates(
    const DataProbeEndpoint& endpoint, const std::vector<AdvertisedAddress>& advertised,
    uint16_t port, const ProbeOptions& options) {
  if (advertised.size() > kMaxAdvertisedAddresses) {
    // Returns probe_candidates' too-many-addresses error without running ssh -G for the target.
    return probe_candidates(advertised, std::nullopt);  // the refusal, before running ssh
  }
  std::optional<std::string> target =
      options.ssh_target ? options.ssh_target(endpoint) : ssh_probe_target(endpoint);
  VEZ_TRY(std::vector<TcpCandidate> candidates, probe_candidates(advertised, target));
  const size_t n = candidates.size();
  if (n == 0) return candidates;

  // Resolution.
  auto resolved = std::make_shared<Channel<Resolved>>(n);
  // One detached resolver per candidate, each sending one report and then marking itself done. If
  // a thread cannot be started, close lets the threads already running finish unseen.
  for (size_t i = 0; i < n; ++i) {
    auto body = [resolved, i, address = candidates[i].address, port] {
      Resolved r{i, {}};
      // A literal address skips the resolver. A resolution failure leaves the list empty instead
      // of failing the probe.
      if (auto literal = platform::parse_ip_address(address, port)) {
        r.addresses.push_back(*literal);
      } else if (auto list = platform::resolve_tcp(address, port)) {
        r.addresses = std::move(*list);
      }
      resolved->send(std::move(r));
      resolved->sender_done();
    };
    auto started = start_detached("vez-resolve", std::move(body), "start TCP address resolver");
    if (!started) {
      resolved->close();
      return fail(std::move(started.error()));
    }
  }
  std::vector<std::vector<platform::SocketAddress>> per_candidate(n);
  size_t total = 0;
  // Reports arrive in any order and are stored by candidate index; this wait has no deadline.
  for (size_t received = 0; received < n; ++received) {
    auto r = resolved->receive(std::nullopt);
    if (!r) break;
    total += r->addresses.size();
    per_candidate[r->candidate] = std::move(r->addresses);
  }
  resolved->close();
  if (total > kMaxResolvedProbeAddresses) {
    return fail("TCP candidates resolved to too many addresses (limit " +
                std::to_string(kMaxResolvedProbeAddresses) + ")");
  }

  // One probe target per distinct socket address.
  std::vector<platform::SocketAddress> targets;
  std::vector<std::vector<size_t>> target_candidates;
  std::vector<size_t> waiting(n, 0);
  for (size_t c = 0; c < n; ++c) {
    for (const platform::SocketAddress& a : per_candidate[c]) {
      size_t t = 0;
      while (t < targets.size() && !targets[t].same_as(a)) ++t;
      if (t == targets.size()) {
        targets.push_back(a);
        target_candidates.emplace_back();
      }
      // A candidate resolving to the same address twice is counted once, so its waiting count
      // reaches zero when all its targets have failed.
      if (std::find(target_candidates[t].begin(), target_candidates[t].end(), c) ==
          target_candidates[t].end()) {
        target_candidates[t].push_back(c);
        ++waiting[c];
      }
    }
  }

  auto probed = std::make_shared<Channel<Probed>>(targets.size());
  for (size_t t = 0; t < targets.size(); ++t) {
    auto body = [probed, t, address = targets[t], timeout = options.connect_timeout] {
      bool ok = platform::connect_tcp(address, timeout).has_value();
      probed->send({t, ok});
      probed->sender_done();
    };
    auto started = start_detached("vez-probe", std::move(body), "start TCP address probe");
    if (!started) {
      probed->close();
      return fail(std::move(started.error()));
    }
  }

  for (size_t c = 0; c < n; ++c) {
    // A candidate that resolved to nothing has no probe to await and is unreachable at once.
    if (waiting[c] == 0) candidates[c].reachable = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  auto unsettled = [&] {
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const TcpCandidate& c) { return !c.reachable.has_value(); });
  };
  // Each pass first asks whether the outstanding probes could still change what
  // select_tcp_candidates_by_link_speed picks, and stops waiting once they cannot.
  while (unsettled()) {
    const bool speeds_known = std::any_of(candidates.begin(), candidates.end(),
                                          [](const TcpCandidate& c) { return c.speed_mbps > 0; });
    // Without speeds, only the first reachable candidate in order matters. With A failed, B
    // reachable and C pending, the wait ends because C cannot come before B.
    if (!speeds_known) {
      auto first = std::find_if(candidates.begin(), candidates.end(), [](const TcpCandidate& c) {
        return c.reachable != std::optional<bool>(false);
      });
      if (first != candidates.end() && first->reachable == std::optional<bool>(true)) break;
    } else {
      // For example, with the fastest reachable candidate at 1000 Mbit/s, pending candidates at
      // 400 or 0 cannot reach half of it and do not hold the wait, but one at 600 does.
      uint64_t fastest = 0;
      bool any_reachable = false;
      for (const TcpCandidate& c : candidates) {
        if (c.reachable == std::optional<bool>(true)) {
          any_reachable = true;
          fastest = std::max<uint64_t>(fastest, c.speed_mbps);
        }
      }
      if (any_reachable && fastest > 0 &&
          std::none_of(candidates.begin(), candidates.end(), [&](const TcpCandidate& c) {
            return !c.reachable.has_value() && could_be_selected(c.speed_mbps, fastest);
          })) {
        break;
      }
    }
    auto result = probed->receive(deadline);
    // A passed deadline, or every probe having reported, ends the wait; candidates still unsettled
    // keep reachable empty.
    if (!result) break;
    for (size_t c : target_candidates[result->target]) {
      // One success settles a candidate as reachable. It becomes unreachable only when its last
      // awaited target fails, and settled candidates ignore later reports.
      if (candidates[c].reachable.has_value()) continue;
      --waiting[c];
      if (result->success) {
        candidates[c].reachable = true;
      } else if (waiting[c] == 0) {
        candidates[c].reachable = false;
      }
    }
  }
  // Probe threads still running report into the closed channel, and their results are dropped.
  probed->close();
  return candidates;
}

void select_tcp_candidates_by_link_speed(std::vector<TcpCandidate>& candidates) {
  // Nothing is selected when no candidate is reachable. When no reachable candidate has a known
  // speed, only the first reachable one is selected. Otherwise every reachable candidate at least
  // half as fast as the fastest is selected, which leaves out reachable ones at speed 0; for
  // example, speeds 1000, 600 and 0 select the first two.
  uint64_t fastest = 0;
  bool any = false;
  for (const TcpCandidate& c : candidates) {
    if (c.reachable == std::optional<bool>(true)) {
      any = true;
      fastest = std::max<uint64_t>(fastest, c.speed_mbps);
    }
  }
  bool first_taken = false;
  for (TcpCandidate& c : candidates) {
    const bool reachable = c.reachable == std::optional<bool>(true);
    if (!any || !reachable) {
      c.selected = false;
    } else if (fastest == 0) {
      c.selected = !first_taken;
      first_taken = true;
    } else {
      c.selected = could_be_selected(c.speed_mbps, fastest);
    }
  }
}

std::optional<std::string> ssh_probe_target(const DataProbeEndpoint& endpoint) {
  // A command that is not ssh cannot be asked for its configuration, so the host is probed as
  // given.
  if (endpoint.ssh_command.empty() || !ends_with_ssh(endpoint.ssh_command.front())) {
    return endpoint.host;
  }
  std::vector<std::string> argv = endpoint.ssh_command;
  // ssh -G prints the effective configuration without connecting, -p passes the endpoint's port,
  // and "--" keeps a host beginning with "-" from being read as an option.
  argv.push_back("-G");
  if (endpoint.port) {
    argv.push_back("-p");
    argv.push_back(std::to_string(*endpoint.port));
  }
  argv.push_back("--");
  argv.push_back(endpoint.host);
  auto output = capture_command_output(argv);
  // A command that cannot be started gives no target at all, while output without a hostname line
  // falls back to the host.
  if (!output) return std::nullopt;
  std::string_view rest = *output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("hostname ")) continue;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return endpoint.host;
}

Result<platform::UniqueFd> connect_data_address(const TcpDataPath& path,
                                                std::chrono::milliseconds timeout) {
  const size_t n = path.addresses.size();
  if (n == 0) return fail("no data address");
  // The counter shared through next_address rotates the starting address so successive connections
  // spread over the list. For example, n = 3 with the counter at 4 gives the order 1, 2, 0.
  const size_t start = static_cast<size_t>(path.next_address->fetch_add(1) % n);
  std::optional<Error> current;
  for (size_t k = 0; k < n; ++k) {
    const std::string& address = path.addresses[(start + k) % n];
    auto resolved = platform::resolve_tcp(address, path.port);
    if (!resolved) {
      current = Error("cannot resolve " + address);
      continue;
    }
    for (const platform::SocketAddress& a : *resolved) {
      std::optional<std::string_view> congestion;
      if (path.congestion_control) congestion = *path.congestion_control;
      auto socket = platform::connect_tcp(a, timeout, congestion);
      if (socket) return std::move(*socket);
      // A failure to set the requested congestion control ends the call at once instead of trying
      // further addresses.
      if (socket.error().is(ErrorKind::kTcpCongestion)) {
        return fail(std::move(socket.error())
                        .context("could not configure the connecting data socket to " +
                                 format_socket_address(a.host(), a.port())));
      }
      current = std::move(socket.error()).context(format_socket_address(a.host(), a.port()));
    }
  }
  // No error was recorded only when every resolution returned an empty list; the message then
  // names the last address tried.
  if (!current) return fail("cannot resolve " + path.addresses[(start + n - 1) % n]);
  return fail(std::move(*current));
}

}  // namespace vez
