/*
 * Exercises the private-state layer. It covers reading and atomically replacing small files by
 * bare name inside an opened private directory, locked writes by directory path, creating and
 * checking private directories, reading single files by path, checking executables, and resolving
 * the current account. The fixture creates a 0700 "state" directory and opens it with
 * open_private_directory, and most tests pass that descriptor along with a filename. The tests
 * assume they run as root: they chown entries to another uid and run closures as an unprivileged
 * account to check refusals. Error texts are compared whole, so they fix the message format,
 * including the "(os error N)" suffix.
 */
#include "fsops/private_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/as_user.h"
#include "testing/root_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

class PrivateStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_path_ = tmp_.join("state");
    // Created with mode 0700, which the directory checks below accept, so that opening it
    // succeeds.
    ASSERT_EQ(::mkdir(dir_path_.c_str(), 0700), 0);
    auto d = open_private_directory(dir_path_);
    ASSERT_OK(d);
    dir_ = std::move(*d);
  }
  // Full path of an entry in the state directory, for direct system calls.
  std::string at(const std::string& name) const { return dir_path_ + "/" + name; }
  // The written file's initial mode depends on the umask. The chmod sets the exact mode each case
  // needs.
  void write(const std::string& name, const std::string& content, mode_t mode) {
    tmp_.write("state/" + name, content);
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0);
  }
  std::string read(const std::string& name) { return tmp_.read("state/" + name); }
  // lstat reads a symlink's own mode. Masking with 07777 keeps the setuid, setgid and sticky bits
  // along with the permissions.
  mode_t mode_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(at(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() { return testing::list_names(dir_path_); }

  testing::TempDir tmp_;
  std::string dir_path_;
  // Descriptor of the opened state directory, held for the fixture's lifetime and passed to the
  // descriptor-based calls.
  platform::UniqueFd dir_;
};

TEST_F(PrivateStateTest, NameValidation) {
  // Empty names, dot names and names containing a slash are refused with one message by both the
  // reader and the writer.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), bad, 10, true),
                      "invalid private state filename");
    EXPECT_ERROR_TEXT(write_atomic_private_state_file(dir_.get(), bad, "x", 0600, false),
                      "invalid private state filename");
  }
  // The explicit length keeps the embedded NUL. A plain C string would stop at "a" and pass
  // validation.
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), std::string("a\0", 2), 10, true),
                    "private state filename contains NUL");
  EXPECT_ERROR_TEXT(write_atomic_receiver_file(dir_.get(), std::string("a\0", 2), "x"),
                    "private state filename contains NUL");
}

TEST_F(PrivateStateTest, Reads) {
  // A missing file is a success holding an empty optional, not an error. The outer Result and the
  // inner optional are checked separately.
  auto absent = read_private_state_file(dir_.get(), "none", 10, true);
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());

  // Exactly 10 bytes against a limit of 10 is accepted, while 11 bytes is refused, so the limit is
  // inclusive.
  write("exact", std::string(10, 'x'), 0600);
  auto exact = read_private_state_file(dir_.get(), "exact", 10, true);
  ASSERT_OK(exact);
  EXPECT_EQ(**exact, std::string(10, 'x'));
  write("over", std::string(11, 'x'), 0600);
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "over", 10, true),
                    "private state file exceeds 10 bytes");

  // The last argument turns the owner-and-mode check on. With false, the same 0644 file reads
  // without error.
  write("loose", "x", 0644);
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "loose", 10, true),
                    "private state file must be target-owned with mode 0600");
  EXPECT_OK(read_private_state_file(dir_.get(), "loose", 10, false));
  // A sticky bit alone fails the check, so the mode comparison covers all 07777 bits, not just the
  // permission bits.
  write("sticky", "x", 01600);
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "sticky", 10, true),
                    "private state file must be target-owned with mode 0600");
  write("foreign", "x", 0600);
  // The file has the right mode but is owned by another uid, and that alone makes it fail.
  ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "foreign", 10, true),
                    "private state file must be target-owned with mode 0600");

  // A FIFO is refused at once instead of blocking the open or the read.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // Refused even with the owner-and-mode check off, because the type check is separate from it.
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "fifo", 10, false),
                    "state file must be a regular file");
  // The symlink's target is a valid state file, yet the open reports too many levels of symbolic
  // links, so links at the final name are never followed.
  ASSERT_EQ(::symlink("exact", at("link").c_str()), 0);
  EXPECT_ERROR_TEXT(read_private_state_file(dir_.get(), "link", 10, false),
                    "open private state \"link\": Too many levels of symbolic links (os error 40)");
}

