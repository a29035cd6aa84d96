/*
 * Reads, upgrades, validates and writes receive.json, and serialises the processes that change it.
 * load_receive_preferences reads the file under a size cap; when the failure is a missing file
 * (ENOENT anywhere in the error chain) it builds one default profile from HOME and the host name,
 * and otherwise receive_preferences_from_text parses the file, upgrades older layouts to
 * kReceivePreferencesVersion and validates the result. Writing goes through
 * receive_preferences_to_text, which emits a fixed member order by hand, and replace_private_file,
 * which swaps the file in by rename. lock_receive_preferences creates the configuration directory
 * and takes a non-blocking exclusive flock on receive.lock beside the file.
 */
#include "persist/receive_profiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_reader.h"
#include "base/text.h"
#include "fsops/private_state.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "session/persistence_scope.h"

namespace vez {
namespace {

// Binds the two members of Preferences to their JSON keys; json_record_spec below hands this table
// to json::read_from_value<Preferences>.
constexpr json::Member kPreferencesMembers[] = {
    json::member<&Preferences::version>("version"),
    json::member<&Preferences::profiles>("profiles"),
};
constexpr json::RecordSpec kPreferencesSpec{"struct Preferences", json::kClosed,
                                            kPreferencesMembers};

// Shared by profile validation and by receiving_name_from_host when a host name yields no usable
// name.
constexpr std::string_view kNameError =
    "destination name must contain 1\u201364 letters, digits, hyphens, or underscores";
constexpr std::string_view kUnsupportedFile =
    "unsupported receive preferences version; use a matching vez build";

// ASCII only, so every byte of a multi-byte UTF-8 character fails here.
bool name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Counts bytes, but since only ASCII bytes pass, bytes equal characters and the 1–64 rule holds:
// "my-host_2" passes, "a.b" fails at '.'.
bool valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!name_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks form only (non-empty, leading '/', valid UTF-8); whether the directory exists is not
// looked at here.
bool absolute_utf8(std::string_view path) {
  return !path.empty() && path.front() == '/' && is_valid_utf8(path);
}

// The components of an absolute path, ignoring repeated slashes and ".";
// ".." stays an ordinary component.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into `path`, so the caller's string must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    // Empty parts from "//" or a trailing slash are dropped too: "/a//./b/" gives {"a","b"}.
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// True when the components of `outer` are a prefix of those of `inner`: "/srv/data/x" is inside
// "/srv/data", "/srv/database" is not, and every path is inside "/" (zero components). Because
// ".." is kept, "/srv/data/../etc" counts as inside "/srv/data".
bool path_inside(std::string_view inner, std::string_view outer) {
  const auto in = path_components(inner);
  const auto out = path_components(outer);
  if (out.size() > in.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (in[i] != out[i]) return false;
  }
  return true;
}

// Unicode White_Space, matched on the UTF-8 bytes.
bool has_white_space(std::string_view text) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII white space: tab through carriage return (0x09–0x0D) and space.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
    // Every byte offset is tried as the start of a listed sequence.
    const std::string_view rest = text.substr(i);
    for (std::string_view w : kWide) {
      if (rest.starts_with(w)) return true;
    }
    // U+2000 to U+200A: E2 80 80 .. E2 80 8A.
    if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      return true;
    }
  }
  return false;
}

// Invalid UTF-8 is refused before nlohmann's dump, which throws on it by default; the result
// carries its quotes and escapes.
Result<std::string> json_string(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  return nlohmann::json(std::string(text)).dump();
}

// An unset path becomes JSON null, so root and auto_approve_root are always written.
Result<std::string> json_optional_path(const std::optional<std::string>& path) {
  if (!path) return std::string("null");
  return json_string(*path);
}
// Like mkdir -p: each prefix ending before a '/' and then the whole path is created, starting at 1
// so the leading '/' gives no empty prefix. "/home/u/.config/vez" creates "/home", "/home/u",
// "/home/u/.config", then the full path; existing entries (EEXIST) are passed over, and mode 0777
// is narrowed by the umask.
Status make_directories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_last_os("create configuration directory " + prefix);
    }
  }
  return {};
}

// The whole cause chain is searched, so a not-found error wrapped in a reading context still
// counts as a missing file.
bool chain_has_not_found(const Error& e) {
  for (const ErrorCause& cause : e.chain()) {
    if (cause.type == ErrorCause::Type::kOs && cause.os_code == ENOENT) return true;
  }
  return false;
}

