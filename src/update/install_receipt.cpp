/*
 * Finds, reads, checks and writes the JSON receipt of a standalone install. Loading is a fixed
 * chain: the running executable's path gives the receipt path beside it, and
 * locate_install_receipt falls back to the configuration directory when nothing is there. The
 * bytes are then read through the closed record spec, and the receipt's binary must name the same
 * path as the executable. Writing renders the text, stages it in the receipt's own directory,
 * syncs it and renames it over the old receipt.
 */
#include "update/install_receipt.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "update/staging.h"

namespace vez {

// Binds each JSON member to its field. The closed spec below makes the reader refuse any member
// not listed here, and the binary path goes through its own path codec.
constexpr json::Member kReceiptMembers[] = {
    json::member<&InstallReceipt::schema>("schema"),
    json::member<&InstallReceipt::provider>("provider"),
    json::member<&InstallReceipt::version>("version"),
    json::member<&InstallReceipt::target>("target"),
    json::member<&InstallReceipt::binary, json::PathStringCodec>("binary"),
};
constexpr json::RecordSpec kReceiptRecord{"struct InstallReceipt", json::kClosed, kReceiptMembers};
const json::RecordSpec& json_record_spec(const InstallReceipt*) { return kReceiptRecord; }

namespace {

// Splits a path into its components, so that doubled and trailing
// separators make no difference.
std::vector<std::string_view> components(std::string_view path) {
  // Empty pieces from doubled, leading or trailing slashes are skipped, and so are "." pieces;
  // ".." is kept, not resolved. Example: "/a//b/./c/" gives {a, b, c}, while "/a/../b" stays {a,
  // .., b} and differs from "/b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && path.substr(i, j - i) != ".") parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // components drops the leading slash, so without this check "/usr/bin/vez" and "usr/bin/vez"
  // would match.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

}  // namespace

Result<std::string> executable_install_receipt_path(std::string_view executable) {
  std::string_view trimmed = executable;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Trailing slashes are removed first, but a lone "/" is kept. Example: "/usr/bin/vez" has its
  // last slash at index 8, so the name is "vez", the parent is "/usr/bin" and the result is
  // "/usr/bin/.vez-install.json". "/vez" has its slash at 0, so the parent is "/" and no second
  // slash is added. A bare "vez" fails.
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return fail("installed executable has no parent");
  std::string_view name = trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return fail("installed executable has no filename");
  }
  std::string parent = slash == 0 ? "/" : std::string(trimmed.substr(0, slash));
  return (parent == "/" ? parent : parent + "/") + "." + std::string(name) + "-install.json";
}

Result<std::string> locate_install_receipt(const std::string& beside) {
  struct stat st {};
  if (::lstat(beside.c_str(), &st) == 0) return beside;
  // Only a missing entry falls back. Any other failure, such as a denied search of the directory,
  // is an error rather than a silent switch to the configuration directory.
  if (errno != ENOENT) return fail_last_os("inspect standalone install receipt");
  VEZ_TRY(std::string dir, update_config_dir());
  return dir + "/install.json";
}

Result<InstallReceipt> parse_install_receipt(std::string_view bytes) {
  auto receipt = json::read_text<InstallReceipt>(bytes);
  if (!receipt) return fail(std::move(receipt.error()).context("parse standalone install receipt"));
  if (receipt->schema != 1 || receipt->provider != "standalone") {
    return fail("unrecognized standalone install receipt");
  }
  return receipt;
}

Result<LoadedReceipt> load_install_receipt_for_executable() {
  VEZ_TRY(std::string executable, current_executable_path());
  VEZ_TRY(std::string beside, executable_install_receipt_path(executable));
  VEZ_TRY(std::string path, locate_install_receipt(beside));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_last_os("read " + path);
  auto bytes = platform::read_to_end(fd.get());
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path));
  auto receipt = parse_install_receipt(*bytes);
  if (!receipt) {
    return fail(std::move(receipt.error()).context("read standalone install receipt " + path));
  }
  // The recorded path may differ in spelling from the executable's, for example by extra slashes
  // or "." pieces. So the recorded one passes through canonicalize_or_keep, and then both are
  // compared by component.
  if (!same_path(canonicalize_or_keep(receipt->binary), executable)) {
    return fail("standalone install receipt belongs to " + receipt->binary + ", not " + executable);
  }
  return LoadedReceipt{std::move(path), std::move(*receipt)};
}

Result<std::string> format_install_receipt(const InstallReceipt& r) {
  if (!is_valid_utf8(r.binary)) {
    return fail(
        Error("path contains invalid UTF-8 characters").context("serialize install receipt"));
  }
  return "{\n  \"schema\": " + std::to_string(r.schema) +
         ",\n  \"provider\": " + json_string(r.provider) +
         ",\n  \"version\": " + json_string(r.version) +
         ",\n  \"target\": " + json_string(r.target) + ",\n  \"binary\": " + json_string(r.binary) +
         "\n}";
}

Status write_install_receipt(const std::string& path, const InstallReceipt& receipt) {
  std::string dir = parent_directory(path);
  if (dir.empty()) return fail("install receipt has no parent directory");
  // The temporary file is made in the receipt's own directory, so the final rename stays within
  // one file system and replaces the receipt in one step.
  VEZ_TRY(ReleaseTempFile temp, create_release_temp_file(dir, ".receipt"));
  VEZ_TRY(platform::UniqueFd out, temp.reopen_for_writing());
  VEZ_TRY(std::string text, format_install_receipt(receipt));
  BufferedFileWriter writer(out.get());
  VEZ_TRY_CTX(writer.write(text), "write install receipt");
  VEZ_TRY_CTX(writer.write("\n"), "write install receipt");
  VEZ_TRY_CTX(writer.flush(), "flush install receipt");
  // The data is synced before the rename, so the receipt's name never points at content not yet on
  // disk. The directory sync afterwards makes the new name itself durable.
  if (platform::retry_eintr([&] { return ::fdatasync(out.get()); }) != 0) {
    return fail_last_os("sync install receipt");
  }
  VEZ_TRY(temp.ensure_unreplaced());
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return fail_last_os("replace install receipt");
  VEZ_TRY(sync_directory(dir));
  return {};
}

}  // namespace vez
