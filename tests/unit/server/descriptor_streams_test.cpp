/*
 * Tests the descriptor-stream requests of a worker session: an entry is opened by id as a
 * destination or a source, ranges are written through a second session bound only by the returned
 * ticket, and the entry is then completed or aborted by the same id. Every request goes through
 * send to handle_worker_request on a state from new_state. Replies are compared as text from
 * error_text. Destination bytes sit in a ".vez-stream-" temporary file beside the target until
 * completion, so temp_files counts those files to show when a target is published or cleaned up.
 * SetUp calls install_descriptor_streams before every test.
 */
#include "server/descriptor_streams.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fsops/hashing.h"
#include "worker/stream_worker.h"
#include "worker/worker_dispatch.h"
#include "mapping/descriptor_session.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Each call builds a separate descriptor session with signal_cleanup off and passes it to
// register_filesystem_observer, so each test and each write_through_worker call has its own state.
WorkerSessionState new_state() {
  mapping::DescriptorSessionOptions options;
  options.signal_cleanup = false;
  return register_filesystem_observer(mapping::new_descriptor_session(options));
}

struct DescriptorStreams : ::testing::Test {
  void SetUp() override { install_descriptor_streams(); }

  // The request runs synchronously on the given state, so the reply comes back directly with no
  // transport in between.
  WireResponse send(WorkerSessionState& state, DescriptorStreamOp op) {
    WireRequest request(req::DescriptorStream{std::move(op)});
    return handle_worker_request(state, request);
  }
  // The default request_size of 65536 lies inside the bounds that RequestSizeBounds accepts (512
  // to 67108864). destination true gives a kStreamWrite ticket and false gives a kStreamRead
  // ticket, as the tests below check.
  static DescriptorStreamOpen opening(uint64_t id, std::string path, bool destination,
                                      uint64_t request_size = 65536) {
    DescriptorStreamOpen open;
    open.entry_id = id;
    open.path = std::move(path);
    open.destination = destination;
    open.options.request_size = request_size;
    return open;
  }
  // Error replies reduce to their message, with Err prefixed "Err: ". Any other reply becomes
  // "answered <name>", so resp::Ok reads "answered Ok", which the tests use to assert success.
  static std::string error_text(const WireResponse& r) {
    if (auto* e = std::get_if<resp::EndpointError>(&r)) return e->error.message;
    if (auto* e = std::get_if<resp::Err>(&r)) return "Err: " + e->message;
    return std::string("answered ") + std::string(response_name(r));
  }
  // The names in the directory that begin with ".vez-stream-".
  std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // If opendir fails, d is null and the loop never runs, so a missing directory reads as having
    // no temporary files.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (std::string(e->d_name).starts_with(".vez-stream-")) out.push_back(e->d_name);
    }
    if (d) ::closedir(d);
    return out;
  }
  // Writes `bytes` at `offset` through a stream worker bound to `ticket`.
  Status write_through_worker(const DescriptorTicket& ticket, std::string_view bytes,
                              uint64_t offset, bool digests, bool wrong_digest = false) {
    // The write runs in a session other than the one that opened the stream. The ticket is the
    // only link between them.
    WorkerSessionState worker = new_state();
    // digests is passed through unchanged as the third StreamOptions field; the request size is
    // fixed at 65536 and the hash at Blake3.
    StreamFileTicket bound{ticket, StreamOptions{65536, HashAlgorithm::kBlake3, digests}};
    VEZ_TRY(open_stream_worker_ticket(worker, bound));
    req::WriteRange write;
    write.offset = offset;
    write.data = PayloadWindow(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // The Blake3 digest is always computed over the real bytes, and its first 32 bytes are copied.
    // wrong_digest then flips the low bit of byte 0 so the sent digest no longer matches.
    auto digest = digest_bytes(HashAlgorithm::kBlake3, bytes);
    std::copy_n(digest.begin(), 32, write.digest.begin());
    if (wrong_digest) write.digest[0] ^= 1;
    return stream_write_range(worker, write, write.data.bytes());
  }

  testing::TempDir dir;
};

TEST_F(DescriptorStreams, RequestSizeBounds) {
  WorkerSessionState state = new_state();
  const struct {
    uint64_t size;
    bool accepted;
  } cases[] = {{511, false}, {512, true}, {67108864, true}, {67108865, false}};
  uint64_t id = 1;
  for (const auto& c : cases) {
    // Accepted opens stay open in the same state. A new id and path per case keep them from
    // colliding with "descriptor entry already open".
    ++id;
    WireResponse r = send(state, opening(id, dir.join("out" + std::to_string(id)), true, c.size));
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << c.size << error_text(r);
    } else {
      EXPECT_EQ(error_text(r), "invalid stream request size") << c.size;
    }
  }
  // The single-file stream worker holds to the same bounds.
  dir.write("file", "x");
  for (const auto& c : cases) {
    platform::UniqueFd fd(::open(dir.join("file").c_str(), O_RDONLY | O_CLOEXEC));
    // The same cases are run against check_stream_worker_file, using a read-only descriptor of a
    // one-byte file.
    auto checked = check_stream_worker_file(std::move(fd), false,
                                            StreamOptions{c.size, HashAlgorithm::kBlake3, false});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.size;
  }
}

