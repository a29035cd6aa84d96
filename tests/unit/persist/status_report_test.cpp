/*
 * Tests report_persistence_status, which prints a scope's recorded connections as text lines or as
 * one JSON object, and fails before printing anything when a record or path is unusable. The
 * fixture points the config and runtime directories into a temp directory, creates a scope whose
 * path contains a space, and writes receive preferences with one profile "lab" that is not turned
 * on. A listening Unix socket at a control path stands for a live SSH master, and a held session
 * pool lock stands for a running pool. report() captures output and insists on success and an
 * empty stderr.
 */
#include "persist/status_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "persist/receive_profiles.h"
#include "platform/unix_socket.h"
#include "session/persistence_scope.h"
#include "session/session_pool.h"
#include "testing/output_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

struct StatusFixture {
  testing::TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.join("config").c_str()};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::string scope = dir.join("a b");

  // Receiving is off unless a test turns a profile on.
  StatusFixture() {
    EXPECT_OK(initialize_persistence_scope(scope));
    EXPECT_EQ(::mkdir(dir.join("config").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dir.join("config/vez").c_str(), 0700), 0);
    // enabled is left at its default; only the version, name, cwd and limits are set.
    Settings off;
    off.version = kReceivePreferencesVersion;
    off.name = "lab";
    off.cwd = "/";
    off.max_bytes = off.max_entries = 1;
    EXPECT_OK(write_receive_preferences(dir.join("config/vez/receive.json"),
                                        Preferences{kReceivePreferencesVersion, {off}}));
  }
  std::string record(const std::optional<std::string>& user, const std::string& host,
                     std::optional<uint16_t> port) {
    auto settings = record_scope_endpoint(scope, user, host, port);
    EXPECT_OK(settings);
    return settings ? (*settings)->control_path : std::string();
  }
};

std::string report(std::string_view scope, std::string_view label, bool json) {
  testing::OutputCapture capture(0);
  Status done = report_persistence_status(scope, label, json);
  EXPECT_OK(done);
  EXPECT_EQ(capture.take_stderr(), "");
  return capture.take_stdout();
}

TEST(PersistenceStatus, LinesForLiveAndDeadMasters) {
  StatusFixture f;
  // A scope with no records prints only the header with its label, path and a count of 0.
  EXPECT_EQ(report(f.scope, "global", false), "scope (global): " + f.scope + "\nconnections: 0\n");
  const std::string live = f.record("u", "h", 2222);
  const std::string dead = f.record(std::nullopt, "fe80::1", std::nullopt);
  auto listener = platform::listen_unix_socket(live);
  ASSERT_OK(listener);

  // Lines are sorted by endpoint text, so "[fe80::1]" comes before "u@h:2222". The IPv6 host is
  // bracketed and quoted in the suggested command, and only the dead endpoint gets a hint.
  EXPECT_EQ(report(f.scope, "global", false),
            "scope (global): " + f.scope +
                "\nconnections: 2\n"
                "  [fe80::1]  inactive (receiving disabled); run vez persist connect "
                "'[fe80::1]'\n"
                "  u@h:2222  ready (receiving disabled)\n");
  // Under the ephemeral label receiving is reported as unsupported, and the hint adds --pscope
  // with the scope path quoted because it contains a space.
  EXPECT_EQ(report(f.scope, "ephemeral", false),
            "scope (ephemeral): " + f.scope +
                "\nconnections: 2\n"
                "  [fe80::1]  inactive (ephemeral scope; receiving not supported); run vez "
                "persist connect '[fe80::1]' --pscope '" +
                f.scope +
                "'\n"
                "  u@h:2222  ready (ephemeral scope; receiving not supported)\n");
  (void)dead;
}

TEST(PersistenceStatus, JsonMembersInByteOrder) {
  StatusFixture f;
  const std::string live = f.record(std::nullopt, "h", std::nullopt);
  auto listener = platform::listen_unix_socket(live);
  ASSERT_OK(listener);
  // Members of each entry and of the outer object appear in byte order of their names.
  const std::string entry =
      "{\"endpoint\":\"h\",\"receiving\":null,\"receiving_enabled\":false,"
      "\"receiving_name\":null,\"receiving_profiles\":[],\"session_pool\":false,"
      "\"ssh_connected\":true,\"state\":\"ready\"}";
  // The ephemeral label always reports "enabled" as true.
  EXPECT_EQ(report(f.scope, "ephemeral", true), "{\"connections\":[" + entry +
                                                    "],\"enabled\":true,\"receiving_error\":null,"
                                                    "\"scope\":\"" +
                                                    f.scope + "\"}\n");
  // The global label reports the switch (off: no file).
  EXPECT_EQ(report(f.scope, "global", true), "{\"connections\":[" + entry +
                                                 "],\"enabled\":false,\"receiving_error\":null,"
                                                 "\"scope\":\"" +
                                                 f.scope + "\"}\n");
}

TEST(PersistenceStatus, ARunningSessionPoolIsReported) {
  StatusFixture f;
  const std::string base = f.record(std::nullopt, "h", std::nullopt);
  const std::string idle =
      "{\"connections\":[{\"endpoint\":\"h\",\"receiving\":null,\"receiving_enabled\":false,"
      "\"receiving_name\":null,\"receiving_profiles\":[],\"session_pool\":false,"
      "\"ssh_connected\":false,\"state\":\"inactive\"}],\"enabled\":true,"
      "\"receiving_error\":null,\"scope\":\"" +
      f.scope + "\"}\n";
  // Without a lock file no pool is running, and the SSH master is not listening either.
  EXPECT_EQ(report(f.scope, "ephemeral", true), idle) << "no lock file";
  {
    // Whoever holds the lock is the running pool.
    auto held = open_session_pool_lock(base, true);
    ASSERT_OK(held);
    ASSERT_TRUE(held->has_value());
    std::string busy = idle;
    // 20 is the length of "\"session_pool\":false", the text being replaced.
    busy.replace(busy.find("\"session_pool\":false"), 20, "\"session_pool\":true");
    EXPECT_EQ(report(f.scope, "ephemeral", true), busy);
  }
  // The report's own probe takes the free lock and lets it go again.
  EXPECT_EQ(report(f.scope, "ephemeral", true), idle);
  auto again = open_session_pool_lock(base, false);
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value());
}

TEST(PersistenceStatus, FailuresComeBeforeAnyOutput) {
  StatusFixture f;
  const std::string socket = f.record(std::nullopt, "h", std::nullopt);
  // A record whose host differs from its endpoint makes the whole report fail before anything is
  // printed.
  f.dir.write("a b/" + socket.substr(f.scope.size() + 1) + ".json", "{\"host\":\"other\"}\n");
  testing::OutputCapture capture(0);
  EXPECT_ERROR_TEXT(report_persistence_status(f.scope, "global", false),
                    "endpoint record " + socket +
                        ".json does not match its recorded endpoint "
                        "other");
  EXPECT_EQ(capture.take_stdout(), "");

  // JSON cannot carry a path that is not UTF-8.
  StatusFixture g;
  const std::string odd = g.dir.join("odd\xff");
  ASSERT_OK(initialize_persistence_scope(odd));
  // With JSON output, a scope path that is not UTF-8 fails the report and prints nothing.
  EXPECT_ERROR_TEXT(report_persistence_status(odd, "ephemeral", true),
                    "path contains invalid UTF-8 characters");
  EXPECT_EQ(capture.take_stdout(), "");
}

}  // namespace
}  // namespace vez
