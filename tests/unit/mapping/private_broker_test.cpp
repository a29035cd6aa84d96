/*
 * Exercises the private broker. It makes a private directory with a listening Unix socket inside,
 * runs a listener thread, and hands each accepted connection to a handler on a connection thread,
 * up to a fixed number of slots. The tests check the directory and socket modes, that a failed
 * start leaves nothing behind, that a client beyond the slots is turned away, and that the
 * connection timeout applies. They also check that destroying the broker ends waiting handlers,
 * joins its threads and removes its directory. The last two tests use the connection registry
 * directly: registered sockets get the shared timeout and are shut down together.
 */
#include "mapping/private_broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/mutex.h"
#include "mapping_fixtures.h"
#include "platform/unix_socket.h"
#include "testing/test_util.h"

namespace vez::mapping {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::eventually;
using testing::ScopedTmpdir;

// Thread names are distinct so tests can count the broker's threads by name. Defaults are four
// slots and a ten second timeout, and `slots` of zero is the refused case.
PrivateBrokerConfig test_config(size_t slots = 4, std::chrono::nanoseconds timeout = 10s) {
  return PrivateBrokerConfig{
      .directory_prefix = "vez-test-",
      .socket_name = "test.sock",
      .listener_thread_name = "test-listener",
      .connection_thread_name = "test-client",
      .connection_slots = slots,
      .connection_timeout = timeout,
  };
}

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a waiter that checks the flag afterwards
  // cannot miss the opening.
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Loops on the flag, so a spurious wakeup before `open()` keeps waiting.
  void wait() {
    MutexLock lock(mu_);
    while (!open_) cv_.wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  // Starts closed; nothing ever closes it again once it has been opened.
  bool open_ GUARDED_BY(mu_) = false;
};

// What a client reads until the broker ends the connection.
std::string read_until_end(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    // Returns on end of stream, an error or a receive timeout. The socket timeouts set in
    // connect_or_die bound each call.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

UniqueFd connect_or_die(const std::string& path) {
  auto fd = platform::connect_unix_socket(path);
  // Aborts instead of failing an assertion, because a function returning UniqueFd cannot use
  // ASSERT.
  if (!fd) std::abort();
  // The ten second receive and send timeouts keep a test from hanging forever on a broker that
  // never answers.
  if (!platform::set_socket_timeouts(fd->get(), 10s)) std::abort();
  return std::move(*fd);
}

TEST(PrivateBrokerTest, ZeroSlotsFailAndLeaveNothing) {
  ScopedTmpdir tmp;
  // With zero slots the start fails before anything is created. The broker makes its directory
  // under the ScopedTmpdir path, so an empty prefix listing there means no directory was left.
  EXPECT_ERROR_TEXT(start_private_broker(test_config(0), {}, {}),
                    "private broker needs at least one connection slot");
  EXPECT_TRUE(tmp.entries("vez-test-").empty());
}

TEST(PrivateBrokerTest, PrivateDirectoryAndSocketGoWithTheBroker) {
  ScopedTmpdir tmp;
  std::string directory;
  {
    auto broker = start_private_broker(test_config(), {}, {});
    ASSERT_OK(broker);
    directory = broker->directory_path();
    // The directory name is the configured prefix followed by six letters or digits.
    EXPECT_TRUE(std::regex_match(directory, std::regex(tmp.path() + "/vez-test-[A-Za-z0-9]{6}")))
        << directory;
    EXPECT_EQ(broker->socket_path(), directory + "/test.sock");
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter the directory, and only the owner may use the socket inside it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(broker->socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Polled, because the listener thread may not carry its name yet when start_private_broker
    // returns.
    EXPECT_TRUE(eventually([] { return testing::threads_named("test-listener") == 1; }));
  }
  // Leaving the block destroyed the broker, which removed the directory and joined the listener.
  EXPECT_FALSE(testing::exists(directory));
  EXPECT_TRUE(tmp.entries("vez-test-").empty());
  EXPECT_EQ(testing::threads_named("test-listener"), 0);
}

TEST(PrivateBrokerTest, BindFailureLeavesNothing) {
  ScopedTmpdir tmp;
  // A temporary directory too deep for a socket address.
  const std::string deep = tmp.join(std::string(100, 'd'));
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto broker = start_private_broker(test_config(), {}, {});
  ASSERT_FALSE(broker);
  EXPECT_TRUE(std::regex_match(
      broker.error().to_string(),
      std::regex("bind private broker at " + deep +
                 "/vez-test-[A-Za-z0-9]{6}/test.sock: File name too long \\(os error 36\\)")))
      << broker.error().to_string();
  // rmdir only succeeds on an empty directory, so success proves the broker removed its own
  // directory after the bind failed.
  EXPECT_EQ(::rmdir(deep.c_str()), 0) << "the broker directory was left behind";
}

TEST(PrivateBrokerTest, MissingTemporaryDirectoryFailsToCreate) {
  ScopedTmpdir tmp;
  ::setenv("TMPDIR", tmp.join("missing").c_str(), 1);
  EXPECT_ERROR_TEXT(start_private_broker(test_config(), {}, {}),
                    "create private broker directory: No such file or directory (os error 2)");
}

// With one slot, a second client is turned away without a byte while the
// first is served; once the first handler has finished, the next client is
// served again.
TEST(PrivateBrokerTest, OneSlotTurnsAwayTheSecondClient) {
  ScopedTmpdir tmp;
  Gate gate;
  std::atomic<int> entered{0};
  // The handler receives the connection by value; its second argument is not used here.
  auto handler = [&](TrackedConnection connection, const auto&) {
    entered.fetch_add(1);
    gate.wait();
    (void)platform::send_all(
        connection.fd(),
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("served"), 6));
  };
  auto broker = start_private_broker(test_config(1), handler, {});
  ASSERT_OK(broker);

  UniqueFd first = connect_or_die(broker->socket_path());
  // The second client connects only after the first handler has entered, so the single slot is
  // known to be taken.
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  UniqueFd second = connect_or_die(broker->socket_path());
  // End of stream with no bytes means the second client was closed without being served.
  EXPECT_EQ(read_until_end(second.get()), "");
  EXPECT_EQ(entered.load(), 1);

  gate.open();
  EXPECT_EQ(read_until_end(first.get()), "served");
  // Waits for the connection thread to exit, which frees the slot; before that the third client
  // could still be turned away.
  ASSERT_TRUE(eventually([] { return testing::threads_named("test-client") == 0; }));
  UniqueFd third = connect_or_die(broker->socket_path());
  EXPECT_EQ(read_until_end(third.get()), "served");
  EXPECT_EQ(entered.load(), 2);
}

// A client that sends nothing makes its handler's read fail once the
// connection timeout has passed.
TEST(PrivateBrokerTest, SilentClientTimesOut) {
  ScopedTmpdir tmp;
  Mutex mu;
  CondVar cv;
  std::optional<Status> outcome;
  auto handler = [&](TrackedConnection connection, const auto&) {
    unsigned char byte;
    Status read = platform::recv_exact(connection.fd(), std::span<unsigned char>(&byte, 1));
    MutexLock lock(mu);
    outcome = read;
    cv.notify_all();
  };
  // A fifty millisecond timeout makes the handler's read fail soon.
  auto broker = start_private_broker(test_config(4, 50ms), handler, {});
  ASSERT_OK(broker);
  UniqueFd client = connect_or_die(broker->socket_path());
  MutexLock lock(mu);
  // The handler sets the outcome under the same mutex and notifies, and the predicate guards
  // against a wakeup before that.
  ASSERT_TRUE(cv.wait_for(mu, 10s, [&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  // A receive timeout on a socket shows up as EAGAIN.
  EXPECT_EQ(outcome->error().os_code(), EAGAIN);
}

// Dropping the broker ends a handler's wait for input, joins every thread
// and removes the directory.
TEST(PrivateBrokerTest, DropEndsWaitingHandlers) {
  ScopedTmpdir tmp;
  std::atomic<int> entered{0};
  std::string seen;
  auto handler = [&](TrackedConnection connection, const auto&) {
    entered.fetch_add(1);
    unsigned char byte;
    Status read = platform::recv_exact(connection.fd(), std::span<unsigned char>(&byte, 1));
    seen = read ? "read a byte" : read.error().to_string();
  };
  auto broker = start_private_broker(test_config(), handler, {});
  ASSERT_OK(broker);
  const std::string directory = broker->directory_path();
  UniqueFd client = connect_or_die(broker->socket_path());
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  *broker = PrivateBroker();  // stops the old one
  // Destruction shut the connection down, so recv_exact saw end of stream before its one byte.
  EXPECT_EQ(seen, "failed to fill whole buffer");
  EXPECT_EQ(testing::threads_named("test-client"), 0);
  EXPECT_EQ(testing::threads_named("test-listener"), 0);
  EXPECT_FALSE(testing::exists(directory));
}

TEST(PrivateBrokerTest, CurrentDirectoryModeHasARelativeSocketPath) {
  ScopedTmpdir tmp;
  const std::string work = tmp.join("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  auto handler = [](TrackedConnection connection, const auto&) {
    (void)platform::send_all(connection.fd(), std::span<const unsigned char>(
                                                  reinterpret_cast<const unsigned char*>("hi"), 2));
  };
  // The fields are positional: prefix `w-`, socket name `s`, two thread names, 128 slots and a ten
  // second timeout. The option puts the directory in the working directory.
  auto broker = start_private_broker(
      PrivateBrokerConfig{"w-", "s", "receiver-ssh", "receiver-ssh-worker", 128, 10s}, handler,
      {.in_current_directory = true});
  ASSERT_OK(broker);
  // The socket path is relative: the prefix, six characters, then `/s`.
  EXPECT_TRUE(std::regex_match(broker->socket_path(), std::regex("w-[A-Za-z0-9]{6}/s")))
      << broker->socket_path();
  // `w-` plus six characters is the eight character directory name. directory_path gives it as an
  // absolute path under `work`.
  EXPECT_EQ(broker->directory_path(), work + "/" + broker->socket_path().substr(0, 8));
  {
    UniqueFd client = connect_or_die(broker->socket_path());
    EXPECT_EQ(read_until_end(client.get()), "hi");
  }
  // Elsewhere the relative path names nothing.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // After the chdir the relative path resolves under tmp, where no such entry exists.
  auto elsewhere = platform::connect_unix_socket(broker->socket_path());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().os_code(), ENOENT);
  // The directory goes with the broker, whatever the working directory is now.
  const std::string directory = broker->directory_path();
  *broker = PrivateBroker();
  EXPECT_FALSE(testing::exists(directory));
  // Restores the working directory so that later tests do not run inside tmp.
  ASSERT_EQ(::chdir(previous), 0);
}

// A connection from another user is shut down before a slot is taken or a
// byte read: its handler never runs. The modes are opened up here as a
// leaked path or an inherited descriptor would.
TEST(PrivateBrokerTest, AnotherUserNeverReachesTheHandler) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScopedTmpdir tmp;
  std::atomic<int> entered{0};
  auto handler = [&](TrackedConnection, const auto&) { entered.fetch_add(1); };
  auto broker = start_private_broker(test_config(), handler, {});
  ASSERT_OK(broker);
  // Without opening up the modes the other user could not even reach the socket, and the test
  // would not show the broker's own check.
  testing::expose_socket_to_everyone(tmp.path(), broker->socket_path());
  const int status = testing::exit_status_as_another_user([&] {
    auto client = platform::connect_unix_socket(broker->socket_path());
    if (!client) return 1;
    char byte;
    ssize_t n = ::recv(client->get(), &byte, 1, 0);
    // Either a clean end of stream or a reset counts as the broker shutting the connection.
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: could not connect, 2: the connection stayed open";
  EXPECT_EQ(entered.load(), 0);

  // This user is served.
  UniqueFd own = connect_or_die(broker->socket_path());
  // This handler sends nothing and returns, so the client sees end of stream with no bytes.
  EXPECT_EQ(read_until_end(own.get()), "");
  EXPECT_TRUE(eventually([&] { return entered.load() == 1; }));
}

// Users register further sockets so that they share the broker's timeout
// and its shutdown.
TEST(PrivateBrokerConnectionsTest, TrackedSocketsShareTimeoutAndShutdown) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]);
  // The registry is held by shared_ptr because private_broker_track_connection takes it that way.
  // Ten seconds is the timeout applied to each tracked socket.
  auto connections = std::make_shared<PrivateBrokerConnections>(10s);
  auto tracked = private_broker_track_connection(connections, UniqueFd(fds[1]));
  ASSERT_OK(tracked);
  EXPECT_EQ(connections->size(), 1u);
  timeval tv{};
  socklen_t len = sizeof tv;
  // Tracking has set the registry's timeout on the socket as its receive timeout.
  ASSERT_EQ(::getsockopt(tracked->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 10);

  // Shuts down every registered socket; it does not close them or remove them from the registry.
  private_broker_shutdown_connections(*connections);
  // The read ends at once with end of stream, instead of after the ten second receive timeout.
  EXPECT_EQ(read_until_end(tracked->fd()), "");  // at once, not after 10 s
  EXPECT_EQ(connections->size(), 1u);            // until the owner lets go
  // Keeps the descriptor number, because resetting the tracked connection clears it.
  const int number = tracked->fd();
  *tracked = TrackedConnection();
  EXPECT_EQ(connections->size(), 0u);
  EXPECT_FALSE(testing::fd_is_open(number));
}

TEST(PrivateBrokerConnectionsTest, ZeroTimeoutIsRefusedAndClosesTheSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]);
  auto connections = std::make_shared<PrivateBrokerConnections>(0s);
  // A zero timeout cannot be set on a socket, so tracking is refused.
  EXPECT_ERROR_TEXT(private_broker_track_connection(connections, UniqueFd(fds[1])),
                    "cannot set a 0 duration timeout");
  // The refused descriptor is closed by the failed call instead of being handed back.
  EXPECT_FALSE(testing::fd_is_open(fds[1]));
  EXPECT_EQ(connections->size(), 0u);
}

}  // namespace
}  // namespace vez::mapping
