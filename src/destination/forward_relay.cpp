/*
 * Checks and formats the SSH endpoint that an authorization-forwarding copy names, starts return
 * helper processes and relays an approved copy's control traffic through one of them.
 * attempt_helper spawns the helper in a new session, writes one framed request to its standard
 * input and reads one framed reply from its standard output while a thread keeps the tail of its
 * standard error. A RunningReturnHelper owns the child, that thread and the shared tail; reap() is
 * the single place that kills, waits and joins, and its destructor calls it. relay_forwarded_copy
 * then moves the helper's pipes into two relay threads and reaps the helper once either direction
 * reports.
 */
#include "destination/forward_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/endpoint_text.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/value_text.h"
#include "destination/frames.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "wire/byte_stream.h"

namespace vez::destination {
namespace {

constexpr size_t kMaxAuthTargetBytes = 512;
constexpr size_t kForwardStderrTail = 4096;
constexpr size_t kForwardRelayChunk = 16'384;
constexpr std::string_view kPlainAuthTargetError =
    "--auth-from requires an ordinary SSH destination with a plain host and login name";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool plain_word(std::string_view word, std::string_view extra) {
  if (word.starts_with('-')) return false;
  for (char c : word) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The endpoint grammar of the command line: [login@]host[:port], a host
// holding ":" in brackets.
Result<AuthTarget> parse_target(std::string_view text) {
  // parse_target accepts any "@..." text as a host here, but check_auth_from_target then rejects
  // it because plain_word does not allow "@" in a host.
  const std::string whole(text);
  AuthTarget target;
  // "@NAME" names a receiving machine, never an SSH host.
  if (text.starts_with('@')) {
    target.host = whole;
    return target;
  }
  std::string_view rest = text;
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    target.user = std::string(text.substr(0, at));
    rest = text.substr(at + 1);
  }
  VEZ_TRY(const HostPortText split, split_host_port(rest, whole));
  const std::string_view host = split.host;
  const std::optional<std::string_view> port_text = split.port;
  // Three port cases: text that is not a plain number or is above 65535 is invalid, 0 has its own
  // range message, and 1 to 65535 is kept; with no port the field stays empty.
  if (port_text) {
    const std::optional<uint64_t> port = parse_plain_unsigned(*port_text);
    if (!port || *port > 65535) return fail("invalid SSH port in endpoint " + whole);
    if (*port == 0) return fail("SSH port in endpoint " + whole + " must be between 1 and 65535");
    target.port = static_cast<uint16_t>(*port);
  }
  if (host.empty()) return fail("empty host in endpoint " + whole);
  target.host = std::string(host);
  return target;
}

// The capture of the helper's standard error: only its tail is kept.
struct ForwardStderrTail {
  Mutex mutex;
  std::string bytes GUARDED_BY(mutex);
};

// Runs on its own thread until the pipe reports end of data or an error. The lock is held only for
// each append, so tail() can read while the helper still writes. With 4000 bytes held and 1024
// read, 5024 bytes exceed the bound and the first 928 are erased.
void capture_forward_ssh_stderr_tail(platform::UniqueFd fd, std::shared_ptr<ForwardStderrTail> tail) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(tail->mutex);
    tail->bytes.append(buffer, static_cast<size_t>(n));
    if (tail->bytes.size() > kForwardStderrTail) tail->bytes.erase(0, tail->bytes.size() - kForwardStderrTail);
  }
}

bool broken_pipe(const Error& error) {
  // Each of these reads as the helper having gone away: a closed pipe or reset, the unexpected-end
  // error kind, or the text read_descriptor_frame gives for a short read.
  const int code = error.os_code();
  return code == EPIPE || code == ECONNRESET || error.is(ErrorKind::kUnexpectedEof) ||
         error.to_string().find("failed to fill whole buffer") != std::string::npos;
}

}  // namespace

