/*
 * Runs run_cat_command on temporary files with its output sent into a pipe. It checks how the
 * output is cut into chunks and paused, how options and "--" are treated, and that a missing file
 * sets exit status 1 while the other files are still copied.
 */
#include "cli/cat_front_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Records every write to the cat's output pipe as one chunk, together with
// the pause that followed it.
class CatCapture {
 public:
  // The pipe is drained only inside the pause hook, so it is enlarged to 1 MiB to let everything
  // written between two pauses fit without blocking. Each hook call stores what arrived since the
  // last call as one chunk, together with the pause.
  CatCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    set_cat_output_for_testing(fds_[1], [this](unsigned ms) {
      chunks_.push_back(drain());
      pauses_.push_back(ms);
    });
  }
  // The output and hook are reset before the pipe descriptors are closed.
  ~CatCapture() {
    set_cat_output_for_testing(-1, {});
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::vector<std::string> chunks_;
  std::vector<unsigned> pauses_;

 private:
  // The non-blocking read end makes read fail instead of waiting once the pipe is empty, which
  // ends the loop.
  std::string drain() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds_[2];
};

TEST(Cat, RhythmRunsAcrossOperands) {
  testing::TempDir dir;
  dir.write("a", std::string(1000, 'a'));
  dir.write("b", std::string(300, 'b'));
  CatCapture cap;
  std::vector<std::string> args = {dir.join("a"), dir.join("b")};
  auto status = run_cat_command(args);
  ASSERT_OK(status);
  EXPECT_EQ(*status, 0);
  std::vector<size_t> sizes;
  for (const auto& c : cap.chunks_) sizes.push_back(c.size());
  // 1000 bytes: 128, 384, 192, then the remaining 296; the second file
  // continues with the fifth slot of the rhythm (256) and then 128.
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 384, 192, 296, 256, 44}));
  // One pause follows each chunk, and the pause pattern runs on across both files rather than
  // restarting.
  EXPECT_EQ(cap.pauses_, (std::vector<unsigned>{600, 250, 900, 350, 200, 800}));
}

TEST(Cat, RefusesOptionsButNotAfterDoubleDash) {
  std::vector<std::string> args = {"-n"};
  EXPECT_ERROR_TEXT(run_cat_command(args), "unsupported option \"-n\"; this cat is not very capable");

  testing::TempDir dir;
  dir.write("-n", "dash file");
  // Changing into the temporary directory lets the relative name "-n" after "--" open the file
  // written there.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  CatCapture cap;
  std::vector<std::string> ok = {"--", "-n"};
  auto status = run_cat_command(ok);
  ASSERT_OK(status);
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(cap.chunks_.size(), 1u);
  EXPECT_EQ(cap.chunks_[0], "dash file");
}

TEST(Cat, MissingFileFailsButOthersAreCopied) {
  testing::TempDir dir;
  dir.write("b", "bee");
  CatCapture cap;
  std::vector<std::string> args = {dir.join("missing"), dir.join("b")};
  auto status = run_cat_command(args);
  ASSERT_OK(status);
  // A missing operand comes back as exit status 1, not as an error result.
  EXPECT_EQ(*status, 1);
  ASSERT_EQ(cap.chunks_.size(), 1u);
  EXPECT_EQ(cap.chunks_[0], "bee");
}

}  // namespace
}  // namespace vez
