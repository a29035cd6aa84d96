// Install receipts: where they are, how they read, and their file form.
#include "update/install_receipt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// The receipt sits in the executable's directory and is named "." + filename + "-install.json". A
// bare name has no parent, and a path ending in ".." has no filename.
TEST(InstallReceiptTest, PathBesideTheExecutable) {
  struct Case {
    const char* executable;
    const char* receipt;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {"/usr/local/bin/vez", "/usr/local/bin/.vez-install.json", nullptr},
      {"/vez", "/.vez-install.json", nullptr},
      {"/opt/tools/vez-beta", "/opt/tools/.vez-beta-install.json", nullptr},
      {"vez", nullptr, "installed executable has no parent"},
      {"/usr/bin/..", nullptr, "installed executable has no filename"},
  };
  for (const Case& c : cases) {
    auto path = executable_install_receipt_path(c.executable);
    if (c.receipt) {
      ASSERT_OK(path);
      EXPECT_EQ(*path, c.receipt);
    } else {
      EXPECT_ERROR_TEXT(path, c.error);
    }
  }
}

// A receipt whose schema is not 1, or whose provider is not standalone, is unrecognized. Unknown,
// missing and repeated fields are parse errors that report line and column.
TEST(InstallReceiptTest, ReadingRefusesAnythingUnexpected) {
  const std::string good =
      R"({"binary":"/usr/local/bin/vez","target":"linux-x86_64","version":"0.7.0","provider":"standalone","schema":1})";
  auto receipt = parse_install_receipt(good);
  ASSERT_OK(receipt);
  EXPECT_EQ(receipt->binary, "/usr/local/bin/vez");
  EXPECT_EQ(receipt->target, "linux-x86_64");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema":2,"provider":"standalone","version":"0.7.0","target":"t","binary":"/b"})",
       "unrecognized standalone install receipt"},
      {R"({"schema":1,"provider":"homebrew","version":"0.7.0","target":"t","binary":"/b"})",
       "unrecognized standalone install receipt"},
      {R"({"schema":1,"provider":"standalone","version":"0.7.0","target":"t","binary":"/b","x":1})",
       "parse standalone install receipt: unknown field `x`, expected one of `schema`, `provider`, "
       "`version`, `target`, `binary` at line 1 column 84"},
      {R"({"schema":1,"provider":"standalone","version":"0.7.0","target":"t"})",
       "parse standalone install receipt: missing field `binary` at line 1 column 67"},
      {R"({"schema":1,"schema":1,"provider":"standalone","version":"0.7.0","target":"t","binary":"/b"})",
       "parse standalone install receipt: duplicate field `schema` at line 1 column 20"},
  };
  for (const Case& c : cases) EXPECT_ERROR_TEXT(parse_install_receipt(c.text), c.error);
}

// The receipt is written with two-space indentation, the field order schema, provider, version,
// target, binary, and a final line feed. The quote and backslash in the binary path are escaped,
// the file mode is 0600, and the text parses back to the same path.
TEST(InstallReceiptTest, WrittenFormAndReplacement) {
  testing::TempDir dir;
  const std::string path = dir.join(".vez-install.json");
  InstallReceipt receipt;
  receipt.version = "0.7.0";
  receipt.target = "linux-x86_64";
  receipt.binary = dir.join("v\"e\\z");
  ASSERT_OK(write_install_receipt(path, receipt));
  const std::string expected =
      "{\n  \"schema\": 1,\n  \"provider\": \"standalone\",\n  \"version\": \"0.7.0\",\n"
      "  \"target\": \"linux-x86_64\",\n  \"binary\": \"" +
      dir.path() + "/v\\\"e\\\\z\"\n}\n";
  EXPECT_EQ(dir.read(".vez-install.json"), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = parse_install_receipt(expected);
  ASSERT_OK(back);
  EXPECT_EQ(back->binary, receipt.binary);

  // A path that is not UTF-8 cannot be written; the old receipt stays.
  InstallReceipt bad = receipt;
  bad.binary = "/usr/bin/\xff";
  // A path that is not UTF-8 is refused before anything replaces the existing file, so the old
  // contents stay byte for byte.
  EXPECT_ERROR_TEXT(write_install_receipt(path, bad),
                    "serialize install receipt: path contains invalid UTF-8 characters");
  EXPECT_EQ(dir.read(".vez-install.json"), expected);
  // A bare file name has no parent directory to write into.
  EXPECT_ERROR_TEXT(write_install_receipt("receipt.json", receipt),
                    "install receipt has no parent directory");
  // Nothing but the receipt is left in the directory.
  EXPECT_EQ(::access(dir.join(".vez-install.json").c_str(), F_OK), 0);
  // Counts entries beginning with ".vez-": exactly one means no temporary file was left behind by
  // the writes above.
  int entries = 0;
  DIR* d = ::opendir(dir.path().c_str());
  while (dirent* e = ::readdir(d)) entries += std::string(e->d_name).starts_with(".vez-") ? 1 : 0;
  ::closedir(d);
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace vez