// Follows symbolic links and fails when the path does not exist.
Result<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail_last_os("resolve " + path);
  return std::string(buffer);
}

}  // namespace

const json::RecordSpec& json_record_spec(const Preferences*) { return kPreferencesSpec; }

// Takes the directory of the persistence configuration file, up to and including its last '/':
// ".../vez/persistence.json" gives ".../vez/receive.json". With no '/', rfind gives npos and npos
// + 1 is 0, leaving "receive.json" alone.
Result<std::string> receive_preferences_path() {
  std::optional<std::string> config = persistence_config_path();
  if (!config) return fail("HOME and XDG_CONFIG_HOME are unset");
  return config->substr(0, config->rfind('/') + 1) + "receive.json";
}

Result<Preferences> receive_preferences_from_text(std::string_view text) {
  // The version is read from the untyped value first because versions 2 and 3 store one profile
  // object while 4 and 5 store a profile list; anything but an unsigned integer 2–5 gives
  // kUnsupportedFile.
  VEZ_TRY(json::Value document, json::parse_value(text));
  std::optional<uint64_t> version;
  if (document.kind == json::ValueKind::kObject) {
    if (const json::Value* v = document.find("version");
        v != nullptr && v->kind == json::ValueKind::kUnsigned) {
      version = v->unsigned_number;
    }
  }
  if (!version || *version < 2 || *version > 5) return fail(std::string(kUnsupportedFile));
  Preferences preferences;
  if (*version <= 3) {
    VEZ_TRY(Settings single, json::read_from_value<Settings>(document));
    // A version-2 profile has no approval or notification settings, so it takes ask and desktop
    // here.
    if (single.version == 2) {
      single.version = kReceivePreferencesVersion;
      single.approval = Mode::kAsk;
      single.notifications = Notifications::kDesktop;
    }
    preferences.version = kReceivePreferencesVersion;
    preferences.profiles.push_back(std::move(single));
  } else {
    VEZ_TRY(preferences, json::read_from_value<Preferences>(document));
  }
  // Every file below version 5 is upgraded the same way: each profile must carry version 2, 3 or
  // 5, then becomes current with an explicit cwd, ask approval, no automatic-approval root and no
  // servers, so it serves every endpoint.
  if (*version <= 4) {
    preferences.version = kReceivePreferencesVersion;
    for (Settings& profile : preferences.profiles) {
      if (profile.version != 2 && profile.version != 3 && profile.version != 5) {
        return fail("unsupported receive profile version; use a matching vez build");
      }
      profile.version = kReceivePreferencesVersion;
      profile.cwd_explicit = true;
      profile.approval = Mode::kAsk;
      profile.auto_approve_root.reset();
      profile.servers.clear();
    }
  }
  // Validation runs on the upgraded form, so older files meet today's rules.
  VEZ_TRY(validate_receive_preferences(preferences));
  return preferences;
}

// The default profile is returned but not written to disk; read errors other than a missing file,
// such as a permission or size-cap failure, are returned as they are.
Result<Preferences> load_receive_preferences() {
  VEZ_TRY(std::string path, receive_preferences_path());
  Result<std::string> bytes =
      read_private_file_by_path(path, "receive preferences", kReceivePreferencesMaxBytes);
  if (!bytes) {
    if (!chain_has_not_found(bytes.error())) return fail(std::move(bytes.error()));
    VEZ_TRY(Settings profile, default_receiving_profile());
    Preferences preferences;
    preferences.version = kReceivePreferencesVersion;
    preferences.profiles.push_back(std::move(profile));
    return preferences;
  }
  return receive_preferences_from_text(*bytes);
}

// A missing file or a non-object document gives false, while unparsable JSON gives an error.
Result<bool> receive_preferences_are_current() {
  VEZ_TRY(std::string path, receive_preferences_path());
  Result<std::string> bytes =
      read_private_file_by_path(path, "receive preferences", kReceivePreferencesMaxBytes);
  if (!bytes) {
    if (chain_has_not_found(bytes.error())) return false;
    return fail(std::move(bytes.error()));
  }
  VEZ_TRY(json::Value document, json::parse_value(*bytes));
  if (document.kind != json::ValueKind::kObject) return false;
  const json::Value* version = document.find("version");
  return version != nullptr && version->kind == json::ValueKind::kUnsigned &&
         version->unsigned_number == kReceivePreferencesVersion;
}

