// Every helper that leaves this machine for a remote host passes through
// here: the manifest is verified against the built-in key, and the cached
// executable against that manifest, on every use. A download is staged in
// private files in the helper's own directory, the archive checked before
// one byte of it is decoded, the decoded executable checked again, and
// only then renamed into place.
#include "update/helper_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/version.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "update/gzip_reader.h"
#include "update/release_download.h"
#include "update/release_settings.h"
#include "update/staging.h"

namespace vez {
namespace {

// Unset and empty are treated alike, so an empty XDG_CACHE_HOME falls back to HOME.
std::optional<std::string> nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// With XDG_CACHE_HOME unset and HOME=/home/u, a selection with tag T and target X maps to
// /home/u/.cache/vez/helpers/T/X/vez.
Result<std::string> local_helper_path(const ReleaseSelection& selection) {
  std::string base;
  if (auto xdg = nonempty_env("XDG_CACHE_HOME")) {
    base = *xdg;
  } else if (auto home = nonempty_env("HOME")) {
    base = *home + "/.cache";
  } else {
    return fail("HOME is not set, so the remote helper cache cannot be located");
  }
  return base + "/vez/helpers/" + selection.tag + "/" + selection.target + "/vez";
}

// The open failure and a read failure both carry the same path context, so either one names the
// file.
Result<std::string> read_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_last_os("read cached remote helper " + path);
  auto bytes = platform::read_to_end(fd.get());
  if (!bytes) return fail(std::move(bytes.error()).context("read cached remote helper " + path));
  return bytes;
}

// O_NOFOLLOW makes the open fail on a symlink in place of the archive, and the writer is flushed
// and fdatasync'd before returning, so the decoded bytes are on disk before any rename.
Status decompress_helper(const ReleaseTempFile& archive, const ReleaseTempFile& binary,
                         uint64_t limit) {
  platform::UniqueFd in(::open(archive.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail_last_os("open downloaded remote helper archive");
  VEZ_TRY(platform::UniqueFd out, binary.reopen_for_writing());
  BufferedFileWriter writer(out.get());
  if (auto decoded =
          gunzip_into(in.get(), limit, [&](std::string_view bytes) { return writer.write(bytes); });
      !decoded) {
    return fail(std::move(decoded.error()).context("decompress the remote helper"));
  }
  VEZ_TRY_CTX(writer.flush(), "flush the remote helper");
  if (platform::retry_eintr([&] { return ::fdatasync(out.get()); }) != 0) {
    return fail_last_os("sync the remote helper");
  }
  return {};
}

}  // namespace

// The manifest is fetched from the server's directory for this exact build, and the entry for the
// target's platform and asset is then selected from it.
Result<ReleaseSelection> fetch_release_manifest_for_build(const HelperTarget& target) {
  VEZ_TRY(VerifiedReleaseManifest verified,
          fetch_release_manifest(release_settings().server_url + "/" + std::string(kBuildIdentity),
                                 DownloadPurpose::kInteractive));
  return select_release_for_build(target.target, target.asset, verified.manifest, verified.version);
}

// A regular file already at the cache path is verified on every call and its bytes returned. If it
// fails, it is unlinked with a warning and a fresh copy is downloaded, checked and renamed over
// the path.
Result<std::string> fetch_verified_helper_binary(const ReleaseSelection& selection) {
  VEZ_TRY(std::string path, local_helper_path(selection));
  const std::string dir = parent_directory(path);
  if (dir.empty()) return fail("the remote helper cache path has no parent directory");

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto checked = verify_release_file(path, selection.binary, "cached remote helper");
    if (checked) return read_file(path);
    print_stderr_line("vez: warning: cached remote helper failed integrity verification (" +
                      std::string(checked.error().chain().front().message) + "); discarding it");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail_last_os("remove invalid cached helper " + path);
    }
  }

  // The chmod runs even when the directory already existed, so the cache directory ends up
  // owner-only however it was created.
  if (auto made = create_directory_tree(dir); !made) {
    return fail(std::move(made.error()).context("create " + dir));
  }
  if (platform::retry_eintr([&] { return ::chmod(dir.c_str(), 0700); }) != 0) {
    return fail_last_os("set permissions on " + dir);
  }
  // Both temp files live in the cache directory itself, so the final rename stays within one file
  // system.
  VEZ_TRY(ReleaseTempFile archive, create_release_temp_file(dir, ".gz"));
  VEZ_TRY(ReleaseTempFile binary, create_release_temp_file(dir, ".bin"));
  VEZ_TRY(download_release_file(
      release_settings().server_url + "/" + selection.tag + "/" + selection.archive.name, archive,
      DownloadPurpose::kInteractive, selection.archive.size));
  // The archive is checked against the manifest before gunzip reads a byte of it.
  VEZ_TRY(
      verify_release_file(archive.path(), selection.archive, "downloaded remote helper archive"));
  // The cap is one byte above the manifest's binary size: for a 1000-byte binary, decoding is
  // bounded at 1001 bytes.
  VEZ_TRY(decompress_helper(archive, binary, selection.binary.size + 1));
  // The archive is deleted once decoded. The binary stays in its temp file until it passes
  // verification.
  archive.remove();
  VEZ_TRY(verify_release_file(binary.path(), selection.binary, "downloaded remote helper"));
  VEZ_TRY(binary.make_runnable());
  VEZ_TRY(binary.ensure_unreplaced());
  // The rename replaces whatever non-regular entry or removed file was at the path.
  if (::rename(binary.path().c_str(), path.c_str()) != 0) {
    return fail_last_os("cache verified remote helper at " + path);
  }
  // Syncing the directory makes the new name durable, and the bytes returned below are re-read
  // from that final path.
  VEZ_TRY(sync_directory(dir));
  return read_file(path);
}

}  // namespace vez
