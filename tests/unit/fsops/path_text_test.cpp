/*
 * Checks three path-text helpers: joining two path strings, expanding a leading tilde from HOME,
 * and resolving the longest existing prefix of a path through symlinks while keeping the rest of
 * its components. HomeGuard sets or clears HOME for one scope and puts back the earlier state when
 * destroyed, so each case runs under a known home without leaking it into other tests.
 */
#include "fsops/path_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace vez {
namespace {

class HomeGuard {
 public:
  // Saves any current HOME before changing it. A null value unsets HOME, which lets the no-home
  // case be tested.
  explicit HomeGuard(const char* value) {
    if (const char* old = ::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Puts back exactly what was there at construction: the saved value, or no HOME at all.
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Stays empty when HOME was unset at construction, which tells the destructor to unset it again.
  std::optional<std::string> saved_;
};

TEST(PathText, JoinPathText) {
  EXPECT_EQ(join_path_text("dst", ""), "dst");
  EXPECT_EQ(join_path_text("", "a/b"), "a/b");
  EXPECT_EQ(join_path_text("dst/", "a"), "dst/a");
  EXPECT_EQ(join_path_text("dst", "a"), "dst/a");
  // Only a trailing slash on the first part is absorbed. A leading slash on the second part is
  // kept, so the result has a double slash.
  EXPECT_EQ(join_path_text("dst", "/a"), "dst//a");
}

TEST(PathText, ExpandHomePath) {
  {
    HomeGuard home("/Users/u");
    // Only "~" on its own or followed by a slash expands. "~x" and a tilde inside the path stay as
    // written, an empty input becomes ".", and "~//etc" is expected to give "/etc" rather than a
    // path under home.
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/Users/u"},  {"~/", "/Users/u"}, {"~/x/y", "/Users/u/x/y"}, {"~x", "~x"},
        {"a/~/b", "a/~/b"}, {"", "."},          {"~//etc", "/etc"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_home_path(in), out) << in;
  }
  {
    // A trailing slash on HOME is not doubled when the rest is appended.
    HomeGuard home("/Users/u/");
    EXPECT_EQ(expand_home_path("~/x"), "/Users/u/x");
  }
  {
    // With HOME unset, the input comes back unchanged.
    HomeGuard home(nullptr);
    EXPECT_EQ(expand_home_path("~/x"), "~/x");
  }
}

TEST(PathText, CanonicalizeExistingPrefix) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.join("private").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.join("private").c_str(), tmp.join("link").c_str()), 0);
  // The temp directory may itself sit behind a symlink, so the expected values are built from its
  // fully resolved form.
  char* real_tmp = ::realpath(tmp.path().c_str(), nullptr);
  std::string real(real_tmp);
  ::free(real_tmp);
  // "new" does not exist, yet "new/.." is folded away after the existing "link" prefix resolves to
  // "private". The result is real + "/private/x".
  EXPECT_EQ(canonicalize_existing_prefix(tmp.join("link/new/../x")), real + "/private/x");
  EXPECT_EQ(canonicalize_existing_prefix(tmp.join("link/./a/b")), real + "/private/a/b");
  // ".." above the root stays at the root.
  EXPECT_EQ(canonicalize_existing_prefix("/../.."), "/");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Relative inputs resolve against the current directory. The test enters the temp directory and
  // returns to the old one before any expectation can fail, so later tests are not left elsewhere.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string rel = canonicalize_existing_prefix("link/z");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(rel, real + "/private/z");
}

}  // namespace
}  // namespace vez
