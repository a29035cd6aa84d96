/*
 * Tests naming of partial files and swap sidecars. A partial sits beside its target as a dot, the
 * target name, ".vez-tmp." and a 16-character hash of the path spelling and a PartialIdentity.
 * Tests cover lower-case unpadded base32, determinism, cuts that respect a per-name limit, a
 * 1023-byte total path and UTF-8 character boundaries, recognisers for both name kinds, keys taken
 * from partial names, fresh identities and sidecar names, and placement of local partials.
 */
#include "fsops/partial_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Every byte equals fill, so identities differ by one chosen value.
PartialIdentity identity(unsigned char fill) {
  PartialIdentity id;
  id.bytes.fill(fill);
  return id;
}

// Returns the text after the last slash, or the whole path when there is none.
std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(PartialNames, Base32) {
  // RFC 4648 test vectors, lower case, without padding.
  EXPECT_EQ(base32_lower(""), "");
  EXPECT_EQ(base32_lower("f"), "my");
  EXPECT_EQ(base32_lower("foobar"), "mzxw6ytboi");
  EXPECT_EQ(base32_lower("fooba"), "mzxw6ytb");
}

TEST(PartialNames, ShapeAndDeterminism) {
  auto id = identity(7);
  auto a = build_partial_path("dir/report.pdf", id, 255);
  ASSERT_OK(a);
  EXPECT_TRUE(a->starts_with("dir/.report.pdf.vez-tmp."));
  // The part after the prefix is exactly 16 characters.
  EXPECT_EQ(a->size(), std::string("dir/.report.pdf.vez-tmp.").size() + 16);
  EXPECT_TRUE(is_partial_file_name(name_of(*a)));
  // The same path and identity give the same name; another identity changes it.
  EXPECT_EQ(*build_partial_path("dir/report.pdf", id, 255), *a);
  EXPECT_NE(*build_partial_path("dir/report.pdf", identity(8), 255), *a);
  // Another spelling of the same path hashes differently.
  auto plain = build_partial_path("a", id, 255);
  auto spelled = build_partial_path(".//a", id, 255);
  // Only the last 16 characters are compared: the hashes differ although both texts name a.
  EXPECT_NE(plain->substr(plain->size() - 16), spelled->substr(spelled->size() - 16));
  EXPECT_TRUE(spelled->starts_with("./.a.vez-tmp."));

  // A bare name gets no directory part; "/" and "a/.." use root as their name.
  auto bare = build_partial_path("file", id, 255);
  EXPECT_TRUE(bare->starts_with(".file.vez-tmp.")) << *bare;
  EXPECT_EQ(bare->find('/'), std::string::npos);
  auto root = build_partial_path("/", id, 255);
  EXPECT_TRUE(root->starts_with(".root.vez-tmp.")) << *root;
  EXPECT_EQ(root->find('/'), std::string::npos);
  EXPECT_TRUE(build_partial_path("/c", id, 255)->starts_with("/.c.vez-tmp."));
  EXPECT_TRUE(build_partial_path("/a/b/", id, 255)->starts_with("/a/.b.vez-tmp."));
  EXPECT_TRUE(build_partial_path("a/..", id, 255)->starts_with("a/.root.vez-tmp."));
}

TEST(PartialNames, LengthLimits) {
  auto id = identity(1);
  std::string long_name(300, 'n');
  auto p = build_partial_path("d/" + long_name, id, 255);
  ASSERT_OK(p);
  std::string name = name_of(*p);
  EXPECT_EQ(name.size(), 255u);
  // For a 300-byte name, 229 bytes are kept: 1 dot + 229 + 9 for ".vez-tmp." + 16 = 255, so
  // name[230] starts ".vez-tmp.".
  EXPECT_EQ(name.substr(1, 229), long_name.substr(0, 229));
  EXPECT_EQ(name[230], '.');

  // Two-byte characters are never cut inside a character.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  auto w = build_partial_path(wide, id, 255);
  ASSERT_OK(w);
  EXPECT_TRUE(is_valid_utf8(*w));
  // Each character is 2 bytes, so the cut falls at 228 and the name is 254 bytes.
  EXPECT_EQ(w->size(), 254u);  // 228 bytes of the name kept, not 229
  // Invalid UTF-8 is cut at the exact byte count.
  std::string raw(300, '\xff');
  EXPECT_EQ(build_partial_path(raw, id, 255)->size(), 255u);

  // 997 + 1 slash + a 25-byte name is 1023; 25 is 9 + 16, so no byte of name is kept, and one more
  // parent byte, or a limit of 24, cannot fit.
  std::string parent997(997, 'p');
  auto tight = build_partial_path(parent997 + "/name", id, 255);
  ASSERT_OK(tight);
  EXPECT_EQ(tight->size(), 1023u);
  EXPECT_EQ(name_of(*tight).substr(0, 9), ".vez-tmp.");
  EXPECT_EQ(name_of(*tight).size(), 25u);
  std::string parent998(998, 'p');
  EXPECT_ERROR_TEXT(build_partial_path(parent998 + "/name", id, 255),
                    "cannot create a partial beside " + parent998 + "/name: path is too long");
  EXPECT_ERROR_TEXT(build_partial_path("x", id, 24),
                    "cannot create a partial beside x: path is too long");
}

