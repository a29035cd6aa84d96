#include "destination/exec_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "destination/frames.h"
#include "destination/registry.h"
#include "destination/return_handoff.h"
#include "destination/state_files.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/unix_socket.h"

namespace vez::destination {
namespace {

constexpr int kPollSliceMs = 100;
constexpr std::chrono::seconds kCommandApproval{310};

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// The running program: killed with its whole group and reaped whatever ends
// the request.
class ExecChild {
 public:
  explicit ExecChild(platform::ChildProcess child) : child_(std::move(child)) {}
  ExecChild(const ExecChild&) = delete;
  ExecChild& operator=(const ExecChild&) = delete;
  ~ExecChild() {
    if (!child_.reaped()) {
      ::kill(-child_.pid(), SIGKILL);
      (void)child_.wait();
    }
  }

  platform::ChildProcess& process() { return child_; }

  // The wait status once the program has exited; none while it runs. An
  // exited program's group is killed first, so that what it left running
  // cannot hold the output pipes open.
  Result<std::optional<int>> try_wait() {
    if (child_.reaped()) return child_.status();
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail_last_os("wait for command");
    if (info.si_pid == 0) return std::optional<int>();
    ::kill(-child_.pid(), SIGKILL);
    VEZ_TRY(int status, child_.wait());
    return std::optional<int>(status);
  }

 private:
  platform::ChildProcess child_;
};

Error cancelled_error() {
  return Error("command cancelled: requester disconnected or receiving stopped");
}

Error ended_without_exit(Error cause) {
  return std::move(cause).wrap(Error(
      "command connection ended without an exit status; the command may have run; it will not "
      "be retried"));
}

}  // namespace

Status validate_exec_request(const ExecRequest& request) {
  if (request.argv.empty() || request.argv.size() > kMaxExecArguments ||
      request.argv.front().empty()) {
    return fail("exec requires a program and at most 256 arguments");
  }
  size_t total = 0;
  for (const std::string& arg : request.argv) {
    total += arg.size();
    if (arg.find('\0') != std::string::npos || total > kMaxExecArgumentBytes) {
      return fail("exec arguments contain NUL or exceed 16 KiB");
    }
  }
  if (request.cwd.empty() || request.cwd.size() > kMaxExecCwdBytes ||
      request.cwd.find('\0') != std::string::npos) {
    return fail("exec working directory must be 1 to 4096 bytes without NUL");
  }
  return {};
}

std::string exec_working_directory(std::string_view receiving_cwd, std::string_view requested) {
  if (requested.starts_with('/')) return std::string(requested);
  if (receiving_cwd.ends_with('/')) return std::string(receiving_cwd) + std::string(requested);
  return std::string(receiving_cwd) + "/" + std::string(requested);
}

Status run_approved_command(const std::vector<std::string>& argv, std::string_view cwd,
                            int connection, const CancellationProbe& cancelled,
                            const std::function<bool()>& stopped) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  options.new_session = true;
  options.cwd = std::string(cwd);
  if (cancelled()) return fail("command disconnected before execution");
  Result<platform::ChildProcess> spawned = platform::spawn_process(options);
  if (!spawned) return fail(std::move(spawned).error().context("start approved command"));
  ExecChild child(std::move(*spawned));
  std::array<platform::UniqueFd, 2> pipes{std::move(child.process().stdout_pipe),
                                          std::move(child.process().stderr_pipe)};
  for (platform::UniqueFd& pipe : pipes) VEZ_TRY(platform::set_nonblocking(pipe.get(), true));
  VEZ_TRY(platform::set_nonblocking(connection, true));

  std::string pending;  // frames not yet sent
  size_t sent = 0;
  bool exit_sent = false;
  size_t next_pipe = 0;  // the pipe tried first: the one that did not deliver last
  std::optional<int> status;
  std::array<unsigned char, kMaxCommandOutputPiece> chunk{};

