/*
 * Writes and reads the records of an endpoint's background receiver: the service spec kept in
 * BASE.recv-json, the control request sent over BASE.recv and the status reply. Every record is
 * emitted through one JsonWriter, and the shared helpers write_state, write_summary and
 * write_profile keep the nested and standalone forms identical. It also derives the control paths
 * and the scope from an endpoint base, and takes the exclusive BASE.recv-lock after checking who
 * owns it. It folds a receiver's per-profile connections into one summary state. No function keeps
 * state between calls; the flock lasts as long as the returned descriptor stays open.
 */
#include "persist/receiving_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json_reader.h"
#include "base/version.h"
#include "destination/json_writer.h"
#include "fsops/private_state.h"
#include "persist/receive_profiles.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

// The reader's member table for ServiceSpec. Its keys match those that encode_service_spec writes,
// so a record written here reads back into the same fields.
constexpr json::Member kServiceSpecMembers[] = {
    json::member<&ServiceSpec::version>("version"),
    json::member<&ServiceSpec::identity>("identity"),
    json::member<&ServiceSpec::endpoint>("endpoint"),
    json::member<&ServiceSpec::program>("program"),
};
constexpr json::RecordSpec kServiceSpec{"struct ServiceSpec", json::kClosed, kServiceSpecMembers};

// An absent value is written as JSON null rather than omitted, so the key is always present.
void write_optional_u32(destination::JsonWriter& w, const std::optional<uint32_t>& v) {
  if (v) {
    w.unsigned_number(*v);
  } else {
    w.null();
  }
}

// Emits {"phase","error","ssh_pid"}. The top-level status, each profile and
// encode_connection_state all use this one form.
void write_state(destination::JsonWriter& w, const destination::ConnectionState& s) {
  w.begin_object();
  w.key("phase").string(s.phase);
  w.key("error").optional_string(s.error);
  w.key("ssh_pid");
  write_optional_u32(w, s.ssh_pid);
  w.end_object();
}

// The details variant decides the extra keys. Storage and command details add a "kind" member,
// while copy details add none, so a summary without "kind" is a copy. For example, a command with
// argv ["ls"] adds "kind":"command", "argv":["ls"], "cwd" and "permission".
void write_summary(destination::JsonWriter& w, const destination::Summary& s) {
  w.begin_object();
  w.key("id").string(s.id);
  w.key("from").string(s.from);
  w.key("expires_at").unsigned_number(s.expires_at);
  w.key("notification").string(s.notification);
  if (const auto* storage = std::get_if<destination::StorageDetails>(&s.details)) {
    w.key("kind").string("storage");
    w.key("description").string(storage->description);
  } else if (const auto* command = std::get_if<destination::CommandDetails>(&s.details)) {
    w.key("kind").string("command");
    w.key("argv").begin_array();
    for (const std::string& arg : command->argv) w.string(arg);
    w.end_array();
    w.key("cwd").string(command->cwd);
    w.key("permission").string(command->permission);
  } else {
    const auto& copy = std::get<destination::CopyDetails>(s.details);
    w.key("destination").string(copy.destination);
    w.key("permission").string(copy.permission);
    w.key("max_bytes").unsigned_number(copy.max_bytes);
    w.key("max_entries").unsigned_number(copy.max_entries);
    w.key("max_delete").unsigned_number(copy.max_delete);
    w.key("preserve_permissions").boolean(copy.preserve_permissions);
  }
  w.end_object();
}

// The settings are serialized before anything reaches the writer, so a failure returns without
// leaving a half-open object in the output. The settings text is then inserted as it is through
// raw.
Status write_profile(destination::JsonWriter& w, const destination::ProfileStatus& p) {
  VEZ_TRY(std::string settings, receive_settings_to_json(p.settings));
  w.begin_object();
  w.key("settings").raw(settings);
  w.key("connection");
  write_state(w, p.connection);
  w.key("pending").begin_array();
  for (const destination::Summary& s : p.pending) write_summary(w, s);
  w.end_array();
  w.end_object();
  return {};
}

}  // namespace