// Deleting copying keeps a single owner of the child, so the group is killed and waited for once;
// ForwardSetup shares it through a shared_ptr.
class RunningReturnHelper {
 public:
  RunningReturnHelper(platform::ChildProcess child, platform::Thread capture,
                      std::shared_ptr<ForwardStderrTail> tail)
      : child_(std::move(child)), capture_(std::move(capture)), tail_(std::move(tail)) {}
  ~RunningReturnHelper() { (void)reap(); }
  RunningReturnHelper(const RunningReturnHelper&) = delete;
  RunningReturnHelper& operator=(const RunningReturnHelper&) = delete;

  platform::ChildProcess& child() { return child_; }

  // Kills the helper's group once, closes its pipes, waits for it and for
  // the capture thread: its wait status.
  Result<int> reap() {
    // reaped_ makes repeated calls return the cached status, so the destructor after an explicit
    // reap does nothing more.
    if (!reaped_) {
      reaped_ = true;
      // The negative pid addresses the helper's whole process group, which exists because
      // attempt_helper spawns it with new_session; an already reaped child or one without a pid is
      // not signalled.
      if (!child_.reaped() && child_.pid() > 0) ::kill(-child_.pid(), SIGKILL);
      child_.stdin_pipe.reset();
      child_.stdout_pipe.reset();
      // The capture thread is joined only after the wait: its read ends when every holder of the
      // standard error pipe has exited, which the group kill ensures.
      status_ = child_.wait();
      if (capture_.joinable()) capture_.join();
    }
    return status_;
  }

  // White space at the ends is trimmed: the tail is quoted inside one line.
  std::string tail() const {
    MutexLock lock(tail_->mutex);
    return std::string(trim_white_space(utf8_lossy(tail_->bytes)));
  }

 private:
  platform::ChildProcess child_;
  platform::Thread capture_;
  std::shared_ptr<ForwardStderrTail> tail_;
  bool reaped_ = false;
  Result<int> status_ = 0;
};

