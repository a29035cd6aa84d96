/*
 * Runs the receiving machine's side of a return connection. run_return_connection builds a shared
 * context with one fresh secret and starts a private broker, whose socket the SSH remote forward
 * exposes on the server; ReturnConnection::run then repeats attempts until stopped. Each attempt
 * spawns ssh running the server's --destination-register helper and sends the secret as the first
 * stdin frame. Two threads collect the helper's reply and the tail of ssh's stderr while the
 * attempt polls for exit, Ready or the 30-second limit. Afterwards the ssh group is killed and
 * reaped and transfers are stopped; run then fails on a refusal status or waits for ReturnBackoff.
 */
#include "destination/return_connection.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/json_text.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "base/value_text.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "destination/return_dispatch.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vez::destination {
namespace {

// Interval between checks for the child's exit, the Ready reply and the stop flag.
constexpr std::chrono::milliseconds kAttemptPoll{50};
// Granularity at which the back-off wait notices the stop flag.
constexpr std::chrono::milliseconds kBackoffStep{100};
// An attempt that shows no Ready within 30 seconds is ended and retried.
constexpr std::chrono::seconds kReadyWithin{30};
// Only the last 8192 bytes of ssh's stderr are kept for the status text.
constexpr size_t kStderrTail = 8192;
constexpr std::chrono::seconds kConnectionTimeout{10};
// Matches the helper's reconnect status, so exits with it are retried, not treated as refusals.
constexpr int kReconnectStatus = 75;

// What the reply reader of one attempt found: one reply or the error of
// reading it.
struct ReplySlot {
  Mutex mu;
  // Written once by the reply thread and read by the attempt loop, always under mu.
  std::optional<Result<DestinationReply>> value GUARDED_BY(mu);
};

// The last bytes the SSH process wrote to its standard error.
struct StderrTail {
  Mutex mu;
  std::string bytes GUARDED_BY(mu);
};

void read_named_destination_messages_thread(platform::UniqueFd fd, ReplySlot& slot) {
  // With no deadline, the read returns when one frame arrives or the pipe ends or fails; either
  // outcome is stored.
  Result<DestinationReply> result = [&]() -> Result<DestinationReply> {
    VEZ_TRY(std::string body,
            read_descriptor_frame(fd.get(), std::nullopt, kNamedMessageLimit, kNamedMessageLabel));
    return json::read_text<DestinationReply>(body);
  }();
  MutexLock lock(slot.mu);
  slot.value = std::move(result);
}

void capture_return_ssh_stderr_tail(platform::UniqueFd fd, StderrTail& tail) {
  std::array<char, 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(tail.mu);
    tail.bytes.append(buffer.data(), static_cast<size_t>(n));
    // Keeps a sliding window: after 9000 bytes in total, the first 808 are dropped.
    if (tail.bytes.size() > kStderrTail) tail.bytes.erase(0, tail.bytes.size() - kStderrTail);
  }
}

// Kills the SSH process's group, closes its standard input and reaps it.
void kill_return_ssh_process_group(platform::ChildProcess& child) {
  // Signals the whole group (negative pid) only while unreaped, because after reaping the pid may
  // belong to another process.
  if (!child.reaped()) ::kill(-child.pid(), SIGKILL);
  child.stdin_pipe.reset();
  (void)child.wait();
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
}

// Whether the child has ended, without reaping it.
Result<bool> child_ended(const platform::ChildProcess& child) {
  if (child.reaped()) return true;
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child waitable so child.wait() can still read its status; si_pid stays 0
    // while it runs.
    rc = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail_last_os("wait for receiving SSH connection");
  return info.si_pid != 0;
}

// Sleeps `total` in 100 ms steps, ending early when `stopped` is set.
void wait_unless_stopped(std::chrono::nanoseconds total, const std::atomic<bool>& stopped) {
  const auto end = std::chrono::steady_clock::now() + total;
  while (!stopped.load() && std::chrono::steady_clock::now() < end) {
    platform::sleep_for(kBackoffStep);
  }
}

struct AttemptEnd {
  bool online = false;
  // Set only when the child had exited before the kill; otherwise it stays empty.
  std::optional<int> status;  // none: killed while still running
  std::string tail;
};

class ReturnConnection {
 public:
  ReturnConnection(const ReturnConnectionInputs& inputs,
                   std::shared_ptr<ReturnConnectionContext> context,
                   mapping::PrivateBroker broker)
      : inputs_(inputs), context_(std::move(context)), broker_(std::move(broker)) {}

