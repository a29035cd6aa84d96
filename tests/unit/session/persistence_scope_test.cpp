/*
 * Checks persistence scopes. A scope is a private directory marked by a `.vez-persistence` file,
 * which holds SSH control sockets named by endpoint key, each beside a `<key>.json` record of its
 * endpoint. Tests cover path escaping and the 86-byte socket limit, marker and ownership checks,
 * recording and listing endpoints, stale-socket cleanup and the private per-call control
 * directory. The persistence switch file and the global and ephemeral scopes under the runtime
 * base are covered too. Each test works in its own temporary directory, and environment variables
 * are set through `ScopedEnv` or restored by hand so that tests do not leak paths into each other.
 */
#include "session/persistence_scope.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/shell_words.h"
#include "platform/unix_socket.h"
#include "session/session_pool.h"
#include "testing/as_user.h"
#include "testing/fifo_writer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// A valid scope inside a test directory.
std::string make_scope(const testing::TempDir& dir, const std::string& name = "scope") {
  std::string path = dir.join(name);
  // Mode 0700 matters because validation refuses any directory that group or others can access.
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The marker must hold exactly this line with one trailing newline; both other forms are refused
  // below.
  dir.write(name + "/.vez-persistence", "vez persistence scope\n");
  return path;
}

TEST(PersistenceScope, EscapesAndSocketPathRule) {
  // Each `%` is doubled, so `%%` becomes `%%%%`.
  EXPECT_EQ(escape_ssh_percent("/tmp/a%b%%c"), "/tmp/a%%b%%%%c");
  EXPECT_EQ(escape_ssh_percent(""), "");
  EXPECT_OK(check_control_socket_path(""));
  // 86 bytes is the largest accepted length, and 87 is refused.
  EXPECT_OK(check_control_socket_path(std::string(86, 'a')));
  EXPECT_ERROR_TEXT(check_control_socket_path(std::string(87, 'a')),
                    "SSH control socket path " + std::string(87, 'a') +
                        " is too long (maximum 86 bytes, including room for OpenSSH's temporary "
                        "suffix); use a shorter XDG_RUNTIME_DIR or persistence scope");
  // A leading `~` or a `${` anywhere is refused, because OpenSSH would expand it.
  for (const char* path : {"~/x", "/a/${HOME}/b"}) {
    EXPECT_ERROR_TEXT(check_control_socket_path(path),
                      std::string("SSH control path ") + path +
                          " contains OpenSSH expansion syntax; it may not begin with `~` or "
                          "contain `${`");
  }
}

TEST(PersistenceScope, EndpointKeys) {
  // Keys are `cm-` followed by 16 hex digits; these fixed values pin the derivation.
  EXPECT_EQ(endpoint_key("u", "h", 22), "cm-6da3819d56ffcc89");
  EXPECT_EQ(endpoint_key(std::nullopt, "h", std::nullopt), "cm-692e82016b6bb3e0");
  // An absent port and an explicit 22 give different keys.
  EXPECT_NE(endpoint_key("u", "h", std::nullopt), endpoint_key("u", "h", 22));
}

