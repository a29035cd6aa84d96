// The install path is only ever created by one no-replace rename of a copy
// staged in a private directory beside it, so a file, link or earlier copy
// already there is never overwritten, and a failure leaves nothing behind
// but the directories ~/.local and ~/.local/bin.
#include "update/interactive_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/version.h"
#include "crypto/random.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "update/install_receipt.h"
#include "update/self_update.h"
#include "update/staging.h"

namespace vez {
namespace {

// How an install ended: done, stopped without a word, or failed.
enum class Ending : unsigned char { kInstalled, kSilent };

// Whether mkdir succeeds or finds EEXIST, lstat follows. An existing entry is accepted only when
// it is itself a directory (not a link to one) and not writable by others. An existing directory
// keeps its permissions; a new one gets `mode` less the umask.
Status checked_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail_last_os("create " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_last_os("inspect " + path);
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not a directory");
  if (st.st_mode & S_IWOTH) {
    return fail(path + " is other-writable; leaving its permissions unchanged");
  }
  return {};
}

// Produces six letters or digits, each a random byte reduced modulo 62. sizeof kAlphabet counts
// the terminating NUL, hence the minus one.
std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  crypto::random_bytes(bytes);
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// Removes the staging directory and what it holds, whatever happens.
struct StagingDir {
  std::string path;
  // The path stays empty until the staging directory has been created, so a failed mkdir never
  // removes a directory of the same name. After a successful rename the unlink finds nothing, and
  // rmdir removes the now empty directory.
  ~StagingDir() {
    if (path.empty()) return;
    ::unlink((path + "/vez").c_str());
    ::rmdir(path.c_str());
  }
};

Status copy_running_executable(const std::string& to) {
  platform::UniqueFd in(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!in) return fail_last_os("copy the helper for interactive use");
  platform::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail_last_os("copy the helper for interactive use");
  char buffer[65536];
  while (true) {
    ssize_t n = platform::retry_eintr([&] { return ::read(in.get(), buffer, sizeof buffer); });
    if (n < 0) return fail_last_os("copy the helper for interactive use");
    if (n == 0) break;
    if (auto written = platform::write_all(out.get(), std::string_view(buffer, size_t(n)));
        !written) {
      return fail(std::move(written.error()).context("copy the helper for interactive use"));
    }
  }
  if (::fchmod(out.get(), 0755) != 0) return fail_last_os("set permissions on " + to);
  // The file is synced before the caller renames it into place, so the installed name never shows
  // a partly written file.
  if (platform::retry_eintr([&] { return ::fsync(out.get()); }) != 0) {
    return fail_last_os("sync " + to);
  }
  return {};
}

// Whether a receipt shows that the user installed the command at
// BIN/vez before and removed it since.
Result<bool> removed_by_user(const std::string& bin) {
  const std::string install_path = bin + "/vez";
  struct stat st {};
  VEZ_TRY(std::string beside, executable_install_receipt_path(install_path));
  VEZ_TRY(std::string receipt_path, locate_install_receipt(beside));
  // The receipt is found the same way a load for BIN/vez would find it. A missing receipt, a
  // missing directory on the way, anything but a regular file, or bytes that do not parse all
  // count as not removed; only failures to read the receipt are reported.
  if (::lstat(receipt_path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return fail_last_os("inspect previous standalone install receipt");
    }
  } else if (S_ISREG(st.st_mode)) {
    platform::UniqueFd fd(::open(receipt_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_last_os("read previous standalone install receipt");
    auto bytes = platform::read_to_end(fd.get());
    if (!bytes) {
      return fail(std::move(bytes.error()).context("read previous standalone install receipt"));
    }
    if (auto receipt = parse_install_receipt(*bytes)) {
      const std::string here = canonicalize_or_keep(bin) + "/vez";
      // Both sides pass through canonicalize_or_keep before an exact string comparison. A receipt
      // naming any other path leaves the install to go ahead.
      if (canonicalize_or_keep(receipt->binary) == here) return true;
    }
  }

  return false;
}

// Steps up to the final move; the registration comes after.
Result<Ending> install_command(const std::string& home, const std::string& install_path) {
  const std::string local = home + "/.local";
  const std::string bin = local + "/bin";
  struct stat st {};
  // lstat also sees a dangling link, so anything at the path, even a broken link, ends the install
  // without a word.
  if (::lstat(install_path.c_str(), &st) == 0) return Ending::kSilent;
  // ENOTDIR: a file where ~/.local or ~/.local/bin should be; the
  // directory checks below name it.
  const bool no_directory = errno == ENOTDIR;
  if (errno != ENOENT && !no_directory) return fail_last_os("inspect " + install_path);
  if (!no_directory) {
    VEZ_TRY(bool removed, removed_by_user(bin));
    if (removed) return Ending::kSilent;
  }

  VEZ_TRY(checked_directory(local, 0755));
  VEZ_TRY(checked_directory(bin, 0755));
  StagingDir staging;
  // The staging directory sits inside BIN, so the final rename stays within one directory and one
  // file system.
  const std::string staging_path = bin + "/.vez-install-" + random_name_suffix();
  if (::mkdir(staging_path.c_str(), 0700) != 0) return fail_last_os("create " + staging_path);
  staging.path = staging_path;
  const std::string copy = staging_path + "/vez";
  VEZ_TRY(copy_running_executable(copy));
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, install_path.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST here means something appeared at the install path after the first lstat. It is left
    // alone, just as an entry found earlier would be.
    if (errno == EEXIST) return Ending::kSilent;
    return fail_last_os("install " + install_path);
  }
  return Ending::kInstalled;
}

}  // namespace

void print_install_notice(std::string_view text) {
  size_t start = 0;
  // The test `start <= size` lets a trailing newline produce a final empty notice line, and gives
  // an empty text one empty line. Example: "a\r\nb\n" prints "a", "b" and "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    print_stderr_line("\nvez-remote-install-notice:" + std::string(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void install_helper_for_interactive_use() {
  const char* home = std::getenv("HOME");
  Result<Ending> installed = [&]() -> Result<Ending> {
    if (home == nullptr || *home == '\0') return fail("HOME is not set");
    return install_command(home, std::string(home) + "/.local/bin/vez");
  }();
  if (!installed) {
    print_install_notice("could not install ~/.local/bin/vez (" + installed.error().to_string() +
                         "); the transfer can still use its cached helper");
    return;
  }
  // kSilent covers three cases: an existing path, an earlier removal by the user and a lost rename
  // race. None of them prints anything.
  if (*installed == Ending::kSilent) return;
  const std::string install_path = std::string(home) + "/.local/bin/vez";
  Status registered = [&]() -> Status {
    // The command is registered under its resolved path, with any links in ~/.local or
    // ~/.local/bin followed. realpath allocates the result, which is freed once it has been
    // copied.
    char* resolved = ::realpath(install_path.c_str(), nullptr);
    if (resolved == nullptr) return fail_last_os("locate the installed command for self-update");
    std::string canonical(resolved);
    std::free(resolved);
    return register_standalone_install(canonical);
  }();
  if (!registered) {
    print_install_notice("installed ~/.local/bin/vez, but could not enable self-update (" +
                         registered.error().to_string() +
                         "); rerun the standalone installer to enable updates");
    return;
  }
  print_install_notice("installed vez " + std::string(kVezVersion) +
                       " at ~/.local/bin/vez for use on this server");
  print_install_notice("to use it on this server, ensure ~/.local/bin is on your shell PATH");
}

}  // namespace vez
