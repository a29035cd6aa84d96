// The session pool process and its clients.
//
// Starting a helper costs an ssh session set-up and a process start on the
// far machine. Over a live ControlMaster the set-up is one mux request, and
// the helper start can happen before anyone needs it: the pool starts the
// spare `ssh ... -- HOST PROGRAM` at once, writes the wire preamble and the
// control connection's Hello into its standard input, and lets the helper's
// answer wait unread in the standard-output pipe. Handing the spare over is
// one local request and one descriptor message; the receiver reads the
// helper's preamble and HelloOk as if it had written the Hello itself.
//
// One thread does everything in passes: reap, check the idle limit and the
// socket, start a spare if none (not within the retry delay of a failure),
// then wait up to a second for clients and serve each in turn. A client
// that misbehaves only loses its connection; at most one spare exists.
#include "session/session_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/json_reader.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "wire/byte_stream.h"
#include "wire/frame.h"
#include "wire/json_records.h"
#include "wire/messages.h"

namespace vez {
namespace {

using platform::ChildProcess;
using platform::UniqueFd;

// Caps the client's request line: serve_client drops a client whose line reaches 8192 bytes with
// no newline. kMaxReplyBytes caps the reply payload that take_pooled_session and stop_session_pool
// accept.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxReplyBytes = 8192;
// Reply statuses. "session" is the only one that carries descriptors. "none" means no spare could
// be given. "exiting" answers an exit request. "identity" answers a client whose build identity
// differs; the pool then ends.
constexpr std::string_view kStatusSession = "session";
constexpr std::string_view kStatusNone = "none";
constexpr std::string_view kStatusExiting = "exiting";
constexpr std::string_view kStatusIdentity = "identity";

// For example, control path "/s/ctl" gives "/s/ctl.pool" here and "/s/ctl.pool.lock" below.
std::string pool_socket_path(std::string_view control_path) {
  return std::string(control_path) + ".pool";
}
std::string pool_lock_path(std::string_view control_path) {
  return std::string(control_path) + ".pool.lock";
}

// The parent directory as a path's components give it: none for "" and
// "/"; "" for a bare name.
std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are trimmed first, so "//" becomes "/" and yields none, and "a/b/" is treated
  // as "a/b".
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  // A bare name such as "ctl" has no slash and yields "".
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// The pieces Rust-style integer parsing reports.
Result<uint16_t> parse_pool_port(std::string_view text) {
  // Accepts one optional leading '+' and then decimal digits only; "-1" is an invalid digit. ""
  // reports the empty-string error, while "+" alone reports an invalid digit.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  uint32_t value = 0;
  bool too_large = false;
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Once the value passes 65535 it is pinned at 65536, so a long digit run cannot overflow
    // uint32. For example, "70000" sets too_large after its fifth digit. A later non-digit still
    // reports an invalid digit, because that check returns first.
    if (value > 65535) too_large = true;
    if (too_large) value = 65536;
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<uint16_t>(value);
}

// Splits nanoseconds into seconds and microseconds: 2'500'000'000 ns gives 2 s and 500000 us. A
// zero socket timeout means waiting forever, so anything under 1 us is raised to 1 us. A
// setsockopt failure is ignored.
void set_timeout(int fd, int option, uint64_t ns) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1'000'000'000) / 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Kills a spare unless it was reaped, closes its input, waits for it and
// closes the rest.
void discard_spare(ChildProcess& child) {
  // The wait's result is ignored. The output pipes are closed only after the child has been
  // reaped.
  child.kill();
  child.stdin_pipe.reset();
  (void)child.wait();
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
}

// Holds the pool's state in one thread. run_session_pool calls bind, then serve if bind succeeded,
// then clean_up in every case. spares_ holds at most one ready child, because serve starts one
// only when the list is empty. handed_out_ keeps given-away children only so they can be reaped.
class SessionPool {
 public:
  // timers_ is kept as a reference, so the timers must outlive the pool. run_session_pool's
  // argument does.
  SessionPool(const SessionPoolTimers& timers, SessionPoolTarget target, std::string control_path,
              std::string socket_path)
      : timers_(timers),
        target_(std::move(target)),
        control_path_(std::move(control_path)),
        socket_path_(std::move(socket_path)) {}

