/*
 * Builds the ssh command line for a remote endpoint and the single remote command string that
 * starts the helper there. push_ssh_options picks the connection-sharing options from the mode and
 * the spec's persistence scope, then appends the cipher list, login, port, "--" and host.
 * format_remote_command chooses between an explicit helper path, the managed-helper launcher and a
 * bare "vez"; build_destination_ssh_command and build_session_pool_target combine the two.
 * helper_arguments reads the worker ticket from the endpoint's shared session state under its
 * mutex, so a restricted worker's arguments depend on what an earlier control handshake recorded.
 */
#include "session/ssh_command.h"

#include <unistd.h>

#include "base/mutex.h"
#include "base/shell_words.h"
#include "wire/frame.h"

namespace vez {
namespace {

// Each option is added as two words, "-o" and then the option itself.
void push_option(std::vector<std::string>& argv, std::string option) {
  argv.emplace_back("-o");
  argv.push_back(std::move(option));
}

// Every word is quoted on its own and the results are separated by single spaces; an empty list
// yields an empty string.
std::string join_quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += quote_shell_word(w);
  }
  return out;
}

// Any route other than a named-destination route counts as a restricted-receiver grant; a spec
// with no route has no grant.
bool has_restricted_grant(const RemoteEndpointSpec& spec) {
  return spec.route && !is_named_route(*spec.route);
}

}  // namespace

bool is_named_route(std::string_view route) { return route.starts_with("named-v2:"); }

std::vector<std::string> push_ssh_options(const RemoteEndpointSpec& spec, ControlMasterMode mode,
                                          bool debug) {
  // Works on a copy of the configured ssh words. Its first word decides the program, so
  // spec.ssh_command must not be empty.
  std::vector<std::string> argv = spec.ssh_command;
  // A non-OpenSSH program gets no -o, -S, cipher, port or "--" words: just the login and the host.
  if (!is_openssh_program(spec.ssh_command.front())) {
    if (spec.user) {
      argv.emplace_back("-l");
      argv.push_back(*spec.user);
    }
    argv.push_back(spec.host);
    return argv;
  }
  const PersistenceScope* scope = spec.persistence_scope.get();
  // Debug mode adds -v only for an unrouted endpoint that is not a persistent master.
  if (debug && !spec.route && !(scope && scope->persistent)) argv.emplace_back("-v");

  // Without a scope there is no socket path to share, so every mode falls back to an unshared
  // connection.
  if (mode == ControlMasterMode::kIndependent || !scope) {
    push_option(argv, "ControlMaster=no");
    push_option(argv, "ControlPath=none");
  } else if (mode == ControlMasterMode::kMaster && scope->persistent) {
    push_option(argv, "ControlMaster=auto");
    argv.emplace_back("-S");
    // escape_ssh_percent is applied so ssh does not expand % sequences in the socket path.
    argv.push_back(escape_ssh_percent(scope->control_path));
    push_option(argv, "ControlPersist=" + scope->control_persist);
    push_option(argv, "ServerAliveInterval=15");
    push_option(argv, "ServerAliveCountMax=3");
  } else if (mode == ControlMasterMode::kMaster) {
    // A stale socket of an earlier master would make ssh refuse to listen.
    ::unlink(scope->control_path.c_str());
    push_option(argv, "ControlMaster=yes");
    argv.emplace_back("-S");
    argv.push_back(escape_ssh_percent(scope->control_path));
    push_option(argv, "ControlPersist=no");
  } else {
    push_option(argv, "ControlMaster=no");
    argv.emplace_back("-S");
    argv.push_back(escape_ssh_percent(scope->control_path));
    push_option(argv, "ControlPersist=no");
  }
  push_option(argv, std::string(kSshCipherOption));
  if (spec.user) {
    argv.emplace_back("-l");
    argv.push_back(*spec.user);
  }
  if (spec.port) {
    argv.emplace_back("-p");
    argv.push_back(std::to_string(*spec.port));
  }
  // "--" ends ssh's option parsing, so a host beginning with '-' is still read as the destination.
  argv.emplace_back("--");
  argv.push_back(spec.host);
  return argv;
}

Result<std::vector<std::string>> helper_arguments(const RemoteEndpointSpec& spec, bool worker) {
  std::vector<std::string> args{"--server"};
  // Without a restricted grant, control and worker sessions alike get only --server.
  if (!has_restricted_grant(spec)) return args;
  if (!worker) {
    args.push_back("--restricted-grant=" + *spec.route);
    return args;
  }
  // The ticket is read under the session-state mutex because the shared state is also written
  // under that lock. A restricted worker spec must therefore carry session_state.
  EndpointSessionState& state = *spec.session_state;
  MutexLock lock(state.mutex);
  switch (state.worker_ticket) {
    case EndpointSessionState::WorkerTicket::kGranted:
      args.push_back("--restricted-worker=" + state.worker_ticket_text);
      return args;
    case EndpointSessionState::WorkerTicket::kRefused:
      return fail(Error(state.worker_ticket_text)
                      .context("restricted SSH data transport is unavailable"));
    // Having no ticket yet and an unknown answer both fall through to the enrollment error below.
    case EndpointSessionState::WorkerTicket::kNone:
    case EndpointSessionState::WorkerTicket::kUnknown:
      break;
  }
  return fail("restricted receiver did not authorize SSH workers; refresh its enrollment");
}

std::string format_remote_command(const RemoteEndpointSpec& spec,
                                  const std::vector<std::string>& arguments) {
  // An explicit helper path takes precedence over the managed launcher. A restricted grant skips
  // both and always runs "vez".
  if (!has_restricted_grant(spec)) {
    if (spec.helper_path) return quote_shell_word(*spec.helper_path) + " " + join_quoted(arguments);
    if (spec.managed_helper) return remote_helper_launcher_command(arguments);
  }
  return "vez " + join_quoted(arguments);
}

std::vector<std::string> build_destination_ssh_command(const RemoteEndpointSpec& spec,
                                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = push_ssh_options(spec, ControlMasterMode::kIndependent, false);
  argv.push_back(format_remote_command(spec, arguments));
  return argv;
}

SessionPoolTarget build_session_pool_target(const RemoteEndpointSpec& spec) {
  // The program is always built from the --server arguments, so specs with equal host, user, port
  // and remote command produce equal targets.
  return SessionPoolTarget{spec.host, format_remote_command(spec, {"--server"}), spec.user,
                           spec.port};
}

std::string remote_helper_launcher_command(const std::vector<std::string>& arguments) {
  // The cache directory is named after this build's identity, so a cached helper from a different
  // build is never used.
  const std::string helper_dir = std::string(kBuildIdentity) + "-release";
  const std::string script =
      "case \"$(uname -s):$(uname -m)\" in\n"
      "Linux:x86_64) target=linux-x86_64 ;;\n"
      "Linux:aarch64|Linux:arm64) target=linux-aarch64 ;;\n"
      "Darwin:x86_64) target=macos-x86_64 ;;\n"
      "Darwin:arm64|Darwin:aarch64) target=macos-arm64 ;;\n"
      "*) exit 125 ;;\n"
      "esac\n"
      "program=\"$HOME/.cache/vez/helpers/" +
      helper_dir +
      "/$target/vez\"\n"
      "[ -x \"$program\" ] || exit 125\n"
      "exec \"$program\" \"$@\"";
  // The script is passed to sh -c as one quoted word. The following word "vez" becomes $0 and the
  // arguments become $1 onward, which exec forwards as "$@".
  return "sh -c " + quote_shell_word(script) + " vez " + join_quoted(arguments);
}

}  // namespace vez