TEST_F(PrivateStateTest, AtomicWrites) {
  // Requested modes of 0644 and 0700 both give 0600, so the mode argument never loosens the file.
  EXPECT_OK(write_atomic_private_state_file(dir_.get(), "config.json", "{}", 0644, true));
  EXPECT_EQ(read("config.json"), "{}");
  EXPECT_EQ(mode_of("config.json"), 0600u);
  EXPECT_OK(write_atomic_private_state_file(dir_.get(), "other", "x", 0700, false));
  EXPECT_EQ(mode_of("other"), 0600u);
  EXPECT_OK(write_atomic_private_state_file(dir_.get(), "config.json", "{\"a\":1}", 0600, true));
  EXPECT_EQ(read("config.json"), "{\"a\":1}");
  // Only the two real names remain, so the temporary used for each atomic replace did not stay in
  // the directory.
  EXPECT_EQ(names(), (std::vector<std::string>{"config.json", "other"})) << "no temporary left";

  // Refused existing files stay as they were and nothing is created.
  write("loose", "old", 0644);
  // With the check on, an existing loose file blocks the write and keeps "old". With the check
  // off, the same file is replaced.
  EXPECT_ERROR_TEXT(write_atomic_private_state_file(dir_.get(), "loose", "new", 0600, true),
                    "private state file must be target-owned with mode 0600");
  EXPECT_EQ(read("loose"), "old");
  EXPECT_OK(write_atomic_private_state_file(dir_.get(), "loose", "new", 0600, false));
  EXPECT_EQ(read("loose"), "new");

  // The existing file is one byte over the limit named in the message, and it is refused before
  // replacement even though the new content is small.
  write("big", std::string(16'777'217, 'b'), 0600);
  EXPECT_ERROR_TEXT(write_atomic_private_state_file(dir_.get(), "big", "small", 0600, false),
                    "private state file exceeds 16777216 bytes");
  // An existing FIFO and an existing symlink are both refused, and the final listing shows each
  // refused entry still in place.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_ERROR_TEXT(write_atomic_private_state_file(dir_.get(), "fifo", "x", 0600, false),
                    "state file must be a regular file");
  ASSERT_EQ(::symlink("loose", at("link").c_str()), 0);
  EXPECT_ERROR_TEXT(write_atomic_private_state_file(dir_.get(), "link", "x", 0600, false),
                    "open private state \"link\": Too many levels of symbolic links (os error 40)");
  // The link points at "loose", which still holds "new", so nothing was written through the link.
  EXPECT_EQ(read("loose"), "new");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"big", "config.json", "fifo", "link", "loose", "other"}));
}

TEST_F(PrivateStateTest, LockedWrites) {
  // Takes the directory path, not a descriptor, so the directory's own mode and owner are checked
  // on each call.
  EXPECT_OK(write_private_state_locked(dir_path_, "allowed-signers", "key", 0600));
  EXPECT_EQ(read("allowed-signers"), "key");
  write("loose", "old", 0644);
  EXPECT_ERROR_TEXT(write_private_state_locked(dir_path_, "loose", "new", 0600),
                    "private state file must be target-owned with mode 0600");
  EXPECT_EQ(read("loose"), "old");

  // A directory with mode 0755 is refused, and the message reports the mode it found in octal.
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0755), 0);
  EXPECT_ERROR_TEXT(write_private_state_locked(dir_path_, "x", "new", 0600),
                    "private directory " + dir_path_ + " must have mode 0700 (found 0755)");
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0700), 0);
  // The mode is restored to 0700 first, so the refusal that follows comes from the owner alone.
  ASSERT_EQ(::chown(dir_path_.c_str(), 65534, 65534), 0);
  EXPECT_ERROR_TEXT(write_private_state_locked(dir_path_, "x", "new", 0600),
                    "private directory " + dir_path_ + " must be target-owned and not a symlink");
  // A symlink to a valid private directory is refused when opened through the link.
  ASSERT_EQ(::symlink(dir_path_.c_str(), tmp_.join("link").c_str()), 0);
  EXPECT_ERROR_TEXT(open_private_dir_checked(tmp_.join("link")),
                    "open private directory " + tmp_.join("link") +
                        ": Too many levels of symbolic links (os error 40)");
}

