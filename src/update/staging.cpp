/*
 * Stages release files on disk: private temporary files with random names, checks that a path
 * still names the file behind a descriptor, size and SHA-256 checks, directory creation and
 * directory syncs. ReleaseTempFile ties a path to one open descriptor and to a signal subscription
 * whose clean-up unlinks the path only while it still has the device and inode recorded at
 * construction. Every identity check compares an lstat or fresh open of the path against fstat of
 * the held descriptor, so a path that now names another file is never written, reopened or
 * unlinked. remove() cancels the subscription before it unlinks and closes, so the two clean-ups
 * never run at once.
 */
#include "update/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "crypto/digest.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vez {
namespace {

// Collisions with existing names (EEXIST) are retried with fresh random bytes up to this many
// times.
constexpr int kNameAttempts = 16;
// Read size for hashing; it changes only the number of reads, not the digest.
constexpr size_t kHashPiece = 131072;
// BufferedFileWriter's threshold: writes of at least this size skip the buffer.
constexpr size_t kWriteBuffer = 8192;


// getentropy returns 0 on success and -1 with errno set, which the caller reports through
// fail_last_os.
bool system_entropy(std::span<unsigned char> out) {
  return ::getentropy(out.data(), out.size()) == 0;
}

}  // namespace

// XDG_CONFIG_HOME wins even when HOME is set: XDG_CONFIG_HOME=/x gives "/x/vez"; with it unset or
// empty, HOME=/home/u gives "/home/u/.config/vez". No slashes are trimmed, so "/x/" gives
// "/x//vez".
Result<std::string> update_config_dir() {
  if (const char* xdg = platform::nonempty_environment_value("XDG_CONFIG_HOME")) {
    return std::string(xdg) + "/vez";
  }
  if (const char* home = platform::nonempty_environment_value("HOME")) {
    return std::string(home) + "/.config/vez";
  }
  return fail("HOME is not set, so the standalone install receipt cannot be located");
}

Result<std::string> current_executable_path() {
  auto located = platform::current_executable_path();
  if (!located)
    return fail(std::move(located.error()).context("locate the current vez executable"));
  char resolved[PATH_MAX];
  // realpath resolves symlinks and dot components into a buffer of PATH_MAX bytes, as it requires.
  if (::realpath(located->c_str(), resolved) == nullptr) {
    return fail_last_os("resolve the current executable " + *located);
  }
  return std::string(resolved);
}

std::string canonicalize_or_keep(const std::string& path) {
  // c_str() would cut the path at an embedded NUL and resolve a different path, so such a path is
  // returned untouched.
  if (path.find('\0') != std::string::npos) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// "a/b" gives "a", "/a" gives "/", "a" gives "", and "a/b/" gives "a/b".
std::string parent_directory(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "a/b" gives "b", "a" gives "a", and "a/" gives "".
std::string file_name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ReleaseTempFile::ReleaseTempFile(std::string path, platform::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {
  struct stat st {};
  // Without a descriptor or a successful fstat there is no identity to check against, so no signal
  // clean-up is subscribed.
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return;
  // The signal thread sees only these copies; it removes the path while
  // it still names this very file, as remove() would.
  auto removal = [path = path_, dev = st.st_dev, ino = st.st_ino](int) {
    // lstat, not stat, so a symlink put at the path fails the S_ISREG check and is left alone.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == dev &&
        now.st_ino == ino) {
      ::unlink(path.c_str());
    }
  };
  // Without a dispatcher (a forked child) a signal ends the process as it
  // always did: the file stays, as after a SIGKILL.
  auto subscribed =
      platform::subscribe_termination_signals(platform::SignalPhase::kCleanup, std::move(removal));
  // A failed subscription is dropped: the object still works, but a signal then leaves the file
  // behind.
  if (subscribed) on_signal_ = std::move(*subscribed);
}

Status ReleaseTempFile::ensure_unreplaced() const {
  struct stat by_path {};
  struct stat by_fd {};
  // lstat does not follow links, so a symlink at the path, even one pointing at this file, counts
  // as replaced.
  if (::lstat(path_.c_str(), &by_path) != 0) return fail_last_os("inspect " + path_);
  if (::fstat(fd_.get(), &by_fd) != 0) return fail_last_os("inspect " + path_);
  if (!S_ISREG(by_path.st_mode) || by_path.st_dev != by_fd.st_dev ||
      by_path.st_ino != by_fd.st_ino) {
    return fail("temporary update file was replaced", ErrorKind::kChanged);
  }
  return {};
}

Result<platform::UniqueFd> ReleaseTempFile::reopen_for_writing() const {
  VEZ_TRY(ensure_unreplaced());
  // F_DUPFD_CLOEXEC with a minimum of 3 keeps the copy off descriptors 0 to 2. The copy shares the
  // file offset with fd_, so the seek below moves both.
  platform::UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!dup) return fail_last_os("duplicate " + path_);
  // Truncating first drops earlier contents, so a rewrite that is shorter leaves no stale tail.
  if (platform::retry_eintr([&] { return ::ftruncate(dup.get(), 0); }) != 0) {
    return fail_last_os("truncate " + path_);
  }
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return fail_last_os("seek " + path_);
  return dup;
}

Status ReleaseTempFile::make_runnable() {
  VEZ_TRY(ensure_unreplaced());
  if (platform::retry_eintr([&] { return ::fchmod(fd_.get(), 0755); }) != 0) {
    return fail_last_os("set permissions on " + path_);
  }
  // The path can change between the check above and this open, so the new descriptor is compared
  // by device and inode before it replaces fd_.
  platform::UniqueFd reopened(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!reopened) return fail_last_os("open " + path_);
  struct stat a {};
  struct stat b {};
  if (::fstat(fd_.get(), &a) != 0 || ::fstat(reopened.get(), &b) != 0) {
    return fail_last_os("inspect " + path_);
  }
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    return fail("temporary update file was replaced", ErrorKind::kChanged);
  }
  // The move closes the old read-write descriptor, so from here on only reads are possible through
  // fd_.
  fd_ = std::move(reopened);
  return {};
}

