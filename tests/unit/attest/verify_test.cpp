/*
 * Exercises receipt of a signed grant end to end: checks on the verifier and the allowed-signers
 * file, running an external SSHSIG verifier, and writing a one-time redeem record into a private
 * replay directory. The fixture signs a sample grant with a fresh Ed25519 key and lists that key
 * in an allowed-signers file. It also writes shell scripts that stand in for the verifier, one of
 * which logs what the child process received. Tests then inspect the child's log, the 80-byte
 * record files and the directory listing to confirm that every refusal leaves no record or
 * snapshot behind. The last tests cover snapshots, reserved descriptors and deadline arithmetic on
 * their own.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "attest/grant_envelope.h"
#include "attest/grant_verify.h"
#include "attest/namespaces.h"
#include "attest/replay_store.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/openssh_key.h"
#include "platform/threads.h"
#include "testing/grant_samples.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "wire/validators.h"

namespace vez::attest {
namespace {

using testing::from_hex;
using testing::sample_grant;

// Returns the entries other than "." and "..", or an empty list if the directory cannot be opened.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // Sorted so tests can compare against a fixed vector no matter what order readdir returns.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unlinking first means an existing symlink at the path is replaced rather than written through.
// The allowed-signers "link" case depends on this when it restores the file. The temporary
// ofstream is closed at the end of its statement, so chmod acts on the finished file.
void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A receiving account: a private replay directory, an allowed-signers file
// naming the enrollment key, and verifier scripts.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    replay_path_ = tmp_.join("replay");
    // Created with mode 0700 because open_replay_state_dir refuses any other mode, as
    // ReplayDirectoryMustBePrivate shows.
    ASSERT_EQ(::mkdir(replay_path_.c_str(), 0700), 0);
    auto dir = open_replay_state_dir(replay_path_);
    ASSERT_OK(dir);
    dir_ = *dir;
    key_.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
    key_.public_key = crypto::ssh_public_key(key_.ed25519->public_key());
    allowed_ = tmp_.join("allowed_signers");
    // The principal "vez-enrollment-test" is the identity the verifier is later invoked with
    // through -I. The namespaces option limits this key to grant signatures.
    write_file(allowed_,
               "vez-enrollment-test namespaces=\"" + std::string(GRANT_SIGNATURE_NAMESPACE) +
                   "\" " + crypto::format_ssh_public_key_line(key_.public_key, "") + "\n",
               0600);
    // The log is appended to by every run of the logging script, so verifier_runs counts how many
    // children actually started.
    log_ = tmp_.join("verifier.log");
    // Logs its arguments, its environment and its open descriptors, then
    // runs the real verifier.
    logging_ = script("logging-keygen",
                      "echo \"args: $*\" >> " + log_ + "\n" +
                          "echo \"env: $(/usr/bin/wc -c < /proc/$$/environ)\" >> " + log_ + "\n" +
                          "for f in /proc/$$/fd/*; do echo \"fd: ${f##*/}\"; done >> " + log_ +
                          "\n" + "exec /usr/bin/ssh-keygen \"$@\"\n");
    // The observed wall time is set to the grant's issued-at, which places the receiver inside the
    // grant's window with a 60-second skew allowance.
    record_ = sample_grant();
    auto envelope = sign_restricted_grant(record_, key_);
    ASSERT_OK(envelope);
    envelope_ = *envelope;
    expected_.enrollment_id = record_.grant.enrollment_id;
    expected_.target_login = record_.grant.target_login;
    expected_.signer = record_.grant.signer;
    expected_.clock_skew_seconds = 60;
    expected_.observed_wall_seconds = record_.grant.issued_at;
    expected_.observed_instant = monotonic_now();
  }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp_.join(name);
    write_file(path, "#!/bin/sh\n" + body, 0700);
    return path;
  }
  // Builds a verifier configuration from the program and the fixture's allowed-signers file,
  // leaving other settings such as time_limit at their defaults.
  VerifierConfig config(const std::string& program) { return {program, allowed_}; }
  Result<VerifiedGrant> verify(const std::string& program) {
    return verify_signed_grant(envelope_, expected_, config(program), dir_);
  }
  // Record files are named from the request ID alone, so a second grant reusing the ID collides
  // with the first one's record.
  std::string record_name() const { return replay_record_name(record_.grant.request_id); }
  std::string record_path() const { return replay_path_ + "/" + record_name(); }
  // SHA-256 of the encoded signed-grant message. This is the digest a redeem record stores in its
  // last 32 bytes and the one redeem_signed_request is given.
  Digest32 grant_digest() const {
    auto message = encode_signed_grant_message(record_);
    Digest32 d;
    crypto::digest_once(crypto::DigestKind::kSha256,
                        {reinterpret_cast<const unsigned char*>(message->data()), message->size()},
                        d);
    return d;
  }
  // What the directory holds besides the lock: records and leftovers.
  std::vector<std::string> replay_names() {
    auto names = names_in(replay_path_);
    // The lock file appears after any redeem attempt, so it is dropped here so that "nothing left
    // behind" can be checked as an empty list.
    names.erase(std::remove(names.begin(), names.end(), ".redeem-lock"), names.end());
    return names;
  }
  size_t verifier_runs() {
    std::string log = read_file(log_);
    size_t n = 0;
    // Each logging-script run writes exactly one "args: " line. Advancing past each match start
    // counts every occurrence once.
    for (size_t at = 0; (at = log.find("args: ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  testing::TempDir tmp_;
  std::string replay_path_;
  ReplayStateDir dir_;
  crypto::OpenSshPrivateKey key_;
  std::string allowed_;
  std::string log_;
  std::string logging_;
  GrantRecord record_;
  std::string envelope_;
  ReceiverGrantExpectations expected_;
};

TEST_F(VerifyTest, ValidGrantIsVerifiedBySshKeygenAndRedeemedOnce) {
  const struct timespec before = monotonic_now();
  auto verified = verify(logging_);
  ASSERT_OK(verified);
  EXPECT_EQ(verified->record, record_);
  auto digest = signed_grant_digest(envelope_);
  ASSERT_OK(digest);
  EXPECT_EQ(verified->transcript_digest, *digest);
  // finish-by plus the skew allowance, from a receiver time of issued-at.
  const int64_t window = 604'800 + 60;
  // The one-second slack absorbs the truncation of the monotonic readings to whole seconds.
  EXPECT_GE(verified->deadline.tv_sec, before.tv_sec + window - 1);
  EXPECT_LE(verified->deadline.tv_sec, monotonic_now().tv_sec + window);

  // One record: magic, redeem time, request ID, SHA-256 of the message.
  EXPECT_EQ(names_in(replay_path_), (std::vector<std::string>{".redeem-lock", record_name()}));
  const std::string record = read_file(record_path());
  ASSERT_EQ(record.size(), 80u);
  EXPECT_EQ(record.substr(0, 8), std::string("VEZCLM\0\0", 8));
  // The receiver's ceiling time: issued-at plus what passed since the
  // observation, rounded up.
  uint64_t redeem_time = 0;
  // Bytes 8 to 15 are read as a big-endian unsigned integer.
  for (int i = 8; i < 16; ++i) redeem_time = (redeem_time << 8) | static_cast<uint8_t>(record[i]);
  // The lower bound is the fixture's observed wall time, which is the sample grant's issued-at.
  // The upper bound adds the whole monotonic seconds elapsed since the observation plus one for
  // rounding up.
  EXPECT_GE(redeem_time, 1'700'000'000u);
  EXPECT_LE(redeem_time,
            1'700'000'000u +
                static_cast<uint64_t>(monotonic_now().tv_sec - expected_.observed_instant.tv_sec) +
                1);
  // The layout is 8 bytes of magic, 8 bytes of time, 32 bytes of raw request ID at offset 16 and
  // 32 bytes of digest at offset 48, for 80 bytes in total.
  EXPECT_EQ(record.substr(16, 32),
            std::string(record_.grant.request_id.begin(), record_.grant.request_id.end()));
  const Digest32 d = grant_digest();
  EXPECT_EQ(record.substr(48), std::string(d.begin(), d.end()));
  struct stat st;
  ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The child: its inputs at reserved numbers 64 and up, nothing in its
  // environment, no other descriptor of ours.
  const std::string log = read_file(log_);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(log, m,
                        std::regex("args: -Y verify -f /dev/fd/([0-9]+) -I vez-enrollment-test -n "
                                   "vez-grant-v1@vez.invalid -s /dev/fd/([0-9]+)\n")))
      << log;
  // The two captures are the descriptor numbers the child was told to read the allowed signers and
  // the signature from.
  const int signers_fd = std::stoi(m[1]), signature_fd = std::stoi(m[2]);
  EXPECT_GE(signers_fd, 64);
  EXPECT_GE(signature_fd, 64);
  // The script counts the bytes of its own /proc environ, so 0 means the child was started with an
  // empty environment.
  EXPECT_NE(log.find("env: 0\n"), std::string::npos) << log;
  std::vector<int> high;
  const std::regex fd_line("fd: ([0-9]+)");
  // Descriptors below 64 are skipped because the shell's own standard streams and the loop's
  // redirection sit there. Only the reserved range is checked for strays.
  for (std::sregex_iterator it(log.begin(), log.end(), fd_line), end; it != end; ++it) {
    if (int fd = std::stoi((*it)[1]); fd >= 64) high.push_back(fd);
  }
  std::sort(high.begin(), high.end());
  EXPECT_EQ(high, (std::vector<int>{std::min(signers_fd, signature_fd),
                                    std::max(signers_fd, signature_fd)}));

  // Presented again: refused before any child starts.
  EXPECT_EQ(verifier_runs(), 1u);
  // The second attempt finds the record before spawning anything, so the run count stays at one
  // and the record bytes are unchanged.
  EXPECT_ERROR_TEXT(verify(logging_), "signed request has already been redeemed");
  EXPECT_EQ(verifier_runs(), 1u);
  EXPECT_EQ(read_file(record_path()), record);
}

TEST_F(VerifyTest, VerifierOutcomes) {
  // The string is 4,095 ASCII bytes followed by a two-byte UTF-8 character, so a cut at 4,096
  // bytes falls inside the character. The expected text replaces the partial character with the
  // UTF-8 replacement character.
  const std::string cut = std::string(4'095, 'e') + "\xc3\xa9" + "more";
  struct Case {
    std::string name;
    std::string body;   // the verifier script
    std::string error;  // empty: accepted
  };
  // Only the exit status decides acceptance, and stderr supplies the detail text. That text is
  // capped at 4,096 bytes and trimmed of surrounding whitespace, and a silent failure or a signal
  // death reports the bare message.
  const Case cases[] = {
      {"status 0 with diagnostics", "echo noisy >&2\n/usr/bin/cat >/dev/null\nexit 0\n", ""},
      {"status 255 and silence", "exit 255\n", "SSHSIG verification failed"},
      {"status 1 and 10,000 bytes",
       "/usr/bin/head -c 10000 /dev/zero | /usr/bin/tr '\\0' e >&2\nexit 1\n",
       "SSHSIG verification failed: " + std::string(4'096, 'e')},
      {"character cut at 4,096", "printf '" + cut + "' >&2\nexit 1\n",
       "SSHSIG verification failed: " + std::string(4'095, 'e') + "\xef\xbf\xbd"},
      {"trimmed", "printf '  \\n bad signature \\n\\n' >&2\nexit 1\n",
       "SSHSIG verification failed: bad signature"},
      {"killed by a signal", "kill -9 $$\n", "SSHSIG verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bumping the last request-ID byte gives each case its own record name, so an earlier
    // acceptance does not turn later cases into replays.
    record_.grant.request_id[31] += 1;  // a fresh grant each time
    auto envelope = sign_restricted_grant(record_, key_);
    ASSERT_OK(envelope);
    envelope_ = *envelope;
    auto result = verify(script("verifier", c.body));
    if (c.error.empty()) {
      EXPECT_OK(result);
      // The accepted record is deleted so only this case's results are seen by the next
      // iteration's listing checks.
      EXPECT_EQ(replay_names(), std::vector<std::string>{record_name()});
      ::unlink(record_path().c_str());
    } else {
      EXPECT_ERROR_TEXT(result, c.error);
      // Failures must leave neither a redeem record nor a ".signature-...tmp" snapshot file.
      EXPECT_EQ(replay_names(), std::vector<std::string>{}) << "no record, no snapshot";
    }
  }
}

TEST_F(VerifyTest, SignatureOfAnotherKeyFailsInSshKeygen) {
  crypto::OpenSshPrivateKey other;
  other.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
  other.public_key = crypto::ssh_public_key(other.ed25519->public_key());
  auto forged = sign_restricted_grant(record_, other);
  ASSERT_OK(forged);
  envelope_ = *forged;
  // ssh-keygen says why on its standard output, which is not reported.
  EXPECT_ERROR_TEXT(verify("/usr/bin/ssh-keygen"), "SSHSIG verification failed");
  EXPECT_EQ(replay_names(), std::vector<std::string>{});
}

TEST_F(VerifyTest, VerifierThatNeverExitsIsKilledWithItsGroup) {
  const std::string pid_file = tmp_.join("sleeper.pid");
  // The script starts a long sleep in the background and records its PID. It then waits, so the
  // only way the verifier ends is by being killed.
  const std::string body = "/usr/bin/sleep 1000 &\necho $! > " + pid_file + "\nwait\n";
  VerifierConfig c = config(script("hang", body));
  // A one-second limit keeps the test short while still leaving the script time to write the PID
  // file.
  c.time_limit = std::chrono::milliseconds(1'000);
  EXPECT_ERROR_TEXT(verify_signed_grant(envelope_, expected_, c, dir_),
                    "SSHSIG verifier exceeded its configured timeout");
  EXPECT_EQ(replay_names(), std::vector<std::string>{});
  const std::string pid = read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // The sleeper was in the verifier's group: soon gone, or a zombie awaiting
  // its reaper (a killed process can take a moment on a busy machine).
  const std::string stat_path = "/proc/" + pid.substr(0, pid.size() - 1) + "/stat";
  std::string stat = read_file(stat_path);
  // The loop polls every 10 ms for up to 500 tries, about five seconds. In /proc/<pid>/stat the
  // state letter follows the closing parenthesis of the command name, so ") Z " marks a zombie.
  for (int i = 0; i < 500 && !stat.empty() && stat.find(") Z ") == std::string::npos; ++i) {
    platform::sleep_for(std::chrono::milliseconds(10));
    stat = read_file(stat_path);
  }
  // An empty read means the process is already gone, which also passes.
  if (!stat.empty()) {
    EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
  }
}

TEST_F(VerifyTest, InputsAreCheckedBeforeAnyChildStarts) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string program;
    std::string error;
  };
  const std::string dir_program = tmp_.join("program-dir");
  ASSERT_EQ(::mkdir(dir_program.c_str(), 0755), 0);
  const std::string plain = tmp_.join("plain");
  // The file has a shebang but mode 0600, so it is a regular file without execute bits.
  write_file(plain, "#!/bin/sh\n", 0600);
  const std::string allowed_bytes = read_file(allowed_);
  // Each case breaks one input and expects a specific message. The policy must be mode 0600 and
  // within a size range that excludes zero and 1,048,577 bytes, and a symlink is refused when
  // opened rather than followed.
  const Case cases[] = {
      {"allowed-signers 0644", [&] { ::chmod(allowed_.c_str(), 0644); }, logging_,
       "allowed-signers policy " + allowed_ + " must be a target-owned mode-0600 regular file"},
      {"allowed-signers empty", [&] { write_file(allowed_, "", 0600); }, logging_,
       "allowed-signers policy " + allowed_ + " size is outside the supported range"},
      {"allowed-signers too big", [&] { write_file(allowed_, std::string(1'048'577, '#'), 0600); },
       logging_, "allowed-signers policy " + allowed_ + " size is outside the supported range"},
      {"allowed-signers link",
       [&] {
         ::unlink(allowed_.c_str());
         write_file(allowed_ + ".real", allowed_bytes, 0600);
         ::symlink((allowed_ + ".real").c_str(), allowed_.c_str());
       },
       logging_,
       "open allowed-signers policy " + allowed_ +
           ": Too many levels of symbolic links (os error 40)"},
      {"verifier is a directory", [] {}, dir_program,
       "SSHSIG verifier " + dir_program + " must be a regular executable file"},
      {"verifier without execute bits", [] {}, plain,
       "SSHSIG verifier " + plain + " must be a regular executable file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_ERROR_TEXT(verify(c.program), c.error);
    // Restores the policy after each case. write_file unlinks first, so a symlink left by the link
    // case is replaced by a regular file.
    write_file(allowed_, allowed_bytes, 0600);
    ::unlink((allowed_ + ".real").c_str());
  }
  // None of these refusals may start a child or leave a record.
  EXPECT_EQ(verifier_runs(), 0u);
  EXPECT_EQ(replay_names(), std::vector<std::string>{});
}

TEST_F(VerifyTest, ExistingRecordsRefuseTheGrant) {
  const Digest32 digest = grant_digest();
  const RequestId& id = record_.grant.request_id;
  // Builds a well-formed record with the given fields. The value_or fallback lets a failed encode
  // surface as a test failure instead of a crash.
  auto record_with = [&](uint64_t time, const RequestId& rid, const Digest32& d) {
    auto r = encode_replay_redeem_record(rid, d, time);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  };
  // A time of 1 is still a valid record, so this file reads as a genuine earlier redemption of
  // this grant.
  const std::string good = record_with(1, id, digest);
  RequestId other_id = id;
  other_id[0] ^= 1;
  Digest32 other_digest = digest;
  other_digest[0] ^= 1;
  std::string late = good;
  late.replace(8, 8, from_hex("0000003afff44180"));  // 253,402,300,800
  std::string last = good;
  last.replace(8, 8, from_hex("0000003afff4417f"));  // 253,402,300,799
  struct Case {
    std::string name;
    std::string bytes;
    mode_t mode;
    std::string error;
  };
  // Length errors are told apart: 79 bytes counts as malformed, while 81 bytes exceeds the fixed
  // format. The last-second case stays valid and reads as an ordinary redemption, while one second
  // later is an invalid timestamp.
  const Case cases[] = {
      {"79 bytes", good.substr(0, 79), 0600, "replay state is malformed; refusing signed request"},
      {"81 bytes", good + "x", 0600, "replay redeem exceeds its fixed format; refusing request"},
      {"other magic", "VEZCLX" + good.substr(6), 0600,
       "replay state is malformed; refusing signed request"},
      {"other digest", record_with(1, id, other_digest), 0600,
       "request ID was already redeemed by a different signed grant"},
      {"other request ID", record_with(1, other_id, digest), 0600,
       "replay state request ID does not match its filename"},
      {"time past 9999", late, 0600,
       "replay state has an invalid timestamp; refusing signed request"},
      {"last second of 9999", last, 0600, "signed request has already been redeemed"},
      {"mode 0644", good, 0644, "replay redeem must be a target-owned mode-0600 regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record_path(), c.bytes, c.mode);
    EXPECT_ERROR_TEXT(verify(logging_), c.error);
    // The full verification and the bare redeem step must refuse the same existing file with the
    // same message.
    EXPECT_ERROR_TEXT(redeem_signed_request(dir_, id, digest, expected_, record_.grant), c.error);
    // A refusal never rewrites or removes a bad record.
    EXPECT_EQ(read_file(record_path()), c.bytes) << "never repaired";
  }
  ::unlink(record_path().c_str());
  // The symlink target does not exist. The error shows that the link itself is refused when
  // opened, before the verifier ever runs.
  ASSERT_EQ(::symlink("elsewhere", record_path().c_str()), 0);
  EXPECT_ERROR_TEXT(verify(logging_), "open replay record " + record_name() +
                                          ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(verifier_runs(), 0u);
  // The encoder rejects the first timestamp past 9999 as well, so no valid record can carry it.
  EXPECT_ERROR_TEXT(encode_replay_redeem_record(id, digest, 253'402'300'800),
                    "replay redeem timestamp is outside the supported range");
}

TEST_F(VerifyTest, RedeemChecksTheClockUnderTheLockAndIgnoresLeftovers) {
  const Digest32 digest = grant_digest();
  const RequestId& id = record_.grant.request_id;
  ReceiverGrantExpectations late = expected_;
  // This is 61 seconds past start-by, one more than the 60-second skew allowance. The check
  // happens inside the redeem step, so no record is written.
  late.observed_wall_seconds = record_.grant.start_by + 61;
  EXPECT_ERROR_TEXT(redeem_signed_request(dir_, id, digest, late, record_.grant),
                    "grant start-by time has passed");
  EXPECT_EQ(replay_names(), std::vector<std::string>{});

  // The name matches the pattern of a redeem temporary file for this very request ID. The redeem
  // below must neither treat it as a record nor delete it.
  const std::string leftover = ".redeemed-" + encode_hex_lowercase(id) + "-" + std::string(32, 'a') + ".tmp";
  write_file(replay_path_ + "/" + leftover, "partial", 0600);
  EXPECT_OK(redeem_signed_request(dir_, id, digest, expected_, record_.grant));
  // Both names are present, so the leftover was ignored and kept alongside the new record.
  EXPECT_EQ(replay_names(), (std::vector<std::string>{leftover, record_name()}));
  EXPECT_ERROR_TEXT(redeem_signed_request(dir_, id, digest, expected_, record_.grant),
                    "signed request has already been redeemed");
  EXPECT_ERROR_TEXT(redeem_signed_request(dir_, RequestId{}, digest, expected_, record_.grant),
                    "request ID must be random and nonzero");
}

TEST_F(VerifyTest, ReplayDirectoryMustBePrivate) {
  ASSERT_EQ(::chmod(replay_path_.c_str(), 0750), 0);
  // The error reports the mode actually found.
  EXPECT_ERROR_TEXT(open_replay_state_dir(replay_path_),
                    "private directory " + replay_path_ + " must have mode 0700 (found 0750)");
  EXPECT_ERROR_TEXT(open_replay_state_dir(tmp_.join("none")),
                    "open replay state directory " + tmp_.join("none") +
                        ": No such file or directory (os error 2)");
}

TEST_F(VerifyTest, TwoProcessesRedeemOneGrantAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round sets byte 30 to a new value, giving a fresh request ID. Records from earlier
    // rounds stay in place, which is why the expected name count grows by one per round.
    record_.grant.request_id[30] = static_cast<uint8_t>(round + 1);
    auto envelope = sign_restricted_grant(record_, key_);
    ASSERT_OK(envelope);
    envelope_ = *envelope;
    // Both children block reading the "go" pipe. Once the parent closes both of its ends, their
    // reads return end-of-file together, which starts the two verifications at nearly the same
    // moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 2; ++i) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(report[0]);
        char byte;
        // The read is retried on EINTR so that a signal cannot release a child early.
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Each forked child has its own copy of the fixture but shares the replay directory and
        // its lock with the other child. This lets the lock, not the process, decide which child
        // wins.
        auto r = verify("/usr/bin/ssh-keygen");
        const std::string text = r ? "ok" : r.error().to_string();
        // The child's result goes back through its own report pipe. The parent closed its copy of
        // the write end, so its reads stop at end-of-file when the child exits.
        ssize_t ignored = ::write(report[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
      }
      ::close(report[1]);
      // _exit above keeps the child from running destructors of the fixture it copied or the test
      // framework's exit handlers.
      children.emplace_back(pid, report[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    std::vector<std::string> results;
    for (auto& [pid, fd] : children) {
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      results.push_back(text);
    }
    // Sorting makes the check independent of which child won. Exactly one must succeed and the
    // other must see the replay refusal.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results,
              (std::vector<std::string>{"ok", "signed request has already been redeemed"}));
    const auto names = replay_names();
    EXPECT_EQ(names.size(), static_cast<size_t>(round + 1));
    EXPECT_NE(std::find(names.begin(), names.end(), record_name()), names.end());
  }
}

TEST(VerifierPieces, SnapshotsArePrivateCopiesRemovedWithThem) {
  testing::TempDir tmp;
  const std::string path = tmp.join("replay");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto dir = open_replay_state_dir(path);
  ASSERT_OK(dir);
  std::string name;
  {
    // The snapshot is an object whose lifetime controls the file: it holds a read-only descriptor
    // and removes its file when it goes out of scope.
    auto snap = create_verifier_snapshot(*dir, "signature", "armored");
    ASSERT_OK(snap);
    name = snap->name();
    // Snapshot names are hidden files with 32 lowercase hex characters between the prefix and the
    // .tmp suffix.
    EXPECT_TRUE(std::regex_match(name, std::regex("\\.signature-[0-9a-f]{32}\\.tmp"))) << name;
    struct stat st;
    ASSERT_EQ(::stat((path + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // These read-only and close-on-exec flags are the same properties reserve_verifier_descriptor
    // demands below.
    EXPECT_EQ(::fcntl(snap->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(snap->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char buf[16] = {};
    EXPECT_EQ(::pread(snap->fd(), buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(buf), "armored");
  }
  // After the scope ends the directory is empty. No lock file appears here because no redeem was
  // attempted.
  EXPECT_EQ(names_in(path), std::vector<std::string>{});
}

TEST(VerifierPieces, ReservedDescriptorsAndDeadlines) {
  testing::TempDir tmp;
  tmp.write("f", "x");
  int ro = ::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC);
  int wo = ::open(tmp.join("f").c_str(), O_WRONLY | O_CLOEXEC);
  int inherit = ::open(tmp.join("f").c_str(), O_RDONLY);
  // The returned descriptor is numbered 64 or higher and keeps close-on-exec, so it matches the
  // reserved numbers seen in the child's log.
  auto reserved = reserve_verifier_descriptor(ro);
  ASSERT_OK(reserved);
  EXPECT_GE(reserved->get(), 64);
  EXPECT_EQ(::fcntl(reserved->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A write-only descriptor and one without close-on-exec are both refused with the same message.
  EXPECT_ERROR_TEXT(reserve_verifier_descriptor(wo),
                    "verifier snapshot must be read-only and close-on-exec");
  EXPECT_ERROR_TEXT(reserve_verifier_descriptor(inherit),
                    "verifier snapshot must be read-only and close-on-exec");
  ::close(ro);
  ::close(wo);
  ::close(inherit);

  const struct timespec reading { 100, 7 };
  // The numbers fit finish-by 1,000 plus skew 60, giving 1,060. With the wall time at 1,050 there
  // are 10 seconds left, and adding them to the monotonic reading gives 110 seconds with the
  // nanoseconds kept.
  auto deadline = compute_execution_deadline(1'000, 60, 1'050, reading);
  ASSERT_OK(deadline);
  EXPECT_EQ(deadline->tv_sec, 110);
  EXPECT_EQ(deadline->tv_nsec, 7);
  // With the wall time at 1,060 the remaining window is zero, which is refused rather than treated
  // as a deadline of now.
  EXPECT_ERROR_TEXT(compute_execution_deadline(1'000, 60, 1'060, reading),
                    "grant finish-by time passed while it was being verified and redeemed");
  // INT64_MAX plus the 60-second skew overflows in the first addition.
  EXPECT_ERROR_TEXT(compute_execution_deadline(INT64_MAX, 60, 0, reading),
                    "grant finish-by overflow");
  // Subtracting INT64_MIN from 0 overflows while computing the remaining window.
  EXPECT_ERROR_TEXT(compute_execution_deadline(0, 0, INT64_MIN, reading),
                    "grant remaining finish window overflow");
  // The remaining window of INT64_MAX - 59 fits, but adding it to a monotonic reading of INT64_MAX
  // - 1 overflows.
  EXPECT_ERROR_TEXT(compute_execution_deadline(INT64_MAX - 60, 0, -1, {INT64_MAX - 1, 0}),
                    "monotonic execution deadline overflow");
}

}  // namespace
}  // namespace vez::attest
