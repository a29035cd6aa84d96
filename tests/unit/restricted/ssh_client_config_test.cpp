/*
 * Tests how the program learns which host keys it may trust for an ssh destination, matching what
 * OpenSSH itself would accept. parse_ssh_config_output reads `ssh -G` output into a TrustedSshHost
 * and a list of known_hosts files, using the compiled defaults to tell a default file list from a
 * configured one. The directive scan and the configuration file list feed that distinction.
 * collect_known_hosts_keys and settle_trusted_host_keys then turn a known_hosts answer into the
 * exact plain keys allowed. RealSsh runs the whole path through read_ssh_client_config against the
 * installed ssh and ssh-keygen.
 */
#include "restricted/ssh_client_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/temp_dir.h"

namespace vez::restricted {
namespace {

// Four bytes, most significant first: 7 gives 00 00 00 07.
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
// A length-prefixed string, as SSH key blobs store it: ssh_string("ssh-rsa") is 00 00 00 07
// followed by the seven name bytes.
std::string ssh_string(std::string_view s) {
  return be32(static_cast<uint32_t>(s.size())) + std::string(s);
}

// An ed25519 key whose 32 key bytes all equal fill. Keys made with different fills compare
// unequal, which is all the tests rely on.
crypto::SshPublicKey ed25519(char fill) {
  return {"ssh-ed25519", ssh_string("ssh-ed25519") + ssh_string(std::string(32, fill))};
}
// An RSA key whose modulus has `bits` bits (a multiple of 8), written as a
// positive mpint.
crypto::SshPublicKey rsa(size_t bits) {
  // The leading zero keeps the mpint positive, because 0xc1 has its top bit set. 0xc1 and the
  // bits/8 - 1 bytes after it make the modulus exactly bits long, so rsa(2048) has 256 modulus
  // bytes after the zero.
  const std::string modulus = std::string(1, '\0') + '\xc1' + std::string(bits / 8 - 1, '\x07');
  return {"ssh-rsa", ssh_string("ssh-rsa") + ssh_string("\x01\x00\x01") + ssh_string(modulus)};
}
// The algorithm and padded base64 blob, in the form a known_hosts line writes a key.
std::string text(const crypto::SshPublicKey& key) {
  return key.algorithm + " " + encode_base64(key.blob, Base64Padding::kRequired);
}

// Each default holds the compiled value as ssh -G prints it on one line, and the same paths split
// apart. The split form is needed because the printed form cannot show where a path containing
// spaces would end.
const KnownHostsDefault kUserDefault{"/home/inv/.ssh/known_hosts /home/inv/.ssh/known_hosts2",
                                     {"/home/inv/.ssh/known_hosts", "/home/inv/.ssh/known_hosts2"}};
const KnownHostsDefault kGlobalDefault{"/etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2",
                                       {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}};

// `ssh -G` output for the host; `user_files` is the UserKnownHostsFile value.
std::string base_output(
    std::string_view extra,
    std::string_view user_files = "/home/inv/.ssh/known_hosts /home/inv/.ssh/known_hosts2") {
  // Lines in extra come after the base ones and override them: an extra port line gives port 2222.
  return "user inv\nhostname 127.0.0.1\nport 22\nhostkeyalgorithms ssh-ed25519,rsa-sha2-512\n"
         "userknownhostsfile " +
         std::string(user_files) +
         "\nglobalknownhostsfile /etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2\n" +
         std::string(extra);
}

TEST(SshClientConfig, ParseOutput) {
  struct Case {
    std::string name;
    std::string output;
    bool user_configured = false;
    std::string want;  // "name|port|algorithms|files" or "error: ..."
  };
  const std::string all_files =
      "/etc/ssh/ssh_known_hosts,/etc/ssh/ssh_known_hosts2,/home/inv/.ssh/known_hosts,"
      "/home/inv/.ssh/known_hosts2";
  const std::string prefix = "error: parse `ssh -G` output for h: ";
  // A host on port 22 is known by its hostname, and on any other port as [hostname]:port. A
  // HostKeyAlias other than none replaces both. The file list puts the global files before the
  // user ones. With user_configured false, the user value is taken as the compiled default and
  // split by kUserDefault. Once it is configured, it must be none or one whitespace-free absolute
  // path, so the same default text is ambiguous, and ~ or % left unexpanded is refused. A
  // KnownHostsCommand or RevokedHostKeys other than none is refused, and port 65536 is above the
  // 65535 maximum.
  const std::vector<Case> cases = {
      {"defaults", base_output(""), false, "127.0.0.1|22|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"port 2222", base_output("port 2222\n"), false,
       "[127.0.0.1]:2222|2222|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"plus sign", base_output("port +2222\n"), false,
       "[127.0.0.1]:2222|2222|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"alias whatever the port", base_output("port 2222\nhostkeyalias rcv-alias\n"), false,
       "rcv-alias|2222|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"alias none", base_output("hostkeyalias none\n"), false,
       "127.0.0.1|22|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"empty algorithm names left out", base_output("hostkeyalgorithms ,,ssh-ed25519,,x,\n"),
       false, "127.0.0.1|22|ssh-ed25519,x|" + all_files},
      {"one user file, no global", base_output("globalknownhostsfile none\n", "/k/b"), true,
       "127.0.0.1|22|ssh-ed25519,rsa-sha2-512|/etc/ssh/ssh_known_hosts,/etc/ssh/ssh_known_hosts2,/"
       "k/b"},
      {"user files none", base_output("", "none"), true,
       "127.0.0.1|22|ssh-ed25519,rsa-sha2-512|/etc/ssh/ssh_known_hosts,/etc/ssh/ssh_known_hosts2"},
      {"compiled default named in a file is ambiguous", base_output(""), true,
       prefix +
           "ambiguous known_hosts filenames in `ssh -G` output /home/inv/.ssh/known_hosts "
           "/home/inv/.ssh/known_hosts2; OpenSSH removes quoting, so constrained agent forwarding "
           "accepts only one whitespace-free configured file per directive"},
      {"unexpanded", base_output("", "~/.ssh/kh"), true,
       prefix + "unexpanded known_hosts path ~/.ssh/kh in `ssh -G` output"},
      {"percent", base_output("", "/k/%h"), true,
       prefix + "unexpanded known_hosts path /k/%h in `ssh -G` output"},
      {"relative", base_output("", "kh"), true,
       prefix + "relative known_hosts path kh in `ssh -G` output"},
      {"KnownHostsCommand", base_output("knownhostscommand /usr/bin/lookup %H\n"), false,
       prefix +
           "KnownHostsCommand is configured as /usr/bin/lookup %H; constrained agent forwarding "
           "cannot safely reproduce dynamic OpenSSH host-key policy"},
      {"KnownHostsCommand none", base_output("knownhostscommand none\n"), false,
       "127.0.0.1|22|ssh-ed25519,rsa-sha2-512|" + all_files},
      {"RevokedHostKeys", base_output("revokedhostkeys /etc/ssh/krl\n"), false,
       prefix +
           "RevokedHostKeys is configured as /etc/ssh/krl; constrained agent forwarding does not "
           "yet query OpenSSH KRL revocations"},
      {"only commas", base_output("hostkeyalgorithms ,,,\n"), false,
       prefix + "empty HostKeyAlgorithms in `ssh -G` output"},
      {"port too large", base_output("port 65536\n"), false, prefix + "invalid SSH port"},
      {"rsa size", base_output("requiredrsasize 2048x\n"), false,
       prefix + "invalid RequiredRSASize"},
      {"no user", "hostname x\nport 22\n", false, prefix + "missing SSH user"},
      {"empty hostname", "user inv\nhostname \nport 22\n", false, prefix + "missing SSH hostname"},
      {"no port", "user inv\nhostname x\n", false, prefix + "missing SSH port"},
      {"no algorithms", "user inv\nhostname x\nport 22\n", false,
       prefix + "missing SSH HostKeyAlgorithms"},
      {"not UTF-8", "user \xff\n", false, prefix + "SSH configuration was not UTF-8"},
  };
  for (const Case& c : cases) {
    SshConfigQuery query;
    query.output = c.output;
    query.user_known_hosts_configured = c.user_configured;
    // h is only the name used in error text; the host itself comes from the output.
    auto parsed = parse_ssh_config_output("h", query, kUserDefault, kGlobalDefault);
    std::string got;
    if (parsed) {
      got = parsed->host.known_hosts_name + "|" + std::to_string(parsed->host.port) + "|";
      for (size_t i = 0; i < parsed->host.host_key_algorithms.size(); ++i) {
        got += (i ? "," : "") + parsed->host.host_key_algorithms[i];
      }
      got += "|";
      for (size_t i = 0; i < parsed->known_hosts_files.size(); ++i) {
        got += (i ? "," : "") + parsed->known_hosts_files[i];
      }
      // Every successful case keeps the user inv from the output.
      EXPECT_EQ(parsed->host.user, "inv") << c.name;
    } else {
      got = "error: " + parsed.error().to_string();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SshClientConfig, ConfigurationFilesAndDirectives) {
  // Each "Reading configuration data" line names one file. Paths are normalized, so /a//./config
  // repeats /a/config and is listed once, and CRLF endings are accepted.
  auto files = ssh_configuration_files(
      "debug1: OpenSSH\r\ndebug1: Reading configuration data /a/config\r\n"
      "debug1: Reading configuration data /a//./config\n"
      "debug1: Reading configuration data /etc/ssh/ssh_config\n");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"/a/config", "/etc/ssh/ssh_config"}));
  auto relative = ssh_configuration_files("debug1: Reading configuration data config\n");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().to_string(),
            "OpenSSH reported a non-absolute configuration path while resolving known_hosts "
            "provenance");
  std::string many;
  // 257 distinct files are refused as too many.
  for (int i = 0; i < 257; ++i)
    many += "debug1: Reading configuration data /c" + std::to_string(i) + "\n";
  auto too_many = ssh_configuration_files(many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(),
            "OpenSSH read too many configuration files to establish known_hosts provenance");

