// What the local OpenSSH client would do for one host: its login, host
// name and port, and the exact set of host keys that the user's known_hosts
// files trust for it.
//
// `ssh -G -vvv` gives the effective configuration and names the files it
// read; a second run with "-F /dev/null" gives the compiled defaults of the
// known_hosts directives; `ssh-keygen -F` looks the host up in each
// known_hosts file. Any host key policy that cannot be reproduced exactly
// (KnownHostsCommand, RevokedHostKeys, several or unexpanded files in one
// directive, unfamiliar compiled defaults, certificate-only trust) is
// refused rather than guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/openssh_key.h"

namespace vez::restricted {

struct TrustedSshHost {
  std::string user;
  std::string hostname;
  std::vector<crypto::SshPublicKey> host_keys;  // in the order found, no duplicates
  std::string known_hosts_name;
  std::vector<std::string> host_key_algorithms;
  uint64_t required_rsa_size = 1024;
  uint16_t port = 22;
};

// Standard output of one `ssh -G` run, and whether some configuration file
// that OpenSSH read names UserKnownHostsFile / GlobalKnownHostsFile.
struct SshConfigQuery {
  std::string output;
  bool user_known_hosts_configured = false;
  bool global_known_hosts_configured = false;
};

// The compiled default of one known_hosts directive: the text `ssh -G -F
// /dev/null` prints for it and the files it stands for.
struct KnownHostsDefault {
  std::string text;
  std::vector<std::string> paths;
};

Result<TrustedSshHost> read_ssh_client_config(std::string_view ssh_program,
                                              std::optional<std::string_view> login,
                                              std::string_view host, std::optional<uint16_t> port);

Result<SshConfigQuery> run_ssh_config_query(std::string_view ssh_program,
                                            std::optional<std::string_view> login,
                                            std::string_view host, std::optional<uint16_t> port,
                                            bool compiled_default);

// The configuration files named by the "debug1: Reading configuration data "
// lines of `ssh -vvv`'s standard error, in order, without repeats.
Result<std::vector<std::string>> ssh_configuration_files(std::string_view debug_output);
// Sets the flags when some uncommented line's keyword is UserKnownHostsFile
// or GlobalKnownHostsFile (any case; blocks and values are not read).
void scan_known_hosts_directives(std::string_view file_text, SshConfigQuery& query);

// The compiled defaults from the "-F /dev/null" query's output; `home` is
// the local account's home directory.
Result<KnownHostsDefault> compiled_user_known_hosts(std::string_view output, std::string_view home);
Result<KnownHostsDefault> compiled_global_known_hosts(std::string_view output);

Status add_known_hosts_directive_path(std::vector<std::string>& files, std::string_view value,
                                      const KnownHostsDefault& compiled, bool configured);

// The host as far as `ssh -G` tells (no keys yet) and the sorted known_hosts
// files to search. Errors carry "parse `ssh -G` output for {host}".
struct ParsedSshConfig {
  TrustedSshHost host;
  std::vector<std::string> known_hosts_files;
};
Result<ParsedSshConfig> parse_ssh_config_output(std::string_view host, const SshConfigQuery& query,
                                                const KnownHostsDefault& user_default,
                                                const KnownHostsDefault& global_default);

// The keys of one `ssh-keygen -F` answer for `file`: plain keys are added to
// `keys` (no duplicates), "@revoked" keys to `revoked`; a "@cert-authority"
// line sets `saw_cert_authority`.
Status collect_known_hosts_keys(std::string_view output, std::string_view file,
                                std::vector<crypto::SshPublicKey>& keys,
                                std::vector<crypto::SshPublicKey>& revoked,
                                bool& saw_cert_authority);

// Drops revoked keys and keys the configuration does not admit; fails when
// none is left.
Status settle_trusted_host_keys(TrustedSshHost& host, std::string_view host_name,
                                std::vector<crypto::SshPublicKey> keys,
                                const std::vector<crypto::SshPublicKey>& revoked,
                                bool saw_cert_authority);

bool host_key_allowed_by_config(const TrustedSshHost& host, const crypto::SshPublicKey& key);

}  // namespace vez::restricted
