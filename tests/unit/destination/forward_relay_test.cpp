// Authorization forwarding on the receiving machine: the SSH target rules,
// the return helper's start, answer and retry (scripted helpers that stand
// in for `vez --return-connect`), and the relay of the approved copy.
#include "destination/forward_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "destination/frames.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

using namespace std::chrono_literals;

// Shared refusal for targets that are not a plain host with an optional plain login.
constexpr std::string_view kPlain =
    "--auth-from requires an ordinary SSH destination with a plain host and login name";

// Accepted targets come back unchanged from format_auth_target. Refused: a leading '-', a slash, a
// space, '$', a doubled or empty login, port 0 or over 65535, unbracketed IPv6, unmatched
// brackets, and anything over 512 characters ("dst@" plus 508 is exactly 512).
TEST(AuthFromTarget, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {"dst@127.0.0.1", "", "dst@127.0.0.1"},
      {"host", "", "host"},
      {"a.b_c-d@h-1.example_x:2222", "", "a.b_c-d@h-1.example_x:2222"},
      {"dst@[::1]:22", "", "dst@[::1]:22"},
      {"[fe80::1]", "", "[fe80::1]"},
      {"-oProxyCommand=x@h", std::string(kPlain), ""},
      {"dst@-h", std::string(kPlain), ""},
      {"dst@host/x", std::string(kPlain), ""},
      {"d st@h", std::string(kPlain), ""},
      {"dst@@lap", std::string(kPlain), ""},
      {"@lap", std::string(kPlain), ""},
      {"@", std::string(kPlain), ""},
      {"d$t@h", std::string(kPlain), ""},
      {"dst@h:0", "SSH port in endpoint dst@h:0 must be between 1 and 65535", ""},
      {"dst@h:65536", "invalid SSH port in endpoint dst@h:65536", ""},
      {"dst@a:b:c", "IPv6 host in endpoint dst@a:b:c must be enclosed in brackets", ""},
      {"dst@[::1", "mismatched brackets in endpoint dst@[::1", ""},
      {"dst@" + std::string(508, 'h'), "", "dst@" + std::string(508, 'h')},
      {"dst@" + std::string(509, 'h'), "destination SSH endpoint is too long", ""},
  };
  for (const Case& c : cases) {
    Result<AuthTarget> target = check_auth_from_target(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(target) << c.text << ": " << target.error().to_string();
      EXPECT_EQ(format_auth_target(*target), c.formatted) << c.text;
    } else {
      ASSERT_FALSE(target) << c.text;
      EXPECT_EQ(target.error().to_string(), c.error) << c.text;
    }
  }
  // The parsed parts are login, host and port, with login and port optional.
  Result<AuthTarget> parts = check_auth_from_target("me@h:7");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->user, std::optional<std::string>("me"));
  EXPECT_EQ(parts->host, "h");
  EXPECT_EQ(parts->port, std::optional<uint16_t>(7));
}

// Each fixed array is filled with a different byte, so a reply that swapped fields would fail the
// equality checks.
Approved sample_approval() {
  Approved a;
  a.token = "";
  a.destination = "/home/dst/d";
  a.enrollment.fill(1);
  a.request.fill(2);
  a.digest.fill(3);
  a.receipt_key = "ssh-ed25519 AAAA r";
  return a;
}

// Frames a body the way the helper's reply is read; the expectation fails if the body exceeds the
// named-message limit.
std::string framed(std::string_view body) {
  std::string out;
  EXPECT_TRUE(append_frame(out, body, kNamedMessageLimit, kNamedMessageLabel));
  return out;
}