  // A directive counts anywhere in the text, in any case, after leading whitespace or joined with
  // =, and inside Host or Match blocks. A commented line does not count, and neither does the
  // longer keyword UserKnownHostsFiles.
  const std::vector<std::tuple<std::string, bool, bool>> scans = {
      {"Host other\n  UserKnownHostsFile /x\n", true, false},
      {"\t GLOBALKNOWNHOSTSFILE=/x\n", false, true},
      {"# UserKnownHostsFile /x\nUserKnownHostsFiles /x\n", false, false},
      {"Match all\nuserknownhostsfile\r\n", true, false},
  };
  for (const auto& [text, user, global] : scans) {
    SshConfigQuery query;
    scan_known_hosts_directives(text, query);
    EXPECT_EQ(query.user_known_hosts_configured, user) << text;
    EXPECT_EQ(query.global_known_hosts_configured, global) << text;
  }

  // The familiar two-file default, expanded under the given home, is recognised even after another
  // userknownhostsfile line. A line with a single file is refused as unfamiliar.
  auto user = compiled_user_known_hosts(
      "userknownhostsfile /x\nuserknownhostsfile /home/inv/.ssh/known_hosts "
      "/home/inv/.ssh/known_hosts2\n",
      "/home/inv");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->paths, kUserDefault.paths);
  auto unfamiliar =
      compiled_user_known_hosts("userknownhostsfile /home/inv/.ssh/known_hosts\n", "/home/inv");
  ASSERT_FALSE(unfamiliar.has_value());
  EXPECT_EQ(unfamiliar.error().to_string(),
            "OpenSSH reported unfamiliar compiled UserKnownHostsFile defaults; constrained agent "
            "forwarding cannot recover their filename boundaries");
  auto global_none = compiled_global_known_hosts("globalknownhostsfile none\n");
  ASSERT_TRUE(global_none.has_value());
  EXPECT_TRUE(global_none->paths.empty());
  // /a b splits into /a and b, and b is relative.
  auto global_relative = compiled_global_known_hosts("globalknownhostsfile /a b\n");
  ASSERT_FALSE(global_relative.has_value());
  EXPECT_EQ(global_relative.error().to_string(),
            "OpenSSH reported a relative compiled GlobalKnownHostsFile default");
  // A missing globalknownhostsfile line is an error, not an empty list; none is how an empty list
  // is written.
  auto missing = compiled_global_known_hosts("user x\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing SSH GlobalKnownHostsFile");
}

