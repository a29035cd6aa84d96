/*
 * Tests close_persistence_scope, which removes a persistence scope directory only once every entry
 * in it is recognized, every SSH master behind a recorded endpoint has been asked to exit or no
 * longer accepts, and its files are gone. A fixture builds a scope in a temp directory and puts a
 * fake ssh first on PATH that logs each argument on its own line and then runs given shell text.
 * Tests can therefore check exactly which ssh calls were made. A close leaves a
 * ".vez-persistence-closing" marker when it stops; the marker blocks new endpoint records, and
 * closing again continues from there.
 */
#include "persist/scope_close.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/shell_words.h"
#include "platform/unix_socket.h"
#include "session/persistence_scope.h"
#include "testing/fifo_writer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using namespace std::chrono_literals;

// Returns the sorted entry names without "." and "..", or an empty list when the directory cannot
// be opened, as after a scope is removed.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a socket, FIFO or symlink counts as present without being followed.
  return ::lstat(path.c_str(), &st) == 0;
}

// A scope in a test directory, and an `ssh` first in PATH that records its
// arguments (one per line) and then runs the given shell text.
struct ScopeFixture {
  // Members initialize in declaration order, so dir must come first: the paths and environment
  // below are built from it.
  testing::TempDir dir;
  std::string scope = dir.join("s");
  std::string bin = dir.join("bin");
  std::string log = dir.join("ssh.log");
  // The test bin directory comes first, so the fake ssh is found before any system one.
  testing::ScopedEnv path{"PATH", (bin + ":/usr/bin:/bin").c_str()};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};

  ScopeFixture() {
    EXPECT_EQ(::mkdir(bin.c_str(), 0700), 0);
    EXPECT_OK(initialize_persistence_scope(scope));
    fake_ssh("exit 0");
  }
  void fake_ssh(const std::string& body) const {
    // The script appends every argument as its own line to the log, then runs body, whose exit
    // status becomes the script's.
    dir.write("bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + log + "\n" + body + "\n");
    EXPECT_EQ(::chmod((bin + "/ssh").c_str(), 0700), 0);
  }
  // Returns the socket path recorded for the endpoint, or an empty string if recording failed.
  std::string record(const std::optional<std::string>& user, const std::string& host,
                     std::optional<uint16_t> port) const {
    auto settings = record_scope_endpoint(scope, user, host, port);
    EXPECT_OK(settings);
    return settings ? (*settings)->control_path : std::string();
  }
  // Empty when the log was never created, meaning ssh never ran.
  std::string ssh_log() const { return exists(log) ? dir.read("ssh.log") : std::string(); }
};

TEST(ClosePersistenceScope, AnEmptyScopeGoesAway) {
  ScopeFixture f;
  ASSERT_OK(close_persistence_scope(f.scope));
  EXPECT_FALSE(exists(f.scope));
  EXPECT_EQ(f.ssh_log(), "");
  // The directory is gone, so a second close is refused as no longer being a scope.
  EXPECT_FALSE(close_persistence_scope(f.scope)) << "no longer a scope";
}

TEST(ClosePersistenceScope, AFifoAtTheClosingMarkerIsRefusedWithoutWaiting) {
  ScopeFixture f;
  const std::string closing = f.scope + "/.vez-persistence-closing";
  ASSERT_EQ(::mkfifo(closing.c_str(), 0600), 0);
  // Opening a FIFO can block waiting for a writer; the helper returns nothing if the call gets
  // stuck, so a value here means the close refused without waiting on the marker.
  std::optional<Status> closed =
      testing::call_unless_stuck_on_fifo(closing, [&] { return close_persistence_scope(f.scope); });
  ASSERT_TRUE(closed.has_value()) << "stuck opening the closing marker";
  EXPECT_ERROR_TEXT(*closed,
                    "persistence scope closing marker " + closing + " must be a regular file");
  EXPECT_TRUE(exists(f.scope));
}

TEST(ClosePersistenceScope, UnrecognizedEntriesRefuseTheWholeClose) {
  struct Case {
    std::string name;
    bool directory;
  };
  // The key with user "x" gets no record, so files named after it are orphans.
  const std::string key = endpoint_key(std::nullopt, "h", std::nullopt);
  const std::string orphan = endpoint_key("x", "h", std::nullopt);
  const Case cases[] = {
      {"notes.txt", false},
      {orphan, false},            // a socket name without a record
      {orphan + ".pool", false},  // a pool file without a record
      {key + ".other", false},    // an unknown suffix
      {"sub", true},
      {std::string("bad\xff"), false},  // not UTF-8
  };
  for (const Case& c : cases) {
    // A fresh scope for each case, holding one recorded endpoint and its pool lock, plus the one
    // entry under test.
    ScopeFixture f;
    const std::string socket = f.record(std::nullopt, "h", std::nullopt);
    f.dir.write("s/" + key + ".pool.lock", "");
    const std::string path = f.scope + "/" + c.name;
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      f.dir.write("s/" + c.name, "x");
    }
    const std::vector<std::string> before = entries(f.scope);
    auto closed = close_persistence_scope(f.scope);
    ASSERT_FALSE(closed) << c.name;
    // A name that is not UTF-8 is shown with a \xFF escape; other names are shown in plain double
    // quotes.
    const std::string quoted = c.name == "bad\xff" ? "\"bad\\xFF\"" : "\"" + c.name + "\"";
    EXPECT_EQ(closed.error().to_string(), "refusing to remove persistence scope " + f.scope +
                                              " because it contains unrecognized entry " + quoted);
    std::vector<std::string> after = before;
    // The closing marker is written before the scan refuses, and it stays.
    after.push_back(".vez-persistence-closing");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(entries(f.scope), after) << "nothing removed";
    EXPECT_EQ(f.ssh_log(), "");
    // While the marker remains, new endpoint records are refused with a hint naming the
    // shell-quoted scope.
    EXPECT_ERROR_TEXT(record_scope_endpoint(f.scope, "y", "h", std::nullopt),
                      "persistence scope is closing; unless vez persist off is still running, "
                      "run vez persist off --pscope " +
                          quote_shell_word(f.scope) + " again to finish closing it");
    (void)socket;
  }
}