TEST_F(DescriptorStreams, DestinationIsPublishedOnlyWhenComplete) {
  WorkerSessionState state = new_state();
  // Neither a nor a/b exists yet when the stream is opened.
  const std::string target = dir.join("a/b/out.bin");  // parents are created
  WireResponse r = send(state, opening(7, target, true));
  auto* opened = std::get_if<resp::DescriptorOpened>(&r);
  ASSERT_NE(opened, nullptr) << error_text(r);
  EXPECT_EQ(opened->ticket.kind, DescriptorTicketKind::kStreamWrite);
  ASSERT_OK(write_through_worker(opened->ticket, "hello world", 0, true));
  // After the write, exactly one temporary file exists and the target does not. The data is not
  // visible under its name before completion.
  EXPECT_EQ(temp_files(dir.join("a/b")).size(), 1u);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // "hello world" is 11 bytes, so a completion claiming 12 is refused.
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{7, 12})),
            "stream completion length mismatch");
  // A failed completion ends the stream and removes its temporary file.
  EXPECT_TRUE(temp_files(dir.join("a/b")).empty());
  // The failed completion removed entry 7, so a correct completion for it now finds nothing.
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{7, 11})),
            "no descriptor stream is open");

  // A new id is used for the retry; 7 is already consumed.
  r = send(state, opening(8, target, true));
  opened = std::get_if<resp::DescriptorOpened>(&r);
  ASSERT_NE(opened, nullptr) << error_text(r);
  ASSERT_OK(write_through_worker(opened->ticket, "hello world", 0, true));
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{8, 11})), "answered Ok");
  EXPECT_EQ(dir.read("a/b/out.bin"), "hello world");
  EXPECT_TRUE(temp_files(dir.join("a/b")).empty());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A newly created file gets 0666 minus the process creation mask. With mask 022, for example,
  // that is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~platform::file_creation_mask());
}

TEST_F(DescriptorStreams, DigestMismatchWritesNothing) {
  WorkerSessionState state = new_state();
  WireResponse r = send(state, opening(1, dir.join("out"), true));
  auto* opened = std::get_if<resp::DescriptorOpened>(&r);
  ASSERT_NE(opened, nullptr) << error_text(r);
  EXPECT_ERROR_TEXT(write_through_worker(opened->ticket, "payload", 0, true, true),
                    "stream range digest mismatch");
  // The refused range wrote nothing, so a completion of length 0 matches and publishes an empty
  // file.
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{1, 0})), "answered Ok");
  EXPECT_EQ(dir.read("out"), "");
}

TEST_F(DescriptorStreams, ClosingOrEndingTheSessionLeavesNoTemporaryFile) {
  {
    WorkerSessionState state = new_state();
    WireResponse r = send(state, opening(1, dir.join("closed"), true));
    ASSERT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << error_text(r);
    r = send(state, opening(2, dir.join("abandoned"), true));
    ASSERT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << error_text(r);
    // Each open destination holds its own temporary file.
    EXPECT_EQ(temp_files(dir.path()).size(), 2u);
    // A duplicate id is refused while the first is open. The count after the abort below shows
    // that it left no extra file.
    EXPECT_EQ(error_text(send(state, opening(2, dir.join("again"), true))),
              "descriptor entry already open");
    EXPECT_TRUE(std::holds_alternative<resp::Ok>(send(state, DescriptorStreamAbort{1})));
    // Aborting an id that was never opened is still answered Ok.
    EXPECT_TRUE(std::holds_alternative<resp::Ok>(send(state, DescriptorStreamAbort{99})));
    EXPECT_EQ(temp_files(dir.path()).size(), 1u);
  }
  // Destroying the state at the end of the scope removed the remaining temporary file, and neither
  // target was ever created.
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_NE(::access(dir.join("closed").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.join("abandoned").c_str(), F_OK), 0);
}