// Selected by overload on the pointer type, which ties ServiceSpec to kServiceSpec for the JSON
// reader.
const json::RecordSpec& json_record_spec(const ServiceSpec*) { return kServiceSpec; }

// Examples: "/run/v/abc" gives "/run/v", "/abc" gives "/", and "abc" gives none. A base ending in
// "dir/" yields "dir".
std::optional<std::string> receiving_scope_of(std::string_view base) {
  const size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(base.substr(0, slash));
}

// Any entry at the marker name counts, whatever its type. A stat failure for any reason, including
// denied access, reads as not closing.
bool receiving_scope_closing(const std::string& scope) {
  struct stat st;
  return ::stat((scope + "/" + std::string(kScopeClosingName)).c_str(), &st) == 0;
}

std::string receive_control_path(std::string_view base, std::string_view suffix) {
  return std::string(base) + std::string(suffix);
}

Result<std::optional<platform::UniqueFd>> try_lock_background_receiving(std::string_view base,
                                                                        bool create) {
  const std::string path = receive_control_path(base, ".recv-lock");
  // O_NOFOLLOW refuses a symlink at the lock path. Without `create`, a missing file fails the open
  // and that error is returned as it is.
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  platform::UniqueFd fd(platform::retry_eintr([&] { return ::open(path.c_str(), flags, 0600); }));
  if (!fd) return fail_last_os("open background receiving lock " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect " + path);
  // The checks run on the opened descriptor, so they concern the very file that gets locked. It
  // must be a regular file owned by the effective user with no group or other bits; mode 0644, for
  // instance, fails.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("background receiving lock must be owned and private");
  }
  // The lock is non-blocking: EWOULDBLOCK means someone else holds it, and that is reported as an
  // empty optional rather than an error.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<platform::UniqueFd>();
    return fail_last_os("lock " + path);
  }
  return std::optional<platform::UniqueFd>(std::move(fd));
}

// Retries every 10 ms until kReceiverLockGrace (250 ms) runs out. Returns the lock as soon as it
// is taken, and an empty optional at the deadline or as soon as BASE.recv accepts a connection.
// Any error from try_lock_background_receiving is returned at once.
Result<std::optional<platform::UniqueFd>> take_background_receiving_lock(
    std::string_view base, const destination::Clock& clock) {
  constexpr std::chrono::milliseconds kRetry{10};
  const destination::MonotonicTime until = clock.now() + kReceiverLockGrace;
  for (;;) {
    VEZ_TRY(std::optional<platform::UniqueFd> lock, try_lock_background_receiving(base, true));
    if (lock || clock.now() >= until) return lock;
    // A receiver that runs answers on its control socket (the connection,
    // closed unused, is one it drops): no probe to wait out.
    if (platform::connect_unix_socket(receive_control_path(base, ".recv"))) return lock;
    clock.sleep_for(kRetry);
  }
}

// The port is written as null when absent and the user through optional_string, so every key of
// kServiceSpec is present.
std::string encode_service_spec(const ServiceSpec& spec) {
  std::string out;
  destination::JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(spec.version);
  w.key("identity").string(spec.identity);
  w.key("endpoint").begin_object();
  w.key("user").optional_string(spec.endpoint.user);
  w.key("host").string(spec.endpoint.host);
  w.key("port");
  if (spec.endpoint.port) {
    w.unsigned_number(*spec.endpoint.port);
  } else {
    w.null();
  }
  w.end_object();
  w.key("program").string(spec.program);
  w.end_object();
  return out;
}

Status write_service_spec(std::string_view path, const ServiceSpec& spec) {
  // A trailing newline is appended to the single-line JSON.
  return replace_private_file(path, encode_service_spec(spec) + "\n");
}

Result<ServiceSpec> service_spec_from_text(std::string_view text) {
  VEZ_TRY(ServiceSpec spec, json::read_text<ServiceSpec>(text));
  // Both the version and the build identity must match this binary; either mismatch gives the same
  // message.
  if (spec.version != kServiceSpecVersion || spec.identity != kBuildIdentity) {
    return fail(
        "background receiving build changed; connect to the server with the current vez build "
        "to restart it");
  }
  return spec;
}