  while (!stopped()) {
    if (exit_sent && sent == pending.size()) return {};
    if (cancelled()) return fail(cancelled_error());
    if (!status) {
      VEZ_TRY(std::optional<int> now, child.try_wait());
      status = now;
    }
    if (sent == pending.size()) {
      pending.clear();
      sent = 0;
      for (size_t attempt = 0; attempt < 2; ++attempt) {
        const size_t index = (next_pipe + attempt) % 2;
        if (!pipes[index]) continue;
        const ssize_t n = ::read(pipes[index].get(), chunk.data(), chunk.size());
        if (n > 0) {
          std::string bytes(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(n));
          Event event = index == 0 ? Event(StdoutPiece{std::move(bytes)})
                                   : Event(StderrPiece{std::move(bytes)});
          VEZ_TRY(write_exec_event_frame(pending, event));
          next_pipe = 1 - index;
          break;
        }
        if (n == 0) {
          pipes[index].reset();
          continue;
        }
        if (!would_block(errno)) return fail_last_os("read command output");
      }
      if (!pipes[0] && !pipes[1] && status && pending.empty()) {
        Exited exited;
        if (WIFSIGNALED(*status)) {
          exited.signal = WTERMSIG(*status);
        } else {
          exited.code = WEXITSTATUS(*status);
        }
        VEZ_TRY(write_exec_event_frame(pending, Event(exited)));
        exit_sent = true;
      }
    }
    while (sent < pending.size()) {
      const ssize_t n = ::send(connection, pending.data() + sent, pending.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return fail("command output connection closed");
      if (would_block(errno)) break;
      return fail_last_os("send command output");
    }
    if (exit_sent && sent == pending.size()) return {};

    std::array<pollfd, 3> fds{};
    size_t count = 0;
    const bool waiting = sent < pending.size();
    fds[count++] = pollfd{connection, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0};
    if (!waiting) {
      for (const platform::UniqueFd& pipe : pipes) {
        if (pipe) fds[count++] = pollfd{pipe.get(), POLLIN, 0};
      }
    }
    if (::poll(fds.data(), count, kPollSliceMs) < 0 && errno != EINTR) {
      return fail_last_os("wait for command output");
    }
  }
  return fail(cancelled_error());
}

Result<int> relay_exec_output(int connection, int out, int err) {
  for (;;) {
    Result<std::string> body = read_frame(connection, kNamedMessageLimit, kNamedMessageLabel);
    if (!body) return fail(ended_without_exit(std::move(body).error()));
    Result<Event> event = json::read_text<Event>(*body);
    if (!event) return fail(ended_without_exit(std::move(event).error()));
    if (auto* piece = std::get_if<StdoutPiece>(&*event)) {
      if (piece->bytes.size() > kMaxCommandOutputPiece) {
        return fail("oversized command output frame");
      }
      VEZ_TRY(platform::write_all(out, piece->bytes));
    } else if (auto* piece = std::get_if<StderrPiece>(&*event)) {
      if (piece->bytes.size() > kMaxCommandOutputPiece) {
        return fail("oversized command output frame");
      }
      VEZ_TRY(platform::write_all(err, piece->bytes));
    } else if (auto* exited = std::get_if<Exited>(&*event)) {
      if (exited->code && !exited->signal && *exited->code >= 0 && *exited->code <= 255) {
        return *exited->code;
      }
      if (exited->signal && !exited->code && *exited->signal >= 1 && *exited->signal <= 127) {
        print_stderr_line("vez: command terminated by signal " + std::to_string(*exited->signal));
        return 128 + *exited->signal;
      }
      return fail("invalid command exit status");
    } else {
      return fail("receiving machine: " + std::get<ReplyError>(*event).text);
    }
  }
}

Result<int> run_exec_command(std::string_view on, std::vector<std::string> argv,
                             std::string cwd, const std::vector<std::string>& command_line) {
  if (!on.starts_with('@')) return fail("receiver references require @NAME");
  const std::string name(on.substr(1));
  VEZ_TRY(validate_destination_name(name));
  ExecRequest request{std::move(argv), std::move(cwd)};
  VEZ_TRY(validate_exec_request(request));
  VEZ_TRY(Registration registration, resolve_verified_destination(name));
  VEZ_TRY(start_return_handoff(name, registration, HandoffKind::kCommand, command_line));
  print_stderr_line("vez: requesting command permission from @" + name +
                    "; approve on that machine with its desktop prompt or vez persist receive "
                    "pending");
  VEZ_TRY(ReturnExchange exchange,
          exchange_on_return_channel(registration, Message{std::move(request)}, kCommandApproval));
  if (!std::holds_alternative<Ready>(exchange.reply)) {
    return fail("unexpected command approval response");
  }
  // The output of a command may pause for as long as the program likes.
  VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
  return relay_exec_output(exchange.stream.get(), 1, 2);
}

}  // namespace vez::destination
