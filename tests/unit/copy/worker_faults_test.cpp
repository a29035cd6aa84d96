// The copy workers in this process on temporary directories, with the file
// layer made to do what a disk cannot be made to do on purpose: run out of
// space on the n-th write, refuse a rename across devices, or have the
// source change between the check and the publication. Whatever happens,
// the destination name holds either its old content or the source's
// current one, and the user is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "testing/bytes.h"
#include "testing/fault_fs.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "worker_driver.h"

namespace vez::testing::worker_faults {
namespace {

constexpr uint64_t kBlock = 65536;


// Rewrites a file with plain system calls (not counted by FaultyFiles) and
// gives it another modification time.
void rewrite_outside(const std::string& path, const std::string& bytes, int64_t mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

int64_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

// Every name in the directory, hidden partial files included.
std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::string joined(const std::vector<Status>& results) {
  std::string out;
  for (const Status& s : results) out += s ? "ok;" : s.error().to_string() + ";";
  return out;
}

class WorkerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.join("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.join("dst").c_str(), 0755), 0);
  }
  // A driver whose every byte crosses the sessions, with small blocks so
  // that a file of a few blocks goes through ranges, not small batches.
  std::unique_ptr<WorkerDriver> driver(bool ranges) {
    auto d = std::make_unique<WorkerDriver>(DriverEndpoint::kInProcess, src(), dst());
    d->options().same_machine = false;
    if (ranges) {
      d->options().block_size = kBlock;
      d->options().tuning.request_size = kBlock;
    }
    return d;
  }
  std::string src() const { return tmp_.join("src"); }
  std::string dst() const { return tmp_.join("dst"); }
  std::string source_file(const std::string& name) const { return src() + "/" + name; }
  std::string destination_file(const std::string& name) const { return dst() + "/" + name; }

  TempDir tmp_;
};

// The file is published only when its source, stat'ed after its last byte
// was read, is still the one planned: a change is copied again (with a
// line), never published under the old description.
TEST_F(WorkerFaultsTest, ASourceChangedAfterPlanningIsCopiedAgainNotPublishedAsPlanned) {
  struct Case {
    const char* what;
    bool ranges;
    size_t size;
    bool old_destination;
  };
  const Case cases[] = {
      {"a small file over an old one (prepared, written, published)", false, 3000, true},
      {"a file of several ranges", true, 3 * kBlock + 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = random_bytes(c.size, 1);
    std::string after = random_bytes(c.size, 2);  // the same size: only the time tells
    tmp_.write("src/x", before);
    if (c.old_destination) tmp_.write("dst/x", "old");
    auto d = driver(c.ranges);
    d->add_file("x");
    rewrite_outside(source_file("x"), after, 1600000000);
    OutputCapture output(0);
    EXPECT_EQ(joined(d->run(1)), "ok;");
    EXPECT_EQ(output.take_stderr(),
              "vez: " + destination_file("x") + ": changed during transfer, retrying\n");
    EXPECT_EQ(tmp_.read("dst/x"), after);
    EXPECT_EQ(mtime_of(destination_file("x")), 1600000000);
    EXPECT_EQ(d->progress().errors.load(), 0u);
    EXPECT_EQ(entries_of(dst()), std::set<std::string>{"x"});
    EXPECT_EQ(d->statistics().small_batches, 0u);
    ASSERT_EQ(::unlink(source_file("x").c_str()), 0);
    ASSERT_EQ(::unlink(destination_file("x").c_str()), 0);
  }
}

// A new small file is read, stat'ed and written in one batch; a source
// that changed since planning is not written there, whatever becomes of
// the retry (today the retry of a file without a destination fails, which
// is mended with the partial-file life cycle).
TEST_F(WorkerFaultsTest, ANewSmallFileChangedAfterPlanningIsNotWrittenByItsBatch) {
  std::string before = random_bytes(3000, 1);
  std::string after = random_bytes(3000, 2);
  tmp_.write("src/x", before);
  auto d = driver(false);
  d->add_file("x");
  rewrite_outside(source_file("x"), after, 1600000000);
  OutputCapture output(0);
  EXPECT_EQ(joined(d->run(1)), "ok;");
  EXPECT_GT(d->statistics().small_batches, 0u);
  std::string err = output.take_stderr();
  EXPECT_TRUE(
      err.starts_with("vez: " + destination_file("x") + ": changed during transfer, retrying\n"))
      << err;
  if (std::filesystem::exists(destination_file("x"))) {
    EXPECT_EQ(tmp_.read("dst/x"), after);
    EXPECT_EQ(mtime_of(destination_file("x")), 1600000000);
  }
}

TEST_F(WorkerFaultsTest, ASourceSwappedWhileItsRangesAreWrittenIsNotPublished) {
  std::string before = random_bytes(2 * kBlock + 5, 3);
  std::string after = random_bytes(2 * kBlock + 5, 4);
  tmp_.write("src/x", before);
  tmp_.write("dst/x", "old");
  auto d = driver(true);
  d->add_file("x");
  FaultyFiles faults;
  // The first range write is under way: its bytes came from the old source.
  faults.before(FsCall::kWrite, 1, [&] { rewrite_outside(source_file("x"), after, 1600000000); });
  OutputCapture output(0);
  EXPECT_EQ(joined(d->run(1)), "ok;");
  EXPECT_TRUE(faults.all_reached());
  EXPECT_EQ(output.take_stderr(),
            "vez: " + destination_file("x") + ": changed during transfer, retrying\n");
  EXPECT_EQ(tmp_.read("dst/x"), after);
  EXPECT_EQ(d->progress().errors.load(), 0u);
}

TEST_F(WorkerFaultsTest, ASourceThatKeepsChangingIsReportedAndTheOldFileStays) {
  std::string before = random_bytes(2 * kBlock, 5);
  tmp_.write("src/x", before);
  tmp_.write("dst/x", "old");
  auto d = driver(true);
  d->add_file("x");
  FaultyFiles faults;
  int64_t when = 1600000000;
  // Every attempt sees its source change under it.
  for (int n = 1; n <= 12; ++n) {
    faults.before(FsCall::kWrite, n, [&, n] {
      rewrite_outside(source_file("x"), random_bytes(2 * kBlock, 10 + n), ++when);
    });
  }
  OutputCapture output(0);
  EXPECT_EQ(joined(d->run(1)), "ok;");
  std::string retry = "vez: " + destination_file("x") + ": changed during transfer, retrying\n";
  EXPECT_EQ(output.take_stderr(), retry + retry + "vez: " + destination_file("x") +
                                      ": source changed during transfer (or vanished)\n");
  EXPECT_EQ(tmp_.read("dst/x"), "old");
  EXPECT_EQ(d->progress().errors.load(), 1u);
}

TEST_F(WorkerFaultsTest, NoSpaceOnTheNthWriteStopsTheCopyAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    int nth;
    uint64_t offset;  // of the failed write in the partial file
  };
  const Case cases[] = {{"first write", 1, 0}, {"third write", 3, 2 * kBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_.write("src/x", random_bytes(4 * kBlock, 6));
    tmp_.write("src/y", random_bytes(3 * kBlock, 7));
    tmp_.write("dst/x", "old x");
    auto d = driver(true);
    d->add_file("x");
    d->add_file("y");
    FaultyFiles faults;
    faults.fail(FsCall::kWrite, c.nth, ENOSPC);
    OutputCapture output(0);
    EXPECT_EQ(joined(d->run(1)), "ok;");
    EXPECT_TRUE(faults.all_reached());
    // One line for the file, naming the write that failed: the partial
    // file (named by the copy's identity) and the offset.
    std::string err = output.take_stderr();
    EXPECT_TRUE(err.starts_with("vez: " + destination_file("x") + ": write: write " + dst() +
                                "/.x.vez-tmp."))
        << err;
    EXPECT_TRUE(err.ends_with(" @" + std::to_string(c.offset) +
                              ": No space left on device (os error 28)\n"))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(d->progress().errors.load(), 1u);
    EXPECT_TRUE(d->scheduler().is_stopped());
    EXPECT_EQ(tmp_.read("dst/x"), "old x");
    EXPECT_FALSE(std::filesystem::exists(destination_file("y")));
    ASSERT_EQ(::unlink(destination_file("x").c_str()), 0);
    for (const std::string& name : entries_of(dst())) {
      ASSERT_TRUE(std::filesystem::remove(dst() + "/" + name)) << name;
    }
  }
}

TEST_F(WorkerFaultsTest, ARenameRefusedAcrossDevicesPublishesNothing) {
  struct Case {
    const char* what;
    bool ranges;
    size_t size;
  };
  const Case cases[] = {
      {"a small file", false, 100},
      {"a file of several ranges", true, 2 * kBlock + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_.write("src/x", random_bytes(c.size, 8));
    tmp_.write("dst/x", "old");
    auto d = driver(c.ranges);
    d->add_file("x");
    FaultyFiles faults;
    faults.fail(FsCall::kRename, 1, EXDEV);
    OutputCapture output(0);
    EXPECT_EQ(joined(d->run(1)), "ok;");
    EXPECT_TRUE(faults.all_reached());
    std::string err = output.take_stderr();
    EXPECT_TRUE(err.starts_with("vez: " + destination_file("x") + ": ")) << err;
    EXPECT_NE(err.find("Invalid cross-device link"), std::string::npos) << err;
    EXPECT_EQ(d->progress().errors.load(), 1u);
    EXPECT_EQ(tmp_.read("dst/x"), "old");
    for (const std::string& name : entries_of(dst())) {
      if (name != "x") {
        ASSERT_TRUE(std::filesystem::remove(dst() + "/" + name)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vez::testing::worker_faults
