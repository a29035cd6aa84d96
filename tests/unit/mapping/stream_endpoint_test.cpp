/*
 * Exercises stream endpoints, which wrap a descriptor for stream copying. A descriptor adopted
 * from the caller is checked for direction and type, marked close-on-exec while adopted, and read
 * or written through a separate descriptor, so the caller's flags and blocking mode are restored
 * or kept. An owned descriptor is used directly and made non-blocking. The tests cover the two
 * read modes, cancellation of waits through a shared flag, opening a named pipe without a writer
 * while checking that the pipe opened is the one looked up, remaining size from a file offset, the
 * single-byte producer commit, and StreamCheck's size and digest accounting.
 */
#include "mapping/stream_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mapping_fixtures.h"
#include "platform/threads.h"
#include "testing/test_util.h"

namespace vez::mapping {
namespace {

using platform::UniqueFd;
using testing::ScopedTmpdir;

// Both ends are close-on-exec. The constructor cannot return early, so it uses EXPECT instead of
// ASSERT.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

void put(int fd, std::string_view text) {
  // A single write must take the whole text, which holds for the short texts used here.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string text_of(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads the status flags of the open file description, which every duplicate of it shares.
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Places `fd` at exactly `number` (for the descriptor numbers the messages
// name) and returns the owner of the copy.
UniqueFd at_number(int fd, int number) {
  // dup2 leaves the new descriptor without close-on-exec, like an inherited one, which is why
  // refusals are checked against flags of zero.
  EXPECT_EQ(::dup2(fd, number), number);
  return UniqueFd(number);
}

TEST(StreamEndpoint, AdoptionRefusesWhatCannotCarryAStream) {
  ScopedTmpdir tmp;
  // Opened read-only, so writing to it must be refused.
  UniqueFd file(::open(tmp.join("file").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600));
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipe pipe;
  UniqueFd read_only = at_number(file.get(), 50);
  UniqueFd directory = at_number(dir.get(), 51);
  UniqueFd write_end = at_number(pipe.write.get(), 52);
  struct Case {
    int fd;
    bool reading;
    std::string expected;
  };
  // Descriptor 53 was never opened, 50 is the read-only file, 52 is the write end of the pipe, and
  // 51 is a directory.
  const Case cases[] = {
      {53, true, "descriptor 53 is not open"},
      {50, false, "descriptor 50 is not open for writing"},
      {52, true, "descriptor 52 is not open for reading"},
      {51, true, "descriptor 51 must refer to a file, pipe, socket, or character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    EXPECT_ERROR_TEXT(adopt_stream_descriptor(c.fd, c.reading, new_stream_cancel_flag()),
                      c.expected);
    // A refusal leaves the caller's descriptor flags as they were.
    if (c.fd != 53) {
      EXPECT_EQ(::fcntl(c.fd, F_GETFD), 0);
    }
  }
  UniqueFd read_write(::open(tmp.join("file").c_str(), O_RDWR));
  // A null cancel flag is accepted, and a read-write file may be adopted in either direction.
  EXPECT_OK(adopt_stream_descriptor(read_write.get(), true, nullptr));
  EXPECT_OK(adopt_stream_descriptor(read_write.get(), false, nullptr));
}

TEST(StreamEndpoint, AnInheritedDescriptorIsProtectedWhileAdoptedAndKeepsItsFlags) {
  Pipe pipe;
  // Placed at 45 with no close-on-exec flag, like a descriptor inherited from a parent.
  UniqueFd five = at_number(pipe.read.get(), 45);
  ASSERT_EQ(::fcntl(45, F_GETFD), 0);
  {
    auto endpoint = adopt_stream_descriptor(45, true, new_stream_cancel_flag());
    ASSERT_OK(endpoint);
    // While adopted, the caller's descriptor is close-on-exec, and the endpoint works through its
    // own descriptor at 3 or above.
    EXPECT_EQ(::fcntl(45, F_GETFD), FD_CLOEXEC);
    EXPECT_GE(endpoint->fd(), 3);
    EXPECT_NE(endpoint->fd(), 45);
    // The caller's description stays blocking; only vez's own is not.
    EXPECT_FALSE(nonblocking(45));
    EXPECT_EQ(endpoint->io(), StreamEndpoint::Io::kNonBlocking);
  }
  // Ending the endpoint restores the caller's descriptor flags.
  EXPECT_EQ(::fcntl(45, F_GETFD), 0);
  EXPECT_FALSE(nonblocking(45));
  // Descriptors 0 to 2 are left as they are.
  UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  // Recorded so that adopting standard input can be shown to leave its flags unchanged.
  const int before = ::fcntl(0, F_GETFD);
  {
    auto endpoint = adopt_stream_descriptor(0, true, nullptr);
    ASSERT_OK(endpoint);
    EXPECT_EQ(::fcntl(0, F_GETFD), before);
  }
}

TEST(StreamEndpoint, AnOwnedPipeBecomesNonBlocking) {
  Pipe pipe;
  const int raw = pipe.read.get();
  // An owned descriptor is used as it is, so its number stays the same and it is set non-blocking.
  auto endpoint = adopt_owned_stream(std::move(pipe.read), true, new_stream_cancel_flag());
  ASSERT_OK(endpoint);
  EXPECT_TRUE(nonblocking(endpoint->fd()));
  EXPECT_EQ(endpoint->fd(), raw);
}

TEST(StreamEndpoint, AvailableModeReturnsWhatArrivedAndFillModeWaitsForMore) {
  // Both kinds of adoption must read alike.
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    Pipe pipe;
    auto adopted = owned ? adopt_owned_stream(std::move(pipe.read), true, new_stream_cancel_flag())
                         : adopt_stream_descriptor(pipe.read.get(), true, new_stream_cancel_flag());
    ASSERT_OK(adopted);
    StreamEndpoint& endpoint = *adopted;
    put(pipe.write.get(), "0123456789");
    std::vector<unsigned char> part;
    // Available mode returns the ten bytes already present without waiting for more, up to the one
    // mebibyte limit.
    ASSERT_OK(endpoint.read_part(part, 1 << 20, StreamReadMode::kAvailable));
    EXPECT_EQ(text_of(part), "0123456789");
    put(pipe.write.get(), "abc");
    // The late writer adds `def` and then closes the write end, which ends the stream.
    auto writer = platform::start_thread("late-writer", [&] {
      put(pipe.write.get(), "def");
      pipe.write.reset();
    });
    ASSERT_OK(writer);
    // Fill mode keeps reading until the limit or end of stream, so it collects both writes.
    ASSERT_OK(endpoint.read_part(part, 1 << 20, StreamReadMode::kFill));
    writer->join();
    EXPECT_EQ(text_of(part), "abcdef");  // up to end of stream, not the first bytes only
    // At end of stream a read returns an empty part.
    ASSERT_OK(endpoint.read_part(part, 1 << 20, StreamReadMode::kFill));
    EXPECT_TRUE(part.empty());
  }
}

// Sets `cancel` a little later, from another thread.
Result<platform::Thread> cancel_soon(const StreamCancelFlag& cancel) {
  // The flag handle is captured by copy and still reaches the flag the endpoint watches.
  return platform::start_thread("canceller", [cancel] {
    platform::sleep_for(std::chrono::milliseconds(50));
    cancel->store(true);
  });
}

TEST(StreamEndpoint, CancellationEndsAWaitOnASilentOrFullPipe) {
  for (bool inherited : {true, false}) {
    SCOPED_TRACE(inherited);
    Pipe pipe;
    const auto adopt = [&](int fd, bool reading, StreamCancelFlag cancel) {
      if (inherited) return adopt_stream_descriptor(fd, reading, std::move(cancel));
      // The owned variant works on a close-on-exec duplicate, so the pipe's own descriptors stay
      // open for the later steps.
      return adopt_owned_stream(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)), reading,
                                std::move(cancel));
    };
    StreamCancelFlag read_cancel = new_stream_cancel_flag();
    auto reader = adopt(pipe.read.get(), true, read_cancel);
    ASSERT_OK(reader);
    auto canceller = cancel_soon(read_cancel);
    ASSERT_OK(canceller);
    std::vector<unsigned char> part;
    // The write end is still open and nothing was written, so the read waits until the flag is
    // set.
    EXPECT_ERROR_TEXT(reader->read_part(part, 4096, StreamReadMode::kAvailable),
                      "stream cancelled");
    canceller->join();

    // A writer whose reader never reads fills the pipe and then waits.
    StreamCancelFlag write_cancel = new_stream_cancel_flag();
    auto writer = adopt(pipe.write.get(), false, write_cancel);
    ASSERT_OK(writer);
    auto write_canceller = cancel_soon(write_cancel);
    ASSERT_OK(write_canceller);
    // Four mebibytes is more than a pipe buffers by default, so the write must wait once the
    // buffer is full.
    std::vector<unsigned char> lots(4 << 20, 'x');
    EXPECT_ERROR_TEXT(writer->write_chunk(lots), "stream cancelled");
    write_canceller->join();
    // The caller's descriptions keep their mode.
    if (inherited) {
      EXPECT_FALSE(nonblocking(pipe.write.get()));
      EXPECT_FALSE(nonblocking(pipe.read.get()));
    }
  }
}

TEST(StreamEndpoint, ANamedPipeOpensWithoutAWriterAndChecksWhatItOpened) {
  ScopedTmpdir tmp;
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  UniqueFd file(::open(tmp.join("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A regular file under that name is refused.
  EXPECT_ERROR_TEXT(open_source_fifo(dir.get(), "plain", nullptr), "pipe source is not a FIFO");

  // Replaced by another FIFO of the same name between lookup and open.
  // (The new one is made before the old one goes, so it cannot get the
  // old inode number back.)
  set_fifo_open_hook_for_testing([&] {
    // Runs between the lookup and the open. The new FIFO is renamed over the old one, so the open
    // reaches a different inode.
    ASSERT_EQ(::mkfifo(tmp.join("other").c_str(), 0600), 0);
    ASSERT_EQ(::rename(tmp.join("other").c_str(), tmp.join("fifo").c_str()), 0);
  });
  EXPECT_ERROR_TEXT(open_source_fifo(dir.get(), "fifo", nullptr),
                    "source FIFO changed while opening");
  // Clears the hook so that the later opens proceed normally.
  set_fifo_open_hook_for_testing(nullptr);

  // No writer yet: opening returns at once and a cancelled copy stops
  // waiting for the first writer.
  StreamCancelFlag cancel = new_stream_cancel_flag();
  // Opening for reading returns at once even though no writer has opened the FIFO.
  auto endpoint = open_source_fifo(dir.get(), "fifo", cancel);
  ASSERT_OK(endpoint);
  auto canceller = platform::start_thread("canceller", [&] {
    platform::sleep_for(std::chrono::milliseconds(50));
    cancel->store(true);
  });
  ASSERT_OK(canceller);
  std::vector<unsigned char> part;
  // With no writer yet, the read waits for one until the flag is set.
  EXPECT_ERROR_TEXT(endpoint->read_part(part, 4096, StreamReadMode::kAvailable),
                    "stream cancelled");
  canceller->join();

  // A writer that comes later is read to its end.
  auto later = open_source_fifo(dir.get(), "fifo", new_stream_cancel_flag());
  ASSERT_OK(later);
  auto writer = platform::start_thread("fifo-writer", [&] {
    // The writer's open waits until a reader has the FIFO open, which `later` already does.
    // Closing at the end of the lambda ends the stream.
    UniqueFd w(::open(tmp.join("fifo").c_str(), O_WRONLY | O_CLOEXEC));
    put(w.get(), "late bytes");
  });
  ASSERT_OK(writer);
  std::string got;
  // Available mode may return the text in pieces, so the loop reads until an empty part marks end
  // of stream.
  do {
    ASSERT_OK(later->read_part(part, 4096, StreamReadMode::kAvailable));
    got += text_of(part);
  } while (!part.empty());
  writer->join();
  EXPECT_EQ(got, "late bytes");
}

TEST(StreamEndpoint, RemainingBytesFollowTheOffset) {
  ScopedTmpdir tmp;
  UniqueFd file(::open(tmp.join("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_EQ(::ftruncate(file.get(), 1000), 0);
  // Remaining is the file size minus the current offset, and zero once the offset is past the end:
  // 1000 minus 100 gives 900, and 2000 gives zero.
  for (auto [offset, remaining] : {std::pair<off_t, uint64_t>{0, 1000}, {100, 900}, {2000, 0}}) {
    ASSERT_EQ(::lseek(file.get(), offset, SEEK_SET), offset);
    // Each adoption sees the offset set just before it, through the shared file description.
    auto endpoint = adopt_stream_descriptor(file.get(), true, nullptr);
    ASSERT_OK(endpoint);
    auto left = endpoint->remaining_from_offset();
    ASSERT_OK(left);
    EXPECT_EQ(*left, std::optional<uint64_t>(remaining));
  }
  Pipe pipe;
  auto endpoint = adopt_stream_descriptor(pipe.read.get(), true, nullptr);
  ASSERT_OK(endpoint);
  // A pipe has no size, so there is no remaining count.
  EXPECT_EQ(*endpoint->remaining_from_offset(), std::nullopt);
}

TEST(StreamEndpoint, OnlyASingleCommitByteCommits) {
  struct Case {
    std::string sent;
    bool committed;
  };
  for (const Case& c :
       {Case{"C", true}, Case{"", false}, Case{"CC", false}, Case{"X", false}, Case{"CX", false}}) {
    SCOPED_TRACE(c.sent);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[1]);
    auto channel = adopt_owned_stream(UniqueFd(pair[0]), true, new_stream_cancel_flag());
    ASSERT_OK(channel);
    if (!c.sent.empty()) put(peer.get(), c.sent);
    // Closing the peer ends the stream after the sent bytes, so the wait for a commit can finish.
    peer.reset();
    if (c.committed) {
      EXPECT_OK(await_producer_commit(*channel));
    } else {
      EXPECT_ERROR_TEXT(await_producer_commit(*channel),
                        "stream producer did not commit the upload");
    }
  }
}

TEST(StreamCheck, CountsAndDigests) {
  const std::vector<unsigned char> one{'a'};
  const std::vector<unsigned char> nine(9, 'b');
  const std::vector<unsigned char> eleven(11, 'c');
  // The first argument is the promised size and the second the expected digest. A promise of zero
  // refuses even one byte.
  StreamCheck zero(0, std::nullopt);
  EXPECT_ERROR_TEXT(zero.account(one), "stream exceeds its promised size");
  StreamCheck over(10, std::nullopt);
  EXPECT_ERROR_TEXT(over.account(eleven), "stream exceeds its promised size");
  StreamCheck under(10, std::nullopt);
  ASSERT_OK(under.account(nine));
  // Too few bytes are only caught by complete, which names both the promise and the count.
  EXPECT_ERROR_TEXT(under.complete(), "stream promised 10 bytes but produced 9");
  StreamCheck free_length(std::nullopt, std::nullopt);
  ASSERT_OK(free_length.account(eleven));
  // Without a promise, complete returns the number of bytes accounted.
  EXPECT_EQ(*free_length.complete(), 11u);
  // SHA-256 of "a".
  DigestInput sha{HashAlgorithm::kSha256,
                  "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"};
  StreamCheck right(std::nullopt, sha);
  ASSERT_OK(right.account(one));
  EXPECT_EQ(*right.complete(), 1u);
  StreamCheck wrong(std::nullopt, sha);
  // Nine bytes that are not `a` give a different digest, so complete fails and the message starts
  // with the expected hash.
  ASSERT_OK(wrong.account(nine));
  auto failed = wrong.complete();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("expected sha256 hash ca978112"))
      << failed.error().to_string();
}

}  // namespace
}  // namespace vez::mapping