// Profiles are checked in file order and the first broken rule is returned.
Status validate_receive_preferences(const Preferences& preferences) {
  if (preferences.profiles.empty() || preferences.profiles.size() > kMaxReceivingProfiles) {
    return fail("receive preferences must contain between 1 and " +
                std::to_string(kMaxReceivingProfiles) + " profiles");
  }
  for (size_t i = 0; i < preferences.profiles.size(); ++i) {
    const Settings& p = preferences.profiles[i];
    if (p.version != kReceivePreferencesVersion) {
      return fail("unsupported receive preferences version; configure with a matching vez build");
    }
    if (!valid_profile_name(p.name)) return fail(std::string(kNameError));
    if (!absolute_utf8(p.cwd)) {
      return fail("receiving working directory must be an existing absolute UTF-8 directory");
    }
    if ((p.root && !absolute_utf8(*p.root)) ||
        (p.auto_approve_root && !absolute_utf8(*p.auto_approve_root))) {
      return fail("receiving roots must be absolute UTF-8 directories");
    }
    // "/" or "//." has no components, so the filesystem root itself is refused as an
    // automatic-approval root.
    if (p.auto_approve_root && path_components(*p.auto_approve_root).empty()) {
      return fail("automatic approval root must be below filesystem root");
    }
    // Compared by components: cwd "/srv/data/in" passes with root "/srv/data" and fails with root
    // "/srv/database".
    if (p.root && !path_inside(p.cwd, *p.root)) {
      return fail(
          "receiving working directory must be inside --root; use --auto-cwd or choose --cwd "
          "inside it");
    }
    for (const std::string& server : p.servers) {
      if (server.empty() || server.front() == '-' || has_white_space(server)) {
        return fail("--server must name an SSH connection destination");
      }
    }
    // max_bytes must fit a signed 64-bit value and max_entries lies in 1 to 10^12; max_delete has
    // no range check here.
    if (p.max_bytes < 1 ||
        p.max_bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        p.max_entries < 1 || p.max_entries > 1000000000000ull) {
      return fail("invalid receiving limits");
    }
    // Names are compared byte for byte against earlier profiles only, so "Home" and "home" are
    // distinct.
    for (size_t j = 0; j < i; ++j) {
      if (preferences.profiles[j].name == p.name) {
        return fail("duplicate receiving profile " + p.name);
      }
    }
  }
  return {};
}

// Built by hand to fix the member order; revision is left out when 0, approval is never written,
// and every notification setting other than off is written as "desktop".
Result<std::string> receive_settings_to_json(const Settings& s) {
  std::string out = "{\"version\":" + std::to_string(s.version);
  if (s.revision != 0) out += ",\"revision\":" + std::to_string(s.revision);
  out += std::string(",\"enabled\":") + (s.enabled ? "true" : "false");
  if (!is_valid_utf8(s.name)) return fail("profile name contains invalid UTF-8 characters");
  out += ",\"name\":" + nlohmann::json(s.name).dump();
  VEZ_TRY(std::string cwd, json_string(s.cwd));
  out += ",\"cwd\":" + cwd;
  out += std::string(",\"cwd_explicit\":") + (s.cwd_explicit ? "true" : "false");
  VEZ_TRY(std::string root, json_optional_path(s.root));
  out += ",\"root\":" + root;
  VEZ_TRY(std::string auto_root, json_optional_path(s.auto_approve_root));
  out += ",\"auto_approve_root\":" + auto_root;
  out += ",\"servers\":[";
  for (size_t i = 0; i < s.servers.size(); ++i) {
    if (!is_valid_utf8(s.servers[i])) return fail("server contains invalid UTF-8 characters");
    if (i > 0) out += ',';
    out += nlohmann::json(s.servers[i]).dump();
  }
  out += "],\"max_bytes\":" + std::to_string(s.max_bytes);
  out += ",\"max_entries\":" + std::to_string(s.max_entries);
  out += ",\"max_delete\":" + std::to_string(s.max_delete);
  out += std::string(",\"notifications\":") +
         (s.notifications == Notifications::kOff ? "\"off\"" : "\"desktop\"") + "}";
  return out;
}

