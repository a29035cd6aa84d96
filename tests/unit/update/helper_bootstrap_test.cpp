// The bootstrap's rules on what a remote host says: the probe command, the
// download report, the decision, the outcome of the download script, the
// standard-error summary, captured commands and the per-endpoint lock.
#include "update/helper_bootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/threads.h"

namespace vez {
namespace {

// Serves the text to the reader in pieces no larger than the span it is given. The shared pointer
// lets every copy of the lambda move one cursor. Once the cursor reaches the end, each read
// returns 0, which marks the end of input. For example, a 10-byte text read through 4-byte spans
// comes back as 4, 4, 2 and then 0.
ReportReader report_reader_over(std::string text) {
  auto shared = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return ReportReader([shared](std::span<char> into) -> Result<size_t> {
    auto& [bytes, at] = *shared;
    size_t n = std::min(into.size(), bytes.size() - at);
    std::copy_n(bytes.data() + at, n, into.data());
    at += n;
    return n;
  });
}

// Builds a well-formed report: begin marker, one data line per manifest line, end marker, digest
// line, report end. Each manifest line gains a line feed, so the lines {"{", "", "}"} rebuild as
// "{\n\n}\n".
std::string helper_report_text(const std::vector<std::string>& manifest_lines, std::string digest) {
  std::string text = "vez-helper-manifest-begin\n";
  for (const auto& line : manifest_lines) text += "vez-helper-manifest-data:" + line + "\n";
  text += "vez-helper-manifest-end\nvez-helper-sha256:" + digest + "\nvez-helper-report-end\n";
  return text;
}

// Sixty-four lowercase hex characters, the only digest shape that the decision test lets past its
// digest check.
const std::string kReportDigest(64, 'a');

// Pins the exact length and both ends of the probe text, so any change to the command shows up
// here.
TEST(HelperProbeTest, ProbeCommandIsTheFixedText) {
  EXPECT_EQ(kPlatformProbeCommand.size(), 549u);
  EXPECT_TRUE(kPlatformProbeCommand.starts_with("sh -c 'downloader=\nif command -v curl"));
  EXPECT_TRUE(kPlatformProbeCommand.ends_with(
      "printf \"vez-helper-tools:%s:%s:%s\\n\" \"$downloader\" \"$hasher\" \"$decompressor\"'"));
}

// The part after the tools marker is accepted only with exactly three non-empty colon-separated
// fields. An empty field, two fields, four fields or an empty string are each refused.
TEST(HelperProbeTest, ToolsLineNeedsThreeNamedTools) {
  struct Case {
    std::string_view rest;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{"curl:sha256sum:gzip", true},
                                         {"wget:openssl:gzip", true},
                                         {"curl::gzip", false},
                                         {":sha256sum:gzip", false},
                                         {"curl:sha256sum:", false},
                                         {"curl:sha256sum", false},
                                         {"curl:sha256sum:gzip:x", false},
                                         {"", false}}) {
    EXPECT_EQ(remote_download_tools_ready(c.rest), c.ready) << c.rest;
  }
}

TEST(HelperReportTest, ReadsReportsAndRefusesMalformedOnes) {
  struct Case {
    std::string name;
    std::string text;
    // An empty string here means the case must succeed.
    std::string error;          // "" for success
    bool none = false;          // no report at all
    std::string manifest = "";  // the rebuilt manifest on success
  };
  const std::string ok_tail =
      "vez-helper-manifest-end\nvez-helper-sha256:" + kReportDigest + "\nvez-helper-report-end\n";
  // The "crlf" case shows that CRLF line endings are accepted and the manifest is rebuilt with
  // bare line feeds. "banner first" and "empty" succeed without a report rather than failing.
  std::vector<Case> cases = {
      {"plain", helper_report_text({"{", "", "}"}, kReportDigest), "", false, "{\n\n}\n"},
      {"crlf", "vez-helper-manifest-begin\r\nvez-helper-manifest-data:a\r\n" + ok_tail, "", false,
       "a\n"},
      {"banner first", "Welcome!\n" + helper_report_text({"{}"}, kReportDigest), "", true},
      {"empty", "", "", true},
      {"unterminated manifest", "vez-helper-manifest-begin\nvez-helper-manifest-data:a\n",
       "remote manifest was not terminated"},
      {"23 bytes but not the end", "vez-helper-manifest-begin\nvez-helper-manifest-enX\n",
       "remote manifest contained unframed protocol data"},
      {"stray line", "vez-helper-manifest-begin\nhello\n",
       "remote manifest contained unframed protocol data"},
      {"no digest", "vez-helper-manifest-begin\nvez-helper-manifest-end\n",
       "remote helper digest was missing"},
      {"digest marker", "vez-helper-manifest-begin\nvez-helper-manifest-end\nsha256:x\n",
       "remote helper digest marker was missing"},
      {"no end", "vez-helper-manifest-begin\nvez-helper-manifest-end\nvez-helper-sha256:x\n",
       "remote helper report was not terminated"},
      {"trailing",
       "vez-helper-manifest-begin\nvez-helper-manifest-end\nvez-helper-sha256:x\nmore\n",
       "remote helper report contained trailing or malformed protocol data"},
      {"long line",
       "vez-helper-manifest-begin\nvez-helper-manifest-data:" + std::string(kReportLineLimit, 'x') +
           "\n",
       "remote helper report line exceeded the size limit"},
  };
  // Each case ends in exactly one of three checks: an error with its exact text, success with no
  // report, or a report whose manifest and digest are compared.
  for (const Case& c : cases) {
    ReportReader reader = report_reader_over(c.text);
    auto report = read_helper_report(reader);
    if (!c.error.empty()) {
      ASSERT_FALSE(report) << c.name;
      EXPECT_EQ(report.error().to_string(), c.error) << c.name;
      continue;
    }
    // The streamed message runs only when the assertion fails, so error() is called only on a
    // failed result.
    ASSERT_TRUE(report) << c.name << ": " << report.error().to_string();
    if (c.none) {
      EXPECT_FALSE(report->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(report->has_value()) << c.name;
    EXPECT_EQ((*report)->manifest, c.manifest) << c.name;
    EXPECT_EQ((*report)->digest, kReportDigest) << c.name;
  }
}

// 1024 lines of 1023 bytes plus a line feed give 1024 × 1024 = 1048576 bytes, which is accepted.
// One more byte gives 1048577, which is refused.
TEST(HelperReportTest, ManifestIsBoundedToOneMebibyte) {
  // Lines of 1023 bytes plus their line feeds: 1024 of them fill 1 MiB exactly.
  std::vector<std::string> lines(1024, std::string(1023, 'm'));
  ReportReader exact = report_reader_over(helper_report_text(lines, kReportDigest));
  auto read = read_helper_report(exact);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->manifest.size(), 1048576u);

  lines.back() += "m";
  ReportReader over = report_reader_over(helper_report_text(lines, kReportDigest));
  auto refused = read_helper_report(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "remote manifest exceeded 1 MiB");
  // The decision wraps a read error behind the prefix "could not read the remote verification
  // report: ", so the size limit surfaces to the user through this text.
  const HelperTarget target{"linux-x86_64", "vez-linux-x86_64"};
  EXPECT_EQ(decide_remote_download(refused, target).reason,
            "could not read the remote verification report: remote manifest exceeded 1 MiB");
}

// Every case must end with no install and no selection; only the reason and the integrity message
// differ.
TEST(HelperDecisionTest, WhatIsNotVerifiedIsDiscarded) {
  const HelperTarget target{"linux-x86_64", "vez-linux-x86_64"};
  struct Case {
    std::string name;
    Result<std::optional<HelperReport>> report;
    std::string reason;
    std::string integrity;
  };
  std::vector<Case> cases;
  cases.push_back({"none", std::optional<HelperReport>(),
                   "the remote returned no download verification report", ""});
  cases.push_back({"read error", fail("remote manifest was not terminated"),
                   "could not read the remote verification report: remote manifest was not "
                   "terminated",
                   ""});
  // The digest must be exactly 64 lowercase hex characters. Too short, uppercase, too long, a
  // non-hex 'g' and empty all give the same reason.
  for (std::string digest : {std::string(63, 'a'), std::string(64, 'A'), std::string(65, 'a'),
                             std::string(63, 'a') + "g", std::string()}) {
    cases.push_back({"digest " + digest, std::optional<HelperReport>(HelperReport{"{}\n", digest}),
                     "the remote hasher returned no valid digest", ""});
  }
  // A well-formed digest over an unsigned "{}" manifest gets past the digest check but fails
  // verification. The failure goes to the integrity message, while the reason stays empty.
  cases.push_back({"unsigned", std::optional<HelperReport>(HelperReport{"{}\n", kReportDigest}), "",
                   "remote release manifest failed integrity verification or validation ("});
  for (const Case& c : cases) {
    DownloadDecision d = decide_remote_download(c.report, target);
    EXPECT_FALSE(d.install) << c.name;
    EXPECT_FALSE(d.selection) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_TRUE(d.integrity_message.starts_with(c.integrity))
        << c.name << ": " << d.integrity_message;
    // The integrity message is empty exactly when the case expects none, so a stray message also
    // fails.
    EXPECT_EQ(c.integrity.empty(), d.integrity_message.empty()) << c.name;
  }
}

// Shifts the code into the byte of a wait status that WEXITSTATUS reads; for example, 75 becomes
// 19200.
int exit_status_of(int code) { return code << 8; }

// Status 0 installs only after an install decision. A failed decision write fails an install but
// is ignored after a discard. Exit 75 prefers the stderr summary over the decision's reason. Exit
// 76 prefers the integrity message, then the reason, then the stderr summary. Exit 77 and a signal
// fail with the status and the stderr suffix.
TEST(HelperOutcomeTest, ScriptStatusDecidesBetweenInstallFallbackAndFailure) {
  using Kind = DownloadOutcome::Kind;
  DownloadDecision install;
  install.install = true;
  DownloadDecision discarded;
  discarded.reason = "the remote returned no download verification report";
  DownloadDecision refused;
  refused.integrity_message = "remote helper download failed integrity verification (x)";
  // Neither a reason nor an integrity message is set. A later exit 0 is reported as the remote
  // ignoring a discard.
  DownloadDecision silent;  // discard without a kept reason

  const std::string curl =
      "curl: (7) Failed to connect\nvez: remote helper download with curl failed\n";
  const std::string notice = "\nvez-remote-install-notice:installed\n";
  struct Case {
    std::string name;
    // Holds a reference to one of the decisions above, which all outlive the loop.
    const DownloadDecision& decision;
    int status;
    bool write_failed;
    std::string stderr_bytes;
    Kind kind;
    std::string reason;
    std::string integrity;
    std::string error;
  };
  // The bare SIGKILL value is decoded as termination by signal 9, matching "signal: 9 (SIGKILL)".
  std::vector<Case> cases = {
      {"installed", install, exit_status_of(0), false, notice, Kind::kInstalled, "", "", ""},
      {"decision unwritten", install, exit_status_of(0), true, "", Kind::kFailed, "", "",
       "authorize the verified remote helper: Broken pipe (os error 32)"},
      {"unwritten after discard", discarded, exit_status_of(76), true, "", Kind::kFallback,
       discarded.reason, "", ""},
      {"0 after discard", discarded, exit_status_of(0), false, "", Kind::kFallback,
       discarded.reason, "", ""},
      {"0 after silent discard", silent, exit_status_of(0), false, "", Kind::kFallback,
       "the remote ignored a discard decision", "", ""},
      {"75 with stderr", install, exit_status_of(75), false, curl, Kind::kFallback,
       "curl: (7) Failed to connect\nvez: remote helper download with curl failed", "", ""},
      {"75 without stderr", discarded, exit_status_of(75), false, "", Kind::kFallback,
       discarded.reason, "", ""},
      {"75 with nothing", silent, exit_status_of(75), false, "", Kind::kFallback, "", "", ""},
      {"76 integrity", refused, exit_status_of(76), false, "vez: discarded\n", Kind::kFallback, "",
       refused.integrity_message, ""},
      {"76 reason", discarded, exit_status_of(76), false, "vez: discarded\n", Kind::kFallback,
       discarded.reason, "", ""},
      {"76 summary", silent, exit_status_of(76), false, "vez: discarded\n", Kind::kFallback,
       "discarded", "", ""},
      {"77", install, exit_status_of(77), false, "vez: cannot create the remote helper cache\n",
       Kind::kFailed, "", "",
       "remote download exited exit status: 77: cannot create the remote "
       "helper cache"},
      {"signal", install, SIGKILL, false, "", Kind::kFailed, "", "",
       "remote download exited signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    std::optional<Error> write_error;
    // EPIPE here models a decision line that could not be written to the remote script.
    if (c.write_failed) write_error = Error::os(EPIPE);
    DownloadOutcome o = remote_download_outcome(c.decision, c.status, write_error, c.stderr_bytes);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(o.integrity_message, c.integrity) << c.name;
    EXPECT_EQ(o.error ? o.error->to_string() : "", c.error) << c.name;
  }
}

// Blank lines and notice lines are dropped, and carriage returns are stripped. A "vez: " prefix is
// removed at the start of the text but kept on a later line, and leading spaces are trimmed. Only
// the single space after "vez:" goes, and an invalid byte becomes U+FFFD.
TEST(HelperSummaryTest, NoticesAndLeadingPrefixAreDropped) {
  struct Case {
    std::string bytes;
    std::string summary;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"vez: cannot create the remote helper cache\n",
            "cannot create the remote helper cache"},
           {"\nvez-remote-install-notice:installed\n\nvez-remote-install-notice:PATH\n", ""},
           {"vez: a\n\nvez-remote-install-notice:n\nb\r\n", "a\nb"},
           {"  banner\nvez: x\n", "banner\nvez: x"},
           {"vez:  spaced", " spaced"},
           {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
       }) {
    EXPECT_EQ(summarize_remote_stderr(c.bytes), c.summary) << c.bytes;
    // The suffix is ": " plus the summary, or nothing when the summary is empty.
    EXPECT_EQ(remote_stderr_suffix(c.bytes), c.summary.empty() ? "" : ": " + c.summary);
  }
}

// The script saves the umask, then sets 077 before creating the cache directory under the tag and
// target. It proceeds only on the literal decision "install" and the expected version output. It
// restores the umask before offering the remote command, and only when ~/.local/bin/vez is neither
// a file nor a symlink.
TEST(HelperScriptsTest, DownloadScriptIsPrivateAndRefusesAnythingButInstall) {
  const std::string script =
      build_remote_helper_download_script({"linux-x86_64", "vez-linux-x86_64"});
  EXPECT_TRUE(
      script.starts_with("set -u\ninstall_umask=$(umask)\numask 077\n"
                         "dir=\"$HOME/.cache/vez/helpers/v0.7.0-release/linux-x86_64\"\n"));
  EXPECT_NE(script.find("if [ \"$decision\" != install ]; then"), std::string::npos);
  EXPECT_NE(script.find("if [ \"$got\" != 'vez 0.7.0' ]; then"), std::string::npos);
  // The umask is restored before the helper offers itself for interactive use.
  EXPECT_TRUE(script.ends_with(
      "umask \"$install_umask\"\n"
      "if [ ! -e \"$HOME/.local/bin/vez\" ] && [ ! -L \"$HOME/.local/bin/vez\" ]; then\n"
      "    \"$program\" --install-remote-command </dev/null >/dev/null || :\nfi"));
  // The upload script opens with the same private umask and a per-process temporary name beside
  // the program.
  const std::string upload = build_remote_helper_upload_script("linux-aarch64");
  EXPECT_TRUE(
      upload.starts_with("set -u\ninstall_umask=$(umask)\numask 077\n"
                         "dir=\"$HOME/.cache/vez/helpers/v0.7.0-release/linux-aarch64\"\n"
                         "program=\"$dir/vez\"\ntmp=\"$dir/.vez.$$.upload\"\n"));
}

// The download script run by a local sh with a canned decision line: a
// decision of "install\r" is not "install".
TEST(HelperScriptsTest, DecisionWithCarriageReturnIsRefused) {
  // Runs the real script under /bin/sh with HOME in a fresh temporary directory. The prefix
  // defines shell functions named curl, command and sha256sum, so the tool checks pass and the
  // hash prints 64 'b' characters.
  std::string script = build_remote_helper_download_script({"linux-x86_64", "vez-linux-x86_64"});
  // Stand-ins for the download and the hasher, so that only the decision matters.
  const std::string head =
      "curl() { while [ $# -gt 1 ]; do shift; done; : ; }\n"
      "command() { case \"$2\" in curl|sha256sum) return 0 ;; esac; return 1; }\n"
      "sha256sum() { printf '%s  x\\n' " +
      std::string(64, 'b') + "; }\n";
  char home[] = "/tmp/vez-bootstrap-test-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  // A decision ending in a carriage return exits 76 as discarded. An empty input, where no
  // decision line arrives, exits 75 as not authorized. In both cases the whole report is printed
  // first.
  for (const std::string& decision : {std::string("install\r\n"), std::string("")}) {
    auto ran = run_captured_command(
        {"/usr/bin/env", std::string("HOME=") + home, "/bin/sh", "-c", head + script}, decision);
    ASSERT_TRUE(ran) << ran.error().to_string();
    if (decision.empty()) {
      EXPECT_EQ(WEXITSTATUS(ran->status), 75);
      EXPECT_EQ(ran->stderr_bytes,
                "vez: local client did not authorize the remote helper download\n");
    } else {
      EXPECT_EQ(WEXITSTATUS(ran->status), 76);
      EXPECT_EQ(ran->stderr_bytes,
                "vez: remote helper download was discarded after local integrity verification\n");
    }
    EXPECT_TRUE(ran->stdout_bytes.starts_with("vez-helper-manifest-begin\n"));
    EXPECT_TRUE(ran->stdout_bytes.ends_with("vez-helper-sha256:" + std::string(64, 'b') +
                                            "\nvez-helper-report-end\n"));
  }
  // Nothing but the cache directory is left.
  const std::string dir = std::string(home) + "/.cache/vez/helpers/v0.7.0-release/linux-x86_64";
  // The cache directory exists but is empty, so nothing downloaded or staged survives either
  // refusal.
  auto ls = run_captured_command({"/bin/ls", "-A", dir}, std::nullopt);
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->stdout_bytes, "");
  auto rm = run_captured_command({"/bin/rm", "-rf", home}, std::nullopt);
  ASSERT_TRUE(rm);
}

// SIGPIPE is ignored so that writing to a child that has closed its input yields EPIPE instead of
// killing the test. The first command reads all 100000 input bytes, so no stdin error is recorded,
// while its 1048577 bytes of output are cut to the capture limit.
TEST(CapturedCommandTest, CapturesBoundedOutputAndRecordsStdinErrors) {
  ::signal(SIGPIPE, SIG_IGN);
  auto big = run_captured_command(
      {"/bin/sh", "-c", "head -c 1048577 /dev/zero; printf err >&2; cat >/dev/null"},
      std::string(100000, 'i'));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->stdout_bytes.size(), kCommandCaptureLimit);
  EXPECT_TRUE(big->stdout_truncated);
  EXPECT_EQ(big->stderr_bytes, "err");
  EXPECT_FALSE(big->stderr_truncated);
  EXPECT_FALSE(big->stdin_error);