// An existing file replaced through a stream keeps its mode of 0755 instead of getting the
// creation-mask default.
TEST_F(DescriptorStreams, ReplacingAFileKeepsItsPermissions) {
  dir.write("tool", "old");
  ASSERT_EQ(::chmod(dir.join("tool").c_str(), 0755), 0);
  WorkerSessionState state = new_state();
  WireResponse r = send(state, opening(1, dir.join("tool"), true));
  auto* opened = std::get_if<resp::DescriptorOpened>(&r);
  ASSERT_NE(opened, nullptr) << error_text(r);
  ASSERT_OK(write_through_worker(opened->ticket, "new!", 0, false));
  ASSERT_EQ(error_text(send(state, DescriptorStreamComplete{1, 4})), "answered Ok");
  EXPECT_EQ(dir.read("tool"), "new!");
  struct stat st;
  ASSERT_EQ(::stat(dir.join("tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DescriptorStreams, SourceChangedBeforeCompletionIsRefused) {
  dir.write("src", "0123456789");
  WorkerSessionState state = new_state();
  WireResponse r = send(state, opening(1, dir.join("src"), false));
  auto* opened = std::get_if<resp::DescriptorOpened>(&r);
  ASSERT_NE(opened, nullptr) << error_text(r);
  // The source size is reported when the stream opens.
  EXPECT_EQ(opened->size, 10u);
  EXPECT_EQ(opened->ticket.kind, DescriptorTicketKind::kStreamRead);
  {
    // Appending one byte makes the file 11 bytes long, so completing with the opened length of 10
    // is refused.
    int fd = ::open(dir.join("src").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
  }
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{1, 10})),
            "stream completion length mismatch");

  r = send(state, opening(2, dir.join("src"), false));
  ASSERT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << error_text(r);
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to 12345 seconds.
  // The size still matches 11, yet completion is refused as a change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.join("src").c_str(), times, 0), 0);
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{2, 11})),
            "source file changed during descriptor copy");

  // An open made after both changes, with nothing changed before completion, succeeds with the
  // current length of 11.
  r = send(state, opening(3, dir.join("src"), false));
  ASSERT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << error_text(r);
  EXPECT_EQ(error_text(send(state, DescriptorStreamComplete{3, 11})), "answered Ok");

  ::mkfifo(dir.join("fifo").c_str(), 0600);
  // A FIFO is refused at open, before any completion.
  EXPECT_EQ(error_text(send(state, opening(4, dir.join("fifo"), false))),
            "stream source must be a regular file");
}

TEST_F(DescriptorStreams, SkipRulesInspectionAndRefusals) {
  dir.write("exists", "abc");
  WorkerSessionState state = new_state();
  auto open = opening(1, dir.join("exists"), true);
  open.open_flags[1] = true;  // --ignore-existing
  WireResponse r = send(state, open);
  auto* inspected = std::get_if<resp::DescriptorInspected>(&r);
  ASSERT_NE(inspected, nullptr) << error_text(r);
  EXPECT_TRUE(inspected->skipped);
  // A skipped destination that exists reports its size (3). An absent one below reports no size.
  EXPECT_EQ(inspected->size, 3u);

  open = opening(2, dir.join("absent"), true);
  open.open_flags[2] = true;  // --existing
  r = send(state, open);
  inspected = std::get_if<resp::DescriptorInspected>(&r);
  ASSERT_NE(inspected, nullptr) << error_text(r);
  EXPECT_TRUE(inspected->skipped);
  EXPECT_EQ(inspected->size, std::nullopt);

  open = opening(3, dir.join("exists"), true);
  open.open_flags[0] = true;  // dry run
  r = send(state, open);
  inspected = std::get_if<resp::DescriptorInspected>(&r);
  ASSERT_NE(inspected, nullptr) << error_text(r);
  EXPECT_FALSE(inspected->skipped);
  // The dry run answers with an inspection and creates no temporary file.
  EXPECT_TRUE(temp_files(dir.path()).empty());

  open = opening(4, dir.join("exists"), true);
  open.metadata_options.skip_newer = true;
  // Both metadata options are refused even though the destination is an existing regular file.
  EXPECT_EQ(error_text(send(state, open)),
            "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices "
            "have no payload timestamp");
  open = opening(5, dir.join("exists"), true);
  open.metadata_options.preserve_metadata = true;
  EXPECT_EQ(error_text(send(state, open)),
            "--preserve requires regular-file source metadata; a byte stream cannot preserve a "
            "pipe, socket, or device node");
  open = opening(6, dir.join("exists"), true);
  open.base.mode = SymlinkPolicy::kTrustedOwner;  // existence condition: must be absent
  EXPECT_EQ(error_text(send(state, open)),
            "destination existence condition failed for " + dir.join("exists"));
  // A directory named directly as the destination is refused. Setting base.path to a name inside
  // it makes the same open succeed.
  open = opening(7, dir.path(), true);
  EXPECT_EQ(error_text(send(state, open)),
            "stream destination must be a regular file or an absent path");
  open.base.path = "named";  // --into
  r = send(state, open);
  ASSERT_TRUE(std::holds_alternative<resp::DescriptorOpened>(r)) << error_text(r);
  open = opening(8, dir.join("exists"), true);
  open.base.path = "named";
  EXPECT_EQ(error_text(send(state, open)), "--into destination must be a directory");
  open = opening(9, dir.path(), true);
  // ".." is refused as the basename placed under the destination directory.
  open.base.path = "..";
  EXPECT_EQ(error_text(send(state, open)), "invalid stream source basename");
  open = opening(10, dir.join("x"), true);
  // source_root is refused together with destination true.
  open.source_root = dir.path();
  EXPECT_EQ(error_text(send(state, open)), "source root does not apply to a destination");
}

}  // namespace
}  // namespace vez
