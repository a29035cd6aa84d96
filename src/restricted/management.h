// The invoking machine's half of enrollment: the SSH logins that carry a
// management request (install or revoke) to a receiving account, the local
// state under ~/.local/state/vez/restricted, and the enroll procedure.
//
// A management request takes two logins with the user's own SSH
// configuration: a probe of the account's platform ("uname -s; uname -m"),
// then a one-line script that stages this executable in
// $HOME/.local/libexec, runs it in the management mode with the request as
// its whole standard input and removes it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/openssh_key.h"
#include "restricted/enrollment_records.h"

namespace vez::restricted {

enum class ManagementMode : unsigned char { kInstall, kRevoke };

// A failed management login. `transport` is set when ssh itself failed
// (could not start, exit status 255): only such a failure is worth a retry
// through a via endpoint.
struct ManagementFailure {
  Error error;
  bool transport = false;
};
template <typename T>
using ManagementResult = std::expected<T, ManagementFailure>;

// ".vez-receiver-{id}-{16 random hex digits}", the file the management
// script stages the executable in.
std::string staging_name(const EnrollmentId& id);
std::vector<std::string> enrollment_ssh_args(const EnrollmentEndpoint& endpoint,
                                             const std::optional<EnrollmentEndpoint>& via,
                                             std::string_view command);
Result<std::string> management_script(std::string_view staging_name, ManagementMode mode,
                                      std::string_view request);
// The release target for a `uname -s` / `uname -m` pair, if any.
std::optional<std::string> helper_target_for_platform(std::string_view os,
                                                      std::string_view machine);
// The probe's answer: the release target, or "receiver platform ..."
// refusals.
Result<std::string> target_from_probe(std::string_view output);

// Where a receiving account of another platform gets its executable from:
// the verified release executable of this build's own version for `target`
// (say "linux-aarch64"), or the error met getting it. The release layer
// installs it at start-up (update/helper_bootstrap.h); without it such an
// account is refused as one this build cannot serve.
using ReleaseExecutableSource = Result<std::string> (*)(std::string_view target);
void set_release_executable_source(ReleaseExecutableSource source);

// Probes the account's platform, then stages the executable it can run
// (this program itself for its own platform, else the release's) and runs
// it in the management mode with `request` as its standard input: the
// mode's standard output, or the failure.
ManagementResult<std::string> run_management_request(const EnrollmentEndpoint& endpoint,
                                                     const std::optional<EnrollmentEndpoint>& via,
                                                     const EnrollmentId& id, ManagementMode mode,
                                                     std::string_view request);

// --- Local state.

Result<std::string> enrollment_state_dir();
Result<std::vector<std::pair<LocalEnrollment, std::string>>> list_local_enrollments();
Result<std::vector<std::pair<PendingEnrollment, std::string>>> list_pending_enrollments();
// The enrollment key as its file holds it: a key stored encrypted has its
// public half only, and signing with it is refused where a grant is signed.
// Failure: "parse enrollment private key" with the parser's error.
Result<crypto::OpenSshPrivateKey> load_enrollment_key(std::string_view enrollment_dir);
// The path the enrollment covers for `requested` (its destination or a path
// beneath it), or none.
Result<std::optional<std::string>> resolve_enrolled_destination(const LocalEnrollment& record,
                                                                std::string_view requested);

struct EnrolledReceiver {
  LocalEnrollment enrollment;
  std::string directory;
  std::string destination;
};

// The enrollment for `requested_destination`: without `refresh` an active
// one whose scope holds it is reused as it is; otherwise (and with none)
// the account is asked to install or refresh the receiver, and the local
// state follows. A refresh of a destination inside a wider enrollment is
// refused ("{destination} lies inside enrollment {id} of {its destination},
// which keeps that scope: ..."): sending it would narrow that enrollment.
Result<EnrolledReceiver> enroll_receiver(std::string_view host, std::optional<uint16_t> port,
                                         std::string_view target_login,
                                         std::string_view requested_destination,
                                         const std::optional<EnrollmentEndpoint>& via,
                                         bool refresh);

// The enrollment key's public line ("ssh-ed25519 AAAA... vez-enrollment:{id}").
std::string enrollment_public_key_line(const crypto::SshPublicKey& key, const EnrollmentId& id);

}  // namespace vez::restricted