namespace {

// Waits for a helper whose pipes broke to exit, without reaping it.
Status wait_for_helper_exit(platform::ChildProcess& child,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& sender_gone) {
  // WNOWAIT leaves the child waitable, so reap() still collects the same exit status afterwards; a
  // zero si_pid under WNOHANG means the helper has not exited yet, and the loop checks again every
  // 10 ms.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail_last_os("wait for return helper");
    }
    if (info.si_pid != 0) return {};
    if (sender_gone() || std::chrono::steady_clock::now() >= deadline) {
      return fail("return helper stopped while waiting for its exit status");
    }
    platform::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Attempt {
  // On success only setup is set; otherwise error is always set, and exit_status only when reaping
  // produced a wait status.
  std::optional<ForwardSetup> setup;
  std::optional<Error> error;
  std::optional<int> exit_status;
};

Attempt attempt_helper(const std::string& program, std::string_view mode,
                       const std::string& encoded_target, const std::string& body,
                       std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& sender_gone) {
  Attempt out;
  platform::SpawnOptions options;
  options.argv = {program, std::string(mode), encoded_target};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  options.new_session = true;
  Result<platform::ChildProcess> child = platform::spawn_process(options);
  if (!child) {
    out.error = std::move(child.error()).context("spawn return helper");
    return out;
  }
  auto tail = std::make_shared<ForwardStderrTail>();
  platform::UniqueFd err = std::move(child->stderr_pipe);
  // A failed thread start still yields a RunningReturnHelper with an empty thread, so the spawned
  // child is killed and reaped on the failure path below.
  Result<platform::Thread> capture = platform::start_thread(
      "vez-forward-err", [fd = std::move(err), tail]() mutable {
        capture_forward_ssh_stderr_tail(std::move(fd), tail);
      });
  auto helper = std::make_shared<RunningReturnHelper>(
      std::move(*child), capture ? std::move(*capture) : platform::Thread(), tail);
  Status exchanged = [&]() -> Status {
    if (!capture) return fail("failed to spawn thread");
    std::string frame;
    VEZ_TRY(append_frame(frame, body, kNamedMessageLimit, kNamedMessageLabel));
    // The whole request is one prefixed frame built in memory and written with a single write_all.
    if (Status sent = platform::write_all(helper->child().stdin_pipe.get(), frame); !sent) {
      // A helper that ended before it read the request reads the same
      // whichever of the write and the read first finds it gone.
      if (broken_pipe(sent.error())) return fail(unexpected_end_of_stream_error());
      return sent;
    }
    VEZ_TRY(std::string reply_body,
            read_descriptor_frame(helper->child().stdout_pipe.get(), deadline,
                                  kNamedMessageLimit, kNamedMessageLabel));
    VEZ_TRY(DestinationReply reply, json::read_text<DestinationReply>(reply_body));
    if (auto* approved = std::get_if<Approved>(&reply)) {
      out.setup = ForwardSetup{std::move(*approved), helper};
      return {};
    }
    if (auto* refused = std::get_if<ReplyError>(&reply)) {
      return fail("destination refused the copy: " + refused->text);
    }
    return fail("invalid destination setup response");
  }();
  if (exchanged) return out;
  Error error = std::move(exchanged.error());
  // A helper whose pipes broke is given until the deadline to exit by itself, so the status text
  // and exit code show its own exit rather than the SIGKILL that reap() sends.
  if (broken_pipe(error)) {
    Status waited = wait_for_helper_exit(helper->child(), deadline, sender_gone);
    if (!waited) error = std::move(waited.error());
  }
  Result<int> status = helper->reap();
  std::string status_text = status ? platform::describe_wait_status(*status)
                                   : status.error().to_string();
  if (status) out.exit_status = platform::exit_code_of(*status);
  // The error gains context such as "return helper setup failed (exit status ...): ..." with the
  // trimmed standard error tail.
  error.context(fmt::format("return helper setup failed ({}): {}", status_text, helper->tail()));
  out.error = std::move(error);
  return out;
}

// Relays one direction until end of data: the byte count, or the error.
Result<uint64_t> relay_bytes(int from, int to, bool to_socket) {
  // Both directions use this loop; a zero-byte read is end of data and counts as success, and
  // writes repeat until the whole chunk is out. MSG_NOSIGNAL is used only when the destination is
  // the socket.
  std::vector<char> buffer(kForwardRelayChunk);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os("relay read");
    if (n == 0) return total;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = to_socket ? ::send(to, buffer.data() + done, n - done, MSG_NOSIGNAL)
                                  : ::write(to, buffer.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_last_os("relay write");
      if (w == 0) return fail(Error::io(ErrorKind::kWriteZero, "failed to write whole buffer"));
      done += static_cast<size_t>(w);
    }
    total += static_cast<uint64_t>(n);
  }
}

struct RelayResults {
  // Shared by both relay threads and the waiting loop: first keeps only the result that arrived
  // first, and finished counts threads that reported.
  Mutex mutex;
  std::optional<Result<uint64_t>> first GUARDED_BY(mutex);
  int finished GUARDED_BY(mutex) = 0;
};

}  // namespace

Result<AuthTarget> check_auth_from_target(std::string_view text) {
  // The length bound is applied before parsing. "bob@[::1]:22" parses to login "bob", host "::1",
  // port 22 and passes; "-host" fails because a word may not start with "-".
  if (text.size() > kMaxAuthTargetBytes) return fail("destination SSH endpoint is too long");
  VEZ_TRY(AuthTarget target, parse_target(text));
  if (!plain_word(target.host, ".-:_") || (target.user && !plain_word(*target.user, ".-_"))) {
    return fail(std::string(kPlainAuthTargetError));
  }
  return target;
}

std::string format_auth_target(const AuthTarget& target) {
  std::string out;
  if (target.user) out += *target.user + "@";
  // A host holding ":" is bracketed again, so the output parses back to the same target: login
  // "bob", host "::1", port 22 gives "bob@[::1]:22".
  out += target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.port) out += ":" + std::to_string(*target.port);
  return out;
}

