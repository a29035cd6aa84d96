/*
 * Decides where SSH ControlMaster sockets live and keeps the directories, marker files and records
 * around them in the shape the header describes. Scope directories are opened by descriptor and
 * checked for owner and mode, while markers, endpoint records and the switch file are created
 * through O_EXCL temporary files and renames, so concurrent processes need no locks.
 * record_scope_endpoint runs after a scope is initialized and returns the socket settings of one
 * endpoint. create_private_ssh_control_dir covers the no-scope case, and the PersistenceScope
 * destructor removes that private directory again.
 */
#include "session/persistence_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/private_temp_dir.h"
#include "session/endpoint_text.h"

namespace vez {
namespace {

using platform::UniqueFd;

// Binds the JSON names of an endpoint record to its fields; user and port may be absent, host must
// be present.
constexpr json::Member kEndpointRecordMembers[] = {
    json::member<&EndpointRecord::user>("user", json::kOptional),
    json::member<&EndpointRecord::host>("host"),
    json::member<&EndpointRecord::port>("port", json::kOptional),
};
// Closed, so a record holding any other member fails to parse.
constexpr json::RecordSpec kEndpointRecord{"struct EndpointRecord", json::kClosed,
                                           kEndpointRecordMembers};

// The parsed form of persistence.json; only `enabled` is read back by load_persistence_config.
struct PersistenceConfig {
  bool enabled = false;
};
constexpr json::Member kPersistenceConfigMembers[] = {
    json::member<&PersistenceConfig::enabled>("enabled"),
};
constexpr json::RecordSpec kPersistenceConfig{"struct PersistenceConfig", json::kClosed,
                                              kPersistenceConfigMembers};
// Overload picked by json::read_text<PersistenceConfig> to find the spec above.
const json::RecordSpec& json_record_spec(const PersistenceConfig*) { return kPersistenceConfig; }

// Treats a set but empty variable like an unset one, so XDG_RUNTIME_DIR="" falls back to /tmp.
const char* non_empty_env(const char* name) {
  const char* value = ::getenv(name);
  return value && *value ? value : nullptr;
}

// OpenSSH expands a leading "~" and "${VAR}" in control paths, so such a path would not name the
// socket checked here.
bool has_expansion_syntax(std::string_view path) {
  return path.starts_with("~") || path.find("${") != std::string_view::npos;
}

Error expansion_syntax_error(std::string_view path) {
  return Error("SSH control path " + std::string(path) +
               " contains OpenSSH expansion syntax; it may not begin with `~` or contain `${`");
}

// Adds a slash only when `dir` lacks one: ("/tmp", "x") and ("/tmp/", "x") both give "/tmp/x".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}
// mkdir -p with mode 0777 before the umask.
Status make_directories(const std::string& path) {
  // Calls mkdir on each prefix ending before a "/" and on the whole path: "/a/b" tries "/a" then
  // "/a/b". Starting at 1 skips the root, and EEXIST is accepted for prefixes that already exist.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return fail_last_os();
  }
  struct stat st;
  // An existing non-directory at the last component passed mkdir as EEXIST, so the final stat is
  // what rejects it.
  if (::stat(path.c_str(), &st) != 0) return fail_last_os();
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
  return {};
}

// Removes the private control directory and whatever OpenSSH left in it.
void remove_private_directory(const std::string& dir) {
  // Removes only what unlinkat with flag 0 can remove, ignoring failures, then the directory
  // itself; a missing directory is silently skipped.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

std::string random_suffix(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char bytes[16];
  // Refills 16 random bytes until n characters are kept; n == 0 returns an empty string without
  // drawing.
  while (out.size() < n) {
    platform::fill_random(bytes);
    for (unsigned char b : bytes) {
      // 62 * 4 = 248: drop the bytes above it so every letter is as likely.
      if (b < 248 && out.size() < n) out += kAlphabet[b % 62];
    }
  }
  return out;
}

const json::RecordSpec& json_record_spec(const EndpointRecord*) { return kEndpointRecord; }

// Only a private control directory is removed; scope-backed settings leave their directory alone.
// private_directory_lock is a member, so it is closed after this body, once the directory is
// already gone.
PersistenceScope::~PersistenceScope() {
  if (private_directory.empty()) return;
  remove_private_directory(private_directory);
  if (signal_cleanup) platform::unregister_signal_cleanup_directory(private_directory);
}

// "a%b" becomes "a%%b", which OpenSSH expands back to the literal "a%b".
std::string escape_ssh_percent(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

Status check_control_socket_path(std::string_view path) {
  // Expansion syntax is checked before length, so a long path holding "${" reports the syntax
  // error.
  if (has_expansion_syntax(path)) return fail(expansion_syntax_error(path));
  if (path.size() > kMaxControlSocketPath) {
    return fail("SSH control socket path " + std::string(path) + " is too long (maximum " +
                std::to_string(kMaxControlSocketPath) +
                " bytes, including room for OpenSSH's temporary suffix); use a shorter "
                "XDG_RUNTIME_DIR or persistence scope");
  }
  return {};
}

Result<UniqueFd> open_persistence_directory(std::string_view path, bool create, bool repair) {
  // c_str() would cut the path at an embedded NUL and open a different directory.
  if (path.find('\0') != std::string_view::npos) {
    return fail("persistence directory path contains NUL");
  }
  const std::string p(path);
  // Creates only the last component; EEXIST is accepted so an existing directory is checked like a
  // fresh one.
  if (create && ::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_last_os("create " + p);
  }
  // O_NOFOLLOW refuses a symlink as the last component, and every later check uses this
  // descriptor, so they apply to the directory actually opened.
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    // On failure the open's errno goes through platform::refused_link_errno, whose result becomes
    // the reported code.
    int code = platform::refused_link_errno(AT_FDCWD, p.c_str(), errno);
    return fail_os(code, "open persistence directory " + p + " (symlinks are refused)");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + p);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("persistence directory " + p + " must be owned by the current user");
  }
  // Any group or other bit counts: 0750 is refused, or narrowed to 0700 with `repair`.
  if ((st.st_mode & 077) != 0) {
    if (!repair) {
      return fail("persistence directory " + p +
                  " must not be accessible by group or other users");
    }
    if (::fchmod(fd.get(), 0700) != 0) return fail_last_os("restrict " + p);
  }
  return fd;
}

Status validate_persistence_scope(std::string_view path) {
  if (has_expansion_syntax(path)) return fail(expansion_syntax_error(path));
  // Checks the directory itself without creating or repairing it.
  VEZ_TRY(open_persistence_directory(path, false, false));
  const std::string marker = join_path(path, kScopeMarkerName);
  UniqueFd fd(platform::open_state_file(marker.c_str(), O_RDONLY));
  if (!fd) {
    return fail_last_os("open persistence scope marker " + marker +
                        " (is this a path printed by `vez persist on --ephemeral`?)");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + marker);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("persistence scope marker " + marker +
                " must be a regular file owned by the current user");
  }
  VEZ_TRY(std::string content, platform::read_to_end(fd.get()));
  // The marker must match byte for byte; a missing trailing newline makes it invalid.
  if (content != kScopeMarkerContent) return fail("invalid persistence scope marker " + marker);
  return {};
}