  uint64_t now() const { return timers_.clock ? timers_.clock() : platform::monotonic_nanos(); }

  // The lock is taken over first, so clean_up releases it even when bind fails. Holding the lock
  // means no other pool is using the socket path, so a leftover socket there is removed. Any other
  // kind of entry stops the bind.
  Status bind(UniqueFd lock) {
    lock_ = std::move(lock);
    struct stat st;
    if (::lstat(socket_path_.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return fail("unexpected entry at " + socket_path_);
      if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
        return fail_last_os("remove stale session pool socket " + socket_path_);
      }
    } else if (errno != ENOENT) {
      return fail_last_os("inspect " + socket_path_);
    }
    auto listener = platform::listen_unix_socket(socket_path_);
    if (!listener) return fail(std::move(listener.error()).context("bind " + socket_path_));
    listener_ = std::move(*listener);
    // Mode 0600 keeps other users from connecting; serve_client also checks each peer's uid.
    if (::chmod(socket_path_.c_str(), 0600) != 0) return fail_last_os();
    // Nonblocking lets serve's accept loop drain every waiting connection and stop at EAGAIN.
    VEZ_TRY(platform::set_nonblocking(listener_.get(), true));
    // The inode identifies this socket, so serve and clean_up can tell whether the path was
    // removed or replaced.
    if (::lstat(socket_path_.c_str(), &st) != 0) return fail_last_os();
    socket_inode_ = st.st_ino;
    // The idle limit counts from the start, so a pool that never hands out a spare still ends
    // after idle_limit_ns.
    last_handout_ = now();
    return {};
  }

  Status serve() {
    for (;;) {
      reap_spares();
      reap_handed_out();
      const uint64_t t = now();
      // A clock that appears to run backwards counts as zero idle time. With the defaults, a last
      // hand-out at 10 s and a pass at 310 s give 300 s, and the pool ends.
      if ((t >= last_handout_ ? t - last_handout_ : 0) >= timers_.idle_limit_ns) return {};
      struct stat st;
      // If the socket is gone or another pool has bound a new one here, the pool ends quietly.
      // clean_up then leaves the other pool's socket alone, because the inode differs.
      if (::lstat(socket_path_.c_str(), &st) != 0 || st.st_ino != socket_inode_) return {};
      // A start is attempted only when there is no spare and no failure within retry_delay_ns. For
      // example, a failure at 100 s blocks new attempts until 105 s. A spare that exits counts as
      // a failure too (see reap_spares).
      if (spares_.empty()) {
        const uint64_t t2 = now();
        if (!last_failed_start_ ||
            (t2 >= *last_failed_start_ ? t2 - *last_failed_start_ : 0) >= timers_.retry_delay_ns) {
          if (!start_spare()) last_failed_start_ = now();
        }
      }
      pollfd pfd{listener_.get(), POLLIN, 0};
      // On timeout the loop simply runs another pass, so reaping, the idle check and the socket
      // check run about once per poll_timeout_ms.
      int ready = ::poll(&pfd, 1, timers_.poll_timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail_last_os("poll session pool descriptors");
      }
      if (ready == 0) continue;
      for (;;) {
        auto client = platform::accept_unix_connection(listener_.get());
        if (!client) {
          const int code = client.error().os_code();
          if (code == EAGAIN || code == EWOULDBLOCK) break;
          return fail(std::move(client.error()).context("accept session pool client"));
        }
        // Clients are served one at a time. A true result (an exit request or a foreign build)
        // ends serve successfully.
        if (serve_client(std::move(*client))) return {};
      }
    }
  }

  // After a failed bind listener_ is empty, so the socket path is left untouched. The socket is
  // unlinked only if it still has our inode. The lock file is unlinked before the lock descriptor
  // is closed.
  void clean_up() {
    for (ChildProcess& spare : spares_) discard_spare(spare);
    spares_.clear();
    struct stat st;
    if (listener_ && ::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) {
      ::unlink(socket_path_.c_str());
    }
    ::unlink(pool_lock_path(control_path_).c_str());
    listener_.reset();
    lock_.reset();
  }

 private:
  // Iterates backwards so erasing an entry does not skip the next one. A try_wait error keeps the
  // spare. An exited spare also sets last_failed_start_, which holds off the next start for the
  // retry delay.
  void reap_spares() {
    for (size_t i = spares_.size(); i-- > 0;) {
      auto status = spares_[i].try_wait();
      if (!status || !status->has_value()) continue;
      spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
      last_failed_start_ = now();
    }
  }

