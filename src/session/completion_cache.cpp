/*
 * Keeps a per-user JSON list of reached SSH endpoints next to a lock file. remember and forget
 * open the cache directory, creating it if needed, then take the lock without waiting and re-read
 * the document while holding it. They edit the list and write a whole new document to a temporary
 * file, which is fsynced and renamed over the old one; the directory is then fsynced.
 * read_completion_cache takes no lock and relies on that rename to see either the old or the new
 * document whole. clear takes the lock only when the directory exists, and creates nothing.
 */
#include "session/completion_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace vez {

// The top-level object of the document; it exists so the strict JSON reader can parse the whole
// file with kDocumentSpec.
struct CompletionCacheDocument {
  std::vector<CachedEndpoint> endpoints;
};
// Chosen by the pointer's type, these return the record specs below; they are defined after the
// anonymous namespace.
const json::RecordSpec& json_record_spec(const CachedEndpoint*);
const json::RecordSpec& json_record_spec(const CompletionCacheDocument*);

namespace {

using platform::UniqueFd;

constexpr std::string_view kCacheFileName = "completion-endpoints.json";
constexpr std::string_view kLockFileName = ".completion-endpoints.lock";

// Both specs are kClosed, so unknown members are refused; user and port may be missing, while host
// and last_success are required.
constexpr json::Member kCachedEndpointMembers[] = {
    json::member<&CachedEndpoint::user>("user", json::kOptional),
    json::member<&CachedEndpoint::host>("host"),
    json::member<&CachedEndpoint::port>("port", json::kOptional),
    json::member<&CachedEndpoint::last_success>("last_success"),
};
constexpr json::RecordSpec kCachedEndpointSpec{"struct CachedEndpoint", json::kClosed,
                                               kCachedEndpointMembers};
constexpr json::Member kDocumentMembers[] = {
    json::member<&CompletionCacheDocument::endpoints>("endpoints"),
};
constexpr json::RecordSpec kDocumentSpec{"struct CompletionCache", json::kClosed, kDocumentMembers};

// Adds a slash only when dir lacks one, so join("/a/", "b") and join("/a", "b") both give "/a/b".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Gives an empty string when there is no slash; "/x" gives "/" and "/a/b/c.json" gives "/a/b".
std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Both codes mean the path or one of its parents is absent, so callers treat them as nothing
// cached rather than as failures.
bool missing_kind(int code) { return code == ENOENT || code == ENOTDIR; }

// Creates `dir` and its parents when asked, opens it without following a
// link and checks it is ours, narrowing its mode to 0700. An invalid
// descriptor when it does not exist and `create` is false.
Result<UniqueFd> open_cache_directory(const std::string& dir, bool create) {
  // Creates each prefix in turn; for "/h/.cache/vez" that is "" (skipped), "/h", "/h/.cache", then
  // "/h/.cache/vez". EEXIST is ignored so existing parents pass. Mode 0777 is reduced by the
  // umask, and only the last directory is later forced to 0700.
  if (create) {
    std::string partial;
    size_t start = 0;
    while (start <= dir.size()) {
      size_t slash = dir.find('/', start);
      if (slash == std::string::npos) slash = dir.size();
      partial = dir.substr(0, slash);
      if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail_last_os("create completion cache directory " + dir);
      }
      start = slash + 1;
    }
  }
  // A NUL would make c_str() end the path early, so open would act on a different directory.
  if (dir.find('\0') != std::string::npos) {
    return fail("completion cache directory path contains NUL");
  }
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link.
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    const int code = errno;
    // Only without create does a missing directory become an invalid descriptor with no error;
    // clear relies on this to create nothing.
    if (!create && missing_kind(code)) return UniqueFd();
    return fail_os(code, "open completion cache directory " + dir + " (symlinks are refused)");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  // Ownership by the effective user is required. Extra permission bits are repaired with fchmod
  // rather than refused, unlike the document, which read_completion_cache refuses when it is open
  // to others.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("completion cache directory " + dir + " must be owned by the current user");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail_last_os("restrict completion cache directory " + dir);
  }
  return fd;
}

