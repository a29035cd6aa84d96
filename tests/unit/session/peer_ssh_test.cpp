/*
 * Exercises the peer SSH helpers. They build the locked-down `ssh` command a peer uses, format
 * endpoint and known-hosts texts, assemble coordinator commands for each agent-forwarding mode,
 * and derive log names for detached sessions. Each test compares exact strings, so any change to
 * option order or quoting shows up here.
 */
#include "session/peer_ssh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/shell_words.h"

namespace vez {
namespace {

TEST(PeerSsh, PeerCommandGolden) {
  const std::string command =
      build_peer_ssh_command(2222, {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512"});
  EXPECT_EQ(command,
            "ssh -F /dev/null -a -x -k -T -o IdentityAgent=SSH_AUTH_SOCK -o IdentitiesOnly=no "
            "-o IdentityFile=none -o CertificateFile=none -o PKCS11Provider=none -o "
            "PubkeyAuthentication=host-bound -o PreferredAuthentications=publickey -o "
            "BatchMode=yes -o ControlMaster=no -o ControlPath=none -o ClearAllForwardings=yes -o "
            "PermitLocalCommand=no -o ProxyJump=none -o ProxyCommand=none -o "
            "StrictHostKeyChecking=yes -o LogLevel=ERROR -o "
            "'UserKnownHostsFile=${VEZ_PEER_KNOWN_HOSTS}' -o GlobalKnownHostsFile=/dev/null -o "
            "UpdateHostKeys=no -o HostKeyAlgorithms=ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512 "
            "-p 2222");
  // Splitting the golden command checks that it stays valid shell: 4 leading words, 20 `-o` pairs
  // and `-p 2222` give 49.
  auto words = split_shell_words(command);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->size(), 49u);
  // Index 40 is the value of the 17th `-o` pair. Splitting removes the single quotes and leaves
  // the variable reference unexpanded.
  EXPECT_EQ((*words)[40], "UserKnownHostsFile=${VEZ_PEER_KNOWN_HOSTS}");
}

TEST(PeerSsh, EndpointTexts) {
  // An IPv6 host is bracketed so that the port suffix stays unambiguous.
  EXPECT_EQ(format_remote_peer_endpoint("::1", "u", 2222), "u@[::1]:2222");
  EXPECT_EQ(format_remote_peer_endpoint("b", std::nullopt, std::nullopt), "b");
  // The fourth and fifth arguments replace the user and host, and the port 22 is still printed.
  EXPECT_EQ(format_remote_peer_endpoint("b", "u", 22, "v", "c"), "v@c:22");
  // Port 22 gives the bare host, and any other port gives the `[host]:port` form.
  EXPECT_EQ(known_hosts_lookup_name("b", 22), "b");
  EXPECT_EQ(known_hosts_lookup_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
  // Each key becomes its own newline-terminated line, prefixed by the lookup name.
  EXPECT_EQ(peer_known_hosts_text("[h]:2", {"ssh-ed25519 AAAA", "ssh-rsa BBBB"}),
            "[h]:2 ssh-ed25519 AAAA\n[h]:2 ssh-rsa BBBB\n");
}

TEST(PeerSsh, CoordinatorCommands) {
  AgentForwardingMode brokered{AgentForwardingMode::Kind::kBrokered, "/tmp/agent", "/tmp/b/agent.sock"};
  // Joins the argument vector with single spaces so that whole commands compare as one string.
  auto join = [](const std::vector<std::string>& w) {
    std::string out;
    for (const std::string& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
  };
  // An empty program vector falls back to `ssh`. Brokered mode points IdentityAgent and
  // ForwardAgent at its two paths, and `--` ends options before the host.
  EXPECT_EQ(join(build_coordinator_ssh_command({}, "u", 2222, "a", "CMD", brokered)),
            "ssh -o IdentityAgent=/tmp/agent -o ForwardAgent=/tmp/b/agent.sock -o "
            "ControlMaster=no -o ControlPath=none -o ClearAllForwardings=yes -x -k -T -o "
            "PermitLocalCommand=no -l u -p 2222 -- a CMD");
  // Disabled forwarding adds `-a`. Without a user or port, `-l` and `-p` are left out, and the
  // given program words come first unchanged.
  EXPECT_EQ(join(build_coordinator_ssh_command({"/usr/bin/ssh", "-v"}, std::nullopt, std::nullopt,
                                               "a", "CMD", {AgentForwardingMode::Kind::kDisabled})),
            "/usr/bin/ssh -v -a -- a CMD");
  // For `rsh`, only `-l` survives: the port, the ssh options and `--` are all dropped.
  EXPECT_EQ(join(build_coordinator_ssh_command({"rsh"}, "u", 2222, "a", "CMD",
                                               {AgentForwardingMode::Kind::kFullAgent})),
            "rsh -l u a CMD");
}

TEST(PeerSsh, DetachLogNames) {
  // The last path component is used, with the trailing slash ignored and the space turned into
  // `_`.
  EXPECT_EQ(detach_log_name("/home/u/My Photos/"), "My_Photos");
  // A path with no usable component falls back to `vez`.
  EXPECT_EQ(detach_log_name("/"), "vez");
  EXPECT_EQ(detach_log_name("..hidden."), "hidden");
  // The two-byte UTF-8 character becomes a single `_`.
  EXPECT_EQ(detach_log_name("caf\xc3\xa9"), "caf_");
  EXPECT_EQ(detach_log_name("t"), "t");
}

}  // namespace
}  // namespace vez