// A stand-in helper: a shell script that records its arguments (one line
// per start), reads the one request frame and then runs `body`, with the
// prepared reply in $DIR/reply.
class ScriptedHelper {
 public:
  // The shell pipeline decodes the 4-byte big-endian length as b0*16777216 + b1*65536 + b2*256 +
  // b3, so bytes 0 0 1 0 give 256, then discards that many request bytes; reads_request false
  // leaves the request unread.
  explicit ScriptedHelper(const std::string& body, bool reads_request = true) {
    script_ = dir_.join("helper");
    const std::string read_request = reads_request
                                         ? "n=$(head -c 4 | od -An -tu1 | "
                                           "awk '{print $1*16777216+$2*65536+$3*256+$4}')\n"
                                           "head -c \"$n\" >/dev/null\n"
                                         : "";
    // Each start appends its arguments to $DIR/starts, so the number of lines is the number of
    // launches.
    dir_.write("helper", "#!/bin/sh\nDIR='" + dir_.path() + "'\necho \"$*\" >> \"$DIR/starts\"\n" +
                             read_request + body + "\n");
    ::chmod(script_.c_str(), 0755);
  }
  void reply(std::string_view bytes) const { dir_.write("reply", std::string(bytes)); }
  std::string starts() const {
    // Empty when the helper was never launched.
    return ::access(dir_.join("starts").c_str(), F_OK) == 0 ? dir_.read("starts") : "";
  }
  // Launches with a fixed argument and a deadline limit from now; the stop callback never fires.
  Result<ForwardSetup> run(std::chrono::seconds limit = 20s,
                           std::string identity = std::string(own_build_identity())) const {
    HelperRequest request;
    request.identity = std::move(identity);
    return run_forward_via_return_helper(script_, "ZHN0QGg", request,
                                         std::chrono::steady_clock::now() + limit,
                                         [] { return false; });
  }

 private:
  testing::TempDir dir_;
  std::string script_;
};

TEST(ReturnHelper, ApprovedLeavesTheHelperRunning) {
  // The helper keeps running after its reply, so success shows run returns without waiting for it
  // to exit.
  ScriptedHelper helper("cat \"$DIR/reply\"; exec sleep 30");
  helper.reply(framed(write_destination_reply(DestinationReply(sample_approval()))));
  Result<ForwardSetup> setup = helper.run();
  ASSERT_TRUE(setup) << setup.error().to_string();
  EXPECT_EQ(setup->approved, sample_approval());
  EXPECT_EQ(helper.starts(), "--return-connect ZHN0QGg\n");
}

TEST(ReturnHelper, RefusalsAndOtherReplies) {
  struct Case {
    std::string reply;
    std::string cause;
  };
  // "\0\4\0\1" decodes to 262145, refused like a zero length.
  const std::vector<Case> cases = {
      {framed(R"({"Error":"no room"})"), "destination refused the copy: no room"},
      {framed(R"("Ready")"), "invalid destination setup response"},
      {std::string("\0\0\0\0", 4), "invalid named destination message size"},
      {std::string("\0\4\0\1", 4), "invalid named destination message size"},
  };
  for (const Case& c : cases) {
    ScriptedHelper helper("cat \"$DIR/reply\"; exec sleep 30");
    helper.reply(c.reply);
    Result<ForwardSetup> setup = helper.run();
    ASSERT_FALSE(setup) << c.cause;
    const std::string text = setup.error().to_string();
    // The helper is still sleeping when the reply is rejected, so it is killed with SIGKILL.
    EXPECT_TRUE(text.starts_with("return helper setup failed (signal: 9 (SIGKILL)): ")) << text;
    EXPECT_TRUE(text.ends_with(": " + c.cause)) << text;
    // Killed at once, and never started again.
    EXPECT_EQ(helper.starts(), "--return-connect ZHN0QGg\n");
  }
}

TEST(ReturnHelper, OnlyAMissingCachedHelperStartsTheInstallingForm) {
  // 126 (and 125) from the launcher: no runnable helper of this build.
  ScriptedHelper missing("echo 'no helper' >&2; exit 126");
  Result<ForwardSetup> setup = missing.run();
  ASSERT_FALSE(setup);
  EXPECT_EQ(missing.starts(), "--return-connect ZHN0QGg\n--return-connect-install ZHN0QGg\n");
  EXPECT_EQ(setup.error().to_string(),
            "return helper setup failed (exit status: 126): no helper: failed to fill whole "
            "buffer");

  ScriptedHelper refused("echo 'denied' >&2; exit 1");
  setup = refused.run();
  ASSERT_FALSE(setup);
  EXPECT_EQ(refused.starts(), "--return-connect ZHN0QGg\n");
  EXPECT_EQ(setup.error().to_string(),
            "return helper setup failed (exit status: 1): denied: failed to fill whole buffer");

  // The second attempt is final.
  ScriptedHelper installing(
      "case \"$1\" in --return-connect-install) cat \"$DIR/reply\"; exec sleep 30 ;; esac; "
      "exit 125");
  installing.reply(framed(write_destination_reply(DestinationReply(sample_approval()))));
  setup = installing.run();
  ASSERT_TRUE(setup) << setup.error().to_string();
  EXPECT_EQ(installing.starts(), "--return-connect ZHN0QGg\n--return-connect-install ZHN0QGg\n");
}

