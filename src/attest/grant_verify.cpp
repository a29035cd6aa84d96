// The verifier child is started by fork and exec rather than the common
// spawn helper because it needs three things that helper does not give: a
// process group of its own (so a timeout kills whatever it started), its
// two inputs at chosen descriptor numbers, and an empty environment. Only
// async-signal-safe calls run between fork and exec; a failure there is
// sent back through a close-on-exec pipe, so a missing program is a spawn
// error and never a child that exits 127.
#include "attest/grant_verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "attest/grant_envelope.h"
#include "attest/namespaces.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "fsops/private_state.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/threads.h"
#include "wire/validators.h"

namespace vez::attest {
namespace {

using platform::retry_eintr;
using platform::UniqueFd;

// Reserved snapshot descriptors are duplicated to this number or higher, which keeps them clear of
// the standard streams and of the low numbers that the pipes usually take.
constexpr int kLowestReservedFd = 64;
// This is the cap on what is kept from each of the child's stdout and stderr; reading stops one
// byte past it.
constexpr size_t kCapturedBytes = 4'096;
// This is counted in UTF-8 characters, not bytes, by trimmed_failure_text.
constexpr size_t kFailureTextChars = 4'096;
constexpr uint64_t kAllowedSignersLimit = 1'048'576;
// This is the longest sleep between two polls of the child, 10 ms.
constexpr long kPollNanos = 10'000'000;

// One started verifier. The three pipes are the parent's ends; the child's ends close when
// spawn_verifier returns. Once reaped is true, status holds the raw waitpid status and the pid
// must not be waited on again.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// diagnostics is the capped stderr text; status is the raw wait status, so zero means a normal
// exit with code 0.
struct Outcome {
  std::string diagnostics;
  int status = 0;
};

// Kills the verifier's whole process group, so programs it started die too, then blocks until the
// child itself is reaped so no zombie is left behind.
void kill_verifier_child(Child& child) {
  ::kill(-child.pid, SIGKILL);
  if (!child.reaped) ::kill(child.pid, SIGKILL);
  child.stdin_pipe.reset();
  if (!child.reaped) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(child.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Only a successful wait is recorded; on any other error reaped stays false.
    if (r == child.pid) {
      child.reaped = true;
      child.status = status;
    }
  }
}

// Closes [first, last] in a forked child, keeping `keep`. Async-signal-safe.
void close_range_or_loop(unsigned first, unsigned last, int keep) {
  // When keep lies inside the range, the range is split around it. For example, [3, 63] with keep
  // 10 closes [3, 9] and [11, 63].
  if (keep >= 0 && static_cast<unsigned>(keep) >= first && static_cast<unsigned>(keep) <= last) {
    if (static_cast<unsigned>(keep) > first) close_range_or_loop(first, keep - 1, -1);
    if (static_cast<unsigned>(keep) < last) close_range_or_loop(keep + 1, last, -1);
    return;
  }
  // close_range closes the whole span in one call. Where that call fails, the loop below closes
  // one number at a time, only up to 65,535, so an unbounded last such as ~0U stays finite.
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  const unsigned limit = last < 65'536 ? last : 65'535;
  for (unsigned fd = first; fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

// Starts the verifier. `reserved` pairs each snapshot descriptor with the
// number the child finds it at.
Result<Child> spawn_verifier(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<int, int>>& reserved) {
  // All four pipes are close-on-exec; the child's ends reach its standard streams only through
  // dup2, which clears that flag on the copy.
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd err_read(err[0]), err_write(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd report_read(report[0]), report_write(report[1]);

  // argv and envp are built before fork because the child must not allocate; words keeps alive the
  // strings that the argv pointers refer to.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  std::vector<int> targets;
  for (const auto& pair : reserved) targets.push_back(pair.second);
  // The targets are sorted so the child can close the gaps between reserved numbers in one
  // ascending pass.
  std::sort(targets.begin(), targets.end());
  const int child_in = in_read.get(), child_out = out_write.get(), child_err = err_write.get();
  const int report_fd = report_write.get();

  pid_t pid = ::fork();
  if (pid < 0) return fail_last_os();
  if (pid == 0) {
    // Sends errno up the report pipe and exits. The parent turns that into a spawn error, so the
    // 127 is never judged as a verifier result.
    auto die = [&](int code) {
      ssize_t ignored = ::write(report_fd, &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    };
    // A group of its own lets kill_verifier_child reach every descendant with one signal.
    if (::setpgid(0, 0) != 0) die(errno);
    // dup2 onto the reserved number yields a copy without close-on-exec, so only these numbers
    // keep the snapshots open past exec.
    for (const auto& [from, to] : reserved) {
      int r;
      do {
        r = ::dup2(from, to);
      } while (r < 0 && errno == EINTR);
      if (r < 0) die(errno);
    }
    if (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) {
      die(errno);
    }
    // Nothing else of ours reaches the child, not even a descriptor some
    // library opened without close-on-exec (the report pipe closes at exec).
    unsigned next = 3;
    // Example: targets {64, 65} close [3, 63], skip both, then close [66, top]. The report pipe is
    // spared each time so a later failure can still be reported.
    for (int target : targets) {
      if (static_cast<unsigned>(target) > next) close_range_or_loop(next, target - 1, report_fd);
      next = static_cast<unsigned>(target) + 1;
    }
    close_range_or_loop(next, ~0U, report_fd);
    // Signal dispositions and the mask are inherited across exec; resetting them gives the
    // verifier default handling whatever the parent had set.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp);
    die(errno);
  }
  // The parent's copy of the write end must close first; otherwise the read below never sees end
  // of file after a successful exec and blocks.
  report_write.reset();
  Child child;
  child.pid = pid;
  int code = 0;
  ssize_t got;
  do {
    // Zero bytes means exec succeeded and closed the write end; a full int is the errno from a
    // step that failed before exec.
    got = ::read(report_read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // The failed child has exited with 127; it is reaped before the error is returned.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_os(code);
  }
  // The parent keeps only its own pipe ends. in_read, out_write and err_write close when this
  // function returns, so the child's exit brings both readers to end of file.
  child.stdin_pipe = std::move(in_write);
  child.stdout_pipe = std::move(out_read);
  child.stderr_pipe = std::move(err_read);
  return child;
}

// Reads until end of file or until it holds one byte more than kCapturedBytes, then keeps
// kCapturedBytes. For example, 10,000 bytes written yields the first 4,096. It owns the descriptor
// and closes it on return.
Result<std::string> read_verifier_pipe_capped(UniqueFd pipe) {
  std::string out;
  char buf[kCapturedBytes + 1];
  while (out.size() <= kCapturedBytes) {
    ssize_t got = ::read(pipe.get(), buf, kCapturedBytes + 1 - out.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_last_os();
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  if (out.size() > kCapturedBytes) out.resize(kCapturedBytes);
  return out;
}

// Strict ordering of two normalized timespecs.
bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Feeds message to the child's stdin and drains stdout and stderr on worker threads. It polls for
// exit until the deadline; on a timeout or a poll failure the child is killed and reaped. The
// outcome carries the stderr text and the wait status; stdout is only drained.
Result<Outcome> run_sshsig_verifier(Child& child, std::string message,
                                    std::chrono::milliseconds limit) {
  if (child.pid < 0) return fail("SSHSIG verifier process ID is out of range");
  struct timespec deadline = monotonic_now();
  const int64_t ms = limit.count();
  // Example: now {100 s, 900,000,000 ns} and a limit of 1,500 ms give {101, 1,400,000,000}, which
  // is normalized below to {102, 400,000,000}.
  if (__builtin_add_overflow(deadline.tv_sec, ms / 1000, &deadline.tv_sec)) {
    return fail("SSHSIG verifier timeout overflow");
  }
  deadline.tv_nsec += (ms % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    deadline.tv_sec += 1;
  }
  if (!child.stdin_pipe) return fail("SSHSIG verifier stdin unavailable");
  if (!child.stdout_pipe) return fail("SSHSIG verifier stdout unavailable");
  if (!child.stderr_pipe) return fail("SSHSIG verifier stderr unavailable");

  // Each worker owns its pipe end; results come back through these cells,
  // read only after the worker was joined.
  auto input_result = std::make_shared<Status>();
  // These cells are shared so a detached worker still writes into a live cell after this function
  // returns.
  auto output_result = std::make_shared<Result<std::string>>();
  auto diag_result = std::make_shared<Result<std::string>>();
  auto input_fd = std::make_shared<UniqueFd>(std::move(child.stdin_pipe));
  auto input = platform::start_thread(
      "vez-sshsig-input", [input_fd, input_result, message = std::move(message)] {
        // A child that exits without reading makes the write fail with
        // EPIPE; the signal stays blocked on this thread and ends with it.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        *input_result = platform::write_all(input_fd->get(), message);
        // Closing stdin right after the write gives the verifier its end of file.
        input_fd->reset();
      });
  // On each failed start, the workers already running are joined after the kill, since killing the
  // child ends their pipes.
  if (!input) {
    kill_verifier_child(child);
    return fail("start SSHSIG verifier input worker");
  }
  auto out_fd = std::make_shared<UniqueFd>(std::move(child.stdout_pipe));
  auto output = platform::start_thread("vez-sshsig-output", [out_fd, output_result] {
    *output_result = read_verifier_pipe_capped(std::move(*out_fd));
  });
  if (!output) {
    kill_verifier_child(child);
    input->join();
    return fail("start SSHSIG verifier output worker");
  }
  auto err_fd = std::make_shared<UniqueFd>(std::move(child.stderr_pipe));
  auto diagnostic = platform::start_thread("vez-sshsig-diagnostic", [err_fd, diag_result] {
    *diag_result = read_verifier_pipe_capped(std::move(*err_fd));
  });
  if (!diagnostic) {
    kill_verifier_child(child);
    input->join();
    output->join();
    return fail("start SSHSIG verifier diagnostic worker");
  }
  auto join_all = [&] {
    input->join();
    output->join();
    diagnostic->join();
  };

  for (;;) {
    int status = 0;
    // The wait is nonblocking so the loop can watch the deadline; a child reaped here needs no
    // kill_verifier_child afterwards.
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Error e = Error::last_os("poll SSHSIG verifier");
      kill_verifier_child(child);
      join_all();
      return fail(std::move(e));
    }
    if (r == child.pid) {
      child.reaped = true;
      child.status = status;
      break;
    }
    const struct timespec now = monotonic_now();
    if (!before(now, deadline)) {
      kill_verifier_child(child);
      join_all();
      return fail("SSHSIG verifier exceeded its configured timeout", ErrorKind::kTimedOut);
    }
    // Sleeps until the deadline or for 10 ms, whichever is shorter, so a timeout is seen within
    // one poll of it.
    int64_t left =
        (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
    struct timespec nap {
      0, static_cast<long>(std::min<int64_t>(left, kPollNanos))
    };
    ::nanosleep(&nap, nullptr);
  }
  // The child has exited: its pipes reach their ends, so the workers end.
  if (!input->join()) {
    // On these error paths the remaining workers are detached rather than joined; the shared cells
    // keep alive whatever they write.
    output->detach();
    diagnostic->detach();
    return fail("SSHSIG verifier input worker panicked");
  }
  // A verifier that failed without reading all of its input is judged by
  // its status; one that succeeded without reading it is refused.
  const bool unread_by_failed_child =
      !*input_result && input_result->error().os_code() == EPIPE && child.status != 0;
  if (!*input_result && !unread_by_failed_child) {
    output->detach();
    diagnostic->detach();
    Error e = std::move(input_result->error());
    e.context("write SSHSIG verification payload");
    return fail(std::move(e));
  }
  // Output is joined only for its read error; its bytes are discarded.
  if (!output->join()) {
    diagnostic->detach();
    return fail("SSHSIG verifier output worker panicked");
  }
  if (!*output_result) {
    diagnostic->detach();
    return fail(std::move(output_result->error()));
  }
  if (!diagnostic->join()) return fail("SSHSIG verifier diagnostic worker panicked");
  if (!*diag_result) return fail(std::move(diag_result->error()));
  return Outcome{std::move(**diag_result), child.status};
}

// Converts the text with utf8_lossy, trims ASCII whitespace at both ends and keeps the first 4,096
// characters. For example, "  bad signature\n" becomes "bad signature".
std::string trimmed_failure_text(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  text = text.substr(b, e - b);
  // Keep the first 4,096 characters.
  size_t chars = 0, at = 0;
  while (at < text.size() && chars < kFailureTextChars) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length of its sequence: under 0x80 one byte, under 0xE0 two, under
    // 0xF0 three, otherwise four.
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // The min guards against a final sequence whose counted length runs past the end.
  text.resize(std::min(at, text.size()));
  return text;
}

// Requires a regular file owned by the effective user with permission bits exactly 0600; because
// of the 07777 mask, a set-id or sticky bit also fails.
Status require_snapshot_file(int fd, std::string_view label) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os(fmt::format("inspect {}", label));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return fail(fmt::format("{} must be a target-owned mode-0600 regular file", label));
  }
  return {};
}

}  // namespace

VerifierSnapshot::~VerifierSnapshot() {
  // A moved-from snapshot has a null dir_, so only the live owner removes the file.
  if (dir_ && !name_.empty()) ::unlinkat(dir_->get(), name_.c_str(), 0);
}

// Writes bytes to a new, randomly named file, then reopens it read-only for the verifier. The
// snapshot is armed right after creation, so every later failure unlinks the file.
Result<VerifierSnapshot> create_verifier_snapshot(const ReplayStateDir& dir, std::string_view label,
                                                  std::string_view bytes) {
  uint8_t random[16];
  if (::getentropy(random, sizeof random) != 0) {
    return fail_last_os("generate private state filename");
  }
  // Sixteen random bytes give 32 hex digits; O_EXCL still refuses any existing name and O_NOFOLLOW
  // any symlink in its place.
  const std::string name = fmt::format(".{}-{}.tmp", label, encode_hex_lowercase(random));
  int wfd = retry_eintr([&] {
    return ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  });
  if (wfd < 0) return fail_last_os(fmt::format("create private {} file", label));
  UniqueFd writer(wfd);
  VerifierSnapshot snap;  // removes the file on every later failure
  snap.dir_ = dir.fd;
  snap.name_ = name;
  // The file is checked through its descriptor, so the result describes the file actually written.
  VEZ_TRY(require_snapshot_file(writer.get(), label));
  if (auto w = platform::write_all(writer.get(), bytes); !w) {
    Error e = std::move(w.error());
    e.context(fmt::format("write private {} file", label));
    return fail(std::move(e));
  }
  int rfd = retry_eintr(
      [&] { return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (rfd < 0) return fail_last_os(fmt::format("reopen private {} file read-only", label));
  snap.fd_ = UniqueFd(rfd);
  VEZ_TRY(require_snapshot_file(snap.fd_.get(), label));
  // Both descriptors must name the same inode; a file swapped in under the name between the two
  // opens is refused.
  struct stat a, b;
  if (::fstat(writer.get(), &a) != 0 || ::fstat(snap.fd_.get(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return fail(fmt::format("private {} file changed while making a verifier snapshot", label));
  }
  return snap;
}

// Checks both the source and the duplicate, so only a read-only, close-on-exec descriptor at 64 or
// above is handed on.
Result<UniqueFd> reserve_verifier_descriptor(int fd) {
  int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0) return fail_last_os();
  int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0) return fail_last_os();
  if ((status_flags & O_ACCMODE) != O_RDONLY || (fd_flags & FD_CLOEXEC) == 0) {
    return fail("verifier snapshot must be read-only and close-on-exec");
  }
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 64 and sets close-on-exec in the same
  // call.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestReservedFd);
  if (dup < 0) return fail_last_os();
  UniqueFd reserved(dup);
  if ((::fcntl(dup, F_GETFL) & O_ACCMODE) != O_RDONLY ||
      (::fcntl(dup, F_GETFD) & FD_CLOEXEC) == 0) {
    return fail("reserved verifier descriptor must be read-only and close-on-exec");
  }
  return reserved;
}

// Example: finish_by 1,000, skew 30 and receiver_time 990 leave 40 seconds, so the deadline is
// reading plus 40 s with reading's nanoseconds kept.
Result<struct timespec> compute_execution_deadline(int64_t finish_by, uint64_t skew,
                                                   int64_t receiver_time,
                                                   const struct timespec& reading) {
  int64_t end = 0;
  // The range check comes first so the cast to int64_t cannot wrap.
  if (skew > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(finish_by, static_cast<int64_t>(skew), &end)) {
    return fail("grant finish-by overflow");
  }
  int64_t remaining = 0;
  if (__builtin_sub_overflow(end, receiver_time, &remaining)) {
    return fail("grant remaining finish window overflow");
  }
  if (remaining <= 0) {
    return fail("grant finish-by time passed while it was being verified and redeemed");
  }
  struct timespec deadline = reading;
  if (__builtin_add_overflow(reading.tv_sec, remaining, &deadline.tv_sec)) {
    return fail("monotonic execution deadline overflow");
  }
  return deadline;
}

Result<VerifiedGrant> verify_signed_grant(std::string_view envelope,
                                          const ReceiverGrantExpectations& expected,
                                          const VerifierConfig& config, const ReplayStateDir& dir) {
  // The steps run in this order: decode and rule checks, replay lookup, signature check by the
  // child, redeem, then a second rule check and the deadline.
  VEZ_TRY(DecodedGrantEnvelope decoded, decode_signed_grant_envelope(envelope));
  const TransferGrant& grant = decoded.record.grant;
  VEZ_TRY(check_grant_against_receiver(expected, grant, monotonic_now()));
  VEZ_TRY(std::string message, encode_signed_grant_message(decoded.record));
  // The SHA-256 of the encoded message identifies the grant in the replay store; the transcript
  // digest is the one returned.
  Digest32 grant_digest;
  crypto::digest_once(crypto::DigestKind::kSha256,
                      {reinterpret_cast<const unsigned char*>(message.data()), message.size()},
                      grant_digest);
  const Digest32 transcript = grant_transcript_digest(message);
  VEZ_TRY(check_signed_request_id_nonzero(grant.request_id));

  VEZ_TRY(std::optional<std::string> known,
          read_replay_record(dir, replay_record_name(grant.request_id)));
  // An existing record is checked for consistency and then refused either way, so a replay never
  // reaches the verifier.
  if (known) {
    VEZ_TRY(check_replay_redeem_record(*known, grant.request_id, grant_digest));
    return fail("signed request has already been redeemed");
  }
  VEZ_TRY(require_regular_executable(config.ssh_keygen, "SSHSIG verifier"));
  VEZ_TRY(std::string allowed,
          read_private_file_by_path(config.allowed_signers, "allowed-signers policy",
                                    kAllowedSignersLimit));
  {
    // The snapshots live only in this block, so their files are removed before the request is
    // redeemed or any failure returns.
    VEZ_TRY(VerifierSnapshot signature,
            create_verifier_snapshot(dir, "signature", decoded.signature));
    VEZ_TRY(VerifierSnapshot signers, create_verifier_snapshot(dir, "allowed-signers", allowed));
    VEZ_TRY_CTX(UniqueFd signature_fd, reserve_verifier_descriptor(signature.fd()),
                "reserve signature descriptor for verifier");
    VEZ_TRY_CTX(UniqueFd signers_fd, reserve_verifier_descriptor(signers.fd()),
                "reserve allowed-signers descriptor for verifier");
    // The verifier reads both files through /dev/fd at the reserved numbers; the signed message
    // itself goes to its stdin.
    const std::vector<std::string> args = {"-Y", "verify",
                                           "-f", fmt::format("/dev/fd/{}", signers_fd.get()),
                                           "-I", expected.signer,
                                           "-n", std::string(GRANT_SIGNATURE_NAMESPACE),
                                           "-s", fmt::format("/dev/fd/{}", signature_fd.get())};
    // Maps each snapshot descriptor to its reserved number; the child's dup2 onto that number lets
    // the file survive exec.
    const std::vector<std::pair<int, int>> reserved = {{signers.fd(), signers_fd.get()},
                                                       {signature.fd(), signature_fd.get()}};
    VEZ_TRY_CTX(Child child, spawn_verifier(config.ssh_keygen, args, reserved),
                "start trusted ssh-keygen SSHSIG verifier");
    VEZ_TRY(Outcome outcome, run_sshsig_verifier(child, message, config.time_limit));
    if (outcome.status != 0) {
      const std::string text = trimmed_failure_text(outcome.diagnostics);
      if (text.empty()) return fail("SSHSIG verification failed");
      return fail(fmt::format("SSHSIG verification failed: {}", text));
    }
  }
  // The request is redeemed only after a valid signature, so a rejected grant uses up no request
  // ID.
  VEZ_TRY(redeem_signed_request(dir, grant.request_id, grant_digest, expected, grant));
  // The rules are checked again with a fresh reading because verification took time; the receiver
  // time from that check fixes the remaining window.
  const struct timespec reading = monotonic_now();
  VEZ_TRY(int64_t receiver_time, check_grant_against_receiver(expected, grant, reading));
  VEZ_TRY(struct timespec deadline,
          compute_execution_deadline(grant.finish_by, expected.clock_skew_seconds, receiver_time,
                                     reading));
  return VerifiedGrant{std::move(decoded.record), transcript, deadline};
}

}  // namespace vez::attest