TEST(SshClientConfig, KnownHostsAnswers) {
  const crypto::SshPublicKey a = ed25519('a');
  const crypto::SshPublicKey b = ed25519('b');
  const std::string not_found =
      "no exact trusted host key for h ([127.0.0.1]:2222) allowed by HostKeyAlgorithms and "
      "RequiredRSASize and supported by vez's cryptographic verifier was found in the "
      "configured known_hosts files; connect once with ssh to record it before retrying the "
      "direct transfer";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> algorithms;
    uint64_t rsa_size;
    std::string want;  // the trusted keys' texts joined by "|", or "error: ..."
  };
  const std::vector<std::string> modern = {"ssh-ed25519", "rsa-sha2-256"};
  // Lines starting with # are skipped, a key seen twice is kept once in first-seen order, and the
  // hashed |1| entry for a adds nothing new. @revoked removes a key whether the line names * or
  // the host. A lone @cert-authority gives the certificate refusal, but a plain key beside it is
  // used. An RSA key passes under rsa-sha2-256 but not under ssh-rsa alone, and it must reach
  // required_rsa_size. The DSA key is refused even with ssh-dss allowed. An unknown marker, a line
  // without a blob, or a marked line cut to ssh-ed25519 alone names the file /kh.
  const std::vector<Case> cases = {
      {"plain keys, duplicates once",
       "# Host [127.0.0.1]:2222 found: line 1\n[127.0.0.1]:2222 " + text(a) +
           " c\n"
           "[127.0.0.1]:2222 " +
           text(b) + "\n|1|salt|hash " + text(a) + "\n",
       modern, 1024, text(a) + "|" + text(b)},
      {"revoked key dropped", "h " + text(a) + "\nh " + text(b) + "\n@revoked * " + text(a) + "\n",
       modern, 1024, text(b)},
      {"only key revoked", "h " + text(a) + "\n@revoked h " + text(a) + "\n", modern, 1024,
       "error: " + not_found},
      {"certificate only", "@cert-authority * " + text(a) + "\n", modern, 1024,
       "error: h is trusted only through an SSH host certificate; constrained agent forwarding "
       "currently requires an exact plain host key in known_hosts"},
      {"certificate beside a plain key", "@cert-authority * " + text(a) + "\nh " + text(b) + "\n",
       modern, 1024, text(b)},
      {"algorithm not listed",
       "h " + text(a) + "\n",
       {"rsa-sha2-512"},
       1024,
       "error: " + not_found},
      {"rsa with rsa-sha2-256", "h " + text(rsa(2048)) + "\n", modern, 2048, text(rsa(2048))},
      {"rsa under ssh-rsa only",
       "h " + text(rsa(2048)) + "\n",
       {"ssh-rsa"},
       1024,
       "error: " + not_found},
      {"rsa too small",
       "h " + text(rsa(1024)) + "\n",
       {"rsa-sha2-512"},
       2048,
       "error: " + not_found},
      {"dsa",
       "h " +
           text({"ssh-dss", ssh_string("ssh-dss") + ssh_string("p") + ssh_string("q") +
                                ssh_string("g") + ssh_string("y")}) +
           "\n",
       {"ssh-dss"},
       1024,
       "error: " + not_found},
      {"unsupported marker", "@foo h " + text(a) + "\n", modern, 1024,
       "error: unsupported known_hosts marker @foo in /kh"},
      {"malformed", "h ssh-ed25519\n", modern, 1024,
       "error: malformed known_hosts result from /kh"},
      {"malformed marked", "@revoked h " + text(a).substr(0, 11) + "\n", modern, 1024,
       "error: malformed known_hosts result from /kh"},
  };
  for (const Case& c : cases) {
    TrustedSshHost host;
    host.hostname = "127.0.0.1";
    host.port = 2222;
    host.known_hosts_name = "[127.0.0.1]:2222";
    host.host_key_algorithms = c.algorithms;
    host.required_rsa_size = c.rsa_size;
    std::vector<crypto::SshPublicKey> keys;
    std::vector<crypto::SshPublicKey> revoked;
    bool cert = false;
    std::string got;
    // Collection fills keys, revoked and cert. Settling then filters them against host and writes
    // the chosen keys into host.host_keys.
    auto collected = collect_known_hosts_keys(c.answer, "/kh", keys, revoked, cert);
    if (collected) {
      auto settled = settle_trusted_host_keys(host, "h", keys, revoked, cert);
      if (settled) {
        for (size_t i = 0; i < host.host_keys.size(); ++i) {
          got += (i ? "|" : "") + text(host.host_keys[i]);
        }
      } else {
        got = "error: " + settled.error().to_string();
      }
    } else {
      got = "error: " + collected.error().to_string();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The real ssh and ssh-keygen, through a stand-in ssh program that puts a
// configuration file of the test's own before its arguments (the "-F
// /dev/null" of the compiled-default query comes later and wins).
class RealSsh : public ::testing::Test {
 protected:
  // ssh-keygen is linked into the same bin directory as the wrapper named ssh.
  void SetUp() override {
    const std::string bin = dir_.join("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ssh_ = bin + "/ssh";
    dir_.write("bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + dir_.join("config") + " \"$@\"\n");
    ASSERT_EQ(::chmod(ssh_.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/usr/bin/ssh-keygen", (bin + "/ssh-keygen").c_str()), 0);
  }
  // Rewrites the config each case reads, with extra lines indented into the rcvhost block.
  // GlobalKnownHostsFile none leaves the test's known_hosts file as the only trusted source.
  void configure(const std::string& extra) {
    dir_.write("config",
               "Host rcvhost\n  HostName 127.0.0.1\n  Port 2222\n  User rcv\n"
               "  UserKnownHostsFile " +
                   dir_.join("known_hosts") + "\n  GlobalKnownHostsFile none\n" + extra);
  }
  testing::TempDir dir_;
  std::string ssh_;
};

TEST_F(RealSsh, ReadsTheTrustedHost) {
  const crypto::SshPublicKey a = ed25519('a');
  const crypto::SshPublicKey b = ed25519('b');
  struct Case {
    std::string name;
    std::string config;
    std::string known_hosts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port 2222", "", "127.0.0.1 " + text(b) + "\n[127.0.0.1]:2222 " + text(a) + "\n",
       "rcv@127.0.0.1:2222 [127.0.0.1]:2222 " + text(a)},
      {"alias", "  HostKeyAlias rcv-key\n", "rcv-key " + text(b) + "\n",
       "rcv@127.0.0.1:2222 rcv-key " + text(b)},
      {"revoked", "",
       "[127.0.0.1]:2222 " + text(a) + "\n@revoked [127.0.0.1]:2222 " + text(a) + "\n",
       "error: no exact trusted host key for rcvhost ([127.0.0.1]:2222) allowed by "
       "HostKeyAlgorithms and RequiredRSASize and supported by vez's cryptographic verifier was "
       "found in the configured known_hosts files; connect once with ssh to record it before "
       "retrying the direct transfer"},
      {"certificate only", "", "@cert-authority [127.0.0.1]:2222 " + text(a) + "\n",
       "error: rcvhost is trusted only through an SSH host certificate; constrained agent "
       "forwarding currently requires an exact plain host key in known_hosts"},
      {"KnownHostsCommand", "  KnownHostsCommand /bin/echo %H\n",
       "[127.0.0.1]:2222 " + text(a) + "\n",
       "error: parse `ssh -G` output for rcvhost: KnownHostsCommand is configured as /bin/echo %H; "
       "constrained agent forwarding cannot safely reproduce dynamic OpenSSH host-key policy"},
  };
  for (const Case& c : cases) {
    configure(c.config);
    dir_.write("known_hosts", c.known_hosts);
    // With no user or port override, both come from the config.
    auto host = read_ssh_client_config(ssh_, std::nullopt, "rcvhost", std::nullopt);
    std::string got;
    if (host) {
      got = host->user + "@" + host->hostname + ":" + std::to_string(host->port) + " " +
            host->known_hosts_name;
      for (const auto& key : host->host_keys) got += " " + text(key);
    } else {
      got = "error: " + host.error().to_string();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(RealSsh, QueryFailuresAndMissingFiles) {
  configure("");
  // No known_hosts file at all: nothing trusted.
  auto none = read_ssh_client_config(ssh_, "someone", "rcvhost", 2200);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "no exact trusted host key for rcvhost ([127.0.0.1]:2200) allowed by HostKeyAlgorithms "
            "and RequiredRSASize and supported by vez's cryptographic verifier was found in the "
            "configured known_hosts files; connect once with ssh to record it before retrying the "
            "direct transfer");
  dir_.write("known_hosts", "[127.0.0.1]:2200 " + text(ed25519('c')) + "\n");
  auto found = read_ssh_client_config(ssh_, "someone", "rcvhost", 2200);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->user, "someone");
  EXPECT_EQ(found->host_keys, std::vector<crypto::SshPublicKey>{ed25519('c')});

  // Overwrites the whole config with an unknown directive, so ssh itself fails and the error
  // carries the could-not-inspect prefix.
  dir_.write("config", "Bogus directive\n");
  auto broken = read_ssh_client_config(ssh_, std::nullopt, "rcvhost", std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(
      broken.error().to_string().starts_with("could not inspect SSH configuration for "
                                             "rcvhost: "))
      << broken.error().to_string();
  // An ssh path that does not exist fails with a different prefix from an ssh that runs and fails.
  auto missing = read_ssh_client_config(dir_.join("nowhere/ssh"), std::nullopt, "h", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("inspect SSH configuration for h: "))
      << missing.error().to_string();
}

}  // namespace
}  // namespace vez::restricted
