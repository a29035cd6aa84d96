// The receiving account's side of enrollment: the layout of its state, the
// install mode (`vez --restricted-install`) that sets up an enrollment and
// its forced-command line, the revoke mode (`vez --restricted-revoke`) that
// takes it down again, and the revocation marker and lease file through
// which a revocation reaches live receivers.
//
// Layout, below the home directory from the account database (never HOME):
//   .ssh/authorized_keys                      the forced-command lines
//   .local/libexec/vez-receiver               the receiver executable
//   .local/share/vez/restricted/{id}/         one enrollment: config.json,
//       allowed-signers, receipt-key, replay/, active-receivers, revoked
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/openssh_key.h"
#include "platform/unique_fd.h"
#include "restricted/enrollment_records.h"

namespace vez::restricted {

// `base` and `name` joined by one "/".
std::string join(std::string_view base, std::string_view name);
// Removes `path` and everything below it, never following a link; a missing
// path is no error.
Status remove_tree(const std::string& path);

// `text` resolved against `home` into an absolute path without ".", ".."
// or repeated "/": "" and "~" are the home, "~/x" and plain relative texts
// lie below it. "restricted destination must not contain .. components".
Result<std::string> resolve_requested_destination(std::string_view text, std::string_view home);

// The canonical path of the ssh-keygen that verifies grants: /usr/bin first,
// then the absolute directories of PATH.
Result<std::string> locate_ssh_keygen();

struct ProtectedLocation {
  std::string path;
  std::string label;
};
Result<std::vector<ProtectedLocation>> build_protected_location_list(
    std::string_view home, std::string_view receiver_path,
    std::optional<std::string_view> ssh_keygen);
// Fails when `destination` equals a protected path, lies beneath one or
// contains one: "command-restricted destination {} overlaps the receiver's
// protected {label} {path}; choose a destination outside the receiver
// control plane".
Status check_destination_overlap(std::string_view destination,
                                 const std::vector<ProtectedLocation>& protected_locations);

// Revocation state of one enrollment directory.
Status check_receiver_not_revoked(std::string_view enrollment_dir);
Result<platform::UniqueFd> open_active_receiver_leases(std::string_view enrollment_dir);
// Writes the `revoked` marker, then waits up to 10 seconds for the
// exclusive lock on the lease file, noting the wait on standard error once
// a second.
Status wait_for_revoked_receivers(std::string_view enrollment_dir, int lease_fd);

// The receipt signing key of an enrollment, made on its first install.
Result<crypto::Ed25519PrivateKey> load_or_create_receipt_signing_key(
    std::string_view enrollment_dir, const EnrollmentId& id);

// ~/.ssh, created when missing, opened and locked exclusively (held until
// the descriptor closes).
Result<platform::UniqueFd> lock_receiver_ssh_directory(std::string_view home);
// realpath(3) of `path`: the OS error alone.
Result<std::string> canonical_path(std::string_view path);
// home/.local/share/vez/restricted/{id text}.
std::string enrollment_directory_path(std::string_view home, const EnrollmentId& id);
// config.json of the enrollment directory as a private file: "restricted
// receiver configuration does not match enrollment" for another version
// or ID.
Result<ReceiverEnrollment> load_enrollment_configuration(std::string_view enrollment_dir,
                                                         const EnrollmentId& id);

// The whole modes: standard input holds the request, standard output gets
// the answer.
Status install_restricted_receiver();
Status inspect_or_revoke_restricted_receiver();

}  // namespace vez::restricted
