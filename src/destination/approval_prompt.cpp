#include "destination/approval_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vez::destination {
namespace {

using namespace std::chrono_literals;

// How long the readers go on after the prompt's process group has ended.
// What the prompt wrote before it ended is already in the pipes, so this is
// only the time to take it out; a descendant that left the group (a daemon
// it started) may keep the pipes open for as long as it lives, and nobody
// waits for it.
constexpr auto kDrainGrace = 250ms;

struct Kept {
  std::string bytes;
};

// Reads `fd` to its end, keeping the first 4,096 bytes; sets `activity`
// after every non-empty read when given. Once `ended` (the read end of a
// pipe whose writer closes when the prompt's group has ended) reports end
// of stream, it reads on for kDrainGrace at most.
void read_prompt_output_capped(platform::UniqueFd fd, int ended, Kept& kept,
                               std::atomic<bool>* activity) {
  std::array<char, 1024> buffer{};
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {ended, POLLIN, 0}};
    int timeout = -1;
    if (drain_until) {
      const auto left = *drain_until - std::chrono::steady_clock::now();
      if (left <= 0ms) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int ready = ::poll(fds, drain_until ? 1 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!drain_until && fds[1].revents != 0) {
      drain_until = std::chrono::steady_clock::now() + kDrainGrace;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (activity) activity->store(true);
    if (kept.bytes.size() < kPromptOutputCap) {
      const size_t room = kPromptOutputCap - kept.bytes.size();
      kept.bytes.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
    }
  }
}

class ProgramPrompt final : public ApprovalPrompt {
 public:
  explicit ProgramPrompt(platform::ChildProcess child) : child_(std::move(child)) {}
  ~ProgramPrompt() override { dispose(); }

  Status start_readers() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_last_os("create pipe");
    group_ended_ = std::make_shared<platform::UniqueFd>(fds[0]);
    group_alive_ = platform::UniqueFd(fds[1]);
    auto out = start_reader("vez-prompt-out", std::move(child_.stdout_pipe), out_, nullptr);
    if (!out) return fail(std::move(out).error());
    out_thread_ = std::move(*out);
    auto err = start_reader("vez-prompt-err", std::move(child_.stderr_pipe), err_, &activity_);
    if (!err) return fail(std::move(err).error());
    err_thread_ = std::move(*err);
    return {};
  }

  bool reported_error() const override { return activity_.load(); }

  Result<Poll> poll() override {
    if (!child_.reaped()) {
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info,
                      WEXITED | WNOHANG | WNOWAIT);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return fail_last_os("wait for desktop prompt");
      if (info.si_pid == 0) return Poll{};
      end_child();
    }
    join_readers();
    const int status = *child_.status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail("desktop prompt exited " + platform::describe_wait_status(status) + ": " +
                  utf8_lossy(err_->bytes));
    }
    Poll result;
    result.ended = true;
    if (out_->bytes == "allow\n") result.answer = true;
    if (out_->bytes == "deny\n") result.answer = false;
    return result;
  }

  void dispose() override {
    if (child_.pid() > 0 && !child_.reaped()) end_child();
    join_readers();
  }

 private:
  Result<platform::Thread> start_reader(std::string role, platform::UniqueFd fd,
                                        const std::shared_ptr<Kept>& kept,
                                        std::atomic<bool>* activity) {
    return platform::start_thread(
        std::move(role), [fd = std::move(fd), ended = group_ended_, kept, activity]() mutable {
          read_prompt_output_capped(std::move(fd), ended->get(), *kept, activity);
        });
  }

  // Kills the prompt's group, reaps the prompt and tells the readers that
  // nothing of the group writes any more.
  void end_child() {
    ::kill(-child_.pid(), SIGKILL);
    (void)child_.wait();
    group_alive_.reset();
  }

  void join_readers() {
    if (out_thread_.joinable() && !out_thread_.join()) out_->bytes.clear();
    if (err_thread_.joinable() && !err_thread_.join()) err_->bytes.clear();
  }

  platform::ChildProcess child_;
  // The readers' signal that the group has ended: closing the write end
  // gives the shared read end its end of stream.
  std::shared_ptr<platform::UniqueFd> group_ended_;
  platform::UniqueFd group_alive_;
  std::shared_ptr<Kept> out_ = std::make_shared<Kept>();
  std::shared_ptr<Kept> err_ = std::make_shared<Kept>();
  std::atomic<bool> activity_{false};
  platform::Thread out_thread_;
  platform::Thread err_thread_;
};

}  // namespace

Result<std::unique_ptr<ApprovalPrompt>> ProgramPromptStarter::start(
    const PendingApproval& approval) {
  std::string program;
  if (program_) {
    program = *program_;
  } else if (const char* value = std::getenv(kApprovalPromptVariable.data());
             value != nullptr && *value != '\0') {
    program = value;
  } else {
    return fail(Error("VEZ_APPROVAL_PROMPT is not set").context("start desktop approval prompt"));
  }
  if (!program.starts_with('/')) {
    return fail(Error("VEZ_APPROVAL_PROMPT must be an absolute path")
                    .context("start desktop approval prompt"));
  }
  platform::SpawnOptions options;
  options.argv = {program,
                  "--",
                  approval_dialog_body(approval),
                  std::to_string(kApprovalLifetimeSeconds),
                  std::string(approval_dialog_title(approval.summary.details)),
                  format_approval_details(approval.summary)};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  options.new_session = true;
  Result<platform::ChildProcess> child = platform::spawn_process(options);
  if (!child) return fail(std::move(child).error().context("start desktop approval prompt"));
  auto prompt = std::make_unique<ProgramPrompt>(std::move(*child));
  // A reader that cannot start leaves the prompt to be disposed of: its
  // group is killed and reaped.
  VEZ_TRY(prompt->start_readers());
  return std::unique_ptr<ApprovalPrompt>(std::move(prompt));
}

}  // namespace vez::destination
