// A confined root in a scoped temporary directory, with a sibling
// directory "outside" that links inside the root may point at.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::testing {

// The texts of the operating-system errors confined walks meet most.
inline const std::string kLoop = "Too many levels of symbolic links (os error 40)";
inline const std::string kNoEnt = "No such file or directory (os error 2)";

inline RelativePath rp(std::string_view text) {
  auto p = parse_relative_path(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : RelativePath();
}

// The entry names of a directory, sorted ("." and ".." left out).
inline std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

inline bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside().c_str(), 0755), 0);
    auto r = open_confined_root(root_path());
    ASSERT_OK(r);
    root_ = std::move(*r);
  }

  std::string root_path() const { return tmp_.join("root"); }
  std::string outside() const { return tmp_.join("outside"); }
  std::string in_root(const std::string& rel) const { return root_path() + "/" + rel; }
  void mkdir_in(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(in_root(rel).c_str(), mode), 0) << rel;
  }
  void write_in(const std::string& rel, const std::string& content) {
    tmp_.write("root/" + rel, content);
  }
  std::string read_in(const std::string& rel) { return tmp_.read("root/" + rel); }
  void link_in(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), in_root(rel).c_str()), 0) << rel;
  }
  struct stat lstat_in(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(in_root(rel).c_str(), &st), 0) << rel;
    return st;
  }
  // Makes the temporary tree traversable by another user.
  void open_up() { ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0); }

  TempDir tmp_;
  ConfinedRoot root_;
};

}  // namespace vez::testing
