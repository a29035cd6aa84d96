// The session pool: a small background process per persistent SSH endpoint
// that keeps one spare helper session ready on the endpoint's ControlMaster,
// already sent the wire preamble and a Hello, and hands its three pipe
// descriptors to the next command that asks.
//
// Files, beside the ControlMaster socket CTRL in a persistence scope:
//   CTRL.pool       the pool's listening Unix socket (mode 0600);
//   CTRL.pool.lock  a regular file the running pool holds an exclusive
//                   flock on for its whole life.
// A client connects to CTRL.pool, writes one ClientRequest line
// {"identity":..,"program":..,"exit":..} and reads one PoolReply
// {"status":..,"identity":..} message carrying, for "session", the spare's
// standard input, output and error. The pool answers only connections from
// its own effective user; a client takes an answer only from a pool that is
// its own user's, so nobody else can pose as the pool.
//
// The pool ends when no session was handed out for 300 s, when asked to
// exit, when a client of another build asks anything, and when its socket is
// removed or replaced; it then removes its socket and lock file.
//
// The pool process is single-threaded. start_session_pool and
// take_pooled_session never fail: a missing or unusable pool means the
// caller starts its session the ordinary way. Any thread may call the client
// functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "session/ssh_command.h"

namespace vez {

// The pool's timers. Tests shorten them and replace the clock.
struct SessionPoolTimers {
  std::function<uint64_t()> clock;  // monotonic nanoseconds; none: the system's
  uint64_t idle_limit_ns = 300'000'000'000;
  uint64_t retry_delay_ns = 5'000'000'000;
  uint64_t client_timeout_ns = 2'000'000'000;
  int poll_timeout_ms = 1000;
};

// The hidden mode: arguments control-socket, user, host, port, program.
// Success, or the error the front end prints as "vez session pool: {}".
Status run_session_pool(std::span<const std::string> args,
                        const SessionPoolTimers& timers = SessionPoolTimers{});

// Starts a pool for the target in the background (this executable with
// --session-pool, its streams on /dev/null, in a session of its own) unless
// one already holds the lock. Reports nothing.
void start_session_pool(std::string_view control_path, const SessionPoolTarget& target);

// The three descriptors of a spare session (pipes): the helper has been sent
// the preamble and a Hello; its answer waits on standard output.
struct PooledSessionDescriptors {
  platform::UniqueFd stdin_fd;
  platform::UniqueFd stdout_fd;
  platform::UniqueFd stderr_fd;
};

// Asks the pool at CTRL.pool for a spare for `program`. None when there is
// no pool, it is not this user's, it has no spare, or its answer is not
// exactly "session" with three pipes.
std::optional<PooledSessionDescriptors> take_pooled_session(std::string_view control_path,
                                                            std::string_view program);

// Makes a running pool end (waiting up to 5 s) and removes CTRL.pool and
// CTRL.pool.lock. Failures: "session pool for {} did not exit", "inspect
// {}", "refusing to remove unexpected directory {}", "remove session pool
// file {}".
Status stop_session_pool(std::string_view control_path);

// Opens CTRL.pool.lock (created 0600 only with `create`) and takes its
// exclusive lock without waiting. The held descriptor, or none when another
// process holds the lock (a pool runs). Failures: "open {}", "no session
// pool lock" (missing, without `create`), "session pool lock {} must be a
// regular file owned by the current user", "lock {}".
Result<std::optional<platform::UniqueFd>> open_session_pool_lock(std::string_view control_path,
                                                                 bool create);

// The pool's base ssh command: "ssh -o ControlMaster=no -S CTRL", every
// authentication and forwarding switched off, the cipher option, "-l USER"
// and "-p PORT". It can only run over the live master.
std::vector<std::string> session_pool_ssh_command(std::string_view control_path,
                                                  const std::optional<std::string>& user,
                                                  std::optional<uint16_t> port);

// Sends one PoolReply with the status and this build's identity, with the
// descriptors (none or three). Reports only whether it was sent.
bool send_pool_reply(int socket, std::string_view status, std::span<const int> descriptors);

}  // namespace vez