  Status run() {
    const std::atomic<bool>& stopped = *inputs_.stopped;
    ReturnBackoff backoff;
    while (!stopped.load()) {
      const auto started = std::chrono::steady_clock::now();
      VEZ_TRY(AttemptEnd end, attempt());
      if (stopped.load()) break;
      std::string text(trim_white_space(utf8_lossy(end.tail)));
      if (text.empty()) text = "return connection closed or did not become ready";
      // Exit codes 1 to 127 other than 75 are a refusal by the helper. Status 0, 75, codes above
      // 127 (such as ssh's own 255), deaths by signal and killed attempts are all retried.
      if (end.status && WIFEXITED(*end.status)) {
        const int code = WEXITSTATUS(*end.status);
        if (code >= 1 && code <= 127 && code != kReconnectStatus) {
          return fail("server rejected return connection: " + text + "; run vez persist connect " +
                      quote_shell_word(format_endpoint_record(inputs_.server.endpoint)) +
                      " on the receiving machine to retry");
        }
      }
      inputs_.state->set(ConnectionState{"reconnecting", text, std::nullopt});
      // Passes whether Ready was seen and how long the attempt lasted, which lets a long online
      // attempt reset the delay.
      wait_unless_stopped(backoff.next(end.online, std::chrono::steady_clock::now() - started),
                          stopped);
    }
    return {};
  }

 private:
  Result<AttemptEnd> attempt() {
    // A new random server-side path for each attempt, so an old socket the helper has not yet
    // removed never blocks the forward.
    const std::string remote_socket = "/tmp/vez-return-" + new_random_token() + ".sock";
    platform::SpawnOptions options;
    options.argv.push_back(inputs_.ssh_program.empty() ? "ssh" : inputs_.ssh_program);
    for (std::string& arg :
         return_ssh_arguments(inputs_.server.endpoint, remote_socket, broker_.socket_path(),
                              return_register_command(inputs_.server.program,
                                                      inputs_.profile.name, remote_socket))) {
      options.argv.push_back(std::move(arg));
    }
    options.env = platform::current_environment();
    options.stdin_mode = platform::StdioMode::kPipe;
    options.stdout_mode = platform::StdioMode::kPipe;
    options.stderr_mode = platform::StdioMode::kPipe;
    // A new session makes ssh a group leader, so kill(-pid) reaches ssh and anything it started.
    options.new_session = true;
    Result<platform::ChildProcess> spawned = platform::spawn_process(options);
    if (!spawned) return fail(std::move(spawned).error().context("start receiving SSH connection"));
    platform::ChildProcess child = std::move(*spawned);
    // The secret travels as the first frame on the helper's standard input;
    // a failed write shows as an attempt that never becomes ready.
    std::string frame;
    if (append_frame(frame, json_string(context_->secret), kNamedMessageLimit,
                     kNamedMessageLabel)) {
      (void)platform::write_all(child.stdin_pipe.get(), frame);
    }
    inputs_.state->set(
        ConnectionState{"connecting", std::nullopt, static_cast<uint32_t>(child.pid())});

    auto slot = std::make_shared<ReplySlot>();
    auto tail = std::make_shared<StderrTail>();
    // Each thread owns its pipe end and shares its slot through shared_ptr, so the slot outlives
    // whichever side finishes last.
    Result<platform::Thread> reader = platform::start_thread(
        "vez-return-reply", [fd = std::move(child.stdout_pipe), slot]() mutable {
          read_named_destination_messages_thread(std::move(fd), *slot);
        });
    Result<platform::Thread> errors = platform::start_thread(
        "vez-return-err", [fd = std::move(child.stderr_pipe), tail]() mutable {
          capture_return_ssh_stderr_tail(std::move(fd), *tail);
        });

    AttemptEnd end;
    const auto started = std::chrono::steady_clock::now();
    // Ends on stop, child exit, or 30 seconds without Ready; once online, only exit or stop end
    // it.
    Status waited = [&]() -> Status {
      while (!inputs_.stopped->load()) {
        VEZ_TRY(bool ended, child_ended(child));
        if (ended) break;
        if (!end.online) {
          MutexLock lock(slot->mu);
          // A read error or a non-Ready reply leaves online false, so the attempt ends at the
          // 30-second limit or when ssh exits.
          if (slot->value && *slot->value && std::holds_alternative<Ready>(**slot->value)) {
            end.online = true;
            inputs_.state->set_phase("online");
          }
        }
        if (!end.online && std::chrono::steady_clock::now() - started >= kReadyWithin) break;
        platform::sleep_for(kAttemptPoll);
      }
      return {};
    }();
    // Checked again after the loop so that an exit status is collected only from a child that
    // really ended.
    Result<bool> ended = child_ended(child);
    inputs_.state->set_ssh_pid(std::nullopt);
    if (ended && *ended) {
      // The group goes first, then the exit status is read.
      ::kill(-child.pid(), SIGKILL);
      if (Result<int> status = child.wait()) end.status = *status;
    }
    // Closing the pipes and killing the group end both reader threads' reads, so the joins below
    // return.
    kill_return_ssh_process_group(child);
    if (reader) reader->join();
    if (errors) errors->join();
    // Ends transfers tied to this connection before the next attempt or the return.
    stop_return_transfers(*context_);
    // Errors are reported only after cleanup, so no child or thread is left running.
    if (!waited) return fail(std::move(waited).error());
    if (!ended) return fail(std::move(ended).error());
    {
      MutexLock lock(tail->mu);
      end.tail = tail->bytes;
    }
    return end;
  }

  const ReturnConnectionInputs& inputs_;
  std::shared_ptr<ReturnConnectionContext> context_;
  mapping::PrivateBroker broker_;
};

}  // namespace