  // Past the limit the streams are read to their ends and dropped: the
  // command writes on (a pipe closed early would end it by SIGPIPE).
  auto flood = run_captured_command(
      {"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2 && head -c 3000000 /dev/zero"},
      std::nullopt);
  // Because of the `&&`, stdout is written only after the stderr write succeeds, so exit status 0
  // proves stderr was drained well past the limit.
  ASSERT_TRUE(flood) << flood.error().to_string();
  EXPECT_TRUE(WIFEXITED(flood->status) && WEXITSTATUS(flood->status) == 0) << flood->status;
  EXPECT_EQ(flood->stdout_bytes, std::string(kCommandCaptureLimit, '\0'));
  EXPECT_EQ(flood->stderr_bytes, std::string(kCommandCaptureLimit, '\0'));
  EXPECT_TRUE(flood->stdout_truncated && flood->stderr_truncated);

  // A command that never reads its input: the write fails, the run does not.
  auto gone = run_captured_command({"/bin/sh", "-c", "exec 0<&-; echo out; exit 3"},
                                   std::string(4 << 20, 'x'));
  // Writing 4 << 20 = 4194304 bytes to a closed input fails with EPIPE, yet the output and exit
  // status 3 are still reported.
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(gone->stdout_bytes, "out\n");
  EXPECT_EQ(WEXITSTATUS(gone->status), 3);
  ASSERT_TRUE(gone->stdin_error);
  EXPECT_EQ(gone->stdin_error->os_code(), EPIPE);

