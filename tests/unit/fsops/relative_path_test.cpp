/*
 * Checks three things: parsing confined relative paths into components, validating a single
 * directory entry name, and deciding whether an error means a missing path. Parsing refuses
 * absolute paths, NUL bytes, empty components and dot components, each with its own message, and
 * keeps every other name byte for byte.
 */
#include "fsops/relative_path.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(ParseRelativePath, Refusals) {
  // Where an input breaks two rules, the message shows which check comes first. Absolute is
  // reported before NUL, NUL before a dot component, and a dot component before a trailing empty
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {"/etc", "confined path must be relative"},
      {std::string("/a\0b", 4), "confined path must be relative"},
      {std::string("a\0b", 3), "confined path contains NUL"},
      {std::string("./\0", 3), "confined path contains NUL"},
      {"a/", "confined path contains an empty component"},
      {"a//b", "confined path contains an empty component"},
      {"./", "confined path contains forbidden component"},
      {".", "confined path contains forbidden component"},
      {"a/../b", "confined path contains forbidden component"},
      {"a/./", "confined path contains forbidden component"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_ERROR_TEXT(parse_relative_path(input), message);
  }
}

TEST(ParseRelativePath, AcceptsOrdinaryNames) {
  // An empty string parses to the root path. It displays as "." but joins to an empty string.
  auto root = parse_relative_path("");
  ASSERT_OK(root);
  EXPECT_TRUE(root->is_root());
  EXPECT_EQ(display_relative_path(*root), ".");
  EXPECT_EQ(join_path_components(*root), "");

  // Names made only partly or wholly of dots, such as "..." or "a..b", are allowed. A byte that is
  // not valid UTF-8 is kept in the components and in the join, but replaced in the display form.
  auto p = parse_relative_path(".../.a/a..b/\xff");
  ASSERT_OK(p);
  EXPECT_EQ(p->components(), (std::vector<std::string>{"...", ".a", "a..b", "\xff"}));
  EXPECT_EQ(display_relative_path(*p), ".../.a/a..b/\xef\xbf\xbd");
  EXPECT_EQ(join_path_components(*p), ".../.a/a..b/\xff");
  EXPECT_EQ(p->final_component(), "\xff");
  // same_parent is true for a sibling and false for the path's own parent.
  EXPECT_TRUE(p->same_parent(p->parent().child("x")));
  EXPECT_FALSE(p->same_parent(p->parent()));
}

TEST(ValidateDirectoryEntryName, Table) {
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_ERROR_TEXT(validate_directory_entry_name(bad),
                      "confined directory entry must be one non-dot component");
  }
  auto nul = validate_directory_entry_name(std::string("a\0", 2));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().to_string().starts_with("confined directory entry contains NUL: "));
  EXPECT_EQ(*validate_directory_entry_name("ok"), "ok");
}

TEST(ErrorIsMissingPath, WalksTheChain) {
  // The ENOENT sits inside a chain wrapped by an EACCES, and it still counts. ELOOP and ENOTDIR
  // also count, while a text-only error with no OS code does not.
  Error chained = Error::os(ENOENT, "inner");
  chained.wrap(Error::os(EACCES, "outer"));
  EXPECT_TRUE(error_is_missing_path(chained));
  EXPECT_FALSE(error_is_missing_path(Error::os(EACCES)));
  EXPECT_TRUE(error_is_missing_path(Error::os(ELOOP)));
  EXPECT_TRUE(error_is_missing_path(Error::os(ENOTDIR)));
  EXPECT_FALSE(error_is_missing_path(Error("no such file")));
}

}  // namespace
}  // namespace vez
