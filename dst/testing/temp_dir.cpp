/*
 * Creates a unique directory under $TMPDIR (or /tmp when that is unset or empty) and removes it
 * recursively on destruction. Files are named relative to it and read or written whole, with I/O
 * failures reported as GoogleTest failures.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vez::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vez-test.XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place; no test can run without the directory, so a
  // failure aborts.
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped, so no link target gets its permissions changed; every filesystem error
    // is ignored through ec.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(const std::string& name) const { return path_ + "/" + name; }

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(join(name), std::ios::binary | std::ios::trunc);
  out << content;
  // An ASSERT in a void helper returns only from write, not from the test that called it.
  ASSERT_TRUE(out.good()) << "writing " << join(name);
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(join(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "reading " << join(name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vez::testing
