// Staged release files: private names, the swap check, size-then-digest
// verification, runnable executables and the configuration directory.
#include "update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Sets or unsets environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string before setenv runs, because a later setenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restores a previously set value, even an empty one, and unsets only when nothing was set
    // before.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  // closedir is the deleter, so the handle is closed on every return. readdir gives no order, so
  // the names are sorted before returning.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagingTest, TemporaryNamesAreFreshAndPrivate) {
  testing::TempDir dir;
  auto temp = create_release_temp_file(dir.path(), ".gz");
  ASSERT_OK(temp);
  const std::string name = file_name_of(temp->path());
  const std::string prefix = ".vez-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // Expected form: ".vez-<pid>-", then 24 lowercase hex characters, then the 3-character ".gz"
  // suffix.
  ASSERT_EQ(name.size(), prefix.size() + 24 + 3);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 24);
  EXPECT_TRUE(name.ends_with(".gz"));
  struct stat st {};
  ASSERT_EQ(::stat(temp->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(::fcntl(temp->fd(), F_GETFD) & FD_CLOEXEC, 0);
  temp->remove();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StagingTest, SixteenTakenNamesEndTheSearch) {
  testing::TempDir dir;
  int calls = 0;
  // Fills every request with the same bytes and counts the calls. The first file gets the only
  // name this source can produce, so the second search finds every candidate taken.
  auto same = [&](std::span<unsigned char> out) {
    ++calls;
    std::fill(out.begin(), out.end(), 0xab);
    return true;
  };
  auto first = create_release_temp_file(dir.path(), ".bin", same);
  ASSERT_OK(first);
  calls = 0;
  EXPECT_ERROR_TEXT(create_release_temp_file(dir.path(), ".bin", same),
                    "could not create a unique temporary file in " + dir.path());
  // The search stops after exactly 16 attempts, one entropy call each.
  EXPECT_EQ(calls, 16);
  // A failing entropy source ends at once.
  auto broken = [](std::span<unsigned char>) {
    errno = EIO;
    return false;
  };
  EXPECT_ERROR_TEXT(create_release_temp_file(dir.path(), ".bin", broken),
                    "generate a temporary file name: Input/output error (os error 5)");
  EXPECT_ERROR_TEXT(create_release_temp_file(dir.join("missing"), ".bin"),
                    "create temporary file in " + dir.join("missing") +
                        ": No such file or directory (os error 2)");
}

TEST(StagingTest, ASwappedPathIsNeitherTrustedNorRemoved) {
  testing::TempDir dir;
  auto temp = create_release_temp_file(dir.path(), ".bin");
  ASSERT_OK(temp);
  ASSERT_OK(temp->ensure_unreplaced());
  // An identical file behind a symbolic link in its place.
  dir.write("twin", "");
  ASSERT_EQ(::unlink(temp->path().c_str()), 0);
  // The file is replaced by a symbolic link to an empty file with the same content. The three
  // refusals show that content alone is not what ensure_unreplaced compares.
  ASSERT_EQ(::symlink(dir.join("twin").c_str(), temp->path().c_str()), 0);
  EXPECT_ERROR_TEXT(temp->ensure_unreplaced(), "temporary update file was replaced");
  EXPECT_ERROR_TEXT(temp->reopen_for_writing(), "temporary update file was replaced");
  EXPECT_ERROR_TEXT(temp->make_runnable(), "temporary update file was replaced");
  const std::string link = temp->path();
  // remove() leaves a replaced path untouched, and the lstat below confirms the link remains.
  temp->remove();
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0) << "the link is left alone";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(StagingTest, ReopeningEmptiesAndRunnableMeans0755) {
  testing::TempDir dir;
  auto temp = create_release_temp_file(dir.path(), ".bin");
  ASSERT_OK(temp);
  {
    auto out = temp->reopen_for_writing();
    ASSERT_OK(out);
    ASSERT_EQ(::write(out->get(), "first attempt", 13), 13);
  }
  {
    auto out = temp->reopen_for_writing();
    ASSERT_OK(out);
    // The second reopen truncates, so only "ok" remains and not the tail of "first attempt".
    ASSERT_EQ(::write(out->get(), "ok", 2), 2);
  }
  auto content = temp->read_all();
  ASSERT_OK(content);
  EXPECT_EQ(*content, "ok");
  // A umask of 077 would strip group and other bits from new modes. Getting 0755 anyway shows
  // make_runnable's mode is not reduced by the umask.
  mode_t old = ::umask(077);
  ASSERT_OK(temp->make_runnable());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(temp->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The descriptor the object keeps stays read-only after the writes and the mode change.
  EXPECT_EQ(::fcntl(temp->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(StagingTest, VerificationChecksSizeBeforeDigest) {
  testing::TempDir dir;
  dir.write("f", "hello\n");
  const std::string sha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  // Expects the 6-byte file with this digest. A 7-byte file fails on size, and a same-size file
  // with one changed byte fails on the digest.
  ReleaseFile good{"f", sha, 6};
  EXPECT_OK(verify_release_file(dir.join("f"), good, "downloaded release archive"));
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"hello\n!", "downloaded release archive has size 7, expected 6"},
      {"hellO\n", "downloaded release archive failed SHA-256 verification"},
  };
  for (const Case& c : cases) {
    dir.write("f", c.content);
    EXPECT_ERROR_TEXT(verify_release_file(dir.join("f"), good, "downloaded release archive"),
                      c.error);
  }
  // Not readable at all: the size is still checked first, without opening.
  dir.write("f", "hello\n!");
  // With mode 0 the file cannot be opened by an ordinary user. The size error still comes first,
  // since the size is read with stat before any open.
  ASSERT_EQ(::chmod(dir.join("f").c_str(), 0), 0);
  EXPECT_ERROR_TEXT(verify_release_file(dir.join("f"), good, "cached remote helper"),
                    "cached remote helper has size 7, expected 6");
  // A missing file is refused at the stat step, and the message carries the caller's label.
  EXPECT_ERROR_TEXT(verify_release_file(dir.join("gone"), good, "cached remote helper"),
                    "stat cached remote helper: No such file or directory (os error 2)");
}

TEST(StagingTest, ConfigurationDirectoryFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"/x/config", "/h", "/x/config/vez"}, {"", "/h", "/h/.config/vez"},
      {nullptr, "/h", "/h/.config/vez"},    {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Both objects live for one iteration, so each case starts from the environment the test began
    // with. A non-empty XDG_CONFIG_HOME wins; empty or unset falls back to HOME/.config; an empty
    // or unset HOME is refused.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    if (c.expected) {
      auto dir = update_config_dir();
      ASSERT_OK(dir);
      EXPECT_EQ(*dir, c.expected);
    } else {
      EXPECT_ERROR_TEXT(update_config_dir(),
                        "HOME is not set, so the standalone install receipt cannot be located");
    }
  }
}

TEST(StagingTest, CanonicalPaths) {
  testing::TempDir dir;
  dir.write("real", "x");
  ASSERT_EQ(::symlink(dir.join("real").c_str(), dir.join("link").c_str()), 0);
  char resolved[PATH_MAX];
  // The expected value comes from realpath itself, so it stays correct even when the temporary
  // directory's own path contains links.
  ASSERT_NE(::realpath(dir.join("real").c_str(), resolved), nullptr);
  EXPECT_EQ(canonicalize_or_keep(dir.join("link")), resolved);
  EXPECT_EQ(canonicalize_or_keep(dir.path() + "//real"), resolved);
  // A path that cannot be resolved, whether missing or holding an embedded NUL byte, comes back
  // unchanged instead of as an error.
  EXPECT_EQ(canonicalize_or_keep(dir.join("missing")), dir.join("missing"));
  EXPECT_EQ(canonicalize_or_keep(std::string("a\0b", 3)), std::string("a\0b", 3));
  auto self = current_executable_path();
  ASSERT_OK(self);
  // The running test binary's path, which must end in its name, update_test.
  EXPECT_TRUE(self->ends_with("/update_test")) << *self;
}

}  // namespace
}  // namespace vez