std::string endpoint_key(const std::optional<std::string>& user, std::string_view host,
                         std::optional<uint16_t> port) {
  // An absent user and an empty user both give "" before "@", so they share a key.
  std::string identity = user.value_or("");
  identity += '@';
  identity += host;
  if (port) {
    identity += ':';
    // The port is appended as two raw bytes, high byte first: port 22 gives "\x00\x16", port 2222
    // gives "\x08\xae".
    identity += static_cast<char>(*port >> 8);
    identity += static_cast<char>(*port & 0xff);
  }
  unsigned char digest[32];
  crypto::digest_once(crypto::DigestKind::kSha256,
                      {reinterpret_cast<const unsigned char*>(identity.data()), identity.size()},
                      digest);
  std::string key = "cm-";
  // Keeps 8 of the 32 digest bytes as 16 hex digits, so every key is 19 characters, the shape
  // is_endpoint_key checks.
  append_hex_lowercase(key, std::span(digest).first(8));
  return key;
}

std::string persist_runtime_dir() {
  const char* runtime = non_empty_env("XDG_RUNTIME_DIR");
  std::string base = runtime ? runtime : "/tmp";
  // With XDG_RUNTIME_DIR=/run/user/1000 and euid 1000 this gives
  // "/run/user/1000/vez-persist-1000"; unset or empty gives "/tmp/vez-persist-1000".
  return join_path(base, "vez-persist-" + std::to_string(::geteuid()));
}