TEST(PersistenceScope, ValidateAcceptsOnlyAPrivateMarkedDirectory) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir);
  EXPECT_OK(validate_persistence_scope(scope));

  const std::string marker = scope + "/.vez-persistence";
  struct Case {
    const char* content;
    bool valid;
  };
  // Only the single-newline form is valid; a missing or an extra newline is refused.
  for (Case c : {Case{"vez persistence scope", false}, Case{"vez persistence scope\n\n", false},
                 Case{"vez persistence scope\n", true}}) {
    dir.write("scope/.vez-persistence", c.content);
    if (c.valid) {
      EXPECT_OK(validate_persistence_scope(scope));
    } else {
      EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                        "invalid persistence scope marker " + marker);
    }
  }

  // Group or other read access alone is enough to be refused.
  ASSERT_EQ(::chmod(scope.c_str(), 0755), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence directory " + scope +
                        " must not be accessible by group or other users");
  // Repair narrows it; validation never does.
  ASSERT_OK(open_persistence_directory(scope, false, true));
  EXPECT_OK(validate_persistence_scope(scope));

  const std::string link = dir.join("link");
  // A symlink as the last component is not followed, so the open fails with ELOOP.
  ASSERT_EQ(::symlink(scope.c_str(), link.c_str()), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(link),
                    "open persistence directory " + link +
                        " (symlinks are refused): Too many levels of symbolic links (os error "
                        "40)");
  // A path through a linked parent is fine.
  const std::string parent_link = dir.join("plink");
  ASSERT_EQ(::symlink(dir.path().c_str(), parent_link.c_str()), 0);
  // Links earlier in the path are followed; only the last component is checked.
  EXPECT_OK(validate_persistence_scope(parent_link + "/scope"));

  // A missing marker gets a hint that the path may not be a scope at all.
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "open persistence scope marker " + marker +
                        " (is this a path printed by `vez persist on --ephemeral`?): No such "
                        "file or directory (os error 2)");
  // A directory at the marker name is refused with the ownership message, not read.
  ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence scope marker " + marker +
                        " must be a regular file owned by the current user");
  ASSERT_EQ(::rmdir(marker.c_str()), 0);
  dir.write("scope/.vez-persistence", "vez persistence scope\n");
  // A regular file owned by another user fails the same way as a directory.
  ASSERT_EQ(::chown(marker.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence scope marker " + marker +
                        " must be a regular file owned by the current user");

  // Validation applies the same expansion-syntax rule as `check_control_socket_path`.
  EXPECT_ERROR_TEXT(validate_persistence_scope("~/scope"),
                    "SSH control path ~/scope contains OpenSSH expansion syntax; it may not "
                    "begin with `~` or contain `${`");
}

TEST(PersistenceScope, RecordingAnEndpointTwiceKeepsOneRecord) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir, "s");
  auto first = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_OK(first);
  // The control path is the scope joined with the endpoint key.
  EXPECT_EQ((*first)->control_path, scope + "/cm-6da3819d56ffcc89");
  // A non-global scope keeps masters for 300 seconds and reports itself persistent but not global.
  EXPECT_EQ((*first)->control_persist, "300");
  EXPECT_TRUE((*first)->persistent);
  EXPECT_FALSE((*first)->global);
  // The record is compact JSON with a trailing newline, stored at `<key>.json` beside the socket.
  EXPECT_EQ(dir.read("s/cm-6da3819d56ffcc89.json"), "{\"user\":\"u\",\"host\":\"h\",\"port\":22}\n");
  // Recording the same endpoint again reuses the matching record and returns the same path.
  auto second = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_OK(second);
  EXPECT_EQ((*second)->control_path, (*first)->control_path);

  auto record = read_endpoint_record(scope + "/cm-6da3819d56ffcc89.json");
  ASSERT_OK(record);
  EXPECT_EQ(*record, (EndpointRecord{"u", "h", 22}));
  // An absent user or port is written as JSON null.
  ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
  EXPECT_EQ(dir.read("s/cm-692e82016b6bb3e0.json"),
            "{\"user\":null,\"host\":\"h\",\"port\":null}\n");

  // Another endpoint's record under this key is a collision, never replaced.
  dir.write("s/cm-6da3819d56ffcc89.json", "{\"host\":\"other\"}\n");
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, "u", "h", 22),
                    "persistence scope endpoint-key collision at " + scope +
                        "/cm-6da3819d56ffcc89.json");
  // An unknown field is a parse error, reported before any collision check.
  dir.write("s/cm-6da3819d56ffcc89.json", "{\"host\":\"h\",\"extra\":1}\n");
  auto extra = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().to_string().starts_with(
      "parse endpoint record " + scope + "/cm-6da3819d56ffcc89.json: "))
      << extra.error().to_string();

  // An empty closing marker blocks new records, and the message quotes the scope for pasting into
  // a shell.
  dir.write("s/.vez-persistence-closing", "");
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt),
                    "persistence scope is closing; unless vez persist off is still running, run "
                    "vez persist off --pscope " +
                        quote_shell_word(scope) + " again to finish closing it");
}

