/*
 * Checks how endpoint_spec turns SshEndpointOptions into an SSH command, a control-socket
 * persistence scope, a helper path and queue settings, and also checks the loopback spec and the
 * display name of the remote program. Each test first pins the inputs that come from the
 * environment. ScopedVezPath sets or unsets VEZ_PATH, and XDG_CONFIG_HOME, plus XDG_RUNTIME_DIR
 * where needed, point into a temporary directory, so no real persistence configuration is read.
 * options() sets only host "h", and each test then changes one field at a time on the same options
 * value.
 */
#include "session/endpoint_spec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Runs with VEZ_PATH as given (none: unset) and restores it.
class ScopedVezPath {
 public:
  explicit ScopedVezPath(const char* value) {
    // The previous value is saved before the change so the destructor can restore it; if none was
    // set, old_ stays empty and the destructor unsets the variable.
    if (const char* old = ::getenv("VEZ_PATH")) old_ = old;
    if (value) {
      ::setenv("VEZ_PATH", value, 1);
    } else {
      ::unsetenv("VEZ_PATH");
    }
  }
  ~ScopedVezPath() {
    if (old_) {
      ::setenv("VEZ_PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("VEZ_PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

SshEndpointOptions options(std::string host = "h") {
  SshEndpointOptions o;
  o.host = std::move(host);
  return o;
}

TEST(EndpointSshSettings, RshPortsAndControlSockets) {
  ScopedVezPath no_env(nullptr);
  testing::TempDir config;
  // An empty config directory holds no persistence configuration, so the switch counts as off and
  // plain ssh gets a private, non-persistent control directory.
  testing::ScopedEnv switch_off("XDG_CONFIG_HOME", config.path().c_str());
  SshEndpointOptions o = options();
  // With an explicit port, this --rsh is accepted because its executable is /usr/bin/ssh; the
  // command is kept word for word and no persistence scope is made.
  o.port = 2222;
  o.rsh = std::vector<std::string>{"/usr/bin/ssh", "-F", "cfg"};
  auto accepted = endpoint_ssh_settings(o);
  ASSERT_OK(accepted);
  EXPECT_EQ(accepted->ssh_command, (std::vector<std::string>{"/usr/bin/ssh", "-F", "cfg"}));
  EXPECT_EQ(accepted->persistence_scope, nullptr) << "the user's --rsh owns the connection";

  // The same port with an executable named sshwrap is refused, but once the port is dropped the
  // same command is accepted.
  o.rsh = std::vector<std::string>{"sshwrap", "-x"};
  EXPECT_ERROR_TEXT(endpoint_ssh_settings(o),
                    "an explicit endpoint SSH port requires the default ssh or an --rsh command "
                    "whose executable is ssh");
  o.port.reset();
  auto no_port = endpoint_ssh_settings(o);
  ASSERT_OK(no_port);
  EXPECT_EQ(no_port->persistence_scope, nullptr);

  // Without --rsh: "ssh", each side its own private control directory.
  SshEndpointOptions plain = options();
  plain.port = 22;
  // Two calls with identical options must yield different control paths, so each session gets its
  // own socket directory.
  auto a = endpoint_ssh_settings(plain);
  auto b = endpoint_ssh_settings(plain);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->ssh_command, std::vector<std::string>{"ssh"});
  ASSERT_NE(a->persistence_scope, nullptr);
  EXPECT_FALSE(a->persistence_scope->persistent);
  EXPECT_NE(a->persistence_scope->control_path, b->persistence_scope->control_path);
  EXPECT_EQ(a->response_queue_depth, 4u);
  EXPECT_TRUE(a->managed_helper);
  MutexLock lock(a->session_state->mutex);
  EXPECT_EQ(a->session_state->worker_ticket, EndpointSessionState::WorkerTicket::kUnknown);
}

TEST(EndpointSshSettings, PersistenceScopeAndRestrictedGrant) {
  ScopedVezPath no_env(nullptr);
  testing::TempDir dir;
  const std::string scope = dir.join("scope");
  ASSERT_EQ(::mkdir(scope.c_str(), 0700), 0);
  dir.write("scope/.vez-persistence", "vez persistence scope\n");

  SshEndpointOptions o = options();
  o.user = "u";
  o.pscope = scope;
  o.pipeline_depth = 9;
  o.quiet = true;
  auto spec = endpoint_ssh_settings(o);
  ASSERT_OK(spec);
  ASSERT_NE(spec->persistence_scope, nullptr);
  EXPECT_TRUE(spec->persistence_scope->persistent);
  // The socket sits directly in the scope directory, named by endpoint_key over user "u", host "h"
  // and no port.
  EXPECT_EQ(spec->persistence_scope->control_path, scope + "/" + endpoint_key("u", "h", {}));
  EXPECT_EQ(spec->response_queue_depth, 9u);
  EXPECT_TRUE(spec->quiet);

  // A restricted grant ignores --pscope and never bootstraps.
  o.restricted_grant = "GRANT";
  // The grant is copied into route and overrides the scope set above: the socket falls back to a
  // private non-persistent path ending in /socket, and no managed helper is used.
  auto restricted = endpoint_ssh_settings(o);
  ASSERT_OK(restricted);
  EXPECT_FALSE(restricted->persistence_scope->persistent);
  EXPECT_TRUE(restricted->persistence_scope->control_path.ends_with("/socket"));
  EXPECT_FALSE(restricted->managed_helper);
  EXPECT_EQ(restricted->route, "GRANT");

  SshEndpointOptions bad = options();
  bad.pscope = dir.join("nowhere");
  // A scope directory that does not exist is an error rather than a fallback, and the message
  // starts with that directory's path.
  auto refused = endpoint_ssh_settings(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("open persistence directory " +
                                                      dir.join("nowhere")));
}

TEST(EndpointSshSettings, TheSwitchChoosesTheGlobalScope) {
  ScopedVezPath no_env(nullptr);
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("run").c_str(), 0700), 0);
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir.join("config").c_str());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.join("run").c_str());
  const std::string global = dir.join("run/vez-persist-" + std::to_string(::geteuid()) + "/global");

  // Turns the switch on in a config file under XDG_CONFIG_HOME, which the next
  // endpoint_ssh_settings call reads; the global scope then lives in a per-euid directory under
  // XDG_RUNTIME_DIR.
  ASSERT_OK(write_persistence_config(true));
  SshEndpointOptions o = options();
  o.user = "u";
  o.port = 22;
  auto spec = endpoint_ssh_settings(o);
  ASSERT_OK(spec);
  EXPECT_TRUE(spec->persistence_scope->persistent);
  EXPECT_TRUE(spec->persistence_scope->global);
  // control_persist is "yes" for the global scope and "300" for an explicit --pscope below; beside
  // the socket, a .json file records the user, host and port.
  EXPECT_EQ(spec->persistence_scope->control_persist, "yes");
  EXPECT_EQ(spec->persistence_scope->control_path, global + "/cm-6da3819d56ffcc89");
  EXPECT_EQ(dir.read("run/vez-persist-" + std::to_string(::geteuid()) +
                     "/global/cm-6da3819d56ffcc89.json"),
            "{\"user\":\"u\",\"host\":\"h\",\"port\":22}\n");

  // --pscope wins over the switch.
  const std::string scope = dir.join("scope");
  ASSERT_EQ(::mkdir(scope.c_str(), 0700), 0);
  dir.write("scope/.vez-persistence", "vez persistence scope\n");
  o.pscope = scope;
  spec = endpoint_ssh_settings(o);
  ASSERT_OK(spec);
  EXPECT_EQ(spec->persistence_scope->control_persist, "300");
  o.pscope.reset();

  ASSERT_OK(write_persistence_config(false));
  spec = endpoint_ssh_settings(o);
  ASSERT_OK(spec);
  EXPECT_FALSE(spec->persistence_scope->persistent);
  EXPECT_TRUE(spec->persistence_scope->control_path.ends_with("/socket"));

  // A switch that cannot be trusted stops the command.
  const std::string path = dir.join("config/vez/persistence.json");
  // Making the config file writable by group and others makes the call fail instead of silently
  // ignoring the switch.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_ERROR_TEXT(endpoint_ssh_settings(o),
                    "persistence configuration " + path + " must not be group- or other-writable");
}

