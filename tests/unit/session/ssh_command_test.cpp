/*
 * Checks how ssh command lines are built, against fixed lists of expected words. The helpers scope
 * and spec fill in a persistence scope and an endpoint spec with short defaults. The golden table
 * runs push_ssh_options over the sharing modes, debug, routes and non-ssh programs, and a separate
 * test checks its side effect on a stale control socket. The last tests cover how the remote
 * command is quoted and chosen, the destination command and pool target built from one spec, and
 * how helper arguments depend on the route and on the worker ticket held in the spec's session
 * state.
 */
#include "session/ssh_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vez {
namespace {

using Words = std::vector<std::string>;

// The cipher option that every ssh-style command in these tables carries just before user, port
// and host.
const std::string kCipher =
    "Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
    "chacha20-poly1305@openssh.com";

// A scope that is not persistent always gets ControlPersist "no", whatever persist is passed.
std::shared_ptr<PersistenceScope> scope(bool persistent, std::string path = "/s/cm-1",
                                        std::string persist = "300") {
  auto s = std::make_shared<PersistenceScope>();
  s->control_path = std::move(path);
  s->persistent = persistent;
  s->control_persist = persistent ? std::move(persist) : "no";
  return s;
}

// command gives the leading words of the result; user and port are optional and add -l and -p only
// when set.
RemoteEndpointSpec spec(Words command, std::optional<std::string> user,
                        std::optional<uint16_t> port, std::string host = "h") {
  RemoteEndpointSpec s;
  s.ssh_command = std::move(command);
  s.user = std::move(user);
  s.port = port;
  s.host = std::move(host);
  return s;
}

struct Row {
  const char* name;
  RemoteEndpointSpec spec;
  ControlMasterMode mode;
  bool debug;
  Words expected;
};

TEST(PushSshOptions, GoldenTable) {
  // Words such as -F cfg stay at the front, before every option the code adds.
  const Words base{"ssh", "-F", "cfg"};
  auto with_scope = [](RemoteEndpointSpec s, std::shared_ptr<PersistenceScope> sc) {
    s.persistence_scope = std::move(sc);
    return s;
  };
  auto with_route = [](RemoteEndpointSpec s, std::string route) {
    s.route = std::move(route);
    return s;
  };
  // kIndependent, or any mode without a scope, turns sharing off. A persistent master gets
  // ControlMaster=auto, -S with the socket, and keepalives; a non-persistent one gets
  // ControlMaster=yes. A worker joins with ControlMaster=no. -v appears only in debug, and only
  // with no persistent scope and no route. A percent in the socket path is doubled, and the host
  // always comes after "--". A program not taken for ssh gets only -l user and the host, with no
  // port and no options.
  const std::vector<Row> rows = {
      {"mode 0, no scope", spec(base, "u", 2222), ControlMasterMode::kIndependent, false,
       {"ssh", "-F", "cfg", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher,
        "-l", "u", "-p", "2222", "--", "h"}},
      {"mode 1 without a scope is independent", spec({"ssh"}, std::nullopt, std::nullopt),
       ControlMasterMode::kMaster, false,
       {"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher, "--", "h"}},
      {"mode 0 with a scope shares nothing",
       with_scope(spec({"ssh"}, "u", std::nullopt), scope(true)), ControlMasterMode::kIndependent,
       false,
       {"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher, "-l", "u", "--",
        "h"}},
      {"mode 1 persistent", with_scope(spec({"ssh"}, "u", 22), scope(true)),
       ControlMasterMode::kMaster, false,
       {"ssh", "-o", "ControlMaster=auto", "-S", "/s/cm-1", "-o", "ControlPersist=300", "-o",
        "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", kCipher, "-l", "u", "-p",
        "22", "--", "h"}},
      {"mode 1 global scope persists", with_scope(spec({"ssh"}, std::nullopt, std::nullopt),
                                                   scope(true, "/g/cm-2", "yes")),
       ControlMasterMode::kMaster, false,
       {"ssh", "-o", "ControlMaster=auto", "-S", "/g/cm-2", "-o", "ControlPersist=yes", "-o",
        "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", kCipher, "--", "h"}},
      {"mode 1 not persistent", with_scope(spec(base, "u", std::nullopt), scope(false)),
       ControlMasterMode::kMaster, false,
       {"ssh", "-F", "cfg", "-o", "ControlMaster=yes", "-S", "/s/cm-1", "-o", "ControlPersist=no",
        "-o", kCipher, "-l", "u", "--", "h"}},
      {"mode 2", with_scope(spec({"ssh"}, std::nullopt, 2222), scope(true)),
       ControlMasterMode::kMultiplexedWorker, false,
       {"ssh", "-o", "ControlMaster=no", "-S", "/s/cm-1", "-o", "ControlPersist=no", "-o", kCipher,
        "-p", "2222", "--", "h"}},
      {"mode 2 without a scope is independent", spec({"ssh"}, std::nullopt, std::nullopt),
       ControlMasterMode::kMultiplexedWorker, false,
       {"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher, "--", "h"}},
      {"debug without a scope", spec(base, std::nullopt, std::nullopt),
       ControlMasterMode::kIndependent, true,
       {"ssh", "-F", "cfg", "-v", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
        kCipher, "--", "h"}},
      {"debug, scope not persistent", with_scope(spec({"ssh"}, std::nullopt, std::nullopt),
                                                 scope(false)),
       ControlMasterMode::kMultiplexedWorker, true,
       {"ssh", "-v", "-o", "ControlMaster=no", "-S", "/s/cm-1", "-o", "ControlPersist=no", "-o",
        kCipher, "--", "h"}},
      {"debug, persistent scope: no -v",
       with_scope(spec({"ssh"}, std::nullopt, std::nullopt), scope(true)),
       ControlMasterMode::kMultiplexedWorker, true,
       {"ssh", "-o", "ControlMaster=no", "-S", "/s/cm-1", "-o", "ControlPersist=no", "-o", kCipher,
        "--", "h"}},
      {"debug with a route: no -v",
       with_route(spec({"ssh"}, std::nullopt, std::nullopt), "GRANT"),
       ControlMasterMode::kIndependent, true,
       {"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher, "--", "h"}},
      {"percent doubled after -S",
       with_scope(spec({"ssh"}, std::nullopt, std::nullopt), scope(true, "/tmp/a%b%%c")),
       ControlMasterMode::kMultiplexedWorker, false,
       {"ssh", "-o", "ControlMaster=no", "-S", "/tmp/a%%b%%%%c", "-o", "ControlPersist=no", "-o",
        kCipher, "--", "h"}},
      {"IPv6 host bare after --", spec({"/usr/bin/ssh"}, std::nullopt, std::nullopt, "::1"),
       ControlMasterMode::kIndependent, false,
       {"/usr/bin/ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", kCipher, "--",
        "::1"}},
      {"not OpenSSH: program, -l, user, host",
       with_scope(spec({"/usr/local/bin/sshwrap"}, "u", 2222), scope(true)),
       ControlMasterMode::kMaster, true, {"/usr/local/bin/sshwrap", "-l", "u", "h"}},
      {"not OpenSSH keeps its fixed words", spec({"rsh", "-x"}, std::nullopt, std::nullopt),
       ControlMasterMode::kIndependent, false, {"rsh", "-x", "h"}},
      {"a two-letter program is not OpenSSH", spec({"sh"}, "u", std::nullopt),
       ControlMasterMode::kIndependent, false, {"sh", "-l", "u", "h"}},
  };
  // The row name labels any failure.
  for (const Row& row : rows) {
    EXPECT_EQ(push_ssh_options(row.spec, row.mode, row.debug), row.expected) << row.name;
  }
}

TEST(PushSshOptions, NonPersistentMasterRemovesAStaleSocketFirst) {
  testing::TempDir dir;
  dir.write("ctl", "stale");
  RemoteEndpointSpec s = spec({"ssh"}, std::nullopt, std::nullopt);
  s.persistence_scope = scope(false, dir.join("ctl"));
  // A worker only joins the socket, so lstat still finds the file.
  push_ssh_options(s, ControlMasterMode::kMultiplexedWorker, false);
  struct stat st;
  EXPECT_EQ(::lstat(dir.join("ctl").c_str(), &st), 0) << "a worker leaves the socket alone";
  // A non-persistent master removes whatever is at the socket path before it starts.
  push_ssh_options(s, ControlMasterMode::kMaster, false);
  EXPECT_NE(::lstat(dir.join("ctl").c_str(), &st), 0);
  // A persistent master may find a live master there and keeps it.
  dir.write("ctl", "live");
  s.persistence_scope = scope(true, dir.join("ctl"));
  // A persistent master leaves the path in place.
  push_ssh_options(s, ControlMasterMode::kMaster, false);
  EXPECT_EQ(::lstat(dir.join("ctl").c_str(), &st), 0);
}

TEST(RemoteCommand, HelperPathManagedLauncherAndPlainVez) {
  RemoteEndpointSpec s = spec({"ssh"}, std::nullopt, std::nullopt);
  s.helper_path = "/opt/my tools/vez";
  // A word with a space is single-quoted and an embedded quote becomes '\''; words with no special
  // characters stay bare.
  EXPECT_EQ(format_remote_command(s, {"--server"}), "'/opt/my tools/vez' --server");
  EXPECT_EQ(format_remote_command(s, {"--server", "a b", "it's"}),
            "'/opt/my tools/vez' --server 'a b' 'it'\\''s'");
  s.helper_path = "/usr/local/bin/vez";
  EXPECT_EQ(format_remote_command(s, {"--server"}), "/usr/local/bin/vez --server");

  s.helper_path.reset();
  // With no helper path, plain vez is run from the remote PATH.
  EXPECT_EQ(format_remote_command(s, {"--server"}), "vez --server");

  // A managed helper replaces the command with the sh launcher. It picks a binary for the platform
  // from uname, exits 125 if that is not executable, and passes the arguments after a "vez" word,
  // which sh takes as $0.
  s.managed_helper = true;
  const std::string launcher = format_remote_command(s, {"--server", "a b"});
  EXPECT_EQ(launcher, remote_helper_launcher_command({"--server", "a b"}));
  EXPECT_TRUE(launcher.starts_with("sh -c 'case \"$(uname -s):$(uname -m)\" in\n")) << launcher;
  EXPECT_TRUE(launcher.ends_with("exec \"$program\" \"$@\"' vez --server 'a b'")) << launcher;
  EXPECT_NE(launcher.find("program=\"$HOME/.cache/vez/helpers/v0.7.0-release/$target/vez\"\n"
                          "[ -x \"$program\" ] || exit 125\n"),
            std::string::npos)
      << launcher;
  EXPECT_TRUE(remote_helper_launcher_command({}).ends_with("' vez "));

  // A restricted grant always runs the vez on the remote PATH.
  s.helper_path = "/x/vez";
  s.route = "GRANT";
  EXPECT_EQ(format_remote_command(s, {"--server"}), "vez --server");
  // A named route keeps the ordinary choice.
  s.route = "named-v2:abc";
  EXPECT_EQ(format_remote_command(s, {"--server"}), "/x/vez --server");
}

TEST(RemoteCommand, DestinationCommandAndPoolTarget) {
  RemoteEndpointSpec s = spec({"ssh", "-F", "cfg"}, "u", 2222);
  s.helper_path = "/v z";
  s.persistence_scope = scope(true);
  // Sharing is off here even though the scope is persistent, and the quoted remote command is
  // appended as the final word.
  EXPECT_EQ(build_destination_ssh_command(s, {"--return-receiver"}),
            (Words{"ssh", "-F", "cfg", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
                   kCipher, "-l", "u", "-p", "2222", "--", "h", "'/v z' --return-receiver"}));
  // The pool target carries the host, the quoted server command, the user and the port.
  EXPECT_EQ(build_session_pool_target(s),
            (SessionPoolTarget{"h", "'/v z' --server", "u", 2222}));
}

TEST(HelperArguments, ServerRestrictedGrantAndWorkerTickets) {
  RemoteEndpointSpec s = spec({"ssh"}, std::nullopt, std::nullopt);
  // Without a route, the flag for a worker call changes nothing.
  EXPECT_EQ(helper_arguments(s, false).value(), Words{"--server"});
  EXPECT_EQ(helper_arguments(s, true).value(), Words{"--server"});
  s.route = "named-v2:route";
  EXPECT_EQ(helper_arguments(s, true).value(), Words{"--server"});

  s.route = "GRANT";
  // With the route GRANT, a server call passes it as --restricted-grant. A worker call fails until
  // the session state holds a granted ticket.
  EXPECT_EQ(helper_arguments(s, false).value(), (Words{"--server", "--restricted-grant=GRANT"}));
  auto none = helper_arguments(s, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "restricted receiver did not authorize SSH workers; refresh its enrollment");
  // Sets the ticket and its text together under the session state's mutex.
  auto set_ticket = [&](EndpointSessionState::WorkerTicket ticket, std::string text) {
    MutexLock lock(s.session_state->mutex);
    s.session_state->worker_ticket = ticket;
    s.session_state->worker_ticket_text = std::move(text);
  };
  // kNone still fails, kRefused puts the ticket text in the error, and kGranted adds
  // --restricted-worker with that text.
  set_ticket(EndpointSessionState::WorkerTicket::kNone, "");
  EXPECT_FALSE(helper_arguments(s, true));
  set_ticket(EndpointSessionState::WorkerTicket::kRefused, "no tickets today");
  auto refused = helper_arguments(s, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "restricted SSH data transport is unavailable: no tickets today");
  set_ticket(EndpointSessionState::WorkerTicket::kGranted, "T1");
  EXPECT_EQ(helper_arguments(s, true).value(), (Words{"--server", "--restricted-worker=T1"}));
}

}  // namespace
}  // namespace vez
