#include "session/persistence_scope.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unix_socket.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// A valid scope inside a test directory.
std::string make_scope(const testing::TempDir& dir, const std::string& name = "scope") {
  std::string path = dir.join(name);
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
  dir.write(name + "/.vez-persistence", "vez persistence scope\n");
  return path;
}

TEST(PersistenceScope, EscapesAndSocketPathRule) {
  EXPECT_EQ(escape_ssh_percent("/tmp/a%b%%c"), "/tmp/a%%b%%%%c");
  EXPECT_EQ(escape_ssh_percent(""), "");
  EXPECT_OK(check_control_socket_path(""));
  EXPECT_OK(check_control_socket_path(std::string(86, 'a')));
  EXPECT_ERROR_TEXT(check_control_socket_path(std::string(87, 'a')),
                    "SSH control socket path " + std::string(87, 'a') +
                        " is too long (maximum 86 bytes, including room for OpenSSH's temporary "
                        "suffix); use a shorter XDG_RUNTIME_DIR or persistence scope");
  for (const char* path : {"~/x", "/a/${HOME}/b"}) {
    EXPECT_ERROR_TEXT(check_control_socket_path(path),
                      std::string("SSH control path ") + path +
                          " contains OpenSSH expansion syntax; it may not begin with `~` or "
                          "contain `${`");
  }
}

TEST(PersistenceScope, EndpointKeys) {
  EXPECT_EQ(endpoint_key("u", "h", 22), "cm-6da3819d56ffcc89");
  EXPECT_EQ(endpoint_key(std::nullopt, "h", std::nullopt), "cm-692e82016b6bb3e0");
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

  ASSERT_EQ(::chmod(scope.c_str(), 0755), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence directory " + scope +
                        " must not be accessible by group or other users");
  // Repair narrows it; validation never does.
  ASSERT_OK(open_persistence_directory(scope, false, true));
  EXPECT_OK(validate_persistence_scope(scope));

  const std::string link = dir.join("link");
  ASSERT_EQ(::symlink(scope.c_str(), link.c_str()), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(link),
                    "open persistence directory " + link +
                        " (symlinks are refused): Too many levels of symbolic links (os error "
                        "40)");
  // A path through a linked parent is fine.
  const std::string parent_link = dir.join("plink");
  ASSERT_EQ(::symlink(dir.path().c_str(), parent_link.c_str()), 0);
  EXPECT_OK(validate_persistence_scope(parent_link + "/scope"));

  ASSERT_EQ(::unlink(marker.c_str()), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "open persistence scope marker " + marker +
                        " (is this a path printed by `vez persist on --ephemeral`?): No such "
                        "file or directory (os error 2)");
  ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence scope marker " + marker +
                        " must be a regular file owned by the current user");
  ASSERT_EQ(::rmdir(marker.c_str()), 0);
  dir.write("scope/.vez-persistence", "vez persistence scope\n");
  ASSERT_EQ(::chown(marker.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  EXPECT_ERROR_TEXT(validate_persistence_scope(scope),
                    "persistence scope marker " + marker +
                        " must be a regular file owned by the current user");

  EXPECT_ERROR_TEXT(validate_persistence_scope("~/scope"),
                    "SSH control path ~/scope contains OpenSSH expansion syntax; it may not "
                    "begin with `~` or contain `${`");
}

TEST(PersistenceScope, RecordingAnEndpointTwiceKeepsOneRecord) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir, "s");
  auto first = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_OK(first);
  EXPECT_EQ((*first)->control_path, scope + "/cm-6da3819d56ffcc89");
  EXPECT_EQ((*first)->control_persist, "300");
  EXPECT_TRUE((*first)->persistent);
  EXPECT_FALSE((*first)->global);
  EXPECT_EQ(dir.read("s/cm-6da3819d56ffcc89.json"), "{\"user\":\"u\",\"host\":\"h\",\"port\":22}\n");
  auto second = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_OK(second);
  EXPECT_EQ((*second)->control_path, (*first)->control_path);

  auto record = read_endpoint_record(scope + "/cm-6da3819d56ffcc89.json");
  ASSERT_OK(record);
  EXPECT_EQ(*record, (EndpointRecord{"u", "h", 22}));
  ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
  EXPECT_EQ(dir.read("s/cm-692e82016b6bb3e0.json"),
            "{\"user\":null,\"host\":\"h\",\"port\":null}\n");

  // Another endpoint's record under this key is a collision, never replaced.
  dir.write("s/cm-6da3819d56ffcc89.json", "{\"host\":\"other\"}\n");
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, "u", "h", 22),
                    "persistence scope endpoint-key collision at " + scope +
                        "/cm-6da3819d56ffcc89.json");
  dir.write("s/cm-6da3819d56ffcc89.json", "{\"host\":\"h\",\"extra\":1}\n");
  auto extra = record_scope_endpoint(scope, "u", "h", 22);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().to_string().starts_with(
      "parse endpoint record " + scope + "/cm-6da3819d56ffcc89.json: "))
      << extra.error().to_string();

  dir.write("s/.vez-persistence-closing", "");
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt),
                    "persistence scope is closing");
}

TEST(PersistenceScope, StaleSocketsAreRemovedLiveOnesKept) {
  testing::TempDir dir;
  const std::string scope = make_scope(dir, "s");
  const std::string socket_path = scope + "/" + endpoint_key(std::nullopt, "h", std::nullopt);
  {
    auto listener = platform::listen_unix_socket(socket_path);
    ASSERT_OK(listener);
    EXPECT_TRUE(control_socket_accepts(socket_path));
    ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
    struct stat st;
    EXPECT_EQ(::lstat(socket_path.c_str(), &st), 0) << "a live master's socket stays";
  }
  EXPECT_FALSE(control_socket_accepts(socket_path));
  ASSERT_OK(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt));
  struct stat st;
  EXPECT_NE(::lstat(socket_path.c_str(), &st), 0) << "a dead socket is removed";

  ASSERT_EQ(::mkdir(socket_path.c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(record_scope_endpoint(scope, std::nullopt, "h", std::nullopt),
                    "SSH control socket path " + socket_path + " is unexpectedly a directory");
}

TEST(PersistenceScope, PrivateControlDirectoryLivesWithItsSettings) {
  testing::TempDir dir;
  std::string previous = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string directory;
  {
    auto settings = create_private_ssh_control_dir();
    ASSERT_OK(settings);
    directory = (*settings)->private_directory;
    EXPECT_TRUE(directory.starts_with(dir.path() + "/vez-ssh-")) << directory;
    EXPECT_EQ(directory.size(), dir.path().size() + 15);
    EXPECT_EQ((*settings)->control_path, directory + "/socket");
    EXPECT_EQ((*settings)->control_persist, "no");
    EXPECT_FALSE((*settings)->persistent);
    struct stat st;
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // OpenSSH leaves its socket inside; it goes with the directory.
    auto listener = platform::listen_unix_socket((*settings)->control_path);
    ASSERT_OK(listener);
  }
  struct stat st;
  EXPECT_NE(::stat(directory.c_str(), &st), 0);

  const std::string deep = dir.join(std::string(70, 'd'));
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto too_long = create_private_ssh_control_dir();
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().to_string().find(" is too long (maximum 86 bytes"), std::string::npos);
  EXPECT_EQ(::rmdir(deep.c_str()), 0) << "nothing is left behind";
  if (previous.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", previous.c_str(), 1);
  }
}

}  // namespace
}  // namespace vez
