/*
 * Checks how restricted enrollment reaches a receiver over ssh and where a command-restricted
 * destination may land. enrollment_ssh_args builds the ssh argument list, and management_script
 * builds the shell text that stages an uploaded executable and feeds it a request. A third test
 * runs that text under /bin/sh to see it behave. The rest cover the staging file name, the reading
 * of a two-line platform probe, the bytes an endpoint may hold, the mapping of a requested path
 * onto an enrollment's canonical destination, and the refusal of destinations that overlap the
 * receiver's protected locations.
 */
#include "restricted/management.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "restricted/receiver_account.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vez::restricted {
namespace {

using Args = std::vector<std::string>;

// Every enrollment ssh call starts with these options, in this order: no agent forwarding (-a), no
// X11 (-x), no GSSAPI credential delegation (-k) and no terminal (-T). The -o settings then drop
// forwardings, keep connection sharing off and forbid a local command, whatever the user's own
// configuration says.
const Args kFixed = {"-a", "-x",
                     "-k", "-T",
                     "-o", "ClearAllForwardings=yes",
                     "-o", "ControlMaster=no",
                     "-o", "ControlPath=none",
                     "-o", "ForwardX11=no",
                     "-o", "PermitLocalCommand=no"};
// The same hardening is repeated inside the ProxyCommand that reaches a via endpoint. -W '[%h]:%p'
// makes that inner ssh carry its standard input and output to the final host and port, and the
// brackets keep an IPv6 address whole. Each case appends the jump's own -p and destination.
const std::string kProxyPrefix =
    "ProxyCommand=ssh -a -x -k -T -o ClearAllForwardings=yes -o ControlMaster=no -o "
    "ControlPath=none -o ForwardX11=no -o PermitLocalCommand=no -W '[%h]:%p' ";

// head is taken by value, so the shared kFixed prefix is copied and extended, never changed in
// place.
Args concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(EnrollmentSsh, ArgumentLists) {
  struct Case {
    std::string name;
    EnrollmentEndpoint endpoint;
    std::optional<EnrollmentEndpoint> via;
    Args tail;  // after the fixed options
  };
  // Without a via endpoint, ProxyJump=none and ProxyCommand=none switch off any jump the user's
  // configuration would add. The endpoint's port becomes -p, and -- ends option parsing so the
  // destination cannot be read as an option. With a via endpoint, its port goes inside the
  // ProxyCommand (-p 2222 -- jumphost). The endpoint's own port, 22 in the last case, stays on the
  // outer command line.
  const std::vector<Case> cases = {
      {"no via, no port",
       {"rcv@rcvhost", std::nullopt},
       std::nullopt,
       {"-o", "ProxyJump=none", "-o", "ProxyCommand=none", "--", "rcv@rcvhost", "CMD"}},
      {"no via, port",
       {"rcvhost", 2222},
       std::nullopt,
       {"-o", "ProxyJump=none", "-o", "ProxyCommand=none", "-p", "2222", "--", "rcvhost", "CMD"}},
      {"via with port",
       {"rcv@rcvhost", std::nullopt},
       EnrollmentEndpoint{"jumphost", 2222},
       {"-o", kProxyPrefix + "-p 2222 -- jumphost", "--", "rcv@rcvhost", "CMD"}},
      {"via without port, endpoint port",
       {"rcv@rcvhost", 22},
       EnrollmentEndpoint{"me@jump.example", std::nullopt},
       {"-o", kProxyPrefix + "-- me@jump.example", "-p", "22", "--", "rcv@rcvhost", "CMD"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enrollment_ssh_args(c.endpoint, c.via, "CMD"), concat(kFixed, c.tail)) << c.name;
  }
}

TEST(EnrollmentSsh, ScriptText) {
  // The script creates $HOME/.local/libexec under umask 077 and removes the staged file on exit.
  // It turns HUP, INT and TERM into exits with 128 plus the signal number: signals 1, 2 and 15
  // give 129, 130 and 143, so the removal trap runs then too. The executable arrives on standard
  // input through cat, and the request is piped to it single-quoted.
  auto script = management_script(".vez-receiver-x-0", ManagementMode::kRevoke, "{\"a\":1}");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script,
            "set -eu; d=\"$HOME/.local/libexec\"; p=\"$d/.vez-receiver-x-0\"; umask 077; "
            "mkdir -p -- \"$d\"; trap 'rm -f -- \"$p\"' EXIT; trap 'exit 129' HUP; "
            "trap 'exit 130' INT; trap 'exit 143' TERM; cat >\"$p\"; chmod 700 \"$p\"; "
            "printf '%s' '{\"a\":1}' | \"$p\" --restricted-revoke");
  // A request that is not UTF-8, here a single lone byte, is refused instead of being quoted into
  // a script.
  auto refused = management_script(".vez-receiver-x-0", ManagementMode::kInstall, "\xc3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "management request is not UTF-8");
}

// Lists a directory's names without . and .. entries. A directory that cannot be opened gives an
// empty list, so it is the stat below that proves the directory exists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// The script runs under a real shell with a stand-in for the uploaded
// executable: the request reaches it byte for byte as its whole standard
// input, its output and status end the script, and the staging copy is gone.
TEST(EnrollmentSsh, ScriptDeliversTheRequestAndRemovesTheStagedCopy) {
  struct Case {
    std::string request;
    ManagementMode mode;
    int status;  // the stand-in's own exit status
  };
  const std::vector<Case> cases = {
      {"{\"requested_destination\":\"it's $(touch x) `id` \\\"q\\\" %s \\\\\"}",
       ManagementMode::kInstall, 0},
      {"'\n''\n\t\xc3\xa9", ManagementMode::kRevoke, 0},
      {"", ManagementMode::kInstall, 3},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so files left by one case cannot pass for another's.
    testing::TempDir home;
    const std::string received = home.join("received");
    // This text is given as the script's standard input, where cat stores it as the staged
    // executable. When run, it copies its own input to received, prints its arguments and exits
    // with the case's status.
    const std::string stand_in = "#!/bin/sh\ncat >'" + received +
                                 "'\nprintf 'ran %s\\n' \"$*\"\nexit " + std::to_string(c.status) +
                                 "\n";
    // The name has staging_name's shape: .vez-receiver-, 32 hex digits of the ID, a dash and 16
    // hex digits.
    const std::string staging = ".vez-receiver-0123456789ab4def8123456789abcdef-00000000000000ff";
    auto script = management_script(staging, c.mode, c.request);
    ASSERT_TRUE(script.has_value());
    // env sets HOME, so the script's $HOME/.local/libexec lands inside the temporary directory.
    auto run =
        testing::run_program({"env", "HOME=" + home.path(), "/bin/sh", "-c", *script}, stand_in);
    const std::string option =
        c.mode == ManagementMode::kInstall ? "--restricted-install" : "--restricted-revoke";
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    EXPECT_EQ(run.out, "ran " + option + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(home.read("received"), c.request);
    const std::string libexec = home.join(".local/libexec");
    // The exit trap removed the staged copy. The directory itself stays, with the 0700 mode that
    // umask 077 gave mkdir.
    EXPECT_TRUE(entries(libexec).empty());
    struct stat st {};
    ASSERT_EQ(::stat(libexec.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(EnrollmentSsh, StagingName) {
  const EnrollmentId id = *parse_enrollment_id("0123456789ab4def8123456789abcdef");
  const std::string a = staging_name(id);
  // The name is .vez-receiver- (14 bytes), the 32-digit ID, a dash and 16 lowercase hex digits.
  // That gives 14 + 32 + 1 + 16 = 63, with the suffix starting at offset 47.
  ASSERT_EQ(a.size(), 63u);
  EXPECT_TRUE(a.starts_with(".vez-receiver-0123456789ab4def8123456789abcdef-")) << a;
  EXPECT_EQ(a.substr(47).find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

TEST(EnrollmentSsh, PlatformProbe) {
  // The probe gives the operating system on its first line and the architecture on its second.
  // Carriage returns and surrounding spaces are trimmed, lines after the second are ignored, and
  // Darwin maps to macos. A missing line is named in the error, an unsupported pair is named in
  // the refusal, and non-UTF-8 output is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Linux\r\nx86_64\r\n", "linux-x86_64"},
      {"Linux\nx86_64\nextra\n", "linux-x86_64"},
      {" Linux \n x86_64\n", "linux-x86_64"},
      {"Darwin\narm64\n", "macos-arm64"},
      {"Linux\n", "error: receiver platform probe returned no architecture"},
      {"Linux", "error: receiver platform probe returned no architecture"},
      {"", "error: receiver platform probe returned no operating system"},
      {"FreeBSD\namd64\n", "error: restricted enrollment does not support FreeBSD amd64"},
      {"Linux\n\xff\n", "error: receiver platform is not UTF-8"},
  };
  for (const auto& [output, want] : cases) {
    auto got = target_from_probe(output);
    // A success and an error are folded into one string, so each case is a single comparison.
    EXPECT_EQ(got ? *got : "error: " + got.error().to_string(), want) << output;
  }
}

// The user and host go into ssh command lines and, through a via endpoint,
// into a ProxyCommand that a shell runs: only plain bytes pass.
TEST(EnrollmentEndpoint, FromSshRefusesUnsafeBytes) {
  struct Case {
    std::string user;
    std::string host;
    std::string destination;  // empty: refused
  };
  // The accepted cases use letters, digits, dot, underscore and dash, plus colons in the host for
  // IPv6 forms. A quote, semicolon, $(), backticks, space, tab, NUL or percent sign is refused;
  // the percent sign matters because ssh expands %-tokens in a ProxyCommand. Also refused are a
  // leading dash that ssh would read as an option, a colon in the user, and an empty user or host.
  const std::vector<Case> cases = {
      {"rcv", "rcvhost", "rcv@rcvhost"},
      {"r.c_v-1", "a-b.c_d", "r.c_v-1@a-b.c_d"},
      {"rcv", "::1", "rcv@::1"},
      {"rcv", "fe80::1:2", "rcv@fe80::1:2"},
      {"rcv", "h'ost", ""},
      {"rcv", "h;ost", ""},
      {"rcv", "h$(id)", ""},
      {"rcv", "h`id`", ""},
      {"rcv", "h ost", ""},
      {"rcv", "h%ost", ""},
      {"rcv", "-oProxyCommand=x", ""},
      {"rcv", "", ""},
      {"-l", "rcvhost", ""},
      {"r:cv", "rcvhost", ""},
      {"r'cv", "rcvhost", ""},
      {"", "rcvhost", ""},
      {"rcv", "h\tost", ""},
      {"rcv", std::string("h\0st", 4), ""},
  };
  for (const Case& c : cases) {
    // The port 2022 is carried unchanged into every accepted endpoint.
    auto got = enrollment_endpoint_from_ssh(c.user, c.host, 2022);
    if (c.destination.empty()) {
      ASSERT_FALSE(got.has_value()) << c.user << "@" << c.host;
      EXPECT_EQ(got.error().to_string(), "invalid native enrollment endpoint");
    } else {
      ASSERT_TRUE(got.has_value()) << c.user << "@" << c.host;
      EXPECT_EQ(*got, (EnrollmentEndpoint{c.destination, 2022}));
    }
  }
}

// An enrollment covers its destination and what lies beneath it, never its
// parent or a sibling.
TEST(EnrolledDestination, CoversTheDestinationOnly) {
  // A requested path is read relative to remote_home. Its part under requested_parent is then
  // moved onto canonical_root before being compared with canonical_destination. For example,
  // /home/rcv/incoming/ becomes /data/rcv/incoming.
  LocalEnrollment record;
  record.remote_home = "/home/rcv";
  record.requested_parent = "/home/rcv";
  record.canonical_root = "/data/rcv";  // the home directory as a link resolved
  record.canonical_destination = "/data/rcv/incoming";
  // Coverage is by whole path components: incomingx and incomin share a prefix with incoming yet
  // are not covered. The home itself and .bashrc beside the destination give nullopt rather than
  // an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"incoming", "/data/rcv/incoming"},
      {"~/incoming", "/data/rcv/incoming"},
      {"/home/rcv/incoming/", "/data/rcv/incoming"},
      {"incoming/a/b", "/data/rcv/incoming/a/b"},
      {"./incoming//a", "/data/rcv/incoming/a"},
      {"~", std::nullopt},
      {"", std::nullopt},
      {"/home/rcv", std::nullopt},
      {"incomingx", std::nullopt},
      {"incomin", std::nullopt},
      {".bashrc", std::nullopt},
      {"/data/rcv/incoming2/x", std::nullopt},
  };
  for (const auto& [requested, covered] : cases) {
    auto got = resolve_enrolled_destination(record, requested);
    ASSERT_TRUE(got.has_value()) << requested << ": " << got.error().to_string();
    EXPECT_EQ(*got, covered) << requested;
  }
  // A .. component is an error rather than an uncovered nullopt, whatever it would resolve to.
  auto dots = resolve_enrolled_destination(record, "incoming/../.ssh");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().to_string(), "restricted destination must not contain .. components");
}

TEST(EnrolledDestination, RequestedDestinationForms) {
  // An empty path and ~ both name the home, and a relative path is joined to the home. Single-dot
  // components, repeated slashes and a trailing slash are dropped. ~other is not another account's
  // home but an ordinary relative name. Any .. is refused, even in an absolute path such as
  // /srv/..
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/home/rcv"},
      {"~", "/home/rcv"},
      {"/", "/"},
      {"incoming", "/home/rcv/incoming"},
      {"~/incoming", "/home/rcv/incoming"},
      {"/home/rcv/incoming", "/home/rcv/incoming"},
      {"/home/rcv/./in//coming/", "/home/rcv/in/coming"},
      {"~other/x", "/home/rcv/~other/x"},
      {"a/../b", "error: restricted destination must not contain .. components"},
      {"/srv/..", "error: restricted destination must not contain .. components"},
  };
  for (const auto& [text, want] : cases) {
    auto got = resolve_requested_destination(text, "/home/rcv");
    EXPECT_EQ(got ? *got : "error: " + got.error().to_string(), want) << text;
  }
}

TEST(EnrolledDestination, OverlapWithProtectedLocations) {
  // The protected locations are built from the home (its .ssh and .local/share/vez/restricted),
  // the receiver executable's directory and the verifier path.
  auto list = build_protected_location_list("/home/rcv", "/home/rcv/.local/libexec/vez-receiver",
                                            std::string_view("/usr/bin/ssh-keygen"));
  ASSERT_TRUE(list.has_value());
  // Overlap counts both ways: a destination inside a protected location is refused, and so is one
  // that contains it. /home/rcv contains several protected locations, and .ssh is the one named. A
  // sibling such as .local/share/x passes, and an empty string marks acceptance.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/rcv/incoming", ""},
      {"/home/rcv/.local/share/x", ""},
      {"/home/rcv",
       "command-restricted destination /home/rcv overlaps the receiver's protected SSH "
       "configuration directory /home/rcv/.ssh; choose a destination outside the receiver control "
       "plane"},
      {"/home/rcv/.ssh/keys",
       "command-restricted destination /home/rcv/.ssh/keys overlaps the receiver's protected SSH "
       "configuration directory /home/rcv/.ssh; choose a destination outside the receiver control "
       "plane"},
      {"/home/rcv/.local",
       "command-restricted destination /home/rcv/.local overlaps the receiver's protected receiver "
       "executable directory /home/rcv/.local/libexec; choose a destination outside the receiver "
       "control plane"},
      {"/home/rcv/.local/share/vez/restricted/x",
       "command-restricted destination /home/rcv/.local/share/vez/restricted/x overlaps the "
       "receiver's protected enrollment state directory /home/rcv/.local/share/vez/restricted; "
       "choose a destination outside the receiver control plane"},
      {"/usr",
       "command-restricted destination /usr overlaps the receiver's protected signature verifier "
       "executable /usr/bin/ssh-keygen; choose a destination outside the receiver control plane"},
  };
  for (const auto& [destination, message] : cases) {
    auto checked = check_destination_overlap(destination, *list);
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), message) << destination;
  }
}

}  // namespace
}  // namespace vez::restricted