// The exclusive flock lasts as long as the returned descriptor, so callers keep it in a local
// until they return. A holder elsewhere gives "busy" at once instead of blocking.
Result<UniqueFd> lock_cache(const std::string& dir) {
  const std::string path = join(dir, kLockFileName);
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd) return fail_last_os("open completion cache lock " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("completion cache lock " + path +
                " must be a regular file owned by the current user");
  }
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return fail("completion cache is busy; try again");
    return fail_last_os("lock completion cache " + path);
  }
  return fd;
}

// Builds ".tmp" plus six characters drawn from the 62 letters and digits. Bytes from 248 to 255
// are skipped because 248 is 4 × 62, which keeps b % 62 uniform. A new batch of 16 random bytes is
// fetched until the name has 10 characters.
std::string temporary_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = ".tmp";
  unsigned char bytes[16];
  while (out.size() < 10) {
    platform::fill_random(bytes);
    for (unsigned char b : bytes) {
      if (b >= 248 || out.size() >= 10) continue;
      out += kAlphabet[b % 62];
    }
  }
  return out;
}

Status write_cache(int dir_fd, const std::string& dir, const std::string& path,
                   const std::vector<CachedEndpoint>& entries) {
  std::string temp;
  UniqueFd fd;
  // Tries up to 16 names with O_EXCL. Only EEXIST moves on to another name; any other error stops
  // the loop, and errno from that open is reported below.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = join(dir, temporary_name());
    fd.reset(platform::retry_eintr([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return fail_last_os("create temporary completion cache in " + dir);
  // Removes the temporary file on every failure up to and including the rename, so no stray .tmp
  // file stays behind.
  auto discard = [&](Error error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (auto written = platform::write_all(fd.get(), render_completion_cache(entries)); !written) {
    return discard(std::move(written.error()));
  }
  if (::fsync(fd.get()) != 0) return discard(Error::last_os());
  // The fsync before the rename puts the new contents on disk before the name points at them. The
  // rename then swaps documents atomically for unlocked readers.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return discard(Error::last_os("replace completion cache " + path));
  }
  fd.reset();
  // The directory fsync makes the rename durable. If it fails, the new document is already in
  // place even though an error is returned.
  if (::fsync(dir_fd) != 0) return fail_last_os();
  return {};
}

uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch clamps to 0 because last_success is unsigned.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

Status remember(const std::optional<std::string>& user, std::string_view host,
                std::optional<uint16_t> port) {
  // Only remote endpoints have a host, so an empty one is refused instead of being cached.
  if (host.empty()) return fail("validated endpoint unexpectedly became local");
  VEZ_TRY(std::string path, completion_cache_path());
  const std::string dir = parent_of(path);
  VEZ_TRY(UniqueFd dir_fd, open_cache_directory(dir, true));
  // The lock is taken before reading, so two writers cannot drop each other's entries.
  VEZ_TRY(UniqueFd lock, lock_cache(dir));
  VEZ_TRY(std::vector<CachedEndpoint> entries, read_completion_cache());
  CachedEndpoint entry{user, std::string(host), port, now_seconds()};
  // Any old entry for the same endpoint is dropped and the new one goes first. With 100 entries
  // and a new endpoint, the 101 entries are cut back to 100 by losing the last, least recent one.
  std::erase_if(entries, [&](const CachedEndpoint& e) { return e.same_endpoint(entry); });
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kCompletionCacheLimit) entries.resize(kCompletionCacheLimit);
  return write_cache(dir_fd.get(), dir, path, entries);
}

}  // namespace

const json::RecordSpec& json_record_spec(const CachedEndpoint*) { return kCachedEndpointSpec; }
const json::RecordSpec& json_record_spec(const CompletionCacheDocument*) { return kDocumentSpec; }

Result<std::string> completion_cache_path() {
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // A set but empty XDG_CACHE_HOME falls through to HOME; HOME=/h gives
  // /h/.cache/vez/completion-endpoints.json.
  if (xdg && *xdg) {
    base = xdg;
  } else if (home && *home) {
    base = join(home, ".cache");
  } else {
    return fail("cannot locate completion cache: both XDG_CACHE_HOME and HOME are unset");
  }
  return join(join(base, "vez"), kCacheFileName);
}

std::string render_completion_cache(const std::vector<CachedEndpoint>& entries) {
  // Built by hand to a fixed layout; strings pass through json_string for escaping. An empty list
  // is written as "endpoints": [] on one line.
  if (entries.empty()) return "{\n  \"endpoints\": []\n}\n";
  std::string out = "{\n  \"endpoints\": [\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const CachedEndpoint& e = entries[i];
    out += "    {\n      \"user\": ";
    out += e.user ? json_string(*e.user) : "null";
    out += ",\n      \"host\": " + json_string(e.host);
    out += ",\n      \"port\": ";
    out += e.port ? std::to_string(*e.port) : "null";
    out += ",\n      \"last_success\": " + std::to_string(e.last_success) + "\n    }";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

Result<std::vector<CachedEndpoint>> parse_completion_cache(std::string_view text) {
  VEZ_TRY(CompletionCacheDocument document, json::read_text<CompletionCacheDocument>(text));
  // Drops entries beyond 100, keeping the first ones, which are the most recent.
  if (document.endpoints.size() > kCompletionCacheLimit) {
    document.endpoints.resize(kCompletionCacheLimit);
  }
  return std::move(document.endpoints);
}

Result<std::vector<CachedEndpoint>> read_completion_cache() {
  VEZ_TRY(std::string path, completion_cache_path());
  UniqueFd fd(platform::open_state_file(path.c_str(), O_RDONLY));
  if (!fd) {
    // A missing file or missing directory gives an empty list, so first use needs no setup.
    if (missing_kind(errno)) return std::vector<CachedEndpoint>();
    return fail_last_os("open " + path);
  }
  struct stat st;
  // The checks use fstat on the open descriptor, so they apply to the same file that is then read.
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("completion cache " + path + " must be a regular file owned by the current user");
  }
  if ((st.st_mode & 077) != 0) {
    return fail("completion cache " + path + " must not be accessible by group or other users");
  }
  if (static_cast<uint64_t>(st.st_size) > kCompletionCacheMaxBytes) {
    return fail("completion cache " + path + " exceeds 1 MiB");
  }
  VEZ_TRY(std::string text, platform::read_to_end(fd.get()));
  auto entries = parse_completion_cache(text);
  if (!entries) return fail(std::move(entries.error()).context("parse completion cache " + path));
  return entries;
}

// Failures never reach the caller; they are printed only when VEZ_COMPLETION_DEBUG is set.
void remember_completion_endpoint(const std::optional<std::string>& user, std::string_view host,
                                  std::optional<uint16_t> port) {
  if (auto done = remember(user, host, port); !done && std::getenv("VEZ_COMPLETION_DEBUG")) {
    print_error_line("vez completion cache: ", done.error());
  }
}

Result<bool> forget_completion_endpoint(const CachedEndpoint& endpoint) {
  VEZ_TRY(std::string path, completion_cache_path());
  const std::string dir = parent_of(path);
  // Creates the directory and the lock file even when nothing is cached. The document is rewritten
  // only when at least one entry was removed.
  VEZ_TRY(UniqueFd dir_fd, open_cache_directory(dir, true));
  VEZ_TRY(UniqueFd lock, lock_cache(dir));
  VEZ_TRY(std::vector<CachedEndpoint> entries, read_completion_cache());
  const size_t removed =
      std::erase_if(entries, [&](const CachedEndpoint& e) { return e.same_endpoint(endpoint); });
  if (removed > 0) {
    VEZ_TRY(write_cache(dir_fd.get(), dir, path, entries));
  }
  return removed > 0;
}

Result<bool> clear_completion_cache() {
  VEZ_TRY(std::string path, completion_cache_path());
  const std::string dir = parent_of(path);
  if (dir.empty()) return fail("completion cache path has no parent");
  // With the directory missing, dir_fd is invalid and no lock is taken; unlink then fails with
  // ENOENT and the result is false. Otherwise the lock is held across the unlink, so clear fails
  // with busy while a remember or forget is running.
  VEZ_TRY(UniqueFd dir_fd, open_cache_directory(dir, false));
  UniqueFd lock;
  if (dir_fd.get() >= 0) {
    VEZ_TRY(lock, lock_cache(dir));
  }
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail_last_os("remove " + path);
}

}  // namespace vez