TEST(PersistenceScope, StaleSocketsAreRemovedLiveOnesKept) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir, "s");
  const std::string socket_path = scope + "/" + endpoint_key(std::nullopt, "h", std::nullopt);
  {
    // While this listener lives, the socket accepts connections as a live master would.
    auto listener = platform::listen_unix_socket(socket_path);
    ASSERT_OK(listener);
    EXPECT_TRUE(control_socket_accepts(socket_path));
    // Recording leaves a socket in place while it still accepts connections.
    ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
    struct stat st;
    EXPECT_EQ(::lstat(socket_path.c_str(), &st), 0) << "a live master's socket stays";
  }
  // Once the listener is destroyed, connections are refused, so the socket is stale.
  EXPECT_FALSE(control_socket_accepts(socket_path));
  // Recording now removes the stale socket.
  ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
  struct stat st;
  EXPECT_NE(::lstat(socket_path.c_str(), &st), 0) << "a dead socket is removed";

  // A directory at the socket path is refused, not removed.
  ASSERT_EQ(::mkdir(socket_path.c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt),
                    "SSH control socket path " + socket_path + " is unexpectedly a directory");
}

TEST(PersistenceScope, PrivateControlDirectoryLivesWithItsSettings) {
  testing::TempDir dir;
  // TMPDIR is saved here and restored at the end, because this test sets it directly.
  std::string previous = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string directory;
  {
    auto settings = create_private_ssh_control_dir();
    ASSERT_OK(settings);
    directory = (*settings)->private_directory;
    // The directory is `vez-ssh-` with a six-character suffix: `/vez-ssh-` is 9 bytes, plus 6
    // makes 15.
    EXPECT_TRUE(directory.starts_with(dir.path() + "/vez-ssh-")) << directory;
    EXPECT_EQ(directory.size(), dir.path().size() + 15);
    EXPECT_EQ((*settings)->control_path, directory + "/socket");
    // A private directory's master does not persist, so these settings are not persistent.
    EXPECT_EQ((*settings)->control_persist, "no");
    EXPECT_FALSE((*settings)->persistent);
    struct stat st;
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    // Only the owner may reach the socket inside.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // OpenSSH leaves its socket inside; it goes with the directory.
    auto listener = platform::listen_unix_socket((*settings)->control_path);
    ASSERT_OK(listener);
  }
  struct stat st;
  // Dropping the settings removes the directory together with the socket inside it.
  EXPECT_NE(::stat(directory.c_str(), &st), 0);

  // With 70 more bytes in TMPDIR, the socket path would pass 86 bytes, so creation must fail.
  const std::string deep = dir.join(std::string(70, 'd'));
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto too_long = create_private_ssh_control_dir();
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().to_string().find(" is too long (maximum 86 bytes"), std::string::npos);
  // `rmdir` succeeds only if `deep` is empty, which proves no half-made directory remains.
  EXPECT_EQ(::rmdir(deep.c_str()), 0) << "nothing is left behind";
  // An empty saved value is restored as unset.
  if (previous.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", previous.c_str(), 1);
  }
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

// A fresh configuration directory and runtime base for one test.
struct PersistenceHome {
  // Declared first, because the members after it read paths from `dir` in declaration order.
  testing::TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.join("config").c_str()};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.join("run").c_str()};
  std::string switch_path = dir.join("config/vez/persistence.json");
  // The runtime base is `vez-persist-<euid>` under `XDG_RUNTIME_DIR`.
  std::string base = dir.join("run/vez-persist-" + std::to_string(::geteuid()));

  // Only `run` exists at first; `write_switch` makes the configuration directories when needed.
  PersistenceHome() { EXPECT_EQ(::mkdir(dir.join("run").c_str(), 0700), 0); }
  // The `mkdir` results are ignored, so repeated calls work once the directories exist.
  void write_switch(const std::string& text, mode_t mode = 0600) const {
    ::mkdir(dir.join("config").c_str(), 0700);
    ::mkdir(dir.join("config/vez").c_str(), 0700);
    dir.write("config/vez/persistence.json", text);
    // The mode is set after writing so that each case controls it exactly, whatever the umask.
    EXPECT_EQ(::chmod(switch_path.c_str(), mode), 0);
  }
};

