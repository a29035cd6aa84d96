// A private broker: a small local server through which one vez process
// offers a service to other processes of the same user over a Unix stream
// socket.
//
// The socket lives in a fresh private directory (mode 0700; the socket file
// is mode 0600). One listener thread waits on the socket with poll and
// accepts; every accepted connection is checked for the peer's user id
// (SO_PEERCRED) before anything is read from it, and a connection from any
// other user than this process's effective user is shut down and closed. An
// admitted connection gets receive and send timeouts and runs the user's
// handler on a thread of its own; at most `connection_slots` such threads
// live at once, and a connection arriving while all are taken is shut down at
// once (there is no queue), after the broker's busy reply if it has one.
// Dropping the broker stops the listener, shuts down every live connection,
// joins every thread and removes the directory.
//
// Users: the descriptor broker ("vez-fd-"), the SSH worker admission of a
// restricted receiver ("w-", created in the current directory), the
// constrained SSH agent broker ("vez-agent-") and the return connection of a
// receiving machine ("vez-return-").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/unique_fd.h"

namespace vez::mapping {

struct PrivateBrokerConfig {
  std::string directory_prefix;        // the directory is this plus six letters or digits
  std::string socket_name;             // the socket's file name inside the directory
  std::string listener_thread_name;    // cut to 15 bytes by the system
  std::string connection_thread_name;  // the name of every connection thread
  size_t connection_slots = 0;         // most connection threads alive at once; at least 1
  std::chrono::nanoseconds connection_timeout{};  // receive and send timeout per connection
  // Sent, without waiting, to a connection refused because every slot is
  // taken, before it is shut down: a reply that tells the client it met a
  // busy broker. Empty: nothing is sent.
  std::string busy_reply;
};

struct PrivateBrokerOptions {
  // Remove the directory when the process is stopped by SIGINT or SIGTERM
  // (see private_broker_cleanup.h).
  bool signal_cleanup = false;
  // Create the directory in the current working directory instead of the
  // system temporary directory; the socket path is then relative.
  bool in_current_directory = false;
};

// The live connections of one broker: an owned close-on-exec duplicate of
// every tracked socket, by connection number, so that all of them can be shut
// down from another thread without racing their owners' close. Shared by the
// broker, its listener and every connection thread. Thread-safe; its mutex
// is the only lock of a broker.
class PrivateBrokerConnections {
 public:
  explicit PrivateBrokerConnections(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  PrivateBrokerConnections(const PrivateBrokerConnections&) = delete;
  PrivateBrokerConnections& operator=(const PrivateBrokerConnections&) = delete;

  // The receive and send timeout of every tracked connection.
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // Keeps `duplicate` under the next connection number and returns it.
  uint64_t add(platform::UniqueFd duplicate);
  // Closes the duplicate kept under `number`; an unknown number is ignored.
  void remove(uint64_t number);
  // shutdown(SHUT_RDWR) on every kept socket, errors ignored.
  void shutdown_all();
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<uint64_t, platform::UniqueFd> live_ GUARDED_BY(mu_);
  std::atomic<uint64_t> next_number_{0};
  const std::chrono::nanoseconds timeout_;
};

// One tracked connection: its socket (owned) and its entry in the broker's
// connections. Destroying it removes the entry and closes both the
// duplicate and the socket. Move-only.
class TrackedConnection {
 public:
  TrackedConnection() = default;
  TrackedConnection(std::shared_ptr<PrivateBrokerConnections> connections, uint64_t number,
                    platform::UniqueFd socket);
  ~TrackedConnection();
  TrackedConnection(TrackedConnection&&) noexcept = default;
  TrackedConnection& operator=(TrackedConnection&& other) noexcept;
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  int fd() const { return socket_.get(); }
  uint64_t number() const { return number_; }

 private:
  void release();

  std::shared_ptr<PrivateBrokerConnections> connections_;
  uint64_t number_ = 0;
  platform::UniqueFd socket_;
};

// Tracks a further socket under the broker's timeouts and shutdown: sets its
// receive and send timeouts and keeps a duplicate (numbered 3 or higher).
// Failures ("cannot set a 0 duration timeout", operating-system errors of the
// timeouts and of the duplication) close the socket.
Result<TrackedConnection> private_broker_track_connection(
    const std::shared_ptr<PrivateBrokerConnections>& connections, platform::UniqueFd socket);

// Shuts every tracked socket down in both directions, which ends the reads
// and writes blocked on them. The entries stay until their TrackedConnections
// go away. Errors are ignored.
void private_broker_shutdown_connections(PrivateBrokerConnections& connections);

// The per-connection handler: runs on its own connection thread with the
// tracked connection (blocking, timeouts set) and the broker's connections.
// What it captures is the broker's shared handler context; it is called
// concurrently from several connection threads. It reports its own failures;
// when it returns, the connection is deregistered and closed.
using PrivateBrokerHandler = std::function<void(
    TrackedConnection connection, const std::shared_ptr<PrivateBrokerConnections>& connections)>;

// A running broker. Move-only; destroying it stops it (see above).
class PrivateBroker {
 public:
  PrivateBroker();
  ~PrivateBroker();
  PrivateBroker(PrivateBroker&&) noexcept;
  PrivateBroker& operator=(PrivateBroker&&) noexcept;

  // The path clients connect to: the directory path joined with the socket
  // name, or, in current-directory mode, the relative path "{dir name}/{socket
  // name}", which clients resolve against the same working directory.
  const std::string& socket_path() const;
  // The private directory (absolute, also in current-directory mode).
  const std::string& directory_path() const;
  const std::shared_ptr<PrivateBrokerConnections>& connections() const;

  struct State;

 private:
  friend Result<PrivateBroker> start_private_broker(const PrivateBrokerConfig&,
                                                    PrivateBrokerHandler, PrivateBrokerOptions);
  explicit PrivateBroker(std::unique_ptr<State> state);
  void stop();

  std::unique_ptr<State> state_;
};

// Starts a broker. Failures, after which nothing remains (no directory,
// socket, registration or thread):
//   "private broker needs at least one connection slot";
//   "create private broker directory: {os error}";
//   "broker directory name" (current-directory mode);
//   "bind private broker at {socket path}: {os error}";
//   operating-system errors of chmod and of the non-blocking switch;
//   the registration error of register_private_broker_cleanup;
//   "start private broker listener: {cause}".
Result<PrivateBroker> start_private_broker(const PrivateBrokerConfig& config,
                                           PrivateBrokerHandler handler,
                                           PrivateBrokerOptions options);

// The directory private brokers are created in: $TMPDIR when set and
// nonempty, else /tmp.
std::string private_broker_temp_directory();

}  // namespace vez::mapping
