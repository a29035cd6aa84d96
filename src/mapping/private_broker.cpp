// The listener waits on the listening socket and on an eventfd with poll:
// the eventfd is written when the broker stops and whenever a connection
// thread ends, so the listener reacts to a stop at once and joins finished
// threads promptly instead of polling on a timer.
//
// The peer check comes first on every accepted connection, before a slot is
// taken or a byte is read: the directory and socket modes keep other users
// out only as long as nobody hands them a path or a descriptor of the
// socket, and the kernel's record of the connecting process (SO_PEERCRED)
// cannot be forged.
#include "mapping/private_broker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "mapping/private_broker_cleanup.h"
#include "platform/private_temp_dir.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"

namespace vez::mapping {

using platform::UniqueFd;

// --- connections -----------------------------------------------------------

uint64_t PrivateBrokerConnections::add(UniqueFd duplicate) {
  uint64_t number = next_number_.fetch_add(1);
  MutexLock lock(mu_);
  live_[number] = std::move(duplicate);  // a duplicate already there is closed
  return number;
}

void PrivateBrokerConnections::remove(uint64_t number) {
  UniqueFd removed;
  {
    MutexLock lock(mu_);
    auto it = live_.find(number);
    if (it == live_.end()) return;
    removed = std::move(it->second);
    live_.erase(it);
  }
}

void PrivateBrokerConnections::shutdown_all() {
  MutexLock lock(mu_);
  for (auto& [number, fd] : live_) (void)::shutdown(fd.get(), SHUT_RDWR);
}

size_t PrivateBrokerConnections::size() const {
  MutexLock lock(mu_);
  return live_.size();
}

TrackedConnection::TrackedConnection(std::shared_ptr<PrivateBrokerConnections> connections,
                                     uint64_t number, UniqueFd socket)
    : connections_(std::move(connections)), number_(number), socket_(std::move(socket)) {}

TrackedConnection::~TrackedConnection() { release(); }

TrackedConnection& TrackedConnection::operator=(TrackedConnection&& other) noexcept {
  if (this != &other) {
    release();
    connections_ = std::move(other.connections_);
    number_ = other.number_;
    socket_ = std::move(other.socket_);
  }
  return *this;
}

void TrackedConnection::release() {
  if (connections_) connections_->remove(number_);
  connections_.reset();
  socket_.reset();
}

Result<TrackedConnection> private_broker_track_connection(
    const std::shared_ptr<PrivateBrokerConnections>& connections, UniqueFd socket) {
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), connections->timeout()));
  VEZ_TRY(UniqueFd duplicate, platform::duplicate_cloexec(socket.get()));
  uint64_t number = connections->add(std::move(duplicate));
  return TrackedConnection(connections, number, std::move(socket));
}

void private_broker_shutdown_connections(PrivateBrokerConnections& connections) {
  connections.shutdown_all();
}

// --- listener --------------------------------------------------------------

namespace {

// What the broker, its listener and its connection threads share.
struct ListenerShared {
  std::atomic<bool> stop{false};
  UniqueFd wake;  // eventfd
  std::shared_ptr<PrivateBrokerConnections> connections;
  std::shared_ptr<const PrivateBrokerHandler> handler;
  std::string connection_thread_name;
  size_t connection_slots = 0;
  std::string busy_reply;