Result<std::string> ReleaseTempFile::read_all() const {
  std::string out;
  std::string piece(65536, '\0');
  for (;;) {
    ssize_t n = platform::retry_eintr([&] {
      // pread at offset out.size() reads from the start without touching the shared file offset.
      return ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(out.size()));
    });
    if (n < 0) return fail_last_os("read " + path_);
    if (n == 0) return out;
    out.append(piece.data(), static_cast<size_t>(n));
  }
}

void ReleaseTempFile::remove() {
  // A clean-up running now has finished when this returns.
  on_signal_.reset();
  // A default-constructed or moved-from object, or a second call, has no descriptor and stops
  // here.
  if (!fd_) return;
  // Status is true only on success, so a swapped or vanished path is never unlinked.
  if (ensure_unreplaced()) ::unlink(path_.c_str());
  fd_.reset();
}

Result<ReleaseTempFile> create_release_temp_file(const std::string& directory,
                                                 std::string_view suffix,
                                                 const TempNameEntropy& entropy) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char random[12];
    const bool filled = entropy ? entropy(random) : system_entropy(random);
    if (!filled) return fail_last_os("generate a temporary file name");
    // For example "dir/.vez-1234-" followed by 24 lowercase hex digits from the 12 random bytes,
    // then the suffix.
    std::string path =
        directory + "/.vez-" + std::to_string(::getpid()) + "-" + encode_hex_lowercase(random) + std::string(suffix);
    // O_EXCL makes the name new or an error, and O_NOFOLLOW refuses a symlink at the final
    // component.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return ReleaseTempFile(std::move(path), platform::UniqueFd(fd));
    // Only a name collision is retried; any other error ends the search at once.
    if (errno != EEXIST) return fail_last_os("create temporary file in " + directory);
  }
  return fail("could not create a unique temporary file in " + directory);
}

Status verify_release_file(const std::string& path, const ReleaseFile& file,
                           std::string_view label) {
  const std::string name(label);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_last_os("stat " + name);
  // Size is checked first, so a file of the wrong length is rejected without hashing it.
  if (static_cast<uint64_t>(st.st_size) != file.size) {
    return fail(name + " has size " + std::to_string(st.st_size) + ", expected " +
                std::to_string(file.size));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_last_os("open " + name + " for hashing");
  crypto::MessageDigest digest(crypto::DigestKind::kSha256);
  std::string piece(kHashPiece, '\0');
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd.get(), piece.data(), piece.size()); });
    if (n < 0) return fail_last_os("hash " + name);
    if (n == 0) break;
    digest.update(
        std::span(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(n)));
  }
  unsigned char sum[32];
  digest.finish(sum);
  // The hex digest is lowercase, so the manifest's sha256 must be lowercase to match.
  if (encode_hex_lowercase(sum) != file.sha256) return fail(name + " failed SHA-256 verification");
  return {};
}

Status create_directory_tree(const std::string& path) {
  // The search starts at index 1, so "/a/b" makes "/a" and then "/a/b" without trying an empty
  // prefix, and "a/b" makes "a" then "a/b". The whole path is always tried last, after every
  // prefix.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string prefix = at == std::string::npos ? path : path.substr(0, at);
    // EEXIST is accepted even when the entry is a file; a file in the middle of the path makes the
    // next mkdir fail, and the final stat catches a file at the end.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_last_os("create directory " + prefix);
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_last_os("inspect " + path);
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR, "inspect " + path);
  return {};
}

Status sync_directory(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_last_os("sync directory " + path);
  // An fsync on the directory descriptor makes creations and renames in it durable, not the files'
  // contents.
  if (platform::retry_eintr([&] { return platform::full_fsync(fd.get()); }) != 0) {
    return fail_last_os("sync directory " + path);
  }
  return {};
}

Status BufferedFileWriter::write(std::string_view bytes) {
  // Buffer 8000 plus 500 more flushes the 8000 first and buffers the 500; 10000 bytes flush the
  // buffer and then go straight to the descriptor, as does exactly 8192.
  if (buffer_.size() + bytes.size() > kWriteBuffer) VEZ_TRY(flush());
  if (bytes.size() >= kWriteBuffer) return platform::write_all(fd_, bytes);
  buffer_.append(bytes);
  return {};
}

Status BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  Status written = platform::write_all(fd_, buffer_);
  // The buffer is cleared even when the write failed, so those bytes are dropped, not retried.
  buffer_.clear();
  return written;
}

}  // namespace vez