// The current version is always written, whatever preferences.version holds.
Result<std::string> receive_preferences_to_text(const Preferences& preferences) {
  std::string out =
      "{\"version\":" + std::to_string(kReceivePreferencesVersion) + ",\"profiles\":[";
  for (size_t i = 0; i < preferences.profiles.size(); ++i) {
    if (i > 0) out += ',';
    VEZ_TRY(std::string profile, receive_settings_to_json(preferences.profiles[i]));
    out += profile;
  }
  out += "]}\n";
  return out;
}

// The temporary file sits in the target's directory so the rename stays on one filesystem and
// replaces the target in one step.
Status replace_private_file(std::string_view path, std::string_view text) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail("missing state parent");
  // A path like "/x" has its slash at 0, so its directory is "/".
  const std::string dir(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  std::string temp;
  platform::UniqueFd fd;
  // O_EXCL with O_NOFOLLOW fails with EEXIST on a name collision or an existing link, which moves
  // to a fresh random name; any other error stops after the first try, and at most 100 names are
  // tried.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = (dir == "/" ? std::string("/") : dir + "/") + ".tmp" + random_suffix(6);
    fd = platform::UniqueFd(platform::retry_eintr([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return fail_last_os("create temporary file in " + dir);
  Status written = platform::write_all(fd.get(), text);
  // Data reaches the disk before the rename, so a crash cannot leave the new name pointing at
  // missing contents.
  if (written && platform::full_fsync(fd.get()) != 0) written = fail_last_os("synchronize " + temp);
  fd.reset();
  const std::string target(path);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = fail_last_os("replace " + target);
  }
  // Runs after a failed write, sync or rename alike, leaving the old file untouched.
  if (!written) ::unlink(temp.c_str());
  return written;
}

Status write_receive_preferences(std::string_view path, const Preferences& preferences) {
  if (path.rfind('/') == std::string_view::npos) return fail("missing state parent");
  VEZ_TRY(std::string text, receive_preferences_to_text(preferences));
  return replace_private_file(path, text);
}

Result<std::string> receiving_name_from_host(std::string_view host) {
  // Stops at the first '.' or NUL: the buffer from default_receiving_profile is 256 bytes of
  // zero-filled storage, so the first NUL ends the host name. The result keeps at most 64 bytes,
  // and "my host.local" becomes "my-host".
  const size_t end = host.find_first_of(std::string_view(".\0", 2));
  std::string name(host.substr(0, std::min<size_t>(end, 64)));
  for (char& c : name) {
    if (!name_byte(static_cast<unsigned char>(c))) c = '-';
  }
  // Empty when the host name is empty or begins with '.'.
  if (name.empty()) return fail(std::string(kNameError));
  return name;
}

Result<Settings> default_receiving_profile() {
  const char* home = ::getenv("HOME");
  if (home == nullptr) return fail("HOME is unset");
  Settings s;
  VEZ_TRY(s.cwd, real_path(home));
  // Zero-filled so the name ends in NUL even though gethostname may leave a truncated name
  // unterminated; the whole buffer is passed on and cut at the first NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof host) != 0) return fail_last_os("read host name");
  VEZ_TRY(s.name, receiving_name_from_host(std::string_view(host, sizeof host)));
  s.version = kReceivePreferencesVersion;
  s.enabled = true;
  s.max_bytes = kDefaultReceiveMaxBytes;
  s.max_entries = kDefaultReceiveMaxEntries;
  return s;
}

Result<platform::UniqueFd> lock_receive_preferences() {
  VEZ_TRY(std::string path, receive_preferences_path());
  const std::string dir = path.substr(0, path.rfind('/'));
  VEZ_TRY(make_directories(dir));
  const std::string lock_path = dir + "/receive.lock";
  platform::UniqueFd fd(platform::retry_eintr(
      [&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd) return fail_last_os("open receive preferences lock " + lock_path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + lock_path);
  // The lock file must be a regular file owned by the effective user with no group or other
  // permission bits.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("receive preferences lock must be owned and private");
  }
  // LOCK_NB makes a second writer fail at once rather than wait; the lock lasts as long as the
  // returned descriptor stays open.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return fail("receive preferences are being changed; retry shortly");
  }
  return fd;
}

// A disabled profile serves nothing, one with no servers serves every endpoint, and otherwise the
// endpoint must equal one listed server exactly.
bool receiving_profile_applies(const Settings& settings, std::string_view endpoint) {
  if (!settings.enabled) return false;
  if (settings.servers.empty()) return true;
  for (const std::string& server : settings.servers) {
    if (server == endpoint) return true;
  }
  return false;
}

}  // namespace vez