TEST_F(PrivateStateTest, UnprivilegedWriterIsRefused) {
  // The temp directory is made traversable so the unprivileged account reaches "state" and is
  // stopped by its 0700 mode.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  write("config.json", "{}", 0600);
  std::string result = testing::run_as_nobody([&]() -> std::string {
    auto d = open_private_directory(dir_path_);
    if (!d) return d.error().to_string();
    return "opened";
  });
  EXPECT_EQ(result, "open private directory " + dir_path_ + ": Permission denied (os error 13)");
  // With 0711 the unprivileged account can search the directory without listing it. It can get a
  // descriptor and try a known name, yet the open for writing is refused and the file keeps "{}".
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0711), 0);
  result = testing::run_as_nobody([&]() -> std::string {
    // The unprivileged account opens the directory itself, which skips the private-directory
    // check, so the refusal has to come from the write function.
    auto d = ::open(dir_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto r = write_atomic_private_state_file(d, "config.json", "{\"evil\":1}", 0600, false);
    ::close(d);
    if (r) return "written";
    return r.error().to_string();
  });
  EXPECT_EQ(result, "open private state \"config.json\": Permission denied (os error 13)");
  EXPECT_EQ(read("config.json"), "{}");
}

TEST_F(PrivateStateTest, ReceiverFile) {
  // The umask is set only around the call and restored at once so later tests are unaffected. The
  // receiver file must come out 0700, executable, unlike the 0600 state files.
  mode_t old = ::umask(077);
  auto r = write_atomic_receiver_file(dir_.get(), "vez-receiver", "#!/bin/sh\n");
  ::umask(old);
  ASSERT_OK(r);
  EXPECT_EQ(mode_of("vez-receiver"), 0700u);
  EXPECT_EQ(read("vez-receiver"), "#!/bin/sh\n");
  // Only the receiver is listed, so no temporary was left behind.
  EXPECT_EQ(names(), std::vector<std::string>{"vez-receiver"});
}