std::string global_persistence_scope_path() { return join_path(persist_runtime_dir(), "global"); }

Result<std::string> ensure_persist_runtime_dir() {
  std::string base = persist_runtime_dir();
  // Refused before anything is created, so no directory is made at a path OpenSSH would read
  // differently.
  if (has_expansion_syntax(base)) return fail(expansion_syntax_error(base));
  VEZ_TRY(open_persistence_directory(base, true, true));
  return base;
}

Status initialize_persistence_scope(std::string_view scope) {
  // Every key has the same length, so this bounds every socket of the scope.
  VEZ_TRY(
      check_control_socket_path(join_path(scope, endpoint_key(std::nullopt, "", std::nullopt))));
  VEZ_TRY(open_persistence_directory(scope, true, true));
  const std::string marker = join_path(scope, kScopeMarkerName);
  // O_EXCL lets only one concurrent initializer write the marker; the others get EEXIST and fall
  // through to validation.
  UniqueFd fd(platform::retry_eintr([&] {
    return ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (fd) {
    VEZ_TRY_CTX(platform::write_all(fd.get(), kScopeMarkerContent),
                "create scope marker " + marker);
  } else if (errno != EEXIST) {
    return fail_last_os("create scope marker " + marker);
  }
  // Runs whether or not this call wrote the marker, so an existing marker with wrong content or
  // owner still fails here.
  return validate_persistence_scope(scope);
}

Result<std::string> create_ephemeral_persistence_scope(std::string_view base) {
  std::string scope;
  // Up to 101 names are tried; only EEXIST leads to another try, and any other mkdir error ends
  // the loop at once.
  for (int attempt = 0;; ++attempt) {
    scope = join_path(base, "scope-" + random_suffix(6));
    // mkdir without EEXIST tolerance ensures the scope directory is new, never an existing one
    // adopted.
    if (::mkdir(scope.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 100) {
      return fail_last_os("create persistence scope in " + std::string(base));
    }
  }
  if (auto made = initialize_persistence_scope(scope); !made) {
    // Initialization may have failed before or after writing the marker; removing everything
    // inside leaves no partial scope.
    remove_private_directory(scope);
    return fail(std::move(made.error()));
  }
  // Checked after initialization, so the marker exists and is removed before the now-empty
  // directory.
  if (scope.find('\n') != std::string::npos) {
    ::unlink(join_path(scope, kScopeMarkerName).c_str());
    ::rmdir(scope.c_str());
    return fail("persistence scope path contains a newline and cannot be returned safely");
  }
  return scope;
}

Result<std::string> open_global_persistence_scope() {
  VEZ_TRY(std::string base, ensure_persist_runtime_dir());
  // Built from the ensured base, the same text global_persistence_scope_path() would return.
  std::string scope = join_path(base, "global");
  VEZ_TRY(initialize_persistence_scope(scope));
  return scope;
}

Result<bool> resolve_persistence_scope(std::string_view scope) {
  const std::string global = global_persistence_scope_path();
  char resolved_global[PATH_MAX];
  bool global_exists = true;
  // Only ENOENT means "no global scope"; any other failure, such as permission denied, is
  // reported.
  if (::realpath(global.c_str(), resolved_global) == nullptr) {
    if (errno != ENOENT) return fail_last_os("resolve global persistence scope " + global);
    global_exists = false;
  }
  // The given path must resolve even while there is no global scope: a
  // scope that does not exist is named as such, not reported as "not global".
  const std::string given(scope);
  char resolved_scope[PATH_MAX];
  if (::realpath(given.c_str(), resolved_scope) == nullptr) {
    return fail_last_os("resolve persistence scope " + given);
  }
  // Compares canonical paths, so "/tmp/vez-persist-1000/global/" or a symlink to it counts as
  // global.
  return global_exists && std::strcmp(resolved_global, resolved_scope) == 0;
}

std::optional<std::string> persistence_config_path() {
  // XDG_CONFIG_HOME=/c gives "/c/vez/persistence.json"; otherwise HOME=/h gives
  // "/h/.config/vez/persistence.json".
  if (const char* config = non_empty_env("XDG_CONFIG_HOME")) {
    return join_path(join_path(config, "vez"), "persistence.json");
  }
  if (const char* home = non_empty_env("HOME")) {
    return join_path(join_path(home, ".config/vez"), "persistence.json");
  }
  return std::nullopt;
}

Result<bool> load_persistence_config() {
  const std::optional<std::string> path = persistence_config_path();
  if (!path) return false;
  UniqueFd fd(platform::open_state_file(path->c_str(), O_RDONLY));
  if (!fd) {
    // A missing file or a missing directory on its path means the switch is off, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail_last_os("open " + *path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + *path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("persistence configuration " + *path +
                " must be a regular file owned by the current user");
  }
  // Group or other write bits are refused; read bits such as 0644 are allowed.
  if ((st.st_mode & 022) != 0) {
    return fail("persistence configuration " + *path + " must not be group- or other-writable");
  }
  auto text = platform::read_to_end(fd.get());
  if (!text)
    return fail(std::move(text.error()).context("parse persistence configuration " + *path));
  auto config = json::read_text<PersistenceConfig>(*text);
  if (!config) {
    return fail(std::move(config.error()).context("parse persistence configuration " + *path));
  }
  return config->enabled;
}

Status write_persistence_config(bool enabled) {
  const std::optional<std::string> path = persistence_config_path();
  if (!path) return fail("cannot change persistence: both XDG_CONFIG_HOME and HOME are unset");
  // The path always holds "/" because persistence_config_path joins it, so this is its directory.
  const std::string dir = path->substr(0, path->rfind('/'));
  VEZ_TRY_CTX(make_directories(dir), "create configuration directory " + dir);
  std::string temp;
  UniqueFd fd;
  // The temporary file sits in the target directory so the rename below stays within one
  // filesystem; only EEXIST leads to another of at most 100 names.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = join_path(dir, ".tmp" + random_suffix(6));
    fd = UniqueFd(platform::retry_eintr([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return fail_last_os("create temporary configuration in " + dir);
  const std::string text =
      std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") + "\n}\n";
  Status written = platform::write_all(fd.get(), text);
  // Syncs before the rename so the new name never points at content that is not yet on disk.
  if (written && platform::full_fsync(fd.get()) != 0) written = fail_last_os("synchronize " + temp);
  // Closes the file before renaming it into place.
  fd.reset();
  if (written && ::rename(temp.c_str(), path->c_str()) != 0) {
    written = fail_last_os("replace persistence configuration " + *path);
  }
  // Any failed step, including the rename, removes the temporary file, leaving the previous
  // persistence.json untouched.
  if (!written) ::unlink(temp.c_str());
  return written;
}

bool is_endpoint_key(std::string_view name) {
  // 19 is "cm-" plus 16 digits; std::isxdigit also accepts uppercase, which endpoint_key never
  // writes.
  if (name.size() != 19 || !name.starts_with("cm-")) return false;
  for (char c : name.substr(3)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string format_endpoint_record(const EndpointRecord& record) {
  return format_endpoint_text(false, record.user, record.host, record.port);
}

Result<std::vector<ScopeEndpoint>> read_scope_endpoint_records(std::string_view scope) {
  VEZ_TRY(validate_persistence_scope(scope));
  const std::string dir(scope);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail_last_os("read persistence scope " + dir);
  std::vector<std::string> names;
  // errno is cleared before each readdir because a null result means both end of directory and
  // failure; only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int list_error = errno;
  ::closedir(d);
  if (list_error != 0) return fail_os(list_error, "read persistence scope " + dir);

  std::vector<ScopeEndpoint> out;
  for (const std::string& name : names) {
    std::string_view view = name;
    // Skips the marker, temporary ".tmp" files, sockets and pool files: only names "KEY.json" with
    // a well-formed key get through.
    if (!is_valid_utf8(view) || !view.ends_with(".json")) continue;
    view.remove_suffix(5);
    if (!is_endpoint_key(view)) continue;
    const std::string path = join_path(scope, name);
    // One unreadable or malformed record fails the whole listing rather than being skipped.
    VEZ_TRY(EndpointRecord record, read_endpoint_record(path));
    // A record whose content hashes to another key, such as a renamed or edited file, fails the
    // listing.
    if (endpoint_key(record.user, record.host, record.port) != view) {
      return fail("endpoint record " + path + " does not match its recorded endpoint " +
                  format_endpoint_record(record));
    }
    out.push_back({std::string(view), std::move(record)});
  }
  // Sorting by the formatted text orders by endpoint, not by the hash key; stable sort keeps
  // listing order for equal texts.
  std::stable_sort(out.begin(), out.end(), [](const ScopeEndpoint& a, const ScopeEndpoint& b) {
    return format_endpoint_record(a.record) < format_endpoint_record(b.record);
  });
  return out;
}

Result<EndpointRecord> read_endpoint_record(std::string_view path) {
  const std::string p(path);
  UniqueFd fd(platform::open_state_file(p.c_str(), O_RDONLY));
  if (!fd) return fail_last_os("open endpoint record " + p);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + p);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("endpoint record " + p + " must be a regular file owned by the current user");
  }
  auto text = platform::read_to_end(fd.get());
  // Read errors are tagged "parse endpoint record" as well.
  if (!text) return fail(std::move(text.error()).context("parse endpoint record " + p));
  auto record = json::read_text<EndpointRecord>(*text);
  if (!record) return fail(std::move(record.error()).context("parse endpoint record " + p));
  return record;
}

bool control_socket_accepts(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed address already holds; too
  // long or empty counts as not accepting.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // connect succeeds only when a listener is bound; a socket file left by a dead master is
  // refused.
  return platform::retry_eintr([&] {
           return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
         }) == 0;
}

Error scope_closing_error(std::string_view scope) {
  constexpr std::string_view kClosing =
      "persistence scope is closing; unless vez persist off is still running, run ";
  // When resolution fails or the scope is global, the second text is used.
  Result<bool> global = resolve_persistence_scope(scope);
  if (global && !*global) {
    return Error(std::string(kClosing) + "vez persist off --pscope " + quote_shell_word(scope) +
                 " again to finish closing it");
  }
  return Error(std::string(kClosing) +
               "vez persist off again to finish closing it (then vez persist on)");
}

Result<std::shared_ptr<PersistenceScope>> record_scope_endpoint(
    std::string_view scope, const std::optional<std::string>& user, std::string_view host,
    std::optional<uint16_t> port) {
  VEZ_TRY(validate_persistence_scope(scope));
  struct stat st;
  // Any file at the closing marker name refuses new endpoints, whatever its type.
  if (::stat(join_path(scope, kScopeClosingName).c_str(), &st) == 0) {
    return fail(scope_closing_error(scope));
  }
  const std::string key = endpoint_key(user, host, port);
  const std::string socket_path = join_path(scope, key);
  VEZ_TRY(check_control_socket_path(socket_path));

  const EndpointRecord record{user, std::string(host), port};
  nlohmann::ordered_json j;
  // ordered_json keeps the members in the order user, host, port; absent values are written as
  // null.
  j["user"] = record.user ? nlohmann::ordered_json(*record.user) : nullptr;
  j["host"] = record.host;
  j["port"] = record.port ? nlohmann::ordered_json(*record.port) : nullptr;
  const std::string line =
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  const std::string record_path = socket_path + ".json";
  const std::string temp = join_path(scope, ".tmp" + random_suffix(6));
  {
    UniqueFd fd(platform::retry_eintr([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) return fail_last_os("create endpoint record in " + std::string(scope));
    if (auto written = platform::write_all(fd.get(), line); !written) {
      ::unlink(temp.c_str());
      return fail(std::move(written.error()).context("write endpoint record " + record_path));
    }
  }
  // A no-replace rename means a record, once present, is never rewritten; a concurrent recorder of
  // the same endpoint finds EEXIST.
  if (platform::rename_noreplace_at(AT_FDCWD, temp.c_str(), AT_FDCWD, record_path.c_str()) !=
      0) {
    const int code = errno;
    ::unlink(temp.c_str());
    if (code != EEXIST) return fail_os(code, "create endpoint record " + record_path);
    VEZ_TRY(EndpointRecord existing, read_endpoint_record(record_path));
    // The existing record must describe the same endpoint; otherwise two endpoints hash to one key
    // and sharing the socket is refused.
    if (existing != record) {
      return fail("persistence scope endpoint-key collision at " + record_path);
    }
  }

  // lstat does not follow a link; a path that exists but has no listener is removed so OpenSSH can
  // bind a new master there, while a live one is left for reuse.
  if (::lstat(socket_path.c_str(), &st) == 0 && !control_socket_accepts(socket_path)) {
    // A directory cannot be removed with unlink, so it is reported instead.
    if (S_ISDIR(st.st_mode)) {
      return fail("SSH control socket path " + socket_path + " is unexpectedly a directory");
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail_last_os("remove stale SSH control socket " + socket_path);
    }
  }

  // The global scope keeps its masters until it is closed.
  VEZ_TRY(bool global, resolve_persistence_scope(scope));

  auto settings = std::make_shared<PersistenceScope>();
  settings->control_path = socket_path;
  // Global masters stay until the scope is closed; others end after 300 seconds idle.
  settings->control_persist = global ? "yes" : "300";
  settings->persistent = true;
  settings->global = global;
  // Receiving runs only through the global scope's connections.
  settings->background_receiving = global;
  return settings;
}

Result<std::shared_ptr<PersistenceScope>> create_private_ssh_control_dir() {
  const std::string base = platform::system_temp_directory();
  // Made and registered for SIGINT and SIGTERM in one step, so that a
  // signal never leaves it behind. Without a signal dispatcher (a forked
  // child, a test) only the destructor removes it.
  Result<platform::PrivateTempDirectory> made =
      platform::create_signal_cleaned_temp_directory(base, "vez-ssh-", "socket");
  // True only when the signal-cleaned creation succeeded; the fallback directory is left to the
  // destructor alone.
  const bool signal_cleanup = made.has_value();
  // An interruption is reported as is; any other failure retries with a plain private directory.
  if (!made && !made.error().is(ErrorKind::kInterrupted)) {
    made = platform::create_private_temp_directory(base, "vez-ssh-", "socket");
  }
  if (!made) return fail(std::move(made.error()).context("create private SSH control directory"));
  const std::string socket_path = join_path(made->path, "socket");
  if (auto checked = check_control_socket_path(socket_path); !checked) {
    // Unregistered first so a signal handler does not try to remove the directory after it is
    // gone; it is still empty, so rmdir suffices.
    if (signal_cleanup) platform::unregister_signal_cleanup_directory(made->path);
    ::rmdir(made->path.c_str());
    return fail(std::move(checked.error()));
  }
  auto settings = std::make_shared<PersistenceScope>();
  settings->control_path = socket_path;
  // ControlPersist "no" ends the master with its first session, matching a directory that lives
  // only as long as these settings.
  settings->control_persist = "no";
  // From here the destructor owns removal of the directory and, through the moved lock, its
  // release.
  settings->private_directory = std::move(made->path);
  settings->private_directory_lock = std::move(made->lock);
  settings->signal_cleanup = signal_cleanup;
  return settings;
}

}  // namespace vez