TEST(ClosePersistenceScope, DeadSocketsAndEndpointFilesGoWithoutSsh) {
  ScopeFixture f;
  const std::string socket = f.record("u", "h", 2222);
  const std::string other = f.record(std::nullopt, "h", std::nullopt);
  {
    auto listener = platform::listen_unix_socket(socket);
    ASSERT_OK(listener);
  }  // closed: the socket file stays, nobody accepts
  ASSERT_TRUE(exists(socket));
  // Files with these suffixes beside a socket are recognized and removed along with it.
  for (const char* suffix : {".pool.lock", ".recv", ".recv-lock", ".recv-json"}) {
    f.dir.write("s/" + socket.substr(f.scope.size() + 1) + suffix, "");
  }
  ASSERT_OK(close_persistence_scope(f.scope));
  EXPECT_FALSE(exists(f.scope));
  EXPECT_EQ(f.ssh_log(), "") << "no master answered, so none was asked";
  (void)other;
}

TEST(ClosePersistenceScope, LiveMastersAreAskedToExit) {
  ScopeFixture f;
  // A percent sign in the scope path is doubled for ssh.
  const std::string scope = f.dir.join("p%c");
  ASSERT_OK(initialize_persistence_scope(scope));
  f.scope = scope;
  const std::string with_login = f.record("u", "h", 2222);
  const std::string plain = f.record(std::nullopt, "h", std::nullopt);
  auto first = platform::listen_unix_socket(with_login);
  auto second = platform::listen_unix_socket(plain);
  ASSERT_OK(first);
  ASSERT_OK(second);

  ASSERT_OK(close_persistence_scope(scope));
  EXPECT_FALSE(exists(scope));
  // Records in endpoint-text order: "h" before "u@h:2222".
  const std::string escaped = f.dir.join("p%%c");
  // Each master gets -S path, -O exit, an optional -l user and -p port, then -- and the host. "h"
  // comes first because records are taken in endpoint-text order.
  EXPECT_EQ(f.ssh_log(), "-S\n" + escaped + "/" + plain.substr(scope.size() + 1) +
                             "\n-O\nexit\n--\nh\n"
                             "-S\n" +
                             escaped + "/" + with_login.substr(scope.size() + 1) +
                             "\n-O\nexit\n-l\nu\n-p\n2222\n--\nh\n");
}

TEST(ClosePersistenceScope, AMasterThatStaysKeepsItsEndpoint) {
  struct Case {
    std::string ssh;
    std::chrono::milliseconds wait;
    std::string message;
  };
  // Exit 255 reports the status with stderr trimmed. A hang past the wait is reported in whole
  // seconds or in ms. With no stderr, the message says ssh -O exit was stopped.
  const Case cases[] = {
      {"echo '  mux refused ' >&2; exit 255", 10s,
       "SSH master for h refused to exit (exit status: 255): mux refused"},
      {"echo 'still waiting' >&2; exec sleep 1000", 3s,
       "SSH master for h refused to exit (no answer within 3 seconds): still waiting"},
      {"exec sleep 1000", 300ms,
       "SSH master for h refused to exit (no answer within 300 ms): ssh -O exit was stopped"},
  };
  for (const Case& c : cases) {
    ScopeFixture f;
    const std::string socket = f.record(std::nullopt, "h", std::nullopt);
    auto listener = platform::listen_unix_socket(socket);
    ASSERT_OK(listener);
    f.fake_ssh(c.ssh);
    // The wait given here bounds how long each ssh -O exit may run.
    EXPECT_ERROR_TEXT(close_persistence_scope(f.scope, c.wait), c.message);
    // A master that stays keeps its socket, its record and the closing marker.
    EXPECT_TRUE(exists(socket));
    EXPECT_TRUE(exists(socket + ".json"));
    EXPECT_TRUE(exists(f.scope + "/.vez-persistence-closing"));
  }

  // An unsuccessful ssh after which nothing accepts counts as done.
  ScopeFixture f;
  const std::string socket = f.record(std::nullopt, "h", std::nullopt);
  auto listener = platform::listen_unix_socket(socket);
  ASSERT_OK(listener);
  // This ssh removes the socket and then fails; since nothing accepts afterwards, the close still
  // succeeds.
  f.fake_ssh("rm -f " + socket + "; exit 255");
  ASSERT_OK(close_persistence_scope(f.scope));
  EXPECT_FALSE(exists(f.scope));
}

TEST(ClosePersistenceScope, ADirectoryAtTheSocketPathStopsTheClose) {
  ScopeFixture f;
  const std::string socket = f.record(std::nullopt, "h", std::nullopt);
  // A directory where the socket should be stops the close and leaves the endpoint record in
  // place.
  ASSERT_EQ(::mkdir(socket.c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(close_persistence_scope(f.scope),
                    "refusing to remove unexpected directory at SSH control path " + socket);
  EXPECT_TRUE(exists(socket + ".json"));
  ASSERT_EQ(::rmdir(socket.c_str()), 0);
  // Closing again continues where it stopped.
  ASSERT_OK(close_persistence_scope(f.scope));
  EXPECT_FALSE(exists(f.scope));
}

}  // namespace
}  // namespace vez
