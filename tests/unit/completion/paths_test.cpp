/*
 * Tests local path completion. split_typed_path cuts typed text at its last slash into a directory
 * to list, a front to keep and a partial name. resolve_completion_directory places that directory
 * under a plain or confined base. path_candidates_from_entries filters listing entries into
 * candidates. complete_local_path runs the whole path against a real temporary directory and the
 * HOME variable.
 */
#include "completion/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vez {
namespace {

// The middle field keeps the text up to and including the last slash exactly as typed. The first
// field is the directory to list: "." when there is no slash, "/" for the root, and "a/" for
// "a//".
TEST(SplitTypedPath, ByLastSlash) {
  EXPECT_EQ(split_typed_path("a/b/c"), (TypedPath{"a/b", "a/b/", "c"}));
  EXPECT_EQ(split_typed_path("c"), (TypedPath{".", "", "c"}));
  EXPECT_EQ(split_typed_path("/c"), (TypedPath{"/", "/", "c"}));
  EXPECT_EQ(split_typed_path(""), (TypedPath{".", "", ""}));
  EXPECT_EQ(split_typed_path("a//"), (TypedPath{"a/", "a//", ""}));
}

// A plain base is prefixed only to relative directories, without doubling the slash, and "."
// becomes the base itself. Absolute and "~" paths pass through unchanged, and so does everything
// when the base is empty. A confined base refuses absolute paths, home-relative paths and any
// climb above the base, even one after a step down. It reports the base as the second field.
TEST(ResolveCompletionDirectory, Bases) {
  using Kind = CompletionBase::Kind;
  struct Case {
    std::string directory;
    CompletionBase base;
    std::optional<ResolvedDirectory> result;
  };
  const std::vector<Case> cases = {
      {"x", {}, ResolvedDirectory{"x", std::nullopt}},
      {"/etc", {Kind::kPlain, "base"}, ResolvedDirectory{"/etc", std::nullopt}},
      {"x", {Kind::kPlain, "dir/"}, ResolvedDirectory{"dir/x", std::nullopt}},
      {".", {Kind::kPlain, "dir"}, ResolvedDirectory{"dir", std::nullopt}},
      {"~/x", {Kind::kPlain, "dir"}, ResolvedDirectory{"~/x", std::nullopt}},
      {"x", {Kind::kPlain, ""}, ResolvedDirectory{"x", std::nullopt}},
      {"../x", {Kind::kConfined, "r"}, std::nullopt},
      {"a/../../x", {Kind::kConfined, "r"}, std::nullopt},
      {"a/../x", {Kind::kConfined, "r"}, ResolvedDirectory{"r/a/../x", "r"}},
      {"/etc", {Kind::kConfined, "r"}, std::nullopt},
      {"~/x", {Kind::kConfined, "r"}, std::nullopt},
      {"~", {Kind::kConfined, "r"}, std::nullopt},
      {".", {Kind::kConfined, "r/"}, ResolvedDirectory{"r/", "r/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_completion_directory(c.directory, c.base), c.result) << c.directory;
  }
}

// Only names starting with the typed name are kept, and the front "host:" plus the directory
// "src/" is prepended. Directories get a trailing slash and the kPrefix kind; files are final.
TEST(PathCandidates, PrefixesAndKinds) {
  const std::vector<CompletionEntry> entries = {{"main.c", false}, {"man", true}, {"x", false}};
  const Candidates got = path_candidates_from_entries("host:", "src/", "ma", entries);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (CompletionCandidate{"host:src/main.c", std::nullopt, CandidateKind::kFinal}));
  EXPECT_EQ(got[1], (CompletionCandidate{"host:src/man/", std::nullopt, CandidateKind::kPrefix}));
}

// The sandbox holds two files, a dot file, a directory, a link to the directory and a link to a
// file.
TEST(LocalPathCompletion, ListsSortedAndHidesDotNames) {
  testing::TempDir dir;
  dir.write("Makefile", "");
  dir.write("B", "");
  dir.write(".git", "");
  ASSERT_EQ(::mkdir(dir.join("src").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("src", dir.join("link").c_str()), 0);
  ASSERT_EQ(::symlink("Makefile", dir.join("flink").c_str()), 0);
  ::unsetenv("VEZ_COMPLETION_DETAILS");
  const std::string prefix = dir.path() + "/";
  auto values = [](const Candidates& candidates) {
    std::vector<std::string> out;
    for (const CompletionCandidate& c : candidates) {
      out.push_back((c.kind == CandidateKind::kPrefix ? "p" : "f") + c.value);
    }
    return out;
  };
  // Results sort bytewise, so capital names come first. A true second argument keeps only
  // directories. A false fourth argument gives a link to a directory no slash and marks it final.
  // Dot names appear only when the typed name starts with ".".
  const auto all = complete_local_path(prefix, false, {}, true, FollowMode::kFollow);
  EXPECT_EQ(values(all), (std::vector<std::string>{"f" + prefix + "B", "f" + prefix + "Makefile",
                                                   "f" + prefix + "flink", "p" + prefix + "link/",
                                                   "p" + prefix + "src/"}));
  const auto plain_links = complete_local_path(prefix + "l", false, {}, false, FollowMode::kFollow);
  EXPECT_EQ(values(plain_links), (std::vector<std::string>{"f" + prefix + "link"}));
  const auto dirs = complete_local_path(prefix, true, {}, true, FollowMode::kFollow);
  EXPECT_EQ(values(dirs),
            (std::vector<std::string>{"p" + prefix + "link/", "p" + prefix + "src/"}));
  const auto dots = complete_local_path(prefix + ".", false, {}, true, FollowMode::kFollow);
  EXPECT_EQ(values(dots), (std::vector<std::string>{"f" + prefix + ".git"}));
  const auto confined = complete_local_path(
      "", false, {CompletionBase::Kind::kConfined, dir.path()}, true, FollowMode::kNoFollow);
  // Without following links, a link to a directory is a plain name.
  EXPECT_EQ(values(confined),
            (std::vector<std::string>{"fB", "fMakefile", "fflink", "flink", "psrc/"}));
  const auto followed = complete_local_path(
      "l", false, {CompletionBase::Kind::kConfined, dir.path()}, true, FollowMode::kFollow);
  EXPECT_EQ(values(followed), (std::vector<std::string>{"plink/"}));
  // A confined base refuses "../", and "~root" or a missing directory gives an empty list rather
  // than an error.
  EXPECT_TRUE(complete_local_path("../", false, {CompletionBase::Kind::kConfined, dir.path()}, true,
                                  FollowMode::kNoFollow)
                  .empty());
  EXPECT_TRUE(complete_local_path("~root", false, {}, true, FollowMode::kFollow).empty());
  EXPECT_TRUE(
      complete_local_path(prefix + "missing/", false, {}, true, FollowMode::kFollow).empty());
}

// "~" completes to "~/" from HOME even when that directory does not exist. It gives nothing under
// a confined base or when HOME is unset.
TEST(LocalPathCompletion, Home) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(complete_local_path("~", false, {}, true, FollowMode::kFollow),
            (Candidates{{"~/", std::nullopt, CandidateKind::kPrefix}}));
  EXPECT_TRUE(complete_local_path("~", false, {CompletionBase::Kind::kConfined, "/"}, true,
                                  FollowMode::kFollow)
                  .empty());
  ::unsetenv("HOME");
  EXPECT_TRUE(complete_local_path("~", false, {}, true, FollowMode::kFollow).empty());
  // Restores the caller's HOME so later tests see the original environment.
  if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace vez