Result<ForwardSetup> run_forward_via_return_helper(const std::string& program,
                                                   const std::string& encoded_target,
                                                   const HelperRequest& request,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool()>& sender_gone) {
  const std::string body = write_helper_request(request);
  // The size is checked once here, before any helper is spawned.
  if (body.size() > kNamedMessageLimit) {
    return fail(std::string(kNamedMessageLabel) + " exceeds size limit");
  }
  Attempt first =
      attempt_helper(program, "--return-connect", encoded_target, body, deadline, sender_gone);
  if (first.setup) return std::move(*first.setup);
  // Only exit statuses 125 and 126 lead to the second, installing attempt; an unknown status
  // compares unequal to both, so its error is returned directly.
  if (first.exit_status != 125 && first.exit_status != 126) return fail(std::move(*first.error));
  Attempt second = attempt_helper(program, "--return-connect-install", encoded_target, body,
                                  deadline, sender_gone);
  if (second.setup) return std::move(*second.setup);
  return fail(std::move(*second.error));
}

Status relay_forwarded_copy(const Approved& approved, RunningReturnHelper& helper, int connection,
                            const std::function<bool()>& stopped) {
  // Approved goes to the sender before the relay starts; the socket timeouts are cleared
  // afterwards so that an idle copy does not make the relay reads fail.
  VEZ_TRY(write_frame(connection, write_destination_reply(DestinationReply(approved)),
                      kNamedMessageLimit, kNamedMessageLabel));
  VEZ_TRY(platform::clear_socket_timeouts(connection));
  // Each relay thread gets its own duplicate, so it can close its descriptor without closing
  // `connection`, which this function still shuts down afterwards.
  VEZ_TRY(platform::UniqueFd reading, platform::duplicate_cloexec(connection));
  VEZ_TRY(platform::UniqueFd writing, platform::duplicate_cloexec(connection));
  auto results = std::make_shared<RelayResults>();
  auto finish = [results](Result<uint64_t> result) {
    MutexLock lock(results->mutex);
    if (!results->first) results->first = std::move(result);
    ++results->finished;
  };
  platform::UniqueFd to_helper = std::move(helper.child().stdin_pipe);
  platform::UniqueFd from_helper = std::move(helper.child().stdout_pipe);
  std::vector<platform::Thread> threads;
  Result<platform::Thread> inbound = platform::start_thread(
      "vez-forward-in",
      [from = std::move(reading), to = std::move(to_helper), finish]() mutable {
        Result<uint64_t> r = relay_bytes(from.get(), to.get(), false);
        from.reset();
        to.reset();
        finish(std::move(r));
      });
  if (inbound) threads.push_back(std::move(*inbound));
  Result<platform::Thread> outbound = platform::start_thread(
      "vez-forward-out",
      [from = std::move(from_helper), to = std::move(writing), finish]() mutable {
        Result<uint64_t> r = relay_bytes(from.get(), to.get(), true);
        from.reset();
        to.reset();
        finish(std::move(r));
      });
  if (outbound) threads.push_back(std::move(*outbound));

  // Either direction's first report decides: end of data is success, a relay error is the outcome;
  // `stopped` is asked every 100 ms in between.
  Status outcome = [&]() -> Status {
    if (!inbound || !outbound) return fail("failed to spawn thread");
    for (;;) {
      {
        MutexLock lock(results->mutex);
        if (results->first) {
          if (!*results->first) return fail(results->first->error());
          return {};
        }
        if (results->finished == 2) return fail("relay ended without a result");
      }
      if (stopped()) return fail("return connection stopped during copy");
      platform::sleep_for(std::chrono::milliseconds(100));
    }
  }();
  ::shutdown(connection, SHUT_RDWR);
  (void)helper.reap();
  for (platform::Thread& thread : threads) thread.join();
  return outcome;
}

std::string format_forward_stderr_tail(const RunningReturnHelper& helper) { return helper.tail(); }

}  // namespace vez::destination