TEST(ReturnHelper, AHelperEndingUnreadReadsTheSameWhicheverSideFindsItGone) {
  // With SIGPIPE ignored, writing to the helper that has ended gives an error instead of killing
  // the process.
  platform::ignore_sigpipe();
  // A request larger than a pipe holds: its write is still going on when
  // the helper ends without reading it.
  ScriptedHelper unread("echo 'denied' >&2; exit 1", false);
  // A 200000-byte identity makes the request too large to be buffered whole.
  Result<ForwardSetup> setup = unread.run(20s, std::string(200'000, 'x'));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().to_string(),
            "return helper setup failed (exit status: 1): denied: failed to fill whole buffer");
}

TEST(ReturnHelper, OnlyTheLastStandardErrorBytesAreKept) {
  ScriptedHelper noisy(
      "head -c 5000 /dev/zero | tr '\\0' a >&2; printf 'TAIL' >&2; exit 1");
  Result<ForwardSetup> setup = noisy.run();
  ASSERT_FALSE(setup);
  const std::string text = setup.error().to_string();
  const std::string prefix = "return helper setup failed (exit status: 1): ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string tail = text.substr(prefix.size(), 4096);
  EXPECT_EQ(tail, std::string(4092, 'a') + "TAIL");
  EXPECT_EQ(text.substr(prefix.size() + 4096), ": failed to fill whole buffer");
}

TEST(ReturnHelper, RelayCarriesBothWaysAndEndsWithTheSender) {
  // The helper answers, then echoes the copy's bytes back.
  ScriptedHelper helper("cat \"$DIR/reply\"; exec cat");
  helper.reply(framed(write_destination_reply(DestinationReply(sample_approval()))));
  Result<ForwardSetup> setup = helper.run();
  ASSERT_TRUE(setup) << setup.error().to_string();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd sender(pair[0]);
  platform::UniqueFd channel(pair[1]);
  Status relayed;
  // The relay blocks until the copy ends, so it runs on its own thread while this thread plays the
  // sender.
  testing::TestThread relay([&] {
    relayed = relay_forwarded_copy(setup->approved, *setup->helper, channel.get(),
                                   [] { return false; });
  });
  // The sender first reads the approval, then talks through the helper.
  Result<std::string> body = read_frame(sender.get(), kNamedMessageLimit, kNamedMessageLabel);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, write_destination_reply(DestinationReply(sample_approval())));
  // The helper's cat echoes these bytes back through the relay.
  ASSERT_EQ(::write(sender.get(), "hello\n", 6), 6);
  char got[6];
  size_t have = 0;
  while (have < sizeof got) {
    const ssize_t n = ::read(sender.get(), got + have, sizeof got - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(got, 6), "hello\n");
  // The sender ends the copy: the relay succeeds and the helper is gone.
  ::shutdown(sender.get(), SHUT_WR);
  relay.join();
  EXPECT_TRUE(relayed) << relayed.error().to_string();
  char rest;
  EXPECT_EQ(::read(sender.get(), &rest, 1), 0);
}

TEST(ReturnHelper, RelayStopsWithTheReturnConnection) {
  ScriptedHelper helper("cat \"$DIR/reply\"; exec sleep 30");
  helper.reply(framed(write_destination_reply(DestinationReply(sample_approval()))));
  Result<ForwardSetup> setup = helper.run();
  ASSERT_TRUE(setup) << setup.error().to_string();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd sender(pair[0]);
  platform::UniqueFd channel(pair[1]);
  std::atomic<bool> stopped{false};
  Status relayed;
  // The stop callback is polled; setting it ends the relay with an error although sender and
  // helper are both idle.
  testing::TestThread relay([&] {
    relayed = relay_forwarded_copy(setup->approved, *setup->helper, channel.get(),
                                   [&] { return stopped.load(); });
  });
  stopped.store(true);
  relay.join();
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().to_string(), "return connection stopped during copy");
}

}  // namespace
}  // namespace vez::destination
