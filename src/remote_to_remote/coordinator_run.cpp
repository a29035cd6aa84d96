#include "remote_to_remote/coordinator_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "output/output.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace vez {
namespace {

constexpr size_t kRelayBlock = 65536;

// Relays the coordinator's standard output line by line, each made
// terminal-safe (tab and newline kept): a remote host's output must not
// drive this terminal. A failed write warns once (the output layer) and
// the relay goes on, so the coordinator never blocks.
class EscapedRelay {
 public:
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t end = pending_.rfind('\n');
    if (end == std::string::npos && pending_.size() < kRelayBlock) return;
    size_t cut = end == std::string::npos ? pending_.size() : end;
    print_human_line(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, end == std::string::npos ? cut : cut + 1);
  }
  void finish() {
    if (!pending_.empty()) print_human_line(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Ordinary coordinator output next to receipt lines: as it arrives, or
// line by line made terminal-safe when standard output is a terminal.
ReceiptLineRelay::Sink ordinary_output_sink(bool terminal) {
  if (!terminal) {
    return [](std::string_view bytes, bool line_end) -> Status {
      if (!bytes.empty()) VEZ_TRY(write_stdout_bytes(bytes));
      if (line_end) VEZ_TRY(write_stdout_bytes("\n"));
      return {};
    };
  }
  auto line = std::make_shared<std::string>();
  return [line](std::string_view bytes, bool line_end) -> Status {
    line->append(bytes);
    if (!line_end && line->size() < kRelayBlock) return {};
    std::string shown = render_terminal_safe_text(*line);
    line->clear();
    if (line_end) shown += '\n';
    return write_stdout_bytes(shown);
  };
}

// The attached coordinator's two pipes while it runs: the manifest goes in
// as the pipe takes it, so that relaying the output never waits behind the
// rest of the manifest; the output goes to the receipt relay, the escaped
// relay or straight to standard output.
class AttachedPipes {
 public:
  AttachedPipes(platform::ChildProcess& child, std::string_view manifest, bool terminal,
                std::optional<RelayedReceiptCapture>& capture)
      : input_(std::move(child.stdin_pipe)),
        output_(std::move(child.stdout_pipe)),
        manifest_(manifest) {
    if (const int flags = ::fcntl(input_.get(), F_GETFL); flags >= 0) {
      ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
    }
    if (capture) {
      receipts_.emplace(*capture, ordinary_output_sink(terminal));
    } else if (terminal) {
      escaped_.emplace();
    }
  }

  // Feeds and relays until the output has ended and the manifest is in
  // (or cannot go in). The relay's first failure.
  Status pump() {
    while (output_ || feeding()) {
      pollfd fds[2];
      nfds_t count = 0;
      int out_at = -1, in_at = -1;
      if (output_) {
        out_at = static_cast<int>(count);
        fds[count++] = {output_.get(), POLLIN, 0};
      }
      if (feeding()) {
        in_at = static_cast<int>(count);
        fds[count++] = {input_.get(), POLLOUT, 0};
      }
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        relayed_ = fail(Error::last_os().context("read remote coordinator output"));
        output_.reset();
        input_.reset();
        break;
      }
      if (in_at >= 0 && fds[in_at].revents != 0) feed_manifest();
      if (out_at >= 0 && fds[out_at].revents != 0) relay_output();
    }
    if (receipts_ && receipts_->output_error())
      warn_human_output_failed(*receipts_->output_error());
    return std::move(relayed_);
  }

  // Ends the coordinator's input (after ssh has ended).
  void close_input() { input_.reset(); }
  std::optional<Error>& feed_error() { return feed_error_; }

 private:
  bool feeding() const { return input_ && !feed_error_ && fed_ < manifest_.size(); }

  void feed_manifest() {
    const size_t want = std::min(manifest_.size() - fed_, kRelayBlock);
    const ssize_t n = ::write(input_.get(), manifest_.data() + fed_, want);
    if (n > 0) {
      fed_ += static_cast<size_t>(n);
    } else if (n == 0) {
      feed_error_ = Error::io(ErrorKind::kWriteZero, "failed to write whole buffer");
    } else if (errno != EINTR && errno != EAGAIN) {
      feed_error_ = Error::last_os();
    }
  }

  void relay_output() {
    const ssize_t got = ::read(output_.get(), block_.data(), block_.size());
    if (got < 0 && errno == EINTR) return;
    Status step;
    if (got < 0) {
      step = fail(Error::last_os().context("read remote coordinator output"));
    } else if (got == 0) {
      if (receipts_) step = receipts_->finish();
      if (escaped_) escaped_->finish();
    } else {
      const std::string_view bytes(block_.data(), static_cast<size_t>(got));
      if (receipts_) step = receipts_->feed(bytes);
      if (escaped_) escaped_->feed(bytes);
    }
    // Closed when the relay ends, so a coordinator that goes on writing
    // meets a broken pipe instead of blocking.
    if (got <= 0 || !step) output_.reset();
    if (!step) {
      relayed_ = std::move(step);
      input_.reset();
    }
  }

  platform::UniqueFd input_, output_;
  std::string_view manifest_;
  size_t fed_ = 0;
  std::optional<Error> feed_error_;
  Status relayed_;
  std::optional<ReceiptLineRelay> receipts_;
  std::optional<EscapedRelay> escaped_;
  std::vector<char> block_ = std::vector<char>(kRelayBlock);
};

}  // namespace

Result<CoordinatorRun> run_attached_coordinator(const std::vector<std::string>& argv,
                                                bool expect_receipt, std::string_view manifest) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const bool piped = terminal || expect_receipt;
  options.stdout_mode = piped ? platform::StdioMode::kPipe : platform::StdioMode::kInherit;
  options.stderr_mode = platform::StdioMode::kInherit;
  VEZ_TRY_CTX(platform::ChildProcess child, platform::spawn_process(options),
              fmt::format("spawn {}", argv.front()));
  CoordinatorRun run;
  if (expect_receipt) run.capture.emplace();
  AttachedPipes pipes(child, manifest, terminal, run.capture);
  Status relayed = pipes.pump();
  VEZ_TRY_CTX(run.status, child.wait(), fmt::format("wait for {}", argv.front()));
  pipes.close_input();
  if (pipes.feed_error() && platform::exit_code_of(run.status) == 0) {
    return fail(std::move(*pipes.feed_error()).context("send mapping to remote coordinator"));
  }
  if (!relayed) return fail(std::move(relayed).error());
  if (run.capture && run.capture->state == RelayedReceiptCapture::State::kNone) run.capture.reset();
  return run;
}

Result<int> run_detached_launch(const std::vector<std::string>& argv, std::string& captured) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kInherit;
  VEZ_TRY_CTX(platform::ChildProcess child, platform::spawn_process(options),
              fmt::format("spawn {}", argv.front()));
  platform::UniqueFd out = std::move(child.stdout_pipe);
  char block[4096];
  while (true) {
    ssize_t got = ::read(out.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (captured.size() < kRelayBlock) captured.append(block, static_cast<size_t>(got));
  }
  return with_context(child.wait(), fmt::format("wait for {}", argv.front()));
}

}  // namespace vez
