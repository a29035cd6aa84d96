/*
 * Exercises the descriptor session API against real descriptors in a private temporary directory.
 * It covers registering directory roots, registering batches of source roots with optional leaves,
 * and opening stream capabilities. Each of these yields tickets whose root identifiers
 * resolve_descriptor_ticket turns back into open descriptors. The fixture points $TMPDIR into its
 * own ScopedTmpdir, so any broker directory (prefix vez-fd-) appears where a test can list it. It
 * also records every session it hands out so that TearDown can close them. The tests check
 * identifier numbering, the limit of 256 roots, that refused inputs are closed and take no
 * identifier, and how tickets behave across sessions and after close.
 */
#include "mapping/descriptor_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mapping/descriptor_broker.h"
#include "mapping_fixtures.h"
#include "testing/test_util.h"
#include "testing/watched_pipe.h"

namespace vez::mapping {
namespace {

using platform::UniqueFd;
using testing::fd_is_open;
using testing::inode_of;
using testing::open_or_die;
using testing::ScopedTmpdir;
using vez::testing::WatchedPipe;

class DescriptorSessionTest : public ::testing::Test {
 protected:
  // Creates the directory and the empty regular file that dir() and file() reopen on each call;
  // the writable descriptor is dropped at once because only the path is needed.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.join("dir").c_str(), 0700), 0);
    UniqueFd file(::open(tmp_.join("file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
  }
  void TearDown() override {
    // Closes any session a test left open; ClosedSessionRefusesAndItsSocketIsGone shows that a
    // second close is accepted, so sessions a test already closed are closed again here without
    // error.
    for (auto& session : sessions_) close_descriptor_session(session);
  }
  // Stores each new session before returning it by value, so TearDown can reach every one even if
  // the test fails early.
  DescriptorSession session() {
    sessions_.push_back(new_descriptor_session());
    return sessions_.back();
  }
  // Each call opens a fresh descriptor, so a test can move one into the API and still ask for
  // more.
  UniqueFd dir() { return open_or_die(tmp_.join("dir"), true); }
  UniqueFd file() { return open_or_die(tmp_.join("file"), false); }

  ScopedTmpdir tmp_;
  std::vector<DescriptorSession> sessions_;
};

// The root limit counts the roots registered now: the 257th fails, a
// released stream root frees its place, and identifiers are never reused.
TEST_F(DescriptorSessionTest, RootLimitAndIdentifiersThatAreNeverReused) {
  auto s = session();
  std::optional<StreamCapability> stream;
  for (RegisteredRootId expected = 1; expected <= 256; ++expected) {
    // Slot 200 goes to a stream capability instead of a directory, which shows that stream roots
    // share the same counter and the same limit.
    if (expected == 200) {
      auto capability = open_stream_capability(s, file(), false);
      ASSERT_OK(capability);
      EXPECT_EQ(capability->ticket().root_id, expected);
      EXPECT_EQ(capability->ticket().kind, DescriptorTicketKind::kStreamRead);
      stream.emplace(std::move(*capability));
      continue;
    }
    auto ticket = register_descriptor_session_root(s, dir());
    ASSERT_OK(ticket);
    ASSERT_EQ(ticket->root_id, expected);
  }
  // The number is kept before the descriptor is moved in, so the check below can show that the
  // refused registration closed it.
  UniqueFd extra = dir();
  const int extra_number = extra.get();
  EXPECT_ERROR_TEXT(register_descriptor_session_root(s, std::move(extra)),
                    "descriptor session root limit (256) exceeded; split the operation into "
                    "fewer distinct roots");
  EXPECT_FALSE(fd_is_open(extra_number));

  const DescriptorTicket released = stream->ticket();
  // The ticket resolves while the capability lives; destroying the StreamCapability then releases
  // root 200.
  ASSERT_OK(resolve_descriptor_ticket(s, released));
  stream.reset();
  EXPECT_ERROR_TEXT(resolve_descriptor_ticket(s, released), "unknown descriptor session root 200");
  auto next = register_descriptor_session_root(s, dir());
  ASSERT_OK(next);
  // After the release 255 roots are registered, so one more fits, but it gets identifier 257
  // rather than the freed 200.
  EXPECT_EQ(next->root_id, 257u);
  // That registration brought the count back to 256, so this stream capability is refused.
  auto after = open_stream_capability(s, file(), true);
  EXPECT_ERROR_TEXT(after,
                    "descriptor session root limit (256) exceeded; split the operation into "
                    "fewer distinct roots");
}

// A batch over the limit fails as a whole: nothing is registered and every
// directory and leaf is closed.
TEST_F(DescriptorSessionTest, OversizedSourceBatchRegistersNothing) {
  auto s = session();
  WatchedPipe leaves;
  std::vector<SourceRootDescriptors> roots;
  std::vector<int> directory_numbers;
  for (int i = 0; i < 300; ++i) {
    // Each leaf duplicates the pipe's write end at number 3 or above, so WatchedPipe can tell when
    // every copy has been closed.
    UniqueFd leaf(::fcntl(leaves.write_end.get(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(leaf.valid());
    roots.push_back({dir(), std::move(leaf)});
    // Numbers are recorded before the batch is moved away.
    directory_numbers.push_back(roots.back().directory.get());
  }
  EXPECT_ERROR_TEXT(register_descriptor_source_root(s, std::move(roots)),
                    "descriptor session root limit (256) exceeded; split the operation into "
                    "fewer distinct roots");
  EXPECT_TRUE(leaves.all_copies_closed());
  for (int number : directory_numbers) EXPECT_FALSE(fd_is_open(number));
  // Identifier 1 shows that the failed batch took no identifiers.
  auto first = register_descriptor_session_root(s, dir());
  ASSERT_OK(first);
  EXPECT_EQ(first->root_id, 1u);
}

TEST_F(DescriptorSessionTest, SourceRootWithLeafYieldsBothTickets) {
  auto s = session();
  std::vector<SourceRootDescriptors> roots;
  // The first entry carries file() as its leaf; the second passes an empty UniqueFd, meaning no
  // leaf.
  roots.push_back({dir(), file()});
  roots.push_back({dir(), UniqueFd()});
  auto tickets = register_descriptor_source_root(s, std::move(roots));
  ASSERT_OK(tickets);
  ASSERT_EQ(tickets->size(), 2u);
  const auto& with_leaf = (*tickets)[0];
  ASSERT_TRUE(with_leaf.leaf.has_value());
  EXPECT_EQ(with_leaf.directory.kind, DescriptorTicketKind::kDirectory);
  EXPECT_EQ(with_leaf.leaf->kind, DescriptorTicketKind::kSourceLeaf);
  // A directory and its leaf share one root identifier; only the kind tells their tickets apart.
  EXPECT_EQ(with_leaf.directory.root_id, 1u);
  EXPECT_EQ(with_leaf.leaf->root_id, 1u);
  EXPECT_FALSE((*tickets)[1].leaf.has_value());
  EXPECT_EQ((*tickets)[1].directory.root_id, 2u);

  auto directory = resolve_descriptor_ticket(s, with_leaf.directory);
  ASSERT_OK(directory);
  EXPECT_EQ(inode_of(directory->get()), inode_of(tmp_.join("dir")));
  // Resolved descriptors come back with close-on-exec set.
  EXPECT_TRUE(::fcntl(directory->get(), F_GETFD) & FD_CLOEXEC);
  auto leaf = resolve_descriptor_ticket(s, *with_leaf.leaf);
  ASSERT_OK(leaf);
  EXPECT_EQ(inode_of(leaf->get()), inode_of(tmp_.join("file")));

  // A leaf ticket forged for root 2, which was registered without a leaf, is reported as an
  // unknown root rather than resolving to the directory.
  DescriptorTicket no_leaf = (*tickets)[1].directory;
  no_leaf.kind = DescriptorTicketKind::kSourceLeaf;
  EXPECT_ERROR_TEXT(resolve_descriptor_ticket(s, no_leaf), "unknown descriptor session root 2");
}

TEST_F(DescriptorSessionTest, RegistrationsCheckWhatTheyAreGiven) {
  auto s = session();
  {
    std::vector<SourceRootDescriptors> roots;
    roots.push_back({file(), UniqueFd()});
    EXPECT_ERROR_TEXT(register_descriptor_source_root(s, std::move(roots)),
                      "source authority roots must be directories");
  }
  {
    std::vector<SourceRootDescriptors> roots;
    roots.push_back({dir(), dir()});
    EXPECT_ERROR_TEXT(register_descriptor_source_root(s, std::move(roots)),
                      "exact source objects must not be directories");
  }
  {
    std::vector<SourceRootDescriptors> roots;
    roots.push_back({dir(), UniqueFd()});
    // Number 999 is expected not to be open; the valid first entry is not registered either, as
    // the identifier 1 check below shows.
    roots.push_back({UniqueFd(999), UniqueFd()});
    EXPECT_ERROR_TEXT(register_descriptor_source_root(s, std::move(roots)),
                      "inspect source directory registered with descriptor session: Bad file "
                      "descriptor (os error 9)");
  }
  EXPECT_ERROR_TEXT(register_descriptor_session_root(s, file()),
                    "only directories may be registered as session roots");
  EXPECT_ERROR_TEXT(open_stream_capability(s, dir(), false),
                    "stream capability requires a regular file");
  // None of the refused registrations took an identifier.
  auto ticket = register_descriptor_session_root(s, dir());
  ASSERT_OK(ticket);
  EXPECT_EQ(ticket->root_id, 1u);
}

TEST_F(DescriptorSessionTest, EmptySourceListStartsNoBroker) {
  auto s = session();
  auto tickets = register_descriptor_source_root(s, {});
  ASSERT_OK(tickets);
  EXPECT_TRUE(tickets->empty());
  // No socket path exists and no vez-fd- directory appears under the fixture's $TMPDIR.
  EXPECT_FALSE(descriptor_session_socket_path(s).has_value());
  EXPECT_TRUE(tmp_.entries("vez-fd-").empty());
}

// A ticket of another session: refused inside a session that has its own
// broker, redeemed through the socket inside a session that has none.
TEST_F(DescriptorSessionTest, TicketsOfAnotherSession) {
  auto lender = session();
  auto ticket = register_descriptor_session_root(lender, dir());
  ASSERT_OK(ticket);

  auto other = session();
  // This registration gives other its own broker, and a foreign ticket is then refused rather than
  // forwarded.
  ASSERT_OK(register_descriptor_session_root(other, dir()));
  EXPECT_ERROR_TEXT(resolve_descriptor_ticket(other, *ticket),
                    "descriptor ticket does not belong to this endpoint session");

  // borrower has registered nothing, so it redeems the foreign ticket through the lender's socket,
  // and it still has no socket of its own afterwards.
  auto borrower = session();
  auto redeemed = resolve_descriptor_ticket(borrower, *ticket);
  ASSERT_OK(redeemed);
  EXPECT_EQ(inode_of(redeemed->get()), inode_of(tmp_.join("dir")));
  EXPECT_FALSE(descriptor_session_socket_path(borrower).has_value());

  // A stream capability of another session is not released by this one.
  auto stream = open_stream_capability(lender, file(), true);
  ASSERT_OK(stream);
  // Releasing through the wrong session is ignored: the lender still resolves the ticket.
  release_stream_capability(other, stream->ticket());
  EXPECT_OK(resolve_descriptor_ticket(lender, stream->ticket()));
  // Nor is a directory ticket, by the session that issued it.
  release_stream_capability(lender, *ticket);
  EXPECT_OK(resolve_descriptor_ticket(lender, *ticket));
}

TEST_F(DescriptorSessionTest, ClosedSessionRefusesAndItsSocketIsGone) {
  auto lender = session();
  auto ticket = register_descriptor_session_root(lender, dir());
  ASSERT_OK(ticket);
  // Registering a root started the lender's broker; the socket path is kept so it can be matched
  // in the connect error below.
  const std::string socket_path = *descriptor_session_socket_path(lender);
  close_descriptor_session(lender);
  // A second close must be accepted.
  close_descriptor_session(lender);

  UniqueFd given = dir();
  const int number = given.get();
  EXPECT_ERROR_TEXT(register_descriptor_session_root(lender, std::move(given)),
                    "descriptor session is closed");
  // A registration refused because the session is closed still closes the descriptor it was given.
  EXPECT_FALSE(fd_is_open(number));
  EXPECT_ERROR_TEXT(open_stream_capability(lender, file(), false), "descriptor session is closed");
  EXPECT_ERROR_TEXT(resolve_descriptor_ticket(lender, *ticket), "descriptor session is closed");
  EXPECT_TRUE(tmp_.entries("vez-fd-").empty());

  auto borrower = session();
  // The socket file is gone, so connecting fails with ENOENT and names the saved path.
  EXPECT_ERROR_TEXT(
      resolve_descriptor_ticket(borrower, *ticket),
      "connect to descriptor broker " + socket_path + ": No such file or directory (os error 2)");
}

TEST_F(DescriptorSessionTest, SessionWithBrokerStartsAtOnce) {
  auto s = new_descriptor_session_with_broker();
  ASSERT_OK(s);
  // Pushed by hand so that TearDown closes this session like the others.
  sessions_.push_back(*s);
  auto path = descriptor_session_socket_path(*s);
  ASSERT_TRUE(path.has_value());
  auto names = tmp_.entries("vez-fd-");
  ASSERT_EQ(names.size(), 1u);
  // The socket is broker.sock, directly inside the single vez-fd- directory under $TMPDIR.
  EXPECT_EQ(*path, tmp_.join(names[0]) + "/broker.sock");
}

}  // namespace
}  // namespace vez::mapping