  // A program that cannot start fails the whole run, unlike a nonzero exit status, which is
  // returned as data.
  auto missing = run_captured_command({"/nonexistent/program"}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("start command: "))
      << missing.error().to_string();
}

// The eight threads pass copies of one spec, so the once-only rule is keyed by the endpoint's
// value, not by object identity. The single run's success is shared by all eight callers.
TEST(HelperBootstrapOnceTest, EightFailingStartsOfOneEndpointBootstrapOnce) {
  RemoteEndpointSpec spec;
  spec.host = "vezhost";
  std::atomic<int> runs{0};
  std::atomic<int> successes{0};
  std::vector<platform::Thread> threads;
  for (int i = 0; i < 8; ++i) {
    RemoteEndpointSpec copy = spec;  // each connect thread has its own copy
    auto started = platform::start_thread("connect", [copy, &runs, &successes] {
      Status done = run_helper_bootstrap_once(copy, [&]() -> Status {
        runs.fetch_add(1);
        ::usleep(20000);  // the others arrive meanwhile and must wait
        return {};
      });
      if (done) successes.fetch_add(1);
    });
    ASSERT_TRUE(started);
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) EXPECT_TRUE(t.join());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(successes.load(), 8);

  // A failed bootstrap leaves the flag clear: the next failure tries again.
  RemoteEndpointSpec other;
  int tries = 0;
  auto failing = [&]() -> Status {
    ++tries;
    return fail("probe failed");
  };
  // Each failed call leaves the flag clear, so the second call runs the bootstrap again; that is
  // why tries reaches 2.
  EXPECT_FALSE(run_helper_bootstrap_once(other, failing));
  EXPECT_FALSE(run_helper_bootstrap_once(other, failing));
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace vez