TEST_F(PrivateStateTest, PrivateDirectories) {
  ASSERT_EQ(::mkdir(tmp_.join("open").c_str(), 0755), 0);
  // An existing directory is accepted as it is, and its 0755 mode is not tightened.
  EXPECT_OK(create_private_directory_mode(tmp_.join("open"), 0700));
  struct stat st;
  ASSERT_EQ(::stat(tmp_.join("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::symlink(tmp_.join("open").c_str(), tmp_.join("link").c_str()), 0);
  // A symlink to a directory is refused, not followed.
  EXPECT_ERROR_TEXT(create_private_directory_mode(tmp_.join("link"), 0700),
                    tmp_.join("link") + " is not a real directory");
  // Missing parents are not created, so a missing parent gives ENOENT.
  EXPECT_ERROR_TEXT(create_private_directory_mode(tmp_.join("none/x"), 0700),
                    "create private directory " + tmp_.join("none/x") +
                        ": No such file or directory (os error 2)");
  std::string_view parts[] = {".local", "share", "vez", "restricted"};
  // Each component is created under the base in turn, and the joined path is returned. The final
  // directory ends up with mode 0700.
  auto made = create_private_directory(tmp_.path(), parts);
  ASSERT_OK(made);
  EXPECT_EQ(*made, tmp_.join(".local/share/vez/restricted"));
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrivateStateTest, FilesReadByPath) {
  write("exact", std::string(10, 'k'), 0600);
  // The second argument is a label that appears only in error messages, as the cases below show.
  auto exact = read_private_file_by_path(at("exact"), "receipt signing key", 10);
  ASSERT_OK(exact);
  EXPECT_EQ(*exact, std::string(10, 'k'));

  write("over", std::string(11, 'k'), 0600);
  write("empty", "", 0600);
  write("owner-only-read", "k", 0400);
  write("group-read", "k", 0640);
  write("setuid", "k", 04600);
  write("foreign", "k", 0600);
  ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("exact", at("link").c_str()), 0);
  // Each message begins with the label and the entry's full path.
  const std::string shown = "allowed-signers policy " + dir_path_ + "/";
  struct Case {
    std::string name;
    std::string error;
  };
  // An 11-byte file and an empty file are both outside the size range. Every other mode, a setuid
  // bit, another owner, a FIFO and a directory all get the same "must be" message. A symlink and a
  // missing name fail in the open, and an embedded NUL gets its own message.
  const Case cases[] = {
      {"over", shown + "over size is outside the supported range"},
      {"empty", shown + "empty size is outside the supported range"},
      {"owner-only-read", shown + "owner-only-read must be a target-owned mode-0600 regular file"},
      {"group-read", shown + "group-read must be a target-owned mode-0600 regular file"},
      {"setuid", shown + "setuid must be a target-owned mode-0600 regular file"},
      {"foreign", shown + "foreign must be a target-owned mode-0600 regular file"},
      {"fifo", shown + "fifo must be a target-owned mode-0600 regular file"},
      {"dir", shown + "dir must be a target-owned mode-0600 regular file"},
      {"link", "open " + shown + "link: Too many levels of symbolic links (os error 40)"},
      {"missing", "open " + shown + "missing: No such file or directory (os error 2)"},
      {std::string("nul\0", 4),
       "open " + shown + std::string("nul\0: path contains a NUL byte", 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(read_private_file_by_path(at(c.name), "allowed-signers policy", 10), c.error);
  }
  // Nothing was repaired or replaced.
  EXPECT_EQ(mode_of("group-read"), 0640u);
  EXPECT_EQ(read("over"), std::string(11, 'k'));
}

TEST_F(PrivateStateTest, DirectoriesCheckedByPathAndDescriptor) {
  EXPECT_OK(open_private_dir_checked(dir_path_));
  EXPECT_OK(check_private_dir_fd(dir_.get(), dir_path_));
  // Unlike on state files, a sticky bit on the directory is accepted.
  ASSERT_EQ(::chmod(dir_path_.c_str(), 01700), 0);
  EXPECT_OK(open_private_dir_checked(dir_path_));
  struct Case {
    mode_t mode;
    const char* found;
  };
  // Broader and narrower modes alike (0711, 0777, 0500) fail with the same message through both
  // the path check and the descriptor check.
  for (const Case& c : {Case{0711, "0711"}, Case{0500, "0500"}, Case{0777, "0777"}}) {
    SCOPED_TRACE(c.found);
    ASSERT_EQ(::chmod(dir_path_.c_str(), c.mode), 0);
    const std::string error =
        "private directory " + dir_path_ + " must have mode 0700 (found " + c.found + ")";
    EXPECT_ERROR_TEXT(open_private_dir_checked(dir_path_), error);
    EXPECT_ERROR_TEXT(check_private_dir_fd(dir_.get(), dir_path_), error);
  }
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0700), 0);
  write("file", "x", 0700);
  platform::UniqueFd file(::open(at("file").c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor to a regular file fails the directory check. The second argument is only the name
  // shown in the message.
  EXPECT_ERROR_TEXT(check_private_dir_fd(file.get(), "shown"),
                    "private directory shown must be target-owned and not a symlink");
  EXPECT_ERROR_TEXT(
      open_private_dir_checked(tmp_.join("none")),
      "open private directory " + tmp_.join("none") + ": No such file or directory (os error 2)");
  // The explicit length keeps the NUL inside both the input path and the expected message.
  EXPECT_ERROR_TEXT(open_private_dir_checked(std::string("a\0b", 3)),
                    std::string("open private directory a\0b: path contains a NUL byte", 52));
}

TEST_F(PrivateStateTest, RegularExecutables) {
  // Any execute bit is enough: 0001, executable by others only, passes. Symlinks are followed to
  // their targets.
  write("owner-exec", "#!/bin/sh\n", 0700);
  write("other-exec", "#!/bin/sh\n", 0001);
  write("plain", "x", 0600);
  ASSERT_EQ(::symlink("owner-exec", at("link-owner").c_str()), 0);
  ASSERT_EQ(::symlink("other-exec", at("link-other").c_str()), 0);
  ASSERT_EQ(::symlink("plain", at("link-plain").c_str()), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  for (const char* ok : {"owner-exec", "other-exec", "link-owner", "link-other"}) {
    SCOPED_TRACE(ok);
    EXPECT_OK(require_regular_executable(at(ok), "SSHSIG verifier"));
  }
  // The directory has execute bits yet still fails, so being a regular file is required on its
  // own. A link to a non-executable file fails like the file itself.
  for (const char* bad : {"plain", "link-plain", "dir"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_TEXT(require_regular_executable(at(bad), "SSHSIG verifier"),
                      "SSHSIG verifier " + at(bad) + " must be a regular executable file");
  }
  // A missing path fails in the lookup, with an "inspect" prefix instead of the "must be" message.
  EXPECT_ERROR_TEXT(
      require_regular_executable(at("none"), "SSHSIG verifier"),
      "inspect SSHSIG verifier " + at("none") + ": No such file or directory (os error 2)");
}

// Expects to run as root with home /root. The same call inside run_as_nobody reports the
// unprivileged account, so it follows the effective user at the time of the call.
TEST(CurrentAccount, ResolvesTheEffectiveUser) {
  auto me = resolve_current_account();
  ASSERT_OK(me);
  EXPECT_EQ(me->name, "root");
  EXPECT_EQ(me->home, "/root");
  std::string other = testing::run_as_nobody([] {
    auto a = resolve_current_account();
    return a ? a->name : a.error().to_string();
  });
  EXPECT_EQ(other, "nobody");
}

}  // namespace
}  // namespace vez
