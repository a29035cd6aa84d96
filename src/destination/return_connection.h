// The return connection of a receiving machine: how a machine that nobody
// can reach over SSH makes itself reachable as @NAME on a server account.
//
// run_return_connection listens on a private Unix socket of its own (the
// return broker, "vez-return-XXXXXX/r" in $TMPDIR or /tmp) and keeps one SSH
// connection to the server open that forwards a fresh socket path on the
// server ("/tmp/vez-return-{random}.sock", -R with StreamLocalBindMask=0177)
// to that broker and runs "PROGRAM --destination-register NAME SOCKET" there.
// The registration secret is never on a command line: it goes as the first
// frame (a JSON string) on the SSH process's standard input, which stays open
// for the life of the connection and whose end tells the server side to
// unregister. Senders on the server connect to the forwarded socket; every
// such connection gets a "vez-return-client" thread that serves exactly one
// request (return_dispatch.h).
//
// The connection is kept up with back-off (1, 2, 4, 8, 16, 30, 30 ... seconds;
// back to 1 s after an attempt that was online for 60 seconds). An attempt
// that is not online within 30 seconds is ended. The server side exiting with
// a status from 1 to 127 other than 75 is a refusal: the call returns
// "server rejected return connection: {ssh error tail}; run vez persist
// connect {endpoint} on the receiving machine to retry". When an SSH
// connection ends, everything admitted through it is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "destination/approval_registry.h"
#include "destination/copy_request.h"
#include "destination/messages.h"
#include "destination/receive_records.h"
#include "destination/receiving_paths.h"
#include "session/persistence_scope.h"
#include "wire/json_records.h"

namespace vez {
class RequestAuthority;
}

namespace vez::destination {

// The server account a profile connects to: its endpoint and the command
// text that starts vez there (used unquoted, as the user wrote it).
struct ReturnServer {
  EndpointRecord endpoint;
  std::string program;
};

// Where a return connection reports its state ("connecting", "online",
// "reconnecting", with the SSH process while one runs). The SSH process is
// withdrawn before it is reaped, so a reader that signals it never reaches a
// reused process id. Called from the connection's thread only.
class ConnectionStateSink {
 public:
  virtual ~ConnectionStateSink() = default;
  virtual void set(ConnectionState value) = 0;
  virtual void set_phase(std::string phase) = 0;
  virtual void set_ssh_pid(std::optional<uint32_t> pid) = 0;
};

// The usual sink: the state under a mutex, read by the caller for its
// status output. Thread-safe.
class ConnectionStateCell final : public ConnectionStateSink {
 public:
  ConnectionState get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }
  void set(ConnectionState value) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = std::move(value);
  }
  void set_phase(std::string phase) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_.phase = std::move(phase);
  }
  void set_ssh_pid(std::optional<uint32_t> pid) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_.ssh_pid = pid;
  }

 private:
  mutable Mutex mu_;
  ConnectionState value_ GUARDED_BY(mu_);
};

// What serves a storage authorization request once it has been approved: it
// owns the connection's conversation from the Ready reply on (signing
// configuration, batches) and returns when the request ends. `request_json`
// is the compact JSON of the request; `cancelled` reports the sender gone,
// the generation changed or receiving stopped. Called on the connection's
// thread; must be safe to call from several connection threads at once.
class StorageSigningHook {
 public:
  virtual ~StorageSigningHook() = default;
  // Checks the request before anybody is asked; its error is the refusal.
  virtual Result<StorageApprovalInputs> check(std::string_view request_json) = 0;
  virtual Status serve(std::string_view request_json, int connection,
                       const std::function<bool()>& cancelled) = 0;
};

// A copy approved on this machine: the authority every channel of the copy
// is served under, and the approval's fields for the sender (its token is
// filled in by the dispatcher).
struct IssuedCopyGrant {
  std::shared_ptr<RequestAuthority> authority;
  Approved approved;
};

// What issues the grant of a copy request before and after its approval:
// `request` has been checked and mapped onto this machine (its paths are
// real), `base` is the directory the grant confines the copy to, with the
// identity it had when the copy was asked for. The error is the refusal
// sent to the sender. Safe to call from several connection threads at once.
class CopyGrantIssuer {
 public:
  virtual ~CopyGrantIssuer() = default;
  virtual Result<IssuedCopyGrant> issue(const GrantBase& base, const CopyRequest& request) = 0;
};

// How many requests one return connection serves at once. A request beyond
// them is answered at once with the Error reply kReturnBusyText (the sender
// shows "receiving machine: {text}") instead of being dropped unread.
inline constexpr size_t kReturnConnectionSlots = 272;
inline constexpr std::string_view kReturnBusyText =
    "busy with too many connections; try again shortly";

struct ReturnConnectionInputs {
  // The receiving profile: name, cwd, root, auto_approve_root, the limits and
  // notifications are read.
  Settings profile;
  ReturnServer server;
  // Set by the caller to end the call; read without a lock.
  const std::atomic<bool>* stopped = nullptr;
  ConnectionStateSink* state = nullptr;
  // Every request awaiting approval is recorded here.
  ApprovalRegistry* approvals = nullptr;
  // Desktop prompts for profiles whose notifications are on; none: the
  // request's notification says the prompt is unavailable.
  ApprovalPromptStarter* prompts = nullptr;
  // Storage requests; none: they are refused with "storage authorization is
  // not available on this receiving machine".
  StorageSigningHook* storage = nullptr;
  // Copies to this machine; none: they are refused as not built.
  CopyGrantIssuer* grants = nullptr;
  // The program that runs ssh; "ssh" (looked up in PATH) when empty.
  std::string ssh_program;
  // The vez that runs this machine's return helpers for forwarded
  // authorizations; this executable when empty.
  std::string helper_program;
  // Requests served at once (tests lower it).
  size_t connection_slots = kReturnConnectionSlots;
};

// Blocks its thread until `stopped` is set (success) or a start-up step, the
// SSH start, or a refusal by the server fails (the error, which the caller
// records as the profile's failure). Never leaves an SSH process, thread,
// directory or socket behind. Errors of start-up: the receiver identity
// key's, "create private broker directory: …", "bind private broker at …",
// "start private broker listener: …"; "start receiving SSH connection: …".
Status run_return_connection(const ReturnConnectionInputs& inputs);

// The remote command of one attempt: PROGRAM, then "--destination-register",
// the name and the server-side socket path, each quoted for a POSIX shell.
std::string return_register_command(std::string_view program, std::string_view name,
                                    std::string_view socket);

// The arguments of ssh for one attempt, without the program: the fixed
// options, "-l USER" and "-p PORT" when given, the forward, "--", the host and
// the remote command.
std::vector<std::string> return_ssh_arguments(const EndpointRecord& endpoint,
                                              std::string_view remote_socket,
                                              std::string_view broker_socket,
                                              std::string_view remote_command);

// The delays between attempts: 1 s before the first reconnect, then twice
// the smaller of the last delay and 15 s (1, 2, 4, 8, 16, 30, 30 ...), back
// to 1 s after an attempt that was online and lasted 60 s or more.
class ReturnBackoff {
 public:
  std::chrono::seconds next(bool online, std::chrono::nanoseconds attempt_age);

 private:
  std::chrono::seconds delay_{1};
};

}  // namespace vez::destination
