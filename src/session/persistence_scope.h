// Where an SSH endpoint's ControlMaster socket lives, and the checks every
// persistence scope passes.
//
// A persistence scope is a private directory (a real directory owned by the
// effective user, mode 0700) holding the marker file ".vez-persistence"
// whose whole content is "vez persistence scope\n". Inside it, an endpoint
// with key K (endpoint_key) owns the control socket K, its record K.json and
// the session pool's K.pool and K.pool.lock. When no scope applies, each
// remote side of a command gets a private control directory "vez-ssh-XXXXXX"
// in the system temporary directory, holding only "socket"; it is removed
// when the last PersistenceScope that owns it goes away.
//
// Failures carry the texts below with the path they concern; failed system
// calls carry their OS error as the cause. The scope flags are atomics that
// any thread may read and write without a lock; everything else in a
// PersistenceScope is fixed once it is made.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez {
namespace json {
struct RecordSpec;
}

inline constexpr std::string_view kScopeMarkerName = ".vez-persistence";
inline constexpr std::string_view kScopeMarkerContent = "vez persistence scope\n";
inline constexpr std::string_view kScopeClosingName = ".vez-persistence-closing";
// The longest control socket path OpenSSH can bind with its temporary
// suffix.
inline constexpr size_t kMaxControlSocketPath = 86;

// The control-socket settings of one endpoint.
struct PersistenceScope {
  PersistenceScope() = default;
  ~PersistenceScope();
  PersistenceScope(const PersistenceScope&) = delete;
  PersistenceScope& operator=(const PersistenceScope&) = delete;

  std::string control_path;     // the ControlMaster socket
  std::string control_persist;  // written after "ControlPersist="
  bool persistent = false;      // a scope (a long-lived master and a session pool)
  bool global = false;          // the global scope
  bool background_receiving = false;
  // Later worker sessions join the master on control_path.
  std::atomic<bool> multiplex_workers{false};
  // The master refused a multiplexed session; workers connect on their own.
  std::atomic<bool> multiplexing_rejected{false};
  // The private control directory this scope owns and removes, if any,
  // with the lock that marks it as ours while we live (released after the
  // removal) and whether SIGINT and SIGTERM remove it too.
  std::string private_directory;
  platform::UniqueFd private_directory_lock;
  bool signal_cleanup = false;
};

// Every "%" doubled, for OpenSSH options that expand "%" tokens.
std::string escape_ssh_percent(std::string_view path);

// A control socket path may not begin with "~" nor contain "${" ("SSH
// control path {} contains OpenSSH expansion syntax; it may not begin with
// `~` or contain `${`") and may be at most 86 bytes ("SSH control socket
// path {} is too long (maximum 86 bytes, including room for OpenSSH's
// temporary suffix); use a shorter XDG_RUNTIME_DIR or persistence scope").
Status check_control_socket_path(std::string_view path);

// Opens a private persistence directory (O_NOFOLLOW, close-on-exec) and
// checks it: owned by the effective user, a directory, no group or other
// permission bits. `create` makes the last component (mode 0700) first;
// `repair` narrows a wider mode to 0700 instead of refusing it.
Result<platform::UniqueFd> open_persistence_directory(std::string_view path, bool create,
                                                      bool repair);

// Succeeds when `path` is a persistence scope (see above); otherwise fails
// with its own message ("open persistence scope marker {} (is this a path
// printed by `vez persist on --ephemeral`?)", "persistence scope marker {}
// must be a regular file owned by the current user", "invalid persistence
// scope marker {}", or a directory refusal).
Status validate_persistence_scope(std::string_view path);

// "cm-" and 16 lowercase hex digits: the first 8 bytes of SHA-256 over the
// user, "@", the host and, with a port, ":" and the port as 2 bytes
// big-endian.
std::string endpoint_key(const std::optional<std::string>& user, std::string_view host,
                         std::optional<uint16_t> port);

// One SSH endpoint as a scope records it (K.json): compact JSON
// {"user":..,"host":..,"port":..} and a newline, null for an absent user or
// port.
struct EndpointRecord {
  std::optional<std::string> user;
  std::string host;
  std::optional<uint16_t> port;

  friend bool operator==(const EndpointRecord&, const EndpointRecord&) = default;
};

const json::RecordSpec& json_record_spec(const EndpointRecord*);

// Reads a record file (O_NOFOLLOW; a regular file owned by the effective
// user). Failures: "open endpoint record {}", "endpoint record {} must be a
// regular file owned by the current user", "parse endpoint record {}".
Result<EndpointRecord> read_endpoint_record(std::string_view path);

// R/vez-persist-EUID, R being $XDG_RUNTIME_DIR (when not empty) or /tmp.
std::string persist_runtime_dir();

// Records the endpoint in the scope (its record file K.json, created once,
// never rewritten) and returns its settings: socket path scope/K,
// ControlPersist "yes" for the global scope, "300" for any other,
// persistent. A dead socket left at the path is removed; a live one stays.
Result<std::shared_ptr<PersistenceScope>> record_scope_endpoint(
    std::string_view scope, const std::optional<std::string>& user, std::string_view host,
    std::optional<uint16_t> port);

// A new private control directory ($TMPDIR or /tmp, "vez-ssh-XXXXXX", mode
// 0700; platform/private_temp_dir.h, so the leftovers of killed runs are
// swept first) and its settings: socket path DIR/socket, ControlPersist
// "no", not persistent. SIGINT and SIGTERM remove it. Fails with "create private SSH control
// directory" over the cause, or the socket path check (the directory is then removed).
Result<std::shared_ptr<PersistenceScope>> create_private_ssh_control_dir();

// True when something accepts connections on the Unix socket at `path`.
bool control_socket_accepts(std::string_view path);

}  // namespace vez