  // A child whose try_wait fails is kept and tried again on a later pass.
  void reap_handed_out() {
    std::vector<ChildProcess> running;
    for (ChildProcess& child : handed_out_) {
      auto status = child.try_wait();
      if (status && status->has_value()) continue;
      running.push_back(std::move(child));
    }
    handed_out_ = std::move(running);
  }

  std::vector<std::string> base_command() const {
    return session_pool_ssh_command(control_path_, target_.user, target_.port);
  }

  // The error text is dropped; serve only records when the failure happened.
  bool start_spare() { return static_cast<bool>(try_start_spare()); }

  Status try_start_spare() {
    // "ssh -O check" asks the master whether it is alive. A nonzero exit means no spare is started
    // at all.
    std::vector<std::string> check = base_command();
    check.insert(check.end(), {"-O", "check", "--", target_.host});
    auto checked = platform::run_to_completion(std::move(check), platform::current_environment());
    if (!checked) return fail(std::move(checked.error()).context("check the SSH master"));
    if (platform::exit_code_of(*checked) != 0) return fail("no live SSH master");

    platform::SpawnOptions options;
    options.argv = base_command();
    // The spare's command is the base command plus "-- HOST PROGRAM". All three streams are piped
    // because greet and the hand-out both need them.
    options.argv.insert(options.argv.end(), {"--", target_.host, target_.program});
    options.env = platform::current_environment();
    options.stdin_mode = platform::StdioMode::kPipe;
    options.stdout_mode = platform::StdioMode::kPipe;
    options.stderr_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(options);
    if (!child) return fail(std::move(child.error()).context("start a spare session"));
    Status greeted = greet(*child);
    // A spare that cannot be greeted is killed and reaped, so it never reaches spares_.
    if (!greeted) {
      discard_spare(*child);
      return greeted;
    }
    spares_.push_back(std::move(*child));
    return {};
  }

  // The preamble and the Hello of a copy's control connection (compress
  // on, no debug output), through one 1 MiB buffer and one flush.
  static Status greet(ChildProcess& child) {
    // Writing the Hello now leaves the helper's answer waiting in the stdout pipe until a client
    // takes the spare.
    if (!child.stdin_pipe) return fail("spare session stdin was not piped");
    if (!child.stdout_pipe) return fail("spare session stdout was not piped");
    if (!child.stderr_pipe) return fail("spare session stderr was not piped");
    FrameWriter writer(std::make_unique<FdWriter>(child.stdin_pipe.get(), false), true);
    Hello hello;
    hello.build_identity = std::string(kBuildIdentity);
    hello.transport_compression = true;
    hello.debug_output = false;
    hello.role = ControlRole{};
    return writer.write_request(WireRequest(req::Hello{std::move(hello)}));
  }

