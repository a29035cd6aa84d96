/*
 * Tests the descriptor broker from both sides: a real session that lends directory, leaf and
 * stream descriptors to clients presenting a ticket, and the client request_broker_descriptor
 * checked against scripted replies. encode_descriptor_request builds a fixed-size request record
 * from a ticket. The broker answers with one status byte and, on success, one descriptor attached
 * as ancillary data. raw_exchange shows exactly what crosses the socket, while the client tests
 * map each malformed reply to its error and check that any descriptor that came with it is closed.
 */
#include "mapping/descriptor_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/debug_text.h"
#include "mapping/descriptor_session.h"
#include "mapping_fixtures.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "testing/watched_pipe.h"

namespace vez::mapping {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::inode_of;
using testing::open_or_die;
using testing::ScopedTmpdir;
using vez::testing::WatchedPipe;

// Everything a raw client receives for one request: the reply bytes and
// every descriptor attached to them, until the broker closes.
struct RawReply {
  // Concatenation of every chunk received; a well-formed reply is one status byte.
  std::string bytes;
  std::vector<UniqueFd> descriptors;
};

// Connects, sends the request bytes (none when empty, to test the timeout), then reads until the
// broker closes, keeping bytes and descriptors from every chunk. Any socket failure aborts the
// process, and the 10 s timeout bounds each receive.
RawReply raw_exchange(const std::string& socket_path, std::span<const unsigned char> request) {
  RawReply reply;
  auto socket = platform::connect_unix_socket(socket_path);
  if (!socket || !platform::set_socket_timeouts(socket->get(), 10s)) std::abort();
  if (!request.empty() && !platform::send_all(socket->get(), request)) std::abort();
  for (;;) {
    unsigned char buffer[16];
    auto received = platform::receive_with_descriptors(socket->get(), buffer, 3, "malformed");
    if (!received) std::abort();
    // A zero-size read means the broker closed the connection, which ends the reply.
    if (received->size == 0) return reply;
    reply.bytes.append(reinterpret_cast<char*>(buffer), received->size);
    for (auto& fd : received->descriptors) reply.descriptors.push_back(std::move(fd));
  }
}

// A session lending four roots: a source directory with its exact source
// file, a destination directory without a leaf, a stream file opened for
// writing and one opened for reading.
class DescriptorBrokerTest : public ::testing::Test {
 protected:
  // Creates the files, starts a session with a 100 ms connection timeout, then registers a source
  // root with its leaf, a destination root without one, and write and read streams, keeping each
  // ticket.
  void SetUp() override {
    tmp_.emplace();
    ASSERT_EQ(::mkdir(tmp_->join("source").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_->join("destination").c_str(), 0700), 0);
    for (const char* name : {"source/leaf", "written", "read"}) {
      UniqueFd fd(::open(tmp_->join(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
    }
    auto session = new_descriptor_session_with_broker({.connection_timeout = 100ms});
    ASSERT_OK(session);
    session_.emplace(*session);

    std::vector<SourceRootDescriptors> roots;
    roots.push_back(
        {open_or_die(tmp_->join("source"), true), open_or_die(tmp_->join("source/leaf"), false)});
    auto source = register_descriptor_source_root(*session_, std::move(roots));
    ASSERT_OK(source);
    source_ = (*source)[0].directory;
    leaf_ = *(*source)[0].leaf;
    auto destination =
        register_descriptor_session_root(*session_, open_or_die(tmp_->join("destination"), true));
    ASSERT_OK(destination);
    destination_ = *destination;
    auto written =
        open_stream_capability(*session_, open_or_die(tmp_->join("written"), false), true);
    ASSERT_OK(written);
    written_ = written->ticket();
    // The capabilities stay alive until TearDown; only the tickets are sent by the tests.
    written_capability_.emplace(std::move(*written));
    auto read = open_stream_capability(*session_, open_or_die(tmp_->join("read"), false), false);
    ASSERT_OK(read);
    read_ = read->ticket();
    read_capability_.emplace(std::move(*read));
  }
  // The streams are released before the session is closed.
  void TearDown() override {
    read_capability_.reset();
    written_capability_.reset();
    if (session_) close_descriptor_session(*session_);
  }

 public:
  std::optional<ScopedTmpdir> tmp_;
  std::optional<DescriptorSession> session_;
  DescriptorTicket source_, leaf_, destination_, written_, read_;
  std::optional<StreamCapability> written_capability_, read_capability_;
};

// Every request that fails a check (secret, magic, kind, root id, or a kind that does not fit the
// registered root) gets only the byte 1 and no descriptor, so the reply does not tell which check
// failed.
TEST_F(DescriptorBrokerTest, RefusedRequestsGetExactlyTheRefusalByte) {
  struct Case {
    const char* name;
    std::function<std::array<unsigned char, kDescriptorRequestSize>(DescriptorBrokerTest&)> request;
  };
  auto with = [](const DescriptorTicket& base, std::function<void(DescriptorTicket&)> change) {
    DescriptorTicket ticket = base;
    change(ticket);
    return encode_descriptor_request(ticket);
  };
  auto kind_byte = [](const DescriptorTicket& base, unsigned char kind) {
    auto request = encode_descriptor_request(base);
    // Byte 48 holds the kind (see RequestLayout).
    request[48] = kind;
    return request;
  };
  const Case cases[] = {
      {"wrong secret",
       [&](auto& t) { return with(t.source_, [](auto& x) { x.secret[31] ^= 1; }); }},
      {"wrong magic",
       [&](auto& t) {
         auto request = encode_descriptor_request(t.source_);
         // Byte 7 is the last character of the magic.
         request[7] = '2';
         return request;
       }},
      {"kind byte 4", [&](auto& t) { return kind_byte(t.source_, 4); }},
      {"kind byte 255", [&](auto& t) { return kind_byte(t.source_, 255); }},
      {"unknown root", [&](auto& t) { return with(t.source_, [](auto& x) { x.root_id = 999; }); }},
      {"root 0", [&](auto& t) { return with(t.source_, [](auto& x) { x.root_id = 0; }); }},
      {"read from a written stream",
       [&](auto& t) {
         // The ticket names a written stream, so asking for it as a read stream is refused.
         return with(t.written_, [](auto& x) { x.kind = DescriptorTicketKind::kStreamRead; });
       }},
      {"directory of a stream",
       [&](auto& t) {
         return with(t.read_, [](auto& x) { x.kind = DescriptorTicketKind::kDirectory; });
       }},
      {"stream of a directory",
       [&](auto& t) {
         return with(t.destination_, [](auto& x) { x.kind = DescriptorTicketKind::kStreamWrite; });
       }},
      {"leaf of a root without a leaf",
       [&](auto& t) {
         return with(t.destination_, [](auto& x) { x.kind = DescriptorTicketKind::kSourceLeaf; });
       }},
      {"leaf of a stream",
       [&](auto& t) {
         return with(t.read_, [](auto& x) { x.kind = DescriptorTicketKind::kSourceLeaf; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes to the source root's socket.
    RawReply reply = raw_exchange(source_.socket_path, c.request(*this));
    EXPECT_EQ(reply.bytes, std::string(1, '\x01'));
    EXPECT_TRUE(reply.descriptors.empty());
  }
  // Through the client, a status of 1 becomes this error text.
  DescriptorTicket wrong = leaf_;
  wrong.secret[0] ^= 0x80;
  EXPECT_ERROR_TEXT(request_broker_descriptor(wrong),
                    "descriptor broker rejected the session root request");
}

// Each registered root is fetched twice, by a raw exchange and through the client. Both must give
// a descriptor above the standard streams, marked close-on-exec, on the inode of the path it was
// registered from.
TEST_F(DescriptorBrokerTest, ValidRequestsGetTheirDescriptorCloseOnExec) {
  struct Case {
    const char* name;
    const DescriptorTicket* ticket;
    std::string path;
  };
  const Case cases[] = {
      {"source directory", &source_, tmp_->join("source")},
      {"exact source leaf", &leaf_, tmp_->join("source/leaf")},
      {"destination directory", &destination_, tmp_->join("destination")},
      {"written stream", &written_, tmp_->join("written")},
      {"read stream", &read_, tmp_->join("read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = raw_exchange(c.ticket->socket_path, encode_descriptor_request(*c.ticket));
    // Status 0 with exactly one attached descriptor.
    EXPECT_EQ(reply.bytes, std::string(1, '\0'));
    ASSERT_EQ(reply.descriptors.size(), 1u);
    const int fd = reply.descriptors[0].get();
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(inode_of(fd), inode_of(c.path));

    auto redeemed = request_broker_descriptor(*c.ticket);
    ASSERT_OK(redeemed);
    EXPECT_GE(redeemed->get(), 3);
    EXPECT_TRUE(::fcntl(redeemed->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(inode_of(redeemed->get()), inode_of(c.path));
  }
}

// The session's connection timeout is 100 ms here (10 s in the program): a
// client that sends only part of a request is disconnected without a reply.
TEST_F(DescriptorBrokerTest, ShortRequestIsDroppedAfterTheTimeout) {
  // Requests of 0, 1 and 48 bytes (one short of the full 49) are each closed without a byte or
  // descriptor once the 100 ms timeout passes.
  auto request = encode_descriptor_request(source_);
  for (size_t length : {size_t{0}, size_t{1}, kDescriptorRequestSize - 1}) {
    SCOPED_TRACE(length);
    RawReply reply = raw_exchange(source_.socket_path, std::span(request).first(length));
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(reply.descriptors.empty());
  }
}

// The socket's modes are not the only guard: a process of another user that
// reaches the socket (here through modes opened up as a leaked path would)
// is turned away before the broker reads its request, even with a valid
// ticket.
TEST_F(DescriptorBrokerTest, AnotherUserIsRefusedBeforeAnythingIsRead) {
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::expose_socket_to_everyone(tmp_->path(), source_.socket_path);
  const int status = testing::exit_status_as_another_user([&] {
    auto fd = request_broker_descriptor(source_);
    if (fd) return 1;
    // The broker ended the connection: whether the kernel reports that as
    // an end of stream, a reset or a broken pipe depends on timing.
    const std::string text = fd.error().to_string();
    // Any of the three ways the closed connection can show up counts as refused; exit code 1 means
    // the descriptor was handed over, 2 means any other error.
    if (text != "descriptor broker closed without a response" &&
        fd.error().os_code() != ECONNRESET && fd.error().os_code() != EPIPE) {
      std::fprintf(stderr, "%s\n", text.c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: got the descriptor, 2: another failure";
  // The same ticket from this user still works.
  EXPECT_OK(request_broker_descriptor(source_));
}

// debug_text prints the socket path, root id and kind, and ends with .. where the secret would be.
TEST(DescriptorTicketTest, DiagnosticFormNeverShowsTheSecret) {
  DescriptorTicket ticket{.socket_path = "/tmp/vez-fd-abc123/broker.sock",
                          .root_id = 7,
                          .kind = DescriptorTicketKind::kSourceLeaf};
  ticket.secret.fill(0xAB);
  EXPECT_EQ(debug_text(ticket),
            "DescriptorTicket { socket_path: \"/tmp/vez-fd-abc123/broker.sock\", "
            "root_id: RegisteredRootId(7), kind: SourceLeaf, .. }");
}

// Bytes 0 to 7 hold the magic VEZFD001, 8 to 39 the 32-byte secret, and 40 to 47 the root id most
// significant byte first (0x0102030405060708 gives 1 to 8). Byte 48 holds the kind, 3 for
// kStreamWrite, for 49 bytes in all.
TEST(DescriptorTicketTest, RequestLayout) {
  DescriptorTicket ticket{.socket_path = "x",
                          .root_id = 0x0102030405060708ull,
                          .kind = DescriptorTicketKind::kStreamWrite};
  for (size_t i = 0; i < ticket.secret.size(); ++i)
    ticket.secret[i] = static_cast<unsigned char>(i);
  auto request = encode_descriptor_request(ticket);
  EXPECT_EQ(std::string(request.begin(), request.begin() + 8), "VEZFD001");
  EXPECT_TRUE(std::equal(ticket.secret.begin(), ticket.secret.end(), request.begin() + 8));
  EXPECT_EQ(std::vector<unsigned char>(request.begin() + 40, request.end()),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 3}));
}

// A stand-in broker that answers one request with whatever a case sends, so
// the client's reading of replies can be checked against every malformed
// answer.
class FakeBroker {
 public:
  using Reply = std::function<void(int fd, int lent)>;
  // Listens on path and, on its own thread, accepts one connection and reads a full request. It
  // then hands the connection and the write end of a watched pipe to reply, which decides what is
  // sent.
  FakeBroker(const std::string& path, Reply reply) {
    auto listener = platform::listen_unix_socket(path);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    thread_ = vez::testing::TestThread([this, reply] {
      auto connection = platform::accept_unix_connection(listener_.get());
      if (!connection) return;
      unsigned char request[kDescriptorRequestSize];
      if (!platform::recv_exact(connection->get(), request)) return;
      reply(connection->get(), lent_.write_end.get());
    });
  }
  ~FakeBroker() { finish(); }
  // Waits for the broker thread to end. Only then may a test touch what it
  // lent: seeing its reply on the socket orders nothing between the two
  // threads as far as the language (or ThreadSanitizer) knows.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  WatchedPipe& lent() { return lent_; }

 private:
  UniqueFd listener_;
  // The descriptor a reply attaches; all_copies_closed later shows whether the client closed every
  // copy it received.
  WatchedPipe lent_;
  vez::testing::TestThread thread_;
};

// Sends bytes in one message with copies duplicates of lent attached.
void send_reply(int fd, std::string bytes, int lent, size_t copies) {
  std::vector<int> fds(copies, lent);
  auto sent = platform::send_with_descriptors(
      fd,
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size()),
      fds);
  if (!sent) std::abort();
}

// Each scripted reply maps to one error: no bytes, statuses 1 and 2, an unknown status, success
// without a descriptor or with two, an error carrying a descriptor, and two status bytes. After
// each, every copy of the lent descriptor must be closed.
TEST(DescriptorBrokerClientTest, MalformedRepliesFailAndCloseWhatCame) {
  struct Case {
    const char* expected;
    std::string bytes;  // empty: close without replying
    size_t copies;
  };
  const Case cases[] = {
      {"descriptor broker closed without a response", "", 0},
      {"descriptor broker rejected the session root request", "\x01", 0},
      {"descriptor broker could not duplicate the session root", "\x02", 0},
      {"descriptor broker returned unknown status 7", "\x07", 0},
      {"descriptor broker returned success without a descriptor", std::string(1, '\0'), 0},
      {"descriptor broker attached a descriptor to an error response", "\x01", 1},
      {"descriptor broker returned malformed ancillary data", std::string(1, '\0'), 2},
      {"descriptor broker returned an oversized response", std::string(2, '\0'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedTmpdir tmp;
    const std::string path = tmp.join("fake.sock");
    FakeBroker fake(path, [&](int fd, int lent) {
      if (!c.bytes.empty()) send_reply(fd, c.bytes, lent, c.copies);
    });
    DescriptorTicket ticket{.socket_path = path, .root_id = 1};
    EXPECT_ERROR_TEXT(request_broker_descriptor(ticket), c.expected);
    // The request has failed by now, but the pipe is checked only after the fake's thread is
    // joined.
    fake.finish();
    EXPECT_TRUE(fake.lent().all_copies_closed());
  }
}

// A broker that ends while our connection still waits in its listener's
// queue resets the connection; the client reads that as a close.
TEST(DescriptorBrokerClientTest, BrokerEndingBeforeAcceptingReadsAsClosed) {
  ScopedTmpdir tmp;
  const std::string path = tmp.join("fake.sock");
  auto listener = platform::listen_unix_socket(path);
  ASSERT_TRUE(listener);
  // Waits until the client's connection is queued, then closes the listener without accepting it,
  // which resets the connection.
  vez::testing::TestThread closer([&] {
    pollfd queued{.fd = listener->get(), .events = POLLIN, .revents = 0};
    if (::poll(&queued, 1, 10'000) != 1) std::abort();
    listener->reset();
  });
  DescriptorTicket ticket{.socket_path = path, .root_id = 1};
  EXPECT_ERROR_TEXT(request_broker_descriptor(ticket),
                    "descriptor broker closed without a response");
  closer.join();
}

TEST(DescriptorBrokerClientTest, MissingSocket) {
  ScopedTmpdir tmp;
  // The directory does not exist, so connect fails with No such file or directory and the path
  // appears in the error.
  DescriptorTicket ticket{.socket_path = tmp.join("gone/broker.sock"), .root_id = 1};
  EXPECT_ERROR_TEXT(request_broker_descriptor(ticket),
                    "connect to descriptor broker " + tmp.join("gone/broker.sock") +
                        ": No such file or directory (os error 2)");
}

// A root limit of 0 is refused before any vez-fd- directory is created.
TEST(DescriptorBrokerStartTest, ZeroRootSlotsAreRefused) {
  ScopedTmpdir tmp;
  EXPECT_ERROR_TEXT(start_descriptor_broker({.root_limit = 0}),
                    "descriptor session needs at least one root slot");
  EXPECT_TRUE(tmp.entries("vez-fd-").empty());
}

TEST(DescriptorBrokerStartTest, FilesAndThreads) {
  ScopedTmpdir tmp;
  auto broker = start_descriptor_broker({});
  ASSERT_OK(broker);
  auto names = tmp.entries("vez-fd-");
  ASSERT_EQ(names.size(), 1u);
  // The directory name is vez-fd- followed by six characters.
  EXPECT_EQ(names[0].size(), std::string("vez-fd-").size() + 6);
  EXPECT_EQ(broker->socket_path(), tmp.join(names[0]) + "/broker.sock");
  // eventually retries the thread count until exactly one listener thread is seen.
  EXPECT_TRUE(testing::eventually([] { return testing::threads_named("vez-fd-listener") == 1; }));
}

}  // namespace
}  // namespace vez::mapping
