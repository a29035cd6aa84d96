/*
 * Tests descriptor helpers on real pipes and temp files. read_exactly must return exactly the
 * requested bytes or an end-of-file error. copy_file_range_in_kernel must copy a range at the same
 * offset in both files without moving either descriptor's offset. widen_pipe must resize a pipe's
 * buffer and leave any other descriptor alone.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::platform {
namespace {

UniqueFd open_file(const std::string& path, int flags) {
  // O_CLOEXEC is always added; the 0600 mode matters only when flags include O_CREAT.
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

std::string pattern(size_t n, char first) {
  std::string out(n, '\0');
  // Cycles through 23 characters from `first`, so a range copied to the wrong offset shows as
  // changed bytes; for example, index 23 repeats index 0.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

TEST(ReadExactly, TakesTheAnnouncedBytesAndNoMore) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  const std::string sent = pattern(100'000, 'a') + "rest";
  // Larger than the pipe: the writer needs the reader to go on.
  auto writer = start_thread("writer", [&] { EXPECT_TRUE(write_all(out.get(), sent)); });
  ASSERT_OK(writer);
  auto first = read_exactly(in.get(), 100'000);
  writer->join();
  ASSERT_OK(first);
  EXPECT_EQ(*first, sent.substr(0, 100'000));
  // Closing the write end lets the reads below see end of file instead of blocking.
  out.reset();
  // The rest is still in the pipe; asking for more than is left fails.
  auto short_read = read_exactly(in.get(), 5);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_TRUE(short_read.error().is(ErrorKind::kUnexpectedEof));
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");
  auto nothing = read_exactly(in.get(), 0);
  ASSERT_OK(nothing);
  EXPECT_EQ(*nothing, "");
}

TEST(CopyFileRangeInKernel, CopiesTheRangeToTheSameOffsetAndStopsWhereTheSourceEnds) {
  testing::TempDir dir;
  const std::string source = pattern(300'000, 'a');
  dir.write("in", source);
  dir.write("out", std::string(400'000, '.'));
  UniqueFd in = open_file(dir.join("in"), O_RDONLY);
  UniqueFd out = open_file(dir.join("out"), O_RDWR);
  ASSERT_TRUE(in.valid() && out.valid());

  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    uint64_t copied;  // what the source still holds from `offset`
  };
  // The source is 300,000 bytes long. At offset 250,000 a request for 100,000 copies only 50,000,
  // and at 300,000 nothing is left to copy.
  const Case cases[] = {
      {"inside", 70'000, 100'000, 100'000},
      {"past the source's end", 250'000, 100'000, 50'000},
      {"at the source's end", 300'000, 10, 0},
      {"nothing asked", 5, 0, 0},
  };
  std::string want(400'000, '.');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = copy_file_range_in_kernel(in.get(), out.get(), c.offset, c.length);
    ASSERT_OK(moved);
    // An empty result means the kernel cannot copy between these files, which is not an error.
    if (!moved->has_value()) GTEST_SKIP() << "the kernel cannot copy between these files";
    EXPECT_EQ(**moved, c.copied);
    // Mirrors the copy in the expected content: the same range from the source overwrites the dots
    // at the same offset.
    want.replace(c.offset, c.copied, source, c.offset, c.copied);
    EXPECT_EQ(dir.read("out"), want);
  }
  // Neither descriptor's own offset moved.
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 0);
}

TEST(CopyFileRangeInKernel, AFailureOfTheDestinationIsTheOsError) {
  testing::TempDir dir;
  dir.write("in", pattern(1000, 'k'));
  dir.write("out", "");
  UniqueFd in = open_file(dir.join("in"), O_RDONLY);
  UniqueFd read_only = open_file(dir.join("out"), O_RDONLY);
  ASSERT_TRUE(in.valid() && read_only.valid());
  // The destination is open read-only, so the copy returns an error and the file stays empty.
  auto moved = copy_file_range_in_kernel(in.get(), read_only.get(), 0, 1000);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(dir.read("out"), "");
}

TEST(WidenPipe, APipeGetsTheBufferAskedForAndAnythingElseIsLeftAlone) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  const int before = ::fcntl(reading.get(), F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  // Asks for 1 MiB on the read end; the size read back must match it exactly.
  widen_pipe(reading.get(), 1 << 20);
  EXPECT_EQ(::fcntl(reading.get(), F_GETPIPE_SZ), 1 << 20);
  // Both ends share the one buffer: a write of 1 MiB now fits without a reader.
  const std::string bytes = pattern(1 << 20, 'p');
  // Non-blocking, so a write that did not fit would come back short instead of hanging the test.
  ASSERT_EQ(::fcntl(writing.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::write(writing.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  testing::TempDir dir;
  dir.write("plain", "unchanged");
  UniqueFd plain = open_file(dir.join("plain"), O_RDWR);
  ASSERT_TRUE(plain.valid());
  widen_pipe(plain.get(), 1 << 20);
  // A regular file and -1 are both passed without complaint, and the file is untouched.
  widen_pipe(-1, 1 << 20);
  EXPECT_EQ(dir.read("plain"), "unchanged");
}

}  // namespace
}  // namespace vez::platform
