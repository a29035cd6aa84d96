#include "session/persistence_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "crypto/digest.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/private_temp_dir.h"

namespace vez {
namespace {

using platform::UniqueFd;

constexpr json::Member kEndpointRecordMembers[] = {
    json::member<&EndpointRecord::user>("user", json::kOptional),
    json::member<&EndpointRecord::host>("host"),
    json::member<&EndpointRecord::port>("port", json::kOptional),
};
constexpr json::RecordSpec kEndpointRecord{"struct EndpointRecord", json::kClosed,
                                           kEndpointRecordMembers};

bool has_expansion_syntax(std::string_view path) {
  return path.starts_with("~") || path.find("${") != std::string_view::npos;
}

Error expansion_syntax_error(std::string_view path) {
  return Error("SSH control path " + std::string(path) +
               " contains OpenSSH expansion syntax; it may not begin with `~` or contain `${`");
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string random_suffix(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char bytes[16];
  while (out.size() < n) {
    platform::fill_random(bytes);
    for (unsigned char b : bytes) {
      // 62 * 4 = 248: drop the bytes above it so every letter is as likely.
      if (b < 248 && out.size() < n) out += kAlphabet[b % 62];
    }
  }
  return out;
}

// Removes the private control directory and whatever OpenSSH left in it.
void remove_private_directory(const std::string& dir) {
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

const json::RecordSpec& json_record_spec(const EndpointRecord*) { return kEndpointRecord; }

PersistenceScope::~PersistenceScope() {
  if (private_directory.empty()) return;
  remove_private_directory(private_directory);
  if (signal_cleanup) platform::unregister_signal_cleanup_directory(private_directory);
}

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
  if (path.find('\0') != std::string_view::npos) {
    return fail("persistence directory path contains NUL");
  }
  const std::string p(path);
  if (create && ::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_last_os("create " + p);
  }
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    int code = platform::refused_link_errno(AT_FDCWD, p.c_str(), errno);
    return fail_os(code, "open persistence directory " + p + " (symlinks are refused)");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + p);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("persistence directory " + p + " must be owned by the current user");
  }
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
  VEZ_TRY(open_persistence_directory(path, false, false));
  const std::string marker = join_path(path, kScopeMarkerName);
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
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
  if (content != kScopeMarkerContent) return fail("invalid persistence scope marker " + marker);
  return {};
}

std::string endpoint_key(const std::optional<std::string>& user, std::string_view host,
                         std::optional<uint16_t> port) {
  std::string identity = user.value_or("");
  identity += '@';
  identity += host;
  if (port) {
    identity += ':';
    identity += static_cast<char>(*port >> 8);
    identity += static_cast<char>(*port & 0xff);
  }
  unsigned char digest[32];
  crypto::digest_once(crypto::DigestKind::kSha256,
                      {reinterpret_cast<const unsigned char*>(identity.data()), identity.size()},
                      digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "cm-";
  for (int i = 0; i < 8; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

std::string persist_runtime_dir() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  return join_path(base, "vez-persist-" + std::to_string(::geteuid()));
}

Result<EndpointRecord> read_endpoint_record(std::string_view path) {
  const std::string p(path);
  UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return fail_last_os("open endpoint record " + p);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + p);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("endpoint record " + p + " must be a regular file owned by the current user");
  }
  auto text = platform::read_to_end(fd.get());
  if (!text) return fail(std::move(text.error()).context("parse endpoint record " + p));
  auto record = json::read_text<EndpointRecord>(*text);
  if (!record) return fail(std::move(record.error()).context("parse endpoint record " + p));
  return record;
}

bool control_socket_accepts(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return platform::retry_eintr([&] {
           return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
         }) == 0;
}

Result<std::shared_ptr<PersistenceScope>> record_scope_endpoint(
    std::string_view scope, const std::optional<std::string>& user, std::string_view host,
    std::optional<uint16_t> port) {
  VEZ_TRY(validate_persistence_scope(scope));
  struct stat st;
  if (::stat(join_path(scope, kScopeClosingName).c_str(), &st) == 0) {
    return fail("persistence scope is closing");
  }
  const std::string key = endpoint_key(user, host, port);
  const std::string socket_path = join_path(scope, key);
  VEZ_TRY(check_control_socket_path(socket_path));

  const EndpointRecord record{user, std::string(host), port};
  nlohmann::ordered_json j;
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
  if (platform::rename_noreplace_at(AT_FDCWD, temp.c_str(), AT_FDCWD, record_path.c_str()) !=
      0) {
    const int code = errno;
    ::unlink(temp.c_str());
    if (code != EEXIST) return fail_os(code, "create endpoint record " + record_path);
    VEZ_TRY(EndpointRecord existing, read_endpoint_record(record_path));
    if (existing != record) {
      return fail("persistence scope endpoint-key collision at " + record_path);
    }
  }

  if (::lstat(socket_path.c_str(), &st) == 0 && !control_socket_accepts(socket_path)) {
    if (S_ISDIR(st.st_mode)) {
      return fail("SSH control socket path " + socket_path + " is unexpectedly a directory");
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail_last_os("remove stale SSH control socket " + socket_path);
    }
  }

  // The global scope keeps its masters until it is closed.
  bool global = false;
  char resolved_global[PATH_MAX];
  char resolved_scope[PATH_MAX];
  const std::string global_path = join_path(persist_runtime_dir(), "global");
  if (::realpath(global_path.c_str(), resolved_global) != nullptr) {
    const std::string s(scope);
    if (::realpath(s.c_str(), resolved_scope) == nullptr) {
      return fail_last_os("resolve persistence scope " + s);
    }
    global = std::strcmp(resolved_global, resolved_scope) == 0;
  } else if (errno != ENOENT) {
    return fail_last_os("resolve global persistence scope " + global_path);
  }

  auto settings = std::make_shared<PersistenceScope>();
  settings->control_path = socket_path;
  settings->control_persist = global ? "yes" : "300";
  settings->persistent = true;
  settings->global = global;
  return settings;
}

Result<std::shared_ptr<PersistenceScope>> create_private_ssh_control_dir() {
  VEZ_TRY_CTX(platform::PrivateTempDirectory made,
              platform::create_private_temp_directory(platform::system_temp_directory(), "vez-ssh-",
                                                      "socket"),
              "create private SSH control directory");
  const std::string socket_path = join_path(made.path, "socket");
  if (auto checked = check_control_socket_path(socket_path); !checked) {
    ::rmdir(made.path.c_str());
    return fail(std::move(checked.error()));
  }
  auto settings = std::make_shared<PersistenceScope>();
  settings->control_path = socket_path;
  settings->control_persist = "no";
  settings->private_directory = std::move(made.path);
  settings->private_directory_lock = std::move(made.lock);
  // Without a signal dispatcher (a forked child, a test) only the
  // destructor removes it.
  settings->signal_cleanup =
      platform::register_signal_cleanup_directory(settings->private_directory).has_value();
  return settings;
}

}  // namespace vez