TEST(PartialNames, Recognisers) {
  // A valid name is a dot, an optional stem, ".vez-tmp." and 16 characters of the lower-case
  // base32 alphabet; upper case, 0, 1, 8, 9 and other lengths fail.
  for (const char* good : {".vez-tmp.abcdefghijklmnop", ".report.pdf.vez-tmp.abcdefghijklmnop",
                           ".x.vez-tmp.2345672345672345"}) {
    EXPECT_TRUE(is_partial_file_name(good)) << good;
  }
  for (const char* bad :
       {"vez-tmp.abcdefghijklmnop", "report.pdf.vez-tmp.abcdefghijklmnop",
        ".vez-tmp.abcdefghijklmnoP", ".vez-tmp.abcdefghijklmno0", ".vez-tmp.abcdefghijklmno1",
        ".vez-tmp.abcdefghijklmno8", ".vez-tmp.abcdefghijklmno9", ".vez-tmp.abcdefghijklmno",
        ".vez-tmp.abcdefghijklmnopq", ".a.vez-tmp.abcdefghijklmnopq", ""}) {
    EXPECT_FALSE(is_partial_file_name(bad)) << bad;
  }
  // A sidecar name is ".vez-swap-" followed by two numbers joined by one dash.
  EXPECT_TRUE(is_swap_sidecar_name(".vez-swap-12-0"));
  for (const char* bad : {".vez-swap-12", ".vez-swap-12-", ".vez-swap--3", ".vez-swap-1-2-3",
                          ".vez-swap-1a-2", ".vez-swap-12-3x", "vez-swap-1-2"}) {
    EXPECT_FALSE(is_swap_sidecar_name(bad)) << bad;
  }
  // The key keeps the directory and the hash and drops the stem, so names cut to different lengths
  // share a key.
  EXPECT_EQ(partial_name_key("d/.long.vez-tmp.abcdefghijklmnop"), "d/abcdefghijklmnop");
  EXPECT_EQ(partial_name_key("d/.lo.vez-tmp.abcdefghijklmnop"), "d/abcdefghijklmnop");
  EXPECT_EQ(partial_name_key(".vez-tmp.abcdefghijklmnop"), "abcdefghijklmnop");
}

TEST(PartialNames, SidecarNamesAreFresh) {
  std::string a = next_swap_sidecar_name();
  std::string b = next_swap_sidecar_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_swap_sidecar_name(a));
  // The first number is the process id.
  EXPECT_TRUE(a.starts_with(".vez-swap-" + std::to_string(::getpid()) + "-"));
}

TEST(PartialNames, IdentitiesDiffer) {
  auto a = generate_partial_identity();
  auto b = generate_partial_identity();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
}

TEST(PartialNames, LocalPartialPath) {
  testing::TempDir tmp;
  auto id = identity(3);
  std::string long_name(300, 'n');
  // The directory does not exist yet: its deepest existing ancestor decides.
  std::string target = tmp.join("missing/deeper/" + long_name);
  // A missing directory still gets a 255-byte name, matching build_partial_path with limit 255.
  auto p = local_partial_path(target, id);
  ASSERT_OK(p);
  EXPECT_EQ(*p, *build_partial_path(target, id, 255));
  EXPECT_EQ(name_of(*p).size(), 255u);
  // A relative target is placed against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is restored before any assertion on the result can end the test.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto rel = local_partial_path("sub/file", id);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_OK(rel);
  EXPECT_EQ(*rel, *build_partial_path("sub/file", id, 255));
}

}  // namespace
}  // namespace vez