TEST(EndpointSshSettings, HelperPathFromOptionOrEnvironment) {
  struct Case {
    const char* env;
    std::optional<std::string> vez_path;
    bool no_bootstrap;
    std::optional<std::string> helper;
    bool managed;
  };
  // Columns: VEZ_PATH (null means unset), the vez_path option, no_bootstrap, expected helper_path
  // and expected managed_helper. The option beats the environment, any helper path turns the
  // managed helper off, and no_bootstrap turns it off without a path.
  const Case cases[] = {
      {nullptr, std::nullopt, false, std::nullopt, true},
      {nullptr, std::nullopt, true, std::nullopt, false},
      {"/env/vez", std::nullopt, false, "/env/vez", false},
      {"/env/vez", "/opt/vez", false, "/opt/vez", false},
      {"", std::nullopt, false, std::nullopt, true},  // an empty VEZ_PATH is none
  };
  testing::TempDir config;
  testing::ScopedEnv switch_off("XDG_CONFIG_HOME", config.path().c_str());
  for (const Case& c : cases) {
    // Scoped inside the loop, so each case starts from its own VEZ_PATH and the original value
    // comes back after the case.
    ScopedVezPath env(c.env);
    SshEndpointOptions o = options();
    o.vez_path = c.vez_path;
    o.no_bootstrap = c.no_bootstrap;
    auto spec = endpoint_ssh_settings(o);
    ASSERT_OK(spec);
    EXPECT_EQ(spec->helper_path, c.helper) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(spec->managed_helper, c.managed) << (c.env ? c.env : "(unset)");
  }
}

TEST(EndpointSpec, LoopbackAndProgramDisplayName) {
  RemoteEndpointSpec local = new_loopback_session(true);
  EXPECT_TRUE(local.loopback);
  EXPECT_EQ(local.host, "127.0.0.1");
  EXPECT_EQ(local.ssh_command, std::vector<std::string>{"local"});
  EXPECT_TRUE(local.quiet);
  EXPECT_EQ(remote_program_display_name(local), "local");

  RemoteEndpointSpec spec;
  // The shown name is the last path component, with trailing slashes and "." components dropped;
  // "/" and ".." are shown as given, and a byte that is not valid UTF-8 is replaced in the shown
  // text.
  const std::pair<const char*, const char*> names[] = {
      {"/usr/bin/ssh", "ssh"}, {"ssh", "ssh"},  {"/opt/x/autossh/", "autossh"},
      {"a/./", "a"},           {"/", "/"},      {"..", ".."},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (auto [word, shown] : names) {
    spec.ssh_command = {word};
    EXPECT_EQ(remote_program_display_name(spec), shown) << word;
  }
  // Matching goes by the program name: ssh and autossh count, while the shorter sh and the longer
  // sshwrap do not.
  EXPECT_TRUE(is_openssh_program("ssh"));
  EXPECT_TRUE(is_openssh_program("/usr/bin/autossh"));
  EXPECT_FALSE(is_openssh_program("sh"));
  EXPECT_FALSE(is_openssh_program("sshwrap"));
}

}  // namespace
}  // namespace vez
