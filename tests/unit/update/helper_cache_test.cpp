// The local helper cache without a release server: where it lives, that a
// matching cached helper is used without any request, and that one that no
// longer matches is warned about and removed before anything else.
#include "update/helper_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "crypto/digest.h"
#include "output/output.h"

namespace vez {
namespace {

// Writes each of the 32 digest bytes as two lowercase hex digits, giving 64 characters. The part
// buffer's 3 bytes leave room for the terminator.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  crypto::digest_once(crypto::DigestKind::kSha256,
                      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, digest);
  std::string hex;
  char part[3];
  for (unsigned char b : digest) {
    std::snprintf(part, sizeof part, "%02x", b);
    hex += part;
  }
  return hex;
}

// Each test gets a fresh temporary root set as XDG_CACHE_HOME and a temporary file for warning
// output. HOME and XDG_CACHE_HOME are saved so TearDown can restore or unset them exactly.
class HelperCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vez-helper-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME")) saved_xdg_ = xdg;
    ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    err_ = err;
    // Routes warning output into the temporary file so stderr_text can read back exactly what was
    // printed.
    set_output_descriptors_for_testing(1, ::fileno(err_), -1);
    selection_.tag = "v0.7.0";
    selection_.target = "linux-x86_64";
    selection_.asset = "vez-linux-x86_64";
    // The expected digest and size come from kHelper itself, so planting kHelper gives a matching
    // cache entry.
    selection_.binary = {"vez-linux-x86_64", sha256_hex(kHelper), kHelper.size()};
    selection_.archive = {"vez-linux-x86_64.gz", std::string(64, '0'), 100};
    // The cache path the code is expected to use under the XDG root:
    // vez/helpers/<tag>/<target>/vez.
    path_ = root_ + "/vez/helpers/v0.7.0/linux-x86_64/vez";
  }
  void TearDown() override {
    set_output_descriptors_for_testing(1, 2, -1);
    std::fclose(err_);
    restore("HOME", saved_home_);
    restore("XDG_CACHE_HOME", saved_xdg_);
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string stderr_text() {
    // Flushes the stdio buffer first, because the read below goes through the raw descriptor and
    // would otherwise miss buffered text.
    std::fflush(err_);
    std::string text;
    ::lseek(::fileno(err_), 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(::fileno(err_), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  // Creates the parent directories, then writes the exact bytes, so a test can plant a matching or
  // altered helper.
  void plant(std::string_view bytes) {
    std::string dir = path_.substr(0, path_.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  // A 22-byte script; the "expected 22" in the size message below is this length.
  static constexpr std::string_view kHelper = "#!/bin/sh\necho helper\n";
  std::string root_;
  std::string path_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
  std::FILE* err_ = nullptr;
  ReleaseSelection selection_;
};

TEST_F(HelperCacheTest, MatchingCachedHelperIsUsedWithoutAnyRequest) {
  // The release server of the test settings (port 1) answers nothing.
  plant(kHelper);
  auto bytes = fetch_verified_helper_binary(selection_);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, kHelper);
  EXPECT_EQ(stderr_text(), "");
}

TEST_F(HelperCacheTest, CachedHelperThatNoLongerMatchesIsDiscardedFirst) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;
  };
  std::string changed(kHelper);
  // Flipping the low bit of the fourth byte keeps the size at 22, so only the SHA-256 check can
  // catch it. The "longer" case has 23 bytes and is caught by the size check.
  changed[3] ^= 1;
  for (const Case& c : std::vector<Case>{
           {"one byte changed", changed, "cached remote helper failed SHA-256 verification"},
           {"longer", std::string(kHelper) + "x",
            "cached remote helper has size 23, expected 22"}}) {
    plant(c.bytes);
    // Empties the captured output so each case sees only its own warning.
    ASSERT_EQ(::ftruncate(::fileno(err_), 0), 0);
    ::lseek(::fileno(err_), 0, SEEK_SET);
    auto bytes = fetch_verified_helper_binary(selection_);
    ASSERT_FALSE(bytes) << c.name;
    // After the discard a fresh download is attempted and fails against the unreachable server;
    // the warning must already have been printed.
    EXPECT_TRUE(bytes.error().to_string().starts_with(
        "download https://127.0.0.1:1/v0.7.0/vez-linux-x86_64.gz: "))
        << bytes.error().to_string();
    EXPECT_EQ(stderr_text(), "vez: warning: cached remote helper failed integrity verification (" +
                                 c.why + "); discarding it\n")
        << c.name;
    struct stat st {};
    EXPECT_NE(::stat(path_.c_str(), &st), 0) << c.name;
    // Nothing staged is left beside it, and the folder is private.
    std::string dir = path_.substr(0, path_.rfind('/'));
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The helper directory stays at mode 0700 even after its contents are removed.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0) << c.name;
  }
}

// With XDG_CACHE_HOME empty and HOME unset, the cache cannot be located at all. Once HOME is set,
// the cache moves to HOME/.cache.
TEST_F(HelperCacheTest, CacheBaseFollowsXdgThenHome) {
  ::setenv("XDG_CACHE_HOME", "", 1);
  ::unsetenv("HOME");
  auto none = fetch_verified_helper_binary(selection_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "HOME is not set, so the remote helper cache cannot be located");

  // An empty XDG_CACHE_HOME counts as unset: HOME/.cache is used.
  ::setenv("HOME", root_.c_str(), 1);
  path_ = root_ + "/.cache/vez/helpers/v0.7.0/linux-x86_64/vez";
  plant(kHelper);
  auto bytes = fetch_verified_helper_binary(selection_);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, kHelper);
}

}  // namespace
}  // namespace vez
