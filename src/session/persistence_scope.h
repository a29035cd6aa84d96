// Where an SSH endpoint's ControlMaster socket lives, and the checks every
// persistence scope passes.
//
// The persistence switch (persistence.json in the configuration directory)
// says whether commands without --pscope keep their masters in the global
// scope, R/vez-persist-EUID/global; ephemeral scopes "scope-XXXXXX" sit
// beside it. Scopes are made and recorded in without locks: directories and
// markers that already exist are accepted, records are created by
// no-replace renames, and the switch is replaced by rename.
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
#include <vector>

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

// The runtime base joined with "global". Touches nothing.
std::string global_persistence_scope_path();

// The runtime base after creating it (mode 0700) or narrowing its mode.
// Fails on OpenSSH expansion syntax in it, or as open_persistence_directory.
Result<std::string> ensure_persist_runtime_dir();

// Makes `scope` a scope: checks that every socket path in it will fit,
// creates the directory (or narrows its mode), creates the marker unless it
// exists ("create scope marker {}"), then validates. Safe to run from
// several processes at once.
Status initialize_persistence_scope(std::string_view scope);

// A new ephemeral scope "scope-XXXXXX" (six random letters or digits, never
// an existing name) in the runtime base `base`, initialized. On failure
// nothing of it is left ("create persistence scope in {}", or the
// initialization's error). A path holding a newline cannot be printed for
// --pscope: the scope is removed again and the result is "persistence scope
// path contains a newline and cannot be returned safely".
Result<std::string> create_ephemeral_persistence_scope(std::string_view base);

// The global scope, created and initialized when missing.
Result<std::string> open_global_persistence_scope();

// Whether `scope` names the global scope, both paths resolved. False while
// the global scope does not exist; "resolve persistence scope {}" when
// `scope` cannot be resolved.
Result<bool> resolve_persistence_scope(std::string_view scope);

// The persistence switch: persistence.json in $XDG_CONFIG_HOME/vez, else
// $HOME/.config/vez (empty variables count as unset); none without either.
std::optional<std::string> persistence_config_path();

// Whether the switch is on. No file (or no configuration directory) is
// off. The file is read without following links and must be a regular file
// of the effective user that group and others cannot write. Accepts
// {"enabled":BOOL} or [BOOL], nothing more.
Result<bool> load_persistence_config();

// Replaces persistence.json atomically (a synced temporary file renamed
// over it) with the pretty form "{\n  \"enabled\": true\n}\n". A failure
// leaves the old file as it was.
Status write_persistence_config(bool enabled);

// True for "cm-" and 16 hexadecimal digits of either case.
bool is_endpoint_key(std::string_view name);

// [user@]host[:port], the host in brackets when it holds a colon.
std::string format_endpoint_record(const EndpointRecord& record);

struct ScopeEndpoint {
  std::string key;
  EndpointRecord record;
};

// The endpoint records of a valid scope (files "KEY.json"), each checked
// against its name ("endpoint record {} does not match its recorded
// endpoint {}"), sorted by endpoint text.
Result<std::vector<ScopeEndpoint>> read_scope_endpoint_records(std::string_view scope);

// The refusal met while `scope` holds its closing marker. A close that was
// interrupted (killed, or refused part way) leaves the marker behind, and
// only running the close again finishes it, so the text names the command
// that does: "persistence scope is closing; unless vez persist off is still
// running, run vez persist off again to finish closing it (then vez persist
// on)", with "--pscope PATH" and without the last part for a scope other
// than the global one.
Error scope_closing_error(std::string_view scope);

// Records the endpoint in the scope (its record file K.json, created once,
// never rewritten) and returns its settings: socket path scope/K,
// ControlPersist "yes" for the global scope, "300" for any other,
// persistent. A dead socket left at the path is removed; a live one stays.
// A closing scope is refused (scope_closing_error).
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

// `n` random letters and digits, each as likely as the others: the
// suffix of a new scope or temporary file name.
std::string random_suffix(size_t n);

}  // namespace vez
