/*
 * Low-level file steps shared by the registry and the receiver identity. They join paths, fsync a
 * directory, and create a private file by writing a uniquely named temporary and renaming it into
 * place without replacing anything. They also tell a missing file from other errors.
 */
#include "destination/state_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "crypto/random.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace vez::destination {
namespace {

std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  crypto::random_bytes(bytes);
  std::string out;
  // Each random byte picks one of 62 characters by remainder: byte 200 gives 200 % 62 = 14, the
  // letter O.
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

Status fsync_fd(int fd, const std::string& path) {
  // Retries fsync only when interrupted; any other errno fails with the path.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_last_os("sync " + path);
  }
  return {};
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

std::span<const unsigned char> byte_span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

Status sync_directory(std::string_view directory) {
  const std::string path(directory);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_last_os("open " + path);
  return fsync_fd(fd.get(), path);
}

Status publish_new_private_file(std::string_view directory, std::string_view name,
                                std::string_view content) {
  std::string temporary;
  platform::UniqueFd fd;
  // O_EXCL makes a colliding name fail with EEXIST, which draws a new suffix. Attempts 0 through
  // 16 make 17 tries, and any other error fails at once.
  for (int attempt = 0; !fd; ++attempt) {
    temporary = join_path(directory, ".tmp" + random_suffix());
    fd = platform::UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt == 16)) return fail_last_os("create " + temporary);
  }
  const auto discard = [&](Error error) {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  // fchmod sets 0600 whatever the umask did to the mode given to open.
  if (::fchmod(fd.get(), 0600) != 0) return discard(Error::last_os("chmod " + temporary));
  if (auto written = platform::write_all(fd.get(), content); !written)
    return discard(std::move(written).error());
  if (auto synced = fsync_fd(fd.get(), temporary); !synced)
    return discard(std::move(synced).error());
  // Closes the file before it is renamed.
  fd = platform::UniqueFd();
  const std::string target = join_path(directory, name);
  // RENAME_NOREPLACE refuses an existing target, and the temporary is then unlinked.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return discard(Error::last_os("move into place " + target));
  // Syncing the directory makes the renamed entry durable.
  return sync_directory(directory);
}

bool is_not_found(const Error& error) {
  if (error.is(ErrorKind::kNotFound)) return true;
  // Walks every cause, so an ENOENT wrapped under added context still counts as not found.
  for (const ErrorCause& cause : error.chain()) {
    if (cause.type == ErrorCause::Type::kOs && cause.os_code == ENOENT) return true;
    if (cause.io_kind == ErrorKind::kNotFound) return true;
  }
  return false;
}

}  // namespace vez::destination
