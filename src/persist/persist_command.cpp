/*
 * Implements the four persist runners on top of the scope, configuration and session helpers. Each
 * runner first resolves or checks the scope, then changes the persistence switch or the scope,
 * then reports through print_human_line. Output meant for scripts, the ephemeral scope path and
 * the hand-built JSON status, goes through write_stdout_line so a write failure is returned.
 * refuse_global keeps --pscope from naming the global scope in off and connect.
 */
#include "persist/persist_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "output/output.h"
#include "persist/receiving.h"
#include "persist/scope_close.h"
#include "persist/status_report.h"
#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "session/endpoint_text.h"
#include "session/persistence_scope.h"

namespace vez {
namespace {

// Whether the global scope directory exists (not following a final link).
Result<bool> global_scope_exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only a missing entry means absent; any other lstat error, such as a permission failure, is
  // returned as a failure.
  if (errno == ENOENT) return false;
  return fail_last_os("inspect global scope " + path);
}

Status refuse_global(std::string_view scope, std::string_view command) {
  // resolve_persistence_scope reports whether the path is the global scope; the message then
  // points at the command that manages that scope.
  VEZ_TRY(bool global, resolve_persistence_scope(scope));
  if (global) {
    return fail("the global persistence scope is controlled by `" + std::string(command) +
                "` without --pscope");
  }
  return {};
}

}  // namespace

Result<int> run_persist_on(const PersistOn& request) {
  if (request.ephemeral) {
    VEZ_TRY(std::string base, ensure_persist_runtime_dir());
    VEZ_TRY(std::string scope, create_ephemeral_persistence_scope(base));
    // Written raw with its error returned, so a script reading the path sees a failed write as a
    // failure.
    VEZ_TRY(write_stdout_line(scope));
    return 0;
  }
  // The scope is opened before the switch is written, so a failure here leaves the switch as it
  // was.
  VEZ_TRY(std::string scope, open_global_persistence_scope());
  VEZ_TRY(write_persistence_config(true));
  print_human_line("SSH connection persistence is on");
  print_human_line("scope: " + scope);
  return 0;
}

Result<int> run_persist_off(const PersistOff& request) {
  if (request.pscope) {
    VEZ_TRY(refuse_global(*request.pscope, "vez persist off"));
    VEZ_TRY(close_persistence_scope(*request.pscope));
    print_human_line("persistence scope closed: " + *request.pscope);
    return 0;
  }
  // The switch goes off first: a close that fails leaves it off.
  VEZ_TRY(write_persistence_config(false));
  const std::string global = global_persistence_scope_path();
  VEZ_TRY(bool exists, global_scope_exists(global));
  // Closing only an existing scope lets off succeed when no global scope was ever created.
  if (exists) VEZ_TRY(close_persistence_scope(global));
  print_human_line("SSH connection persistence is off");
  return 0;
}

Result<int> run_persist_status(const PersistStatus& request) {
  if (request.pscope) {
    VEZ_TRY(bool global, resolve_persistence_scope(*request.pscope));
    // The label comes from the path itself, so a --pscope that names the global scope is reported
    // as global.
    VEZ_TRY(
        report_persistence_status(*request.pscope, global ? "global" : "ephemeral", request.json));
    return 0;
  }
  VEZ_TRY(bool enabled, load_persistence_config());
  if (!request.json) {
    print_human_line(std::string("SSH connection persistence is ") + (enabled ? "on" : "off"));
  }
  const std::string global = global_persistence_scope_path();
  VEZ_TRY(bool exists, global_scope_exists(global));
  if (exists) {
    VEZ_TRY(report_persistence_status(global, "global", request.json));
    return 0;
  }
  if (!request.json) {
    print_human_line("connections: 0");
    return 0;
  }
  // nlohmann::json's dump throws on a string with invalid UTF-8, so the path is checked first and
  // turned into an ordinary failure.
  if (!is_valid_utf8(global)) return fail("path contains invalid UTF-8 characters");
  // Keys appear in sorted order; e.g. with the switch off this gives
  // {"connections":[],"enabled":false,"scope":"PATH"} with the path JSON-escaped.
  std::string line = std::string("{\"connections\":[],\"enabled\":") +
                     (enabled ? "true" : "false") + ",\"scope\":" + nlohmann::json(global).dump() +
                     "}";
  VEZ_TRY(write_stdout_line(line));
  return 0;
}

// Waits longer than this are cut to it: a century still fits the clock.
constexpr uint64_t kLongestReceivingWait = 100ull * 365 * 24 * 3600;

Result<int> run_persist_connect(const PersistConnect& request) {
  std::string scope;
  if (request.pscope) {
    VEZ_TRY(validate_persistence_scope(*request.pscope));
    VEZ_TRY(refuse_global(*request.pscope, "vez persist connect HOST"));
    scope = *request.pscope;
  } else {
    VEZ_TRY(scope, open_global_persistence_scope());
    // Checked only after the global scope is open; once written on, the switch stays on even if
    // connecting later fails.
    VEZ_TRY(bool enabled, load_persistence_config());
    if (!enabled) {
      VEZ_TRY(write_persistence_config(true));
      print_human_line(
          "SSH connection persistence is on (kept on if connecting fails; disable with vez "
          "persist off)");
    }
  }

  SshEndpointOptions options;
  options.host = request.host;
  options.user = request.user;
  options.port = request.port;
  options.vez_path = request.vez_path;
  options.no_bootstrap = request.no_bootstrap;
  options.pscope = scope;
  options.quiet = true;
  VEZ_TRY(RemoteEndpointSpec spec, endpoint_ssh_settings(options));

  const std::string endpoint =
      format_endpoint_text(false, request.user, request.host, request.port);
  print_human_line("Connecting to " + endpoint + "...");
  // A pooled session runs over the live master too; without one, this
  // start becomes (or joins) the master that outlives the command.
  VEZ_TRY(std::unique_ptr<RemoteSession> session,
          connect_remote_session(spec, true, false, ControlRole{}, false));

  // The timeout is capped at kLongestReceivingWait, 3,153,600,000 seconds, so even a timeout of
  // 2^64-1 still fits the clock.
  VEZ_TRY(ReceivingReadiness readiness,
          wait_for_background_receiving(spec.persistence_scope->control_path, spec,
                                        std::chrono::seconds(std::min<uint64_t>(
                                            request.timeout, kLongestReceivingWait))));
  if (!readiness.applies) {
    // The wording depends on the scope kind: an ephemeral scope never supports receiving, while
    // for the global scope receiving is switched off.
    print_human_line(endpoint + (request.pscope
                                     ? " ready; ephemeral scopes do not support receiving"
                                     : " ready; receiving is disabled"));
  } else {
    std::string names;
    for (const std::string& name : readiness.names) {
      // Names are joined as "@a, @b"; e.g. profiles work and home give "receiving as @work,
      // @home".
      names += names.empty() ? "@" : ", @";
      names += name;
    }
    print_human_line(endpoint + " ready; receiving as " + names);
  }
  session.reset();
  return 0;
}

}  // namespace vez