  void notify() const {
    uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void drain() const {
    uint64_t count;
    (void)::read(wake.get(), &count, sizeof count);
  }
};

struct ConnectionThread {
  platform::Thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

void reap_finished(std::vector<ConnectionThread>& threads) {
  for (size_t i = 0; i < threads.size();) {
    if (threads[i].done->load()) {
      threads[i].thread.join();
      if (i + 1 != threads.size()) threads[i] = std::move(threads.back());
      threads.pop_back();
    } else {
      ++i;
    }
  }
}

void refuse(UniqueFd socket) { (void)::shutdown(socket.get(), SHUT_RDWR); }

void serve_connection(const std::shared_ptr<ListenerShared>& shared, TrackedConnection connection,
                      const std::shared_ptr<std::atomic<bool>>& done) {
  // A handler reports its own failures; one that throws is reported as a
  // panic and loses only its connection.
  (void)platform::run_reporting_panic(shared->connection_thread_name, [&] {
    (*shared->handler)(std::move(connection), shared->connections);
  });
  done->store(true);
  shared->notify();
}

void admit(const std::shared_ptr<ListenerShared>& shared, std::vector<ConnectionThread>& threads,
           UniqueFd socket) {
  auto peer = platform::peer_credentials(socket.get());
  if (!peer || peer->uid != ::geteuid()) return refuse(std::move(socket));
  if (threads.size() >= shared->connection_slots) {
    // A fresh socket's send buffer takes a short reply whole; a peer that
    // cannot take it only misses the reason.
    if (!shared->busy_reply.empty()) {
      (void)::send(socket.get(), shared->busy_reply.data(), shared->busy_reply.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return refuse(std::move(socket));
  }
  auto tracked = private_broker_track_connection(shared->connections, std::move(socket));
  if (!tracked) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The body owns the connection: when the thread cannot start, it is gone
  // with the body, deregistered and closed.
  auto connection = std::make_shared<TrackedConnection>(std::move(*tracked));
  auto thread = platform::start_thread(shared->connection_thread_name,
                                       [shared, connection, done]() mutable {
                                         serve_connection(shared, std::move(*connection), done);
                                         connection.reset();
                                       });
  if (thread) threads.push_back({std::move(*thread), done});
}

void listen_loop(std::shared_ptr<ListenerShared> shared, UniqueFd listener) {
  std::vector<ConnectionThread> threads;
  while (!shared->stop.load()) {
    reap_finished(threads);
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {shared->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) shared->drain();
    if (shared->stop.load()) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    reap_finished(threads);
    auto accepted = platform::accept_unix_connection(listener.get());
    if (!accepted) {
      int code = accepted.error().os_code();
      // Nothing waiting after all, or a client that gave up before we
      // accepted: neither concerns the broker.
      if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) continue;
      break;
    }
    admit(shared, threads, std::move(*accepted));
  }
  shared->connections->shutdown_all();
  for (auto& t : threads) t.thread.join();
}

void remove_directory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Status chmod_retrying(const std::string& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return fail_last_os();
  }
  return {};
}

// Removes the directory again unless dismissed: a failed start leaves
// nothing behind.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::string path) : path_(std::move(path)) {}
  ~DirectoryGuard() {
    if (!path_.empty()) remove_directory(path_);
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  void dismiss() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// --- broker ----------------------------------------------------------------

struct PrivateBroker::State {
  std::string socket_path;
  std::string directory_path;
  platform::UniqueFd owner_lock;  // held until the directory is gone
  std::shared_ptr<ListenerShared> shared;
  platform::Thread listener;
};

std::string private_broker_temp_directory() { return platform::system_temp_directory(); }

PrivateBroker::PrivateBroker() = default;
PrivateBroker::PrivateBroker(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateBroker::~PrivateBroker() { stop(); }
PrivateBroker::PrivateBroker(PrivateBroker&&) noexcept = default;

PrivateBroker& PrivateBroker::operator=(PrivateBroker&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& PrivateBroker::socket_path() const { return state_->socket_path; }
const std::string& PrivateBroker::directory_path() const { return state_->directory_path; }
const std::shared_ptr<PrivateBrokerConnections>& PrivateBroker::connections() const {
  return state_->shared->connections;
}

void PrivateBroker::stop() {
  if (!state_) return;
  state_->shared->stop.store(true);
  state_->shared->connections->shutdown_all();
  state_->shared->notify();
  if (state_->listener.joinable()) state_->listener.join();
  unregister_private_broker_cleanup(state_->directory_path);
  remove_directory(state_->directory_path);
  state_.reset();
}

Result<PrivateBroker> start_private_broker(const PrivateBrokerConfig& config,
                                           PrivateBrokerHandler handler,
                                           PrivateBrokerOptions options) {
  if (config.connection_slots == 0) {
    return fail("private broker needs at least one connection slot");
  }

  std::string directory;
  platform::UniqueFd owner_lock;
  if (options.in_current_directory) {
    directory = config.directory_prefix + "XXXXXX";
    if (!::mkdtemp(directory.data())) return fail_last_os("create private broker directory");
  } else {
    // Locked for the broker's life, so that a later run can tell our
    // directory from one a killed process left behind.
    VEZ_TRY_CTX(platform::PrivateTempDirectory made,
                platform::create_private_temp_directory(
                    private_broker_temp_directory(), config.directory_prefix, config.socket_name),
                "create private broker directory");
    directory = std::move(made.path);
    owner_lock = std::move(made.lock);
  }
  std::string socket_path;
  if (options.in_current_directory) {
    // Clients resolve the relative socket path against this same directory;
    // the absolute form is what we remove.
    std::string name = directory;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      Error error = Error::last_os("create private broker directory");
      remove_directory(name);
      return fail(std::move(error));
    }
    directory = std::string(cwd) + "/" + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      remove_directory(directory);
      return fail("broker directory name");
    }
    socket_path = name + "/" + config.socket_name;
  } else {
    socket_path = directory + "/" + config.socket_name;
  }
  DirectoryGuard guard(directory);

  VEZ_TRY(chmod_retrying(directory, 0700));
  VEZ_TRY_CTX(UniqueFd listener, platform::listen_unix_socket(socket_path),
              "bind private broker at " + escape_path_for_display(socket_path));
  VEZ_TRY(chmod_retrying(directory + "/" + config.socket_name, 0600));
  VEZ_TRY(platform::set_nonblocking(listener.get(), true));
  if (options.signal_cleanup) VEZ_TRY(register_private_broker_cleanup(directory));

  auto state = std::make_unique<PrivateBroker::State>();
  state->socket_path = socket_path;
  state->directory_path = directory;
  state->owner_lock = std::move(owner_lock);
  auto shared = std::make_shared<ListenerShared>();
  shared->connections = std::make_shared<PrivateBrokerConnections>(config.connection_timeout);
  shared->handler = std::make_shared<const PrivateBrokerHandler>(std::move(handler));
  shared->connection_thread_name = config.connection_thread_name;
  shared->connection_slots = config.connection_slots;
  shared->busy_reply = config.busy_reply;
  state->shared = shared;

  auto start_listener = [&]() -> Status {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail_last_os();
    shared->wake.reset(wake);
    auto fd = std::make_shared<UniqueFd>(std::move(listener));
    VEZ_TRY(state->listener, platform::start_thread(config.listener_thread_name, [shared, fd] {
              listen_loop(shared, std::move(*fd));
            }));
    return {};
  };
  if (auto started = start_listener(); !started) {
    unregister_private_broker_cleanup(directory);
    return fail(std::move(started.error()).context("start private broker listener"));
  }
  guard.dismiss();
  return PrivateBroker(std::move(state));
}

}  // namespace vez::mapping