std::chrono::seconds ReturnBackoff::next(bool online, std::chrono::nanoseconds attempt_age) {
  // Delays double and cap at 30 s (twice min(delay, 15 s)). From 1 s the waits run 1, 2, 4, 8, 16,
  // 30, 30 and so on; an attempt that was online for at least 60 seconds resets the next wait to 1
  // s.
  if (online && attempt_age >= std::chrono::seconds(60)) delay_ = std::chrono::seconds(1);
  const std::chrono::seconds wait = delay_;
  delay_ = 2 * std::min(delay_, std::chrono::seconds(15));
  return wait;
}

std::string return_register_command(std::string_view program, std::string_view name,
                                    std::string_view socket) {
  // The program is inserted unquoted; the three arguments are quoted because ssh passes the
  // command to the remote shell.
  return std::string(program) + " " + quote_shell_word("--destination-register") + " " +
         quote_shell_word(name) + " " + quote_shell_word(socket);
}

std::vector<std::string> return_ssh_arguments(const EndpointRecord& endpoint,
                                              std::string_view remote_socket,
                                              std::string_view broker_socket,
                                              std::string_view remote_command) {
  // Turns off agent and X11 forwarding and prompts, and bypasses connection sharing, so each
  // attempt is its own ssh connection with its own forward.
  std::vector<std::string> args = {
      "-a", "-x", "-T", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o",
      "PermitLocalCommand=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", "ControlMaster=no", "-o",
      "ControlPath=none"};
  if (endpoint.user) {
    args.emplace_back("-l");
    args.push_back(*endpoint.user);
  }
  if (endpoint.port) {
    args.emplace_back("-p");
    args.push_back(std::to_string(*endpoint.port));
  }
  // ExitOnForwardFailure makes ssh exit when the remote socket cannot be created. Bind mask 0177
  // gives the socket mode 0600, which the helper's check of group and other bits requires.
  for (std::string_view word : {"-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindMask=0177",
                                "-R"}) {
    args.emplace_back(word);
  }
  args.push_back(std::string(remote_socket) + ":" + std::string(broker_socket));
  // "--" ends the options, so a host starting with "-" is not read as one.
  args.emplace_back("--");
  args.push_back(endpoint.host);
  args.emplace_back(remote_command);
  return args;
}

Status run_return_connection(const ReturnConnectionInputs& inputs) {
  // The identity key is loaded first, so a missing key fails before any broker or ssh process
  // exists.
  VEZ_TRY(crypto::Ed25519PrivateKey key, load_receiver_identity_key());
  auto context =
      std::make_shared<ReturnConnectionContext>(*inputs.stopped, *inputs.approvals, std::move(key));
  const Settings& profile = inputs.profile;
  context->profile_name = profile.name;
  context->label = format_endpoint_record(inputs.server.endpoint) + " (receiving profile @" +
                   profile.name + ")";
  context->cwd = profile.cwd;
  context->root = profile.root;
  context->auto_approve_root = profile.auto_approve_root;
  // One secret per call, reused by every attempt; the helper compares it to tell a previous
  // attempt's lock from another connection's.
  context->secret = new_random_token();
  context->max_bytes = profile.max_bytes;
  context->max_entries = profile.max_entries;
  context->max_delete = profile.max_delete;
  context->notifications = profile.notifications;
  context->prompts = inputs.prompts;
  context->storage = inputs.storage;
  context->grants = inputs.grants;
  context->server_host = inputs.server.endpoint.host;
  context->server_port = inputs.server.endpoint.port;
  if (!inputs.ssh_program.empty()) context->ssh_program = inputs.ssh_program;
  context->helper_program = inputs.helper_program;

  mapping::PrivateBrokerConfig config{.directory_prefix = "vez-return-",
                                      .socket_name = "r",
                                      .listener_thread_name = "vez-return-listener",
                                      .connection_thread_name = "vez-return-client",
                                      .connection_slots = inputs.connection_slots,
                                      .connection_timeout = kConnectionTimeout};
  // Prepared reply the broker sends when all connection slots are in use; if it cannot be framed,
  // no busy reply is set.
  std::string busy;
  if (append_frame(busy, write_destination_reply(ReplyError{std::string(kReturnBusyText)}),
                   kNamedMessageLimit, kNamedMessageLabel)) {
    config.busy_reply = std::move(busy);
  }
  VEZ_TRY(mapping::PrivateBroker broker,
          mapping::start_private_broker(
              config,
              [context](mapping::TrackedConnection connection,
                        const std::shared_ptr<mapping::PrivateBrokerConnections>&) {
                serve_named_destination_connection(*context, connection.fd());
              },
              mapping::PrivateBrokerOptions{}));
  // Set after the broker starts, since the broker creates its connection set.
  context->connections = broker.connections();
  ReturnConnection connection(inputs, context, std::move(broker));
  Status result = connection.run();
  // Stops any transfers still running even when run returns an error.
  stop_return_transfers(*context);
  return result;
}

}  // namespace vez::destination