Result<ServiceSpec> read_background_receiving_endpoint(std::string_view base) {
  // The read is capped at kServiceSpecMaxBytes (64 KiB).
  VEZ_TRY(std::string text,
          read_private_file_by_path(receive_control_path(base, ".recv-json"),
                                    "background receiving endpoint", kServiceSpecMaxBytes));
  return service_spec_from_text(text);
}

std::string encode_receive_control_request(const destination::LocalRequest& request) {
  std::string out;
  destination::JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(request.version);
  w.key("stop").boolean(request.stop);
  // "decision" appears only when a decision is given, and "kind" only for the command and storage
  // kinds; any other kind writes no "kind". "retry" is written only when it is set.
  if (request.decision) {
    const destination::Decision& d = *request.decision;
    w.key("decision").begin_object();
    w.key("id").string(d.id);
    w.key("allow").boolean(d.allow);
    if (d.kind == destination::DecisionKind::kCommand) w.key("kind").string("command");
    if (d.kind == destination::DecisionKind::kStorage) w.key("kind").string("storage");
    w.end_object();
  }
  if (request.retry) w.key("retry").boolean(true);
  w.end_object();
  return out;
}

std::string encode_connection_state(const destination::ConnectionState& state) {
  std::string out;
  destination::JsonWriter w(out);
  write_state(w, state);
  return out;
}

std::string encode_pending_approval(const destination::Summary& summary) {
  std::string out;
  destination::JsonWriter w(out);
  write_summary(w, summary);
  return out;
}

// Fails only when the profile's settings fail to serialize.
Result<std::string> encode_profile_status(const destination::ProfileStatus& status) {
  std::string out;
  destination::JsonWriter w(out);
  VEZ_TRY(write_profile(w, status));
  return out;
}

Result<std::string> encode_receiving_status(const destination::ReceiveStatus& s) {
  std::string out;
  destination::JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(s.version);
  w.key("identity").string(s.identity);
  w.key("pid").unsigned_number(s.pid);
  w.key("endpoint").string(s.endpoint);
  w.key("name").string(s.name);
  w.key("connection");
  write_state(w, s.connection);
  w.key("pending").begin_array();
  for (const destination::Summary& p : s.pending) write_summary(w, p);
  w.end_array();
  w.key("decision_error").optional_string(s.decision_error);
  w.key("profiles").begin_array();
  // One profile whose settings fail aborts the whole encoding, and the partly written `out` is
  // dropped.
  for (const destination::ProfileStatus& p : s.profiles) VEZ_TRY(write_profile(w, p));
  w.end_array();
  w.end_object();
  return out;
}

// The name is always the first profile's, whichever state is chosen. For example, phases [online,
// connecting, failed] pick the failed one, [online, connecting] pick connecting, and [online,
// online] pick the first. An empty list gives an empty name with phase "disabled".
ReceivingSummary aggregate_receiving_connection(
    const std::vector<destination::ProfileStatus>& profiles) {
  ReceivingSummary out;
  if (profiles.empty()) {
    out.connection.phase = "disabled";
    return out;
  }
  out.name = profiles.front().settings.name;
  const destination::ProfileStatus* chosen = nullptr;
  for (const auto& p : profiles) {
    if (p.connection.phase == "failed") {
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& p : profiles) {
      if (p.connection.phase != "online") {
        chosen = &p;
        break;
      }
    }
  }
  out.connection = (chosen != nullptr ? chosen : &profiles.front())->connection;
  return out;
}

// Only identity, pid, endpoint and phase are set; version keeps its default, and name, pending and
// profiles stay empty.
destination::ReceiveStatus inactive_receiving_status(const ServiceSpec& spec) {
  destination::ReceiveStatus status;
  status.identity = spec.identity;
  status.pid = 0;
  status.endpoint = format_endpoint_record(spec.endpoint);
  status.connection.phase = "inactive";
  return status;
}

}  // namespace vez
