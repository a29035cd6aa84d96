/*
 * Builds the strings used for ssh between peers and from the coordinator. They include display
 * endpoints, a peer ssh command line with a fixed option set, known_hosts lines, the coordinator's
 * ssh argument vector with agent forwarding chosen by mode, and a log name and shell script for
 * launching a detached coordinator. Each function builds its output from its arguments alone, with
 * no shared state.
 */
#include "session/peer_ssh.h"

#include <fmt/format.h>

#include "base/shell_words.h"
#include "base/text.h"
#include "session/endpoint_spec.h"

namespace vez {
namespace {

// Both are in seconds. The ready wait bounds the polling for the ready file, and the terminate
// wait bounds each wait after TERM and after KILL.
constexpr int kDetachTerminateWait = 5;
constexpr int kDetachReadyWait = 30;

}  // namespace

std::string format_remote_peer_endpoint(std::string_view host, std::optional<std::string_view> user,
                                        std::optional<uint16_t> port,
                                        std::optional<std::string_view> user_override,
                                        std::optional<std::string_view> host_override) {
  std::string h(host_override ? *host_override : host);
  // A colon marks an IPv6 literal, which is bracketed so the port suffix stays unambiguous. For
  // example, "::1" with port 2222 gives "[::1]:2222".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  std::optional<std::string_view> u = user_override ? user_override : user;
  std::string out = u ? fmt::format("{}@{}", *u, h) : h;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string build_peer_ssh_command(uint16_t port, const std::vector<std::string>& host_key_algorithms) {
  std::string algorithms;
  for (const std::string& a : host_key_algorithms) {
    if (!algorithms.empty()) algorithms += ",";
    algorithms += a;
  }
  // -F /dev/null keeps user configuration out. -a, -x and -k turn off agent forwarding, X11
  // forwarding and GSSAPI delegation, and -T requests no terminal.
  std::vector<std::string> words = {"ssh", "-F", "/dev/null", "-a", "-x", "-k", "-T"};
  // Keys come only from the agent named by SSH_AUTH_SOCK, since key files, certificates and
  // PKCS#11 are off. The escaped braces produce a literal ${NAME}, which ssh expands from its
  // environment to find the known_hosts file.
  const std::vector<std::string> options = {
      "IdentityAgent=SSH_AUTH_SOCK",
      "IdentitiesOnly=no",
      "IdentityFile=none",
      "CertificateFile=none",
      "PKCS11Provider=none",
      "PubkeyAuthentication=host-bound",
      "PreferredAuthentications=publickey",
      "BatchMode=yes",
      "ControlMaster=no",
      "ControlPath=none",
      "ClearAllForwardings=yes",
      "PermitLocalCommand=no",
      "ProxyJump=none",
      "ProxyCommand=none",
      // The peer's host key is checked here against the keys this
      // machine trusts, not only by the broker's session-bind: a server
      // that accepts "none" authentication never asks for a signature.
      "StrictHostKeyChecking=yes",
      "LogLevel=ERROR",
      fmt::format("UserKnownHostsFile=${{{}}}", kPeerKnownHostsVariable),
      "GlobalKnownHostsFile=/dev/null",
      "UpdateHostKeys=no",
      "HostKeyAlgorithms=" + algorithms,
  };
  for (const std::string& o : options) {
    words.push_back("-o");
    words.push_back(o);
  }
  words.push_back("-p");
  words.push_back(std::to_string(port));
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    // Every word is shell-quoted because the result is a single command string.
    out += quote_shell_word(w);
  }
  return out;
}

std::string known_hosts_lookup_name(std::string_view host, uint16_t port) {
  // Port 22 uses the bare host; any other port uses the known_hosts form. For example, host "h"
  // with port 2200 gives "[h]:2200".
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

std::string peer_known_hosts_text(std::string_view lookup_name,
                                  const std::vector<std::string>& key_texts) {
  std::string out;
  for (const std::string& k : key_texts) out += fmt::format("{} {}\n", lookup_name, k);
  return out;
}

std::vector<std::string> build_coordinator_ssh_command(const std::vector<std::string>& rsh_words,
                                                       std::optional<std::string_view> user,
                                                       std::optional<uint16_t> port,
                                                       std::string_view host,
                                                       std::string_view remote_command,
                                                       const AgentForwardingMode& mode) {
  // With no rsh words given, plain "ssh" is used.
  std::vector<std::string> out = rsh_words.empty() ? std::vector<std::string>{"ssh"} : rsh_words;
  // Only a program whose name ends in "ssh" gets the forwarding flags, -p and "--". Any other
  // program gets just -l for the user, and the port is dropped.
  if (out.front().ends_with("ssh")) {
    using Kind = AgentForwardingMode::Kind;
    switch (mode.kind) {
      case Kind::kUnchanged:
        break;
      case Kind::kDisabled:
        out.push_back("-a");
        break;
      case Kind::kFullAgent:
        out.push_back("-A");
        break;
      case Kind::kBrokered:
        for (const std::string& w : std::vector<std::string>{
                 "-o", "IdentityAgent=" + mode.identity_agent, "-o",
                 "ForwardAgent=" + mode.forward_agent, "-o", "ControlMaster=no", "-o",
                 "ControlPath=none", "-o", "ClearAllForwardings=yes", "-x", "-k", "-T", "-o",
                 "PermitLocalCommand=no"}) {
          out.push_back(w);
        }
        break;
    }
    if (user) {
      out.push_back("-l");
      out.push_back(std::string(*user));
    }
    if (port) {
      out.push_back("-p");
      out.push_back(std::to_string(*port));
    }
    // "--" ends the options, so a host beginning with "-" is not parsed as one.
    out.push_back("--");
  } else if (user) {
    out.push_back("-l");
    out.push_back(std::string(*user));
  }
  out.push_back(std::string(host));
  out.push_back(std::string(remote_command));
  return out;
}

std::string detach_log_name(std::string_view first_source_path) {
  std::string_view p = first_source_path;
  // One trailing slash is dropped and the last component is kept. For example, "/data/photos/"
  // gives "photos".
  if (p.ends_with('/')) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  std::string decoded = utf8_lossy(p);
  std::string name;
  // Characters, not bytes: a multi-byte character becomes one "_".
  for (size_t i = 0; i < decoded.size();) {
    unsigned char c = static_cast<unsigned char>(decoded[i]);
    // The lead byte gives the character's length, and only one-byte characters from the allowed
    // set are kept.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool ok = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.');
    name.push_back(ok ? static_cast<char>(c) : '_');
    i += len;
  }
  // Leading and trailing dots are trimmed, and an empty or all-dot name becomes "vez". For
  // example, "..a.b." gives "a.b".
  size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return "vez";
  size_t end = name.find_last_not_of('.');
  name = name.substr(start, end - start + 1);
  return name.empty() ? "vez" : name;
}

// The script creates ~/.vez and checks for /bin/kill and for setsid or perl. It starts the command
// in a new session logging to a timestamped file, then polls every second. When the ready file
// appears it prints the log path and exits 0. If the child dies, it copies the log to stderr and
// exits with the child's status. On timeout it sends TERM to the group, then KILL, waiting a
// bounded time after each, and reports failure.
std::string detach_launch_script(std::string_view log_name, std::string_view remote_command) {
  // Placeholders: {0} is the log name, {1} the terminate wait, {2} the quoted command, and {3} the
  // ready wait.
  return fmt::format(
      "mkdir -p \"$HOME/.vez\" || exit 1; "
      "if [ ! -x /bin/kill ]; then echo 'vez: detached launch requires /bin/kill for "
      "process-group cleanup' >&2; exit 1; fi; "
      "if command -v setsid >/dev/null 2>&1; then vez_new_session=setsid; "
      "elif command -v perl >/dev/null 2>&1; then vez_new_session=perl; "
      "else echo 'vez: detached launch requires setsid or perl to start a new session' >&2; "
      "exit 1; fi; "
      "log=\"$HOME/.vez/{0}-$(date +%Y%m%d-%H%M%S)-$$.log\"; ready=\"$log.ready\"; "
      "rm -f \"$ready\"; export VEZ_INTERNAL_DETACH_READY=\"$ready\"; "
      // A simple command started with "&" is exec'd in the child, so $! is
      // the new session's leader and its process group.
      "if [ \"$vez_new_session\" = setsid ]; then "
      "setsid nohup sh -c {2} >\"$log\" 2>&1 </dev/null & "
      "else perl -MPOSIX -e 'POSIX::setsid() or die \"setsid: $!\"; exec @ARGV or die "
      "\"exec: $!\"' nohup sh -c {2} >\"$log\" 2>&1 </dev/null & fi; "
      "pid=$!; i=0; "
      "while [ $i -lt {3} ]; do "
      "if [ -e \"$ready\" ]; then rm -f \"$ready\"; echo \"$log\"; exit 0; fi; "
      "if ! /bin/kill -0 \"$pid\" 2>/dev/null; then wait \"$pid\"; st=$?; cat \"$log\" >&2; "
      "exit $st; fi; "
      "sleep 1; i=$((i+1)); done; "
      "/bin/kill -TERM -- -\"$pid\" 2>/dev/null; i=0; "
      "while [ $i -lt {1} ] && /bin/kill -0 -- -\"$pid\" 2>/dev/null; do sleep 1; i=$((i+1)); "
      "done; "
      "/bin/kill -KILL -- -\"$pid\" 2>/dev/null; wait \"$pid\" 2>/dev/null; i=0; "
      "while [ $i -lt {1} ] && /bin/kill -0 -- -\"$pid\" 2>/dev/null; do sleep 1; i=$((i+1)); "
      "done; "
      "if /bin/kill -0 -- -\"$pid\" 2>/dev/null; then rm -f \"$ready\"; cat \"$log\" >&2; "
      "echo 'vez: could not terminate timed-out detached coordinator process group' >&2; "
      "exit 1; fi; "
      "rm -f \"$ready\"; cat \"$log\" >&2; "
      "echo 'vez: detached coordinator did not become ready within {3} seconds' >&2; exit 1",
      log_name, kDetachTerminateWait, quote_shell_word(remote_command), kDetachReadyWait);
}

}  // namespace vez