TEST(PersistenceSwitch, PathsFollowTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", "/home/h");
  {
    // An empty `XDG_CONFIG_HOME` counts as unset and falls back to `$HOME/.config`.
    testing::ScopedEnv config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(persistence_config_path(), "/home/h/.config/vez/persistence.json");
    // With both variables unset there is no path: reading reports off, while writing is an error.
    testing::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(persistence_config_path(), std::nullopt);
    EXPECT_EQ(load_persistence_config(), false);
    EXPECT_ERROR_TEXT(write_persistence_config(true),
                      "cannot change persistence: both XDG_CONFIG_HOME and HOME are unset");
  }
  testing::ScopedEnv config("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(persistence_config_path(), "/c/vez/persistence.json");

  const std::string euid = std::to_string(::geteuid());
  // Unset and empty `XDG_RUNTIME_DIR` both fall back to `/tmp`.
  for (const char* runtime : {static_cast<const char*>(nullptr), ""}) {
    testing::ScopedEnv r("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(persist_runtime_dir(), "/tmp/vez-persist-" + euid);
  }
  testing::ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(persist_runtime_dir(), "/run/user/7/vez-persist-" + euid);
  EXPECT_EQ(global_persistence_scope_path(), "/run/user/7/vez-persist-" + euid + "/global");
}

TEST(PersistenceSwitch, ReadsOnlyTheStrictForm) {
  PersistenceHome home;
  // A missing switch file means persistence is off.
  EXPECT_EQ(load_persistence_config(), false) << "no file is off";
  struct Case {
    const char* text;
    std::optional<bool> enabled;  // none: refused
  };
  // Accepted forms are an object with only a boolean `enabled`, or a one-element boolean array. An
  // empty object, an extra or duplicate key, a non-boolean value, trailing text and an empty file
  // are all refused.
  const Case cases[] = {
      {"{\"enabled\": true}", true},
      {"{\n  \"enabled\": false\n}\n", false},
      {"[true]", true},
      {"[false]", false},
      {"{}", std::nullopt},
      {"{\"enabled\": true, \"other\": 1}", std::nullopt},
      {"{\"enabled\": true, \"enabled\": true}", std::nullopt},
      {"{\"enabled\": \"yes\"}", std::nullopt},
      {"{\"enabled\": true} x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    home.write_switch(c.text);
    auto loaded = load_persistence_config();
    if (c.enabled) {
      ASSERT_OK(loaded);
      EXPECT_EQ(*loaded, *c.enabled) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_TRUE(loaded.error().to_string().starts_with("parse persistence configuration " +
                                                         home.switch_path + ": "))
          << loaded.error().to_string();
    }
  }

  // 0620 is group-writable and refused.
  home.write_switch("{\"enabled\": true}", 0620);
  EXPECT_ERROR_TEXT(load_persistence_config(), "persistence configuration " + home.switch_path +
                                                   " must not be group- or other-writable");
  home.write_switch("{\"enabled\": true}", 0602);
  // 0602 is other-writable and refused in the same way.
  EXPECT_FALSE(load_persistence_config());
  home.write_switch("{\"enabled\": true}", 0644);
  // Read access for others is allowed; only write access is refused.
  EXPECT_EQ(load_persistence_config(), true) << "others may read it";

  ASSERT_EQ(::chown(home.switch_path.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  EXPECT_ERROR_TEXT(load_persistence_config(), "persistence configuration " + home.switch_path +
                                                   " must be a regular file owned by the current "
                                                   "user");
  ASSERT_EQ(::unlink(home.switch_path.c_str()), 0);
  // A link at the switch path is refused, even a dangling one, because it is not followed.
  ASSERT_EQ(::symlink("elsewhere", home.switch_path.c_str()), 0);
  EXPECT_ERROR_TEXT(
      load_persistence_config(),
      "open " + home.switch_path + ": Too many levels of symbolic links (os error 40)");
  ASSERT_EQ(::unlink(home.switch_path.c_str()), 0);

  // A file where the configuration directory should be reads as off.
  testing::ScopedEnv through_file("XDG_CONFIG_HOME", home.switch_path.c_str());
  // The switch file is recreated, so the configuration lookup now passes through a regular file.
  home.write_switch("{\"enabled\": true}");
  EXPECT_EQ(load_persistence_config(), false);
}

// A FIFO at the name of a state file would hold a reader that opens it
// until some writer came: every SSH and persist command would hang. Each
// reader refuses it at once instead.
TEST(PersistenceSwitch, AFifoAtAStateFileIsRefusedWithoutWaiting) {
  PersistenceHome home;
  home.write_switch("{\"enabled\": true}");
  const std::string scope = make_scope(home.dir, "s");
  const std::string marker = scope + "/.vez-persistence";
  const std::string base = scope + "/" + endpoint_key(std::nullopt, "h", std::nullopt);
  // Converts any result to a `Status` so that every reader fits one case shape; the value is
  // dropped.
  auto status_of = [](const auto& result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  struct Case {
    std::string fifo;
    std::function<Status()> read;
    std::string refusal;
  };
  // Each case names a state file, the reader that opens it, and the refusal expected when that
  // file is a FIFO.
  const std::vector<Case> cases = {
      {home.switch_path, [&] { return status_of(load_persistence_config()); },
       "persistence configuration " + home.switch_path +
           " must be a regular file owned by the current user"},
      {marker, [&] { return validate_persistence_scope(scope); },
       "persistence scope marker " + marker + " must be a regular file owned by the current user"},
      {base + ".json", [&] { return status_of(read_endpoint_record(base + ".json")); },
       "endpoint record " + base + ".json must be a regular file owned by the current user"},
      {base + ".pool.lock", [&] { return status_of(open_session_pool_lock(base, false)); },
       "session pool lock " + base + ".pool.lock must be a regular file owned by the current user"},
  };
  for (const Case& c : cases) {
    ::unlink(c.fifo.c_str());
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0) << c.fifo;
    // An empty result means the reader blocked on the FIFO, so the assert below reports it.
    std::optional<Status> read = testing::call_unless_stuck_on_fifo(c.fifo, c.read);
    ASSERT_TRUE(read.has_value()) << "stuck opening " << c.fifo;
    EXPECT_ERROR_TEXT(*read, c.refusal);
    // The name is cleared so that the next case starts from the real file, if any.
    ASSERT_EQ(::unlink(c.fifo.c_str()), 0);
  }
}

TEST(PersistenceSwitch, WritesThePrettyFormAtomically) {
  PersistenceHome home;
  ASSERT_OK(write_persistence_config(true));
  // The written form uses two-space indentation and a trailing newline, unlike the compact form
  // that is read.
  EXPECT_EQ(home.dir.read("config/vez/persistence.json"), "{\n  \"enabled\": true\n}\n");
  EXPECT_EQ(load_persistence_config(), true);
  ASSERT_OK(write_persistence_config(false));
  EXPECT_EQ(home.dir.read("config/vez/persistence.json"), "{\n  \"enabled\": false\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(home.switch_path.c_str(), &st), 0);
  // Rewriting keeps the file private at 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  DIR* d = ::opendir(home.dir.join("config/vez").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // No temporary file is left next to the switch after the atomic replace.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "persistence.json"}));

  // A configuration directory that cannot be made leaves nothing behind.
  testing::ScopedEnv blocked("XDG_CONFIG_HOME", home.switch_path.c_str());
  EXPECT_ERROR_TEXT(
      write_persistence_config(true),
      "create configuration directory " + home.switch_path + "/vez: Not a directory (os error 20)");
}

TEST(PersistenceScopes, GlobalAndEphemeralScopes) {
  PersistenceHome home;
  // An existing directory without a marker is not the global scope, while a missing path is an
  // error.
  EXPECT_EQ(resolve_persistence_scope(home.dir.path()), false) << "no global scope yet";
  EXPECT_ERROR_TEXT(resolve_persistence_scope(home.dir.join("nosuch")),
                    "resolve persistence scope " + home.dir.join("nosuch") +
                        ": No such file or directory (os error 2)");

  // Opening the global scope creates it with its marker under the runtime base.
  auto global = open_global_persistence_scope();
  ASSERT_OK(global);
  EXPECT_EQ(*global, home.base + "/global");
  EXPECT_EQ(
      home.dir.read("run/vez-persist-" + std::to_string(::geteuid()) + "/global/.vez-persistence"),
      "vez persistence scope\n");
  EXPECT_EQ(resolve_persistence_scope(*global), true);
  const std::string link = home.dir.join("link");
  ASSERT_EQ(::symlink(global->c_str(), link.c_str()), 0);
  // Resolving follows the link to the global scope.
  EXPECT_EQ(resolve_persistence_scope(link), true);
  EXPECT_EQ(resolve_persistence_scope(home.dir.path()), false);

  // Recording in the global scope keeps the master until the scope closes.
  auto settings = record_scope_endpoint(link, std::nullopt, "h", std::nullopt);
  // Recording does not follow the link: a linked scope is refused.
  ASSERT_FALSE(settings) << "a linked scope is refused";
  settings = record_scope_endpoint(*global, std::nullopt, "h", std::nullopt);
  ASSERT_OK(settings);
  // The global scope keeps masters until it closes, so persistence is `yes`.
  EXPECT_EQ((*settings)->control_persist, "yes");
  EXPECT_TRUE((*settings)->global);

  // The runtime base and the scope are narrowed back to 0700.
  ASSERT_EQ(::chmod(home.base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(global->c_str(), 0750), 0);
  ASSERT_OK(open_global_persistence_scope());
  struct stat st;
  ASSERT_EQ(::stat(home.base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(global->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Ephemeral scopes are named `scope-` with a six-character suffix: `/scope-` is 7 bytes, plus 6
  // makes 13.
  auto ephemeral = create_ephemeral_persistence_scope(home.base);
  ASSERT_OK(ephemeral);
  EXPECT_TRUE(ephemeral->starts_with(home.base + "/scope-")) << *ephemeral;
  EXPECT_EQ(ephemeral->size(), home.base.size() + 13);
  EXPECT_OK(validate_persistence_scope(*ephemeral));
  // An ephemeral scope is valid but is not the global scope.
  EXPECT_EQ(resolve_persistence_scope(*ephemeral), false);
  auto other = create_ephemeral_persistence_scope(home.base);
  ASSERT_OK(other);
  // Each call makes a new scope.
  EXPECT_NE(*other, *ephemeral);
  settings = record_scope_endpoint(*ephemeral, std::nullopt, "h", std::nullopt);
  ASSERT_OK(settings);
  // Ephemeral scopes use the same 300-second persistence as other non-global scopes.
  EXPECT_EQ((*settings)->control_persist, "300");
  EXPECT_FALSE((*settings)->global);
}

TEST(PersistenceScopes, ScopePathsLeaveRoomForEverySocket) {
  testing::TempDir dir;
  // 66 bytes of scope path + "/" + a 19-byte key = 86, the most OpenSSH
  // can bind.
  std::string fits = dir.path() + "/";
  // The path is padded with `f` to exactly 66 bytes.
  fits += std::string(66 - fits.size(), 'f');
  ASSERT_EQ(fits.size(), 66u);
  EXPECT_OK(initialize_persistence_scope(fits));
  std::string too_long = dir.path() + "/";
  too_long += std::string(67 - too_long.size(), 'g');
  // At 67 bytes the error names the socket path that would be too long. `substr(3)` drops the
  // `cm-` that the expected text adds back.
  EXPECT_ERROR_TEXT(initialize_persistence_scope(too_long),
                    "SSH control socket path " + too_long + "/cm-" +
                        endpoint_key(std::nullopt, "", std::nullopt).substr(3) +
                        " is too long (maximum 86 bytes, including room for OpenSSH's temporary "
                        "suffix); use a shorter XDG_RUNTIME_DIR or persistence scope");
  struct stat st;
  // The length check runs before anything is created.
  EXPECT_NE(::stat(too_long.c_str(), &st), 0) << "nothing was created";

  // An existing marker is kept as it is and then judged.
  const std::string scope = dir.join("s");
  // An existing 0755 directory does not stop initialization.
  ASSERT_EQ(::mkdir(scope.c_str(), 0755), 0);
  dir.write("s/.vez-persistence", "vez persistence scope\n");
  EXPECT_OK(initialize_persistence_scope(scope));
  // A marker that is already present is not rewritten, so changed text is refused.
  dir.write("s/.vez-persistence", "something else\n");
  EXPECT_ERROR_TEXT(initialize_persistence_scope(scope),
                    "invalid persistence scope marker " + scope + "/.vez-persistence");
}

TEST(PersistenceScopes, KeysRecordsAndTheirText) {
  struct KeyCase {
    const char* text;
    bool key;
  };
  // A key is `cm-` plus exactly 16 hex digits in either case; 15 or 17 digits, a non-hex digit or
  // another prefix is refused.
  for (KeyCase c :
       {KeyCase{"cm-abcdef0123456789", true}, KeyCase{"cm-ABCDEF0123456789", true},
        KeyCase{"cm-abcdef012345678", false}, KeyCase{"cm-abcdef012345678g", false},
        KeyCase{"xx-abcdef0123456789", false}, KeyCase{"cm-abcdef01234567890", false}}) {
    EXPECT_EQ(is_endpoint_key(c.text), c.key) << c.text;
  }
  struct TextCase {
    EndpointRecord record;
    const char* text;
  };
  // `user@` and `:port` are added only when present, and an IPv6 host is bracketed even without a
  // port.
  const TextCase texts[] = {
      {{"u", "h", 22}, "u@h:22"},
      {{std::nullopt, "h", std::nullopt}, "h"},
      {{"u", "h", std::nullopt}, "u@h"},
      {{std::nullopt, "::1", 2222}, "[::1]:2222"},
      {{std::nullopt, "fe80::1", std::nullopt}, "[fe80::1]"},
  };
  for (const TextCase& c : texts) EXPECT_EQ(format_endpoint_record(c.record), c.text);
}

TEST(PersistenceScopes, RecordsAreListedByEndpointTextAndChecked) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir);
  for (auto [user, host] :
       {std::pair<const char*, const char*>{nullptr, "h"}, {"b", "h"}, {"a", "h"}}) {
    ASSERT_OK(record_scope_endpoint(scope, user ? std::optional<std::string>(user) : std::nullopt,
                                    host, std::nullopt));
  }
  // Files whose names are not endpoint keys are skipped; `cm-12` is too short to be one.
  dir.write("scope/notes.txt", "not a record");
  dir.write("scope/cm-12.json", "not a key");
  auto records = read_scope_endpoint_records(scope);
  ASSERT_OK(records);
  std::vector<std::string> listed;
  for (const ScopeEndpoint& e : *records) {
    listed.push_back(format_endpoint_record(e.record));
    // Each listed record's key matches its endpoint.
    EXPECT_EQ(e.key, endpoint_key(e.record.user, e.record.host, e.record.port));
  }
  // The list is sorted by endpoint text, not by key.
  EXPECT_EQ(listed, (std::vector<std::string>{"a@h", "b@h", "h"}));

  // A record whose name spells its key in upper case does not match it.
  const std::string key = endpoint_key(std::nullopt, "h", std::nullopt);
  std::string upper = key;
  // The whole key is upper-cased and then its prefix is restored, so only the hex digits change.
  // The name still passes `is_endpoint_key` but no longer equals the endpoint's lower-case key.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 3, "cm-");
  ASSERT_EQ(
      ::rename((scope + "/" + key + ".json").c_str(), (scope + "/" + upper + ".json").c_str()), 0);
  EXPECT_ERROR_TEXT(
      read_scope_endpoint_records(scope),
      "endpoint record " + scope + "/" + upper + ".json does not match its recorded endpoint h");
  // A parse error takes priority over the key check.
  dir.write("scope/" + upper + ".json", "{\"host\":\"h\",\"extra\":1}\n");
  auto extra = read_scope_endpoint_records(scope);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().to_string().starts_with("parse endpoint record " + scope + "/" + upper +
                                                    ".json: "))
      << extra.error().to_string();
  // A directory without a marker is not a scope, so listing fails.
  EXPECT_FALSE(read_scope_endpoint_records(dir.path())) << "not a scope";
}

}  // namespace
}  // namespace vez