  // Serves one client; true when the pool should end.
  bool serve_client(UniqueFd client) {
    // The send timeout is set before anything else. Only peers with this process's effective uid
    // are served. The socket is switched to blocking so that recv and send obey the timeouts.
    set_timeout(client.get(), SO_SNDTIMEO, timers_.client_timeout_ns);
    auto peer = platform::peer_credentials(client.get());
    if (!peer || peer->uid != ::geteuid()) return false;
    if (!platform::set_nonblocking(client.get(), false)) return false;
    set_timeout(client.get(), SO_RCVTIMEO, timers_.client_timeout_ns);

    std::string line;
    // Reads one byte at a time so that nothing past the newline is consumed. End of stream, a
    // timeout or a line of 8192 bytes drops the client with no reply.
    for (;;) {
      char c;
      ssize_t n = ::recv(client.get(), &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (c == '\n') break;
      if (line.size() == kMaxRequestLine) return false;
      line += c;
    }
    auto request = json::read_text<ClientRequest>(line);
    if (!request) return false;

    // Checks run in this order, so any exit request ends the pool, even one from another build. A
    // foreign identity ends the pool after the "identity" reply.
    if (request->exit) {
      send_pool_reply(client.get(), kStatusExiting, {});
      return true;
    }
    if (request->identity != kBuildIdentity) {
      send_pool_reply(client.get(), kStatusIdentity, {});
      return true;
    }
    if (!request->program) {
      send_pool_reply(client.get(), kStatusNone, {});
      return false;
    }
    // A different program replaces the target and discards the current spare. The caller gets
    // "none", and the next pass starts a spare for the new program.
    if (*request->program != target_.program) {
      target_.program = *request->program;
      for (ChildProcess& spare : spares_) discard_spare(spare);
      spares_.clear();
      send_pool_reply(client.get(), kStatusNone, {});
      return false;
    }
    if (spares_.empty()) {
      send_pool_reply(client.get(), kStatusNone, {});
      return false;
    }
    // The descriptors go out in the order stdin, stdout, stderr, which take_pooled_session relies
    // on. The pool closes its copies whether or not the send succeeded.
    ChildProcess spare = std::move(spares_.back());
    spares_.pop_back();
    const int fds[3] = {spare.stdin_pipe.get(), spare.stdout_pipe.get(), spare.stderr_pipe.get()};
    const bool sent = send_pool_reply(client.get(), kStatusSession, fds);
    spare.stdin_pipe.reset();
    spare.stdout_pipe.reset();
    spare.stderr_pipe.reset();
    if (sent) {
      // Only a successful hand-out resets the idle clock. The child is kept so it can be reaped
      // later; if the send failed, the child is killed instead.
      last_handout_ = now();
      handed_out_.push_back(std::move(spare));
    } else {
      discard_spare(spare);
    }
    return false;
  }

  const SessionPoolTimers& timers_;
  SessionPoolTarget target_;
  std::string control_path_;
  std::string socket_path_;
  // Inode of the socket this pool bound; 0 until bind.
  ino_t socket_inode_ = 0;
  std::vector<ChildProcess> spares_;
  std::vector<ChildProcess> handed_out_;
  uint64_t last_handout_ = 0;
  // Empty until the first failed start or the first exit of a spare.
  std::optional<uint64_t> last_failed_start_;
  UniqueFd listener_;
  UniqueFd lock_;
};

// Removes one pool file; a missing one is skipped.
Status remove_pool_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_last_os("inspect " + path);
  }
  if (S_ISDIR(st.st_mode)) return fail("refusing to remove unexpected directory " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail_last_os("remove session pool file " + path);
  }
  return {};
}

// Whether a pool holds the lock: an error or an acquired lock (released at
// once) both count as no pool.
bool pool_lock_is_held(std::string_view control_path) {
  // Only an EWOULDBLOCK refusal, reported as an empty optional, counts as a running pool. A lock
  // acquired here is released when its descriptor is dropped at return.
  auto lock = open_session_pool_lock(control_path, false);
  return lock && !lock->has_value();
}

// One JSON object plus the newline that serve_client's reader waits for. program is left out when
// absent, and the pool then answers "none".
std::string request_line(std::optional<std::string_view> program, bool exit) {
  ClientRequest request;
  request.identity = std::string(kBuildIdentity);
  if (program) request.program = std::string(*program);
  request.exit = exit;
  return to_json(request) + "\n";
}

Status send_text(int fd, const std::string& text) {
  return platform::send_all(
      fd, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace

// Callers append either "-O check -- HOST" or "-- HOST PROGRAM". For example, user "u" and port
// 2222 end the argument list with "-l u -p 2222". Absent user or port add nothing.
std::vector<std::string> session_pool_ssh_command(std::string_view control_path,
                                                  const std::optional<std::string>& user,
                                                  std::optional<uint16_t> port) {
  std::vector<std::string> argv = {"ssh", "-o", "ControlMaster=no", "-S",
                                   escape_ssh_percent(control_path)};
  for (std::string_view option :
       {std::string_view("ProxyJump=none"), std::string_view("ProxyCommand=false"),
        std::string_view("ForwardAgent=no"), std::string_view("ForwardX11=no"),
        std::string_view("ClearAllForwardings=yes"), std::string_view("PermitLocalCommand=no"),
        std::string_view("GSSAPIDelegateCredentials=no"), std::string_view("RequestTTY=no"),
        std::string_view("BatchMode=yes"), std::string_view("ConnectTimeout=3"),
        std::string_view("ConnectionAttempts=1"), std::string_view("PubkeyAuthentication=no"),
        std::string_view("PasswordAuthentication=no"),
        std::string_view("KbdInteractiveAuthentication=no"),
        std::string_view("GSSAPIAuthentication=no"),
        std::string_view("HostbasedAuthentication=no"), kSshCipherOption}) {
    argv.emplace_back("-o");
    argv.emplace_back(option);
  }
  if (user) {
    argv.emplace_back("-l");
    argv.push_back(*user);
  }
  if (port) {
    argv.emplace_back("-p");
    argv.push_back(std::to_string(*port));
  }
  return argv;
}

// The JSON payload has no newline and carries the descriptors in the same message, which
// recv_descriptor_message on the client side reads back together.
bool send_pool_reply(int socket, std::string_view status, std::span<const int> descriptors) {
  PoolReply reply{std::string(status), std::string(kBuildIdentity)};
  const std::string text = to_json(reply);
  return static_cast<bool>(platform::send_descriptor_message(
      socket, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
      descriptors));
}

Result<std::optional<UniqueFd>> open_session_pool_lock(std::string_view control_path,
                                                       bool create) {
  const std::string path = pool_lock_path(control_path);
  // With create the file is opened read-write and created if missing. Without create it is opened
  // read-only, and a missing file is its own error.
  UniqueFd fd(platform::open_state_file(path.c_str(), create ? (O_RDWR | O_CREAT) : O_RDONLY));
  if (!fd) {
    if (!create && errno == ENOENT) return fail("no session pool lock");
    return fail_last_os("open " + path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  // Both type and owner are checked on the open descriptor before locking it.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("session pool lock " + path + " must be a regular file owned by the current user");
  }
  // LOCK_NB makes a lock held by someone else an immediate EWOULDBLOCK, which returns none instead
  // of waiting. The returned descriptor keeps the lock for as long as it is open.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return fail_last_os("lock " + path);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

Status run_session_pool(std::span<const std::string> args, const SessionPoolTimers& timers) {
  // The arguments are control path, user, host, port and program. An empty user or port means
  // none, matching what start_session_pool passes.
  if (args.size() != 5) {
    return fail("session pool takes exactly control-socket, user, host, port, and program "
                "arguments");
  }
  const std::string& control_path = args[0];
  // The control path itself is not checked for UTF-8.
  for (size_t i : {1u, 3u, 2u, 4u}) {
    if (!is_valid_utf8(args[i])) return fail("session pool arguments must be UTF-8");
  }
  SessionPoolTarget target;
  if (!args[1].empty()) target.user = args[1];
  target.host = args[2];
  if (!args[3].empty()) {
    auto port = parse_pool_port(args[3]);
    if (!port) return fail(std::move(port.error()).context("session pool port"));
    target.port = *port;
  }
  target.program = args[4];

  // "/" has no parent and fails here. A bare name gives "", which is what
  // validate_persistence_scope receives.
  std::optional<std::string> parent = parent_directory(control_path);
  if (!parent) return fail("control socket path has no parent");
  VEZ_TRY(validate_persistence_scope(*parent));
  VEZ_TRY(std::optional<UniqueFd> lock, open_session_pool_lock(control_path, true));
  // Losing the lock race to another pool is success, and nothing is bound.
  if (!lock) return {};  // another pool serves this endpoint

  SessionPool pool(timers, std::move(target), control_path, pool_socket_path(control_path));
  Status result = pool.bind(std::move(*lock));
  // clean_up runs even when bind failed, so the lock and any spare are released.
  if (result) result = pool.serve();
  pool.clean_up();
  return result;
}

void start_session_pool(std::string_view control_path, const SessionPoolTarget& target) {
  // This check only avoids a needless process start. A start that races another is settled by
  // run_session_pool's own lock attempt.
  if (pool_lock_is_held(control_path)) return;
  auto executable = platform::current_executable_path();
  if (!executable) return;
  platform::SpawnOptions options;
  options.argv = {*executable,
                  "--session-pool",
                  std::string(control_path),
                  target.user.value_or(""),
                  target.host,
                  target.port ? std::to_string(*target.port) : "",
                  target.program};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  // A session of its own, with the streams on null devices, detaches the pool from the caller's
  // terminal. reap_in_background collects the child so no zombie remains.
  options.new_session = true;
  auto child = platform::spawn_process(options);
  if (!child) return;
  platform::reap_in_background(child->pid());
}

std::optional<PooledSessionDescriptors> take_pooled_session(std::string_view control_path,
                                                            std::string_view program) {
  const std::string path = pool_socket_path(control_path);
  // Only a pool of our own user may hand us a helper: the socket must be
  // ours, and so must the process that listens on it.
  struct stat st;
  // The owner check happens before connecting, and the peer uid is checked after connecting.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  auto socket = platform::connect_unix_socket(path);
  if (!socket) return std::nullopt;
  auto peer = platform::peer_credentials(socket->get());
  if (!peer || peer->uid != ::geteuid()) return std::nullopt;
  // Each send and receive is bounded by 2 s, so a stuck pool costs the caller at most that much
  // per step.
  if (!platform::set_socket_timeouts(socket->get(), std::chrono::seconds(2))) return std::nullopt;
  if (!send_text(socket->get(), request_line(program, false))) return std::nullopt;
  auto message = platform::recv_descriptor_message(socket->get(), kMaxReplyBytes);
  if (!message) return std::nullopt;
  auto reply = json::read_text<PoolReply>(
      std::string_view(reinterpret_cast<const char*>(message->payload.data()),
                       message->payload.size()));
  // Anything other than "session" from the same build with exactly three descriptors is refused.
  // The received descriptors then close with the message.
  if (!reply || reply->status != kStatusSession || reply->identity != kBuildIdentity ||
      message->descriptors.size() != 3) {
    return std::nullopt;
  }
  // Each descriptor must be a FIFO, because a spare's streams are pipes.
  for (const UniqueFd& fd : message->descriptors) {
    struct stat fst;
    if (::fstat(fd.get(), &fst) != 0 || !S_ISFIFO(fst.st_mode)) return std::nullopt;
  }
  return PooledSessionDescriptors{std::move(message->descriptors[0]),
                                  std::move(message->descriptors[1]),
                                  std::move(message->descriptors[2])};
}

Status stop_session_pool(std::string_view control_path) {
  // The deadline is 5 s from the call. The loop runs until no one holds the lock.
  const uint64_t deadline = platform::monotonic_nanos() + 5'000'000'000;
  const std::string socket_path = pool_socket_path(control_path);
  bool answered = false;
  while (pool_lock_is_held(control_path)) {
    const uint64_t now = platform::monotonic_nanos();
    if (now >= deadline) {
      // The error names only the last component of the control path: "/r/ctl/" gives "ctl", and
      // "." or ".." give an empty name.
      std::string_view name = control_path;
      while (name.ends_with('/')) name.remove_suffix(1);
      if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name = name.substr(slash + 1);
      }
      if (name == "." || name == "..") name = {};
      return fail("session pool for " + utf8_lossy(name) + " did not exit");
    }
    // The exit request is sent until one exchange is answered "exiting" with no descriptors. After
    // that the loop only waits for the lock to be released.
    if (!answered) {
      if (auto socket = platform::connect_unix_socket(socket_path)) {
        const uint64_t at = platform::monotonic_nanos();
        if (at < deadline) {
          // Each exchange gets the smaller of the remaining time and 2 s: 1.5 s left gives 1.5 s,
          // 4 s left gives 2 s. A failure to set the timeouts returns at once.
          VEZ_TRY(platform::set_socket_timeouts(
              socket->get(),
              std::chrono::nanoseconds(std::min<uint64_t>(deadline - at, 2'000'000'000))));
          if (send_text(socket->get(), request_line(std::nullopt, true))) {
            if (auto message = platform::recv_descriptor_message(socket->get(), kMaxReplyBytes)) {
              auto reply = json::read_text<PoolReply>(
                  std::string_view(reinterpret_cast<const char*>(message->payload.data()),
                                   message->payload.size()));
              answered = reply && reply->status == kStatusExiting && message->descriptors.empty();
            }
          }
        }
      }
    }
    // Checks the lock again every 20 ms.
    platform::sleep_until_monotonic(platform::monotonic_nanos() + 20'000'000);
  }
  // The pool normally removes these files itself; any that remain are removed here, and missing
  // ones are skipped.
  VEZ_TRY(remove_pool_file(socket_path));
  VEZ_TRY(remove_pool_file(pool_lock_path(control_path)));
  return {};
}

}  // namespace vez
