/*
 * Tests completion_listing_from_response, which checks a remote directory-listing answer against
 * the typed prefix. It turns a valid answer into entries plus escaped detail rows, and anything
 * else into an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion/remote.h"

namespace vez {
namespace {

// Wraps each name as a non-directory entry.
std::vector<CompletionEntry> named(std::vector<std::string> names) {
  std::vector<CompletionEntry> out;
  for (std::string& name : names) out.push_back({std::move(name), false});
  return out;
}

// More than 1000 entries are refused. Names not starting with the prefix, or holding "/" or NUL,
// are refused, while "p.." passes. Detail rows must match the entry count and be at most 16384
// bytes. A remote error is reported behind "list remote directory:".
TEST(RemoteListing, RefusesUnsafeAnswers) {
  struct Case {
    WireResponse response;
    std::string error;
  };
  std::vector<CompletionEntry> many;
  for (int i = 0; i < 1001; ++i) many.push_back({"p" + std::to_string(i), false});
  const std::vector<Case> cases = {
      {resp::DirectoryEntries{many, true}, "remote completion returned too many entries"},
      {resp::DirectoryEntries{named({"p.."}), false}, ""},
      {resp::DirectoryEntries{named({".."}), false},
       "remote completion returned an unsafe directory entry"},
      {resp::DirectoryEntries{named({"pa/b"}), false},
       "remote completion returned an unsafe directory entry"},
      {resp::DirectoryEntries{named({"other"}), false},
       "remote completion returned an unsafe directory entry"},
      {resp::DirectoryEntries{named({std::string("p\0x", 3)}), false},
       "remote completion returned an unsafe directory entry"},
      {resp::DetailedDirectoryEntries{named({"pa", "pb"}), {"row"}, false},
       "invalid remote completion details"},
      {resp::DetailedDirectoryEntries{named({"pa"}), {std::string(16385, 'x')}, false},
       "invalid remote completion details"},
      {resp::Err{"no such directory"}, "list remote directory: no such directory"},
  };
  for (const Case& c : cases) {
    auto listing = completion_listing_from_response(c.response, "p");
    if (c.error.empty()) {
      EXPECT_TRUE(listing.has_value()) << listing.error().to_string();
    } else {
      ASSERT_FALSE(listing.has_value()) << c.error;
      EXPECT_EQ(listing.error().to_string(), c.error);
    }
  }
  // An empty listing with an empty prefix succeeds, while an Err without text still fails.
  auto other = completion_listing_from_response(resp::DirectoryEntries{}, "");
  EXPECT_TRUE(other.has_value());
  auto unexpected = completion_listing_from_response(resp::Err{}, "");
  EXPECT_FALSE(unexpected.has_value());
}

// Control bytes in rows are escaped, and a 16384-byte row is at the limit and accepted. With the
// limited flag set, only the last row gains the narrowing note. A plain listing has no details.
TEST(RemoteListing, RowsAreCheckedMarkedAndEscaped) {
  auto listing = completion_listing_from_response(
      resp::DetailedDirectoryEntries{
          named({"pa", "pb"}), {"row\x1b[1m", std::string(16384, 'r')}, true},
      "p");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->details[0], "row\\u{1b}[1m");
  EXPECT_EQ(listing->details[1], std::string(16384, 'r') + " [listing limited; narrow the prefix]");
  auto plain = completion_listing_from_response(resp::DirectoryEntries{named({"pa"}), true}, "p");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->details.empty());
}

}  // namespace
}  // namespace vez
