/*
 * Tests parse_openssh_version on version texts, probe_openssh_version on small shell scripts
 * posing as ssh, and the version check for constrained agent forwarding. Each script appends a
 * line to a .runs file beside it on every run, so runs() can count how often a probe really
 * executed. Probe results, failures included, are kept per program path for the whole process, so
 * every test writes its scripts under fresh names.
 */
#include "session/openssh_version.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/threads.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(OpenSshVersion, Parse) {
  struct Case {
    std::string_view output;
    std::optional<OpenSshVersion> expected;
  };
  // The first OpenSSH_ tag decides: major digits, exactly one separator character of any kind,
  // then minor digits, each within 32 bits. 4294967296 is 2^32 and fails, while 4294967295 is the
  // largest value accepted.
  const Case cases[] = {
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.11 19 Sep 2023\n", OpenSshVersion{9, 2}},
      {"OpenSSH_8.8p1", OpenSshVersion{8, 8}},
      {"OpenSSH_10.0", OpenSshVersion{10, 0}},
      {"xx OpenSSH_8_9 OpenSSH_7.1", OpenSshVersion{8, 9}},  // any one separator
      {"OpenSSH_8", std::nullopt},                           // nothing after the major
      {"OpenSSH_8.", std::nullopt},                          // no minor digits
      {"OpenSSH_x.9", std::nullopt},                         // no major digits
      {"OpenSSH_8OpenSSH_1.2", std::nullopt},                // the text stops at the next tag
      {"OpenSSH_4294967296.1", std::nullopt},                // does not fit 32 bits
      {"OpenSSH_4294967295.4294967295", OpenSshVersion{4294967295u, 4294967295u}},
      {"OpenSSH_8\xc3\xa9" "9", OpenSshVersion{8, 9}},  // one character, not one byte
      {"ssh: unknown option", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_openssh_version(c.output), c.expected) << c.output;
  }
  EXPECT_EQ(to_text({8, 9}), "OpenSSH 8.9");
}

// A fake ssh that prints `stderr_text` and `stdout_text` and counts its runs.
std::string fake_ssh(const testing::TempDir& dir, const std::string& name,
                     const std::string& stderr_text, const std::string& stdout_text = "") {
  const std::string path = dir.join(name);
  // The script records its run before printing anything and sleeps 0.2 s at the end, so a single
  // run lasts long enough for probes started together to meet it.
  dir.write(name, "#!/bin/sh\necho run >> " + path + ".runs\nprintf '%s' '" + stdout_text +
                      "'\nprintf '%s' '" + stderr_text + "' >&2\nsleep 0.2\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

int runs(const testing::TempDir& dir, const std::string& name) {
  std::string text;
  FILE* f = ::fopen(dir.join(name + ".runs").c_str(), "r");
  if (!f) return 0;
  int n = 0;
  // Each recorded line is "run" plus a newline, well within the 16-byte buffer, so each fgets call
  // counts one run; a missing file means zero runs.
  char line[16];
  while (::fgets(line, sizeof line, f)) ++n;
  ::fclose(f);
  return n;
}

TEST(OpenSshVersion, RequirementMessageAndCache) {
  testing::TempDir dir;
  const std::string old_ssh = fake_ssh(dir, "old-ssh", "OpenSSH_8.8p1, OpenSSL 3.0\n");
  // 8.8 is below 8.9, so the check fails with kind kOpenSshVersion, and the message names the
  // context phrase, the program path and its version.
  auto refused = require_constrained_agent_forwarding_version(old_ssh, "on the coordinator host");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kOpenSshVersion));
  EXPECT_EQ(refused.error().to_string(),
            "constrained agent forwarding needs OpenSSH 8.9 or newer on the coordinator host, "
            "but " + old_ssh +
                " is OpenSSH 8.8; use --peer-auth own-credentials with credentials on the "
                "coordinator host, --peer-auth full-agent, or an explicit --rsh policy");
  // A second check with another context phrase fails again without running the program, so the
  // cache is keyed by program, not by context.
  EXPECT_FALSE(require_constrained_agent_forwarding_version(old_ssh, "on this machine"));
  EXPECT_EQ(runs(dir, "old-ssh"), 1) << "-V runs once per program and process";

  for (const char* v : {"OpenSSH_8.9p1", "OpenSSH_10.0p2"}) {
    // A distinct name per version keeps each probe from reusing a cached result.
    const std::string name = std::string("ok-") + v + "-ssh";
    EXPECT_OK(require_constrained_agent_forwarding_version(fake_ssh(dir, name, v),
                                                           "on this machine"));
  }
  // stderr wins over stdout.
  const std::string both = fake_ssh(dir, "both-ssh", "OpenSSH_8.1", "OpenSSH_9.9");
  EXPECT_EQ(probe_openssh_version(both), (OpenSshVersion{8, 1}));
  const std::string out_only = fake_ssh(dir, "out-ssh", "nothing here", "OpenSSH_9.3");
  EXPECT_EQ(probe_openssh_version(out_only), (OpenSshVersion{9, 3}));
  // No version: the requirement passes.
  EXPECT_OK(require_constrained_agent_forwarding_version(fake_ssh(dir, "nov-ssh", "hello"),
                                                         "on this machine"));
}

TEST(OpenSshVersion, OnlyProgramsNamedSshAreRunAndFailuresAreCached) {
  testing::TempDir dir;
  const std::string other = fake_ssh(dir, "wrapper", "OpenSSH_1.0");
  // "wrapper" is not taken for ssh, so the probe yields nothing without running it, and the
  // requirement passes.
  EXPECT_EQ(probe_openssh_version(other), std::nullopt);
  EXPECT_OK(require_constrained_agent_forwarding_version(other, "on this machine"));
  EXPECT_EQ(runs(dir, "wrapper"), 0);

  const std::string missing = dir.join("gone-ssh");
  EXPECT_EQ(probe_openssh_version(missing), std::nullopt);
  // Appearing later changes nothing: the failure was cached.
  fake_ssh(dir, "gone-ssh", "OpenSSH_1.0");
  EXPECT_EQ(probe_openssh_version(missing), std::nullopt);
  EXPECT_EQ(runs(dir, "gone-ssh"), 0);
}

TEST(OpenSshVersion, ConcurrentProbesRunOneQuery) {
  testing::TempDir dir;
  const std::string ssh = fake_ssh(dir, "busy-ssh", "OpenSSH_9.0");
  std::vector<vez::testing::TestThread> threads;
  std::vector<std::optional<OpenSshVersion>> seen(4);
  // Four threads probe the same program at once; all must see 9.0 while the script runs only once.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { seen[i] = probe_openssh_version(ssh); });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, (OpenSshVersion{9, 0}));
  EXPECT_EQ(runs(dir, "busy-ssh"), 1);
}

}  // namespace
}  // namespace vez
