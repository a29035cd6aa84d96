/*
 * Turns a command's endpoint options into a RemoteEndpointSpec, builds the loopback endpoint, and
 * derives the program name shown for an endpoint. endpoint_ssh_settings checks the port and --rsh
 * combination first, then settles the helper path, and only then chooses where control sockets
 * live, so a rejected option never reaches the scope calls that create or record directories.
 */
#include "session/endpoint_spec.h"

#include <stdlib.h>

#include "base/text.h"
#include "session/pooled_control.h"

namespace vez {

bool is_openssh_program(std::string_view word) {
  // Only the suffix is checked: "ssh" itself (three bytes), "/usr/bin/ssh" and "autossh" all
  // qualify.
  return word.size() >= 3 && word.ends_with("ssh");
}

Result<RemoteEndpointSpec> endpoint_ssh_settings(const SshEndpointOptions& options) {
  RemoteEndpointSpec spec;
  spec.host = options.host;
  spec.user = options.user;
  spec.port = options.port;
  spec.ssh_command = options.rsh.value_or(std::vector<std::string>{"ssh"});
  // An --rsh given as an empty word list also falls back to "ssh", which keeps ssh_command
  // non-empty for every later front() call.
  if (spec.ssh_command.empty()) spec.ssh_command = {"ssh"};
  // Only a custom command is checked; with the default "ssh" any port is accepted.
  if (options.rsh && options.port && !is_openssh_program(spec.ssh_command.front())) {
    return fail(
        "an explicit endpoint SSH port requires the default ssh or an --rsh command whose "
        "executable is ssh");
  }

  spec.helper_path = options.vez_path;
  if (!spec.helper_path) {
    const char* from_environment = ::getenv("VEZ_PATH");
    // An empty VEZ_PATH counts as unset.
    if (from_environment && *from_environment) spec.helper_path = from_environment;
  }
  spec.route = options.restricted_grant;
  spec.managed_helper = !options.no_bootstrap && !options.restricted_grant && !spec.helper_path;

  // The branch order sets precedence: --rsh, then a restricted grant, then --pscope, then the
  // persistence switch.
  if (options.rsh) {
    // The user's command owns the SSH connection.
  } else if (options.restricted_grant) {
    VEZ_TRY(spec.persistence_scope, create_private_ssh_control_dir());
  } else if (options.pscope) {
    VEZ_TRY(spec.persistence_scope,
            record_scope_endpoint(*options.pscope, options.user, options.host, options.port));
  } else {
    VEZ_TRY(bool persistence_on, load_persistence_config());
    if (persistence_on) {
      VEZ_TRY(std::string global, open_global_persistence_scope());
      VEZ_TRY(spec.persistence_scope,
              record_scope_endpoint(global, options.user, options.host, options.port));
    } else {
      VEZ_TRY(spec.persistence_scope, create_private_ssh_control_dir());
    }
  }

  spec.response_queue_depth = options.pipeline_depth;
  spec.quiet = options.quiet;
  spec.pooled_session = std::make_shared<PooledSessionSlot>();
  return spec;
}

// Unlike endpoint_ssh_settings, this leaves persistence_scope, pooled_session and route unset.
RemoteEndpointSpec new_loopback_session(bool quiet) {
  RemoteEndpointSpec spec;
  spec.host = "127.0.0.1";
  spec.ssh_command = {"local"};
  spec.loopback = true;
  spec.quiet = quiet;
  spec.response_queue_depth = 4;
  return spec;
}

std::string remote_program_display_name(const RemoteEndpointSpec& spec) {
  std::string_view word = spec.ssh_command.front();
  // The last normal component: trailing slashes and "." components do not
  // count; a word without one is shown whole.
  std::string_view rest = word;
  // Example: "/usr/bin/ssh/./" loses its trailing slash, the "." component is dropped, and "ssh"
  // is returned; "/" strips to empty and "x/.." hits "..", so both show the word whole.
  while (!rest.empty()) {
    while (rest.ends_with('/')) rest.remove_suffix(1);
    size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "..") break;
    return utf8_lossy(last);
  }
  return utf8_lossy(word);
}

}  // namespace vez
