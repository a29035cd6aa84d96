// The local OpenSSH client's version, asked once per program per process,
// and the version that constrained agent forwarding needs.
//
// probe_openssh_version runs "PROGRAM -V" (stdin on /dev/null, both output
// streams captured) only for a program whose name ends in "ssh", reads the
// "OpenSSH_MAJOR.MINOR" it prints (stderr first, then stdout) and caches the
// answer, a missing version included, for the life of the process. One
// mutex guards the cache from lookup to store, so concurrent probes of one
// program run one query. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct OpenSshVersion {
  uint32_t major = 0;
  uint32_t minor = 0;

  friend auto operator<=>(const OpenSshVersion&, const OpenSshVersion&) = default;
  friend bool operator==(const OpenSshVersion&, const OpenSshVersion&) = default;
};

// "OpenSSH 8.9".
std::string to_text(const OpenSshVersion& version);

// The first "OpenSSH_" followed by digits, one skipped character and
// digits; none when that shape is missing or a number does not fit 32 bits.
std::optional<OpenSshVersion> parse_openssh_version(std::string_view output);

// Never fails: whatever goes wrong gives no version.
std::optional<OpenSshVersion> probe_openssh_version(const std::string& program);

// Succeeds unless the program reports a version below 8.9; then fails with
// an error of kind kOpenSshVersion: "constrained agent forwarding needs
// OpenSSH 8.9 or newer {place}, but {program} is {version}; use --peer-auth
// own-credentials with credentials on the coordinator host, --peer-auth
// full-agent, or an explicit --rsh policy".
Status require_constrained_agent_forwarding_version(const std::string& program,
                                                    std::string_view place);

}  // namespace vez
