/*
 * Carries out the receiver list, enroll and revoke commands on the invoking machine by combining
 * the local enrollment records with management requests sent to the receiving account. Listing and
 * revocation both read the active records first and the pending ones second, so an ID found in
 * both is taken from its active record. Enrollment first asks `ssh -G` for the login and then
 * hands off to enroll_receiver. Revocation asks the receiving account to revoke before it deletes
 * the local enrollment directory, so a failed remote step leaves the local state in place.
 */
#include "restricted/receiver_command.h"

#include <set>

#include "base/text.h"
#include "fsops/private_state.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "restricted/management.h"
#include "restricted/receiver_account.h"

namespace vez::restricted {
namespace {

// Builds the endpoint from a record's login, host and port and returns its display form; an error
// from building the endpoint is passed on instead of printing anything.
Result<std::string> target_text(std::string_view login, std::string_view host,
                                std::optional<uint16_t> port) {
  VEZ_TRY(EnrollmentEndpoint endpoint, enrollment_endpoint_from_ssh(login, host, port));
  return display_enrollment_endpoint(endpoint);
}

}  // namespace

Status list_receivers(const LineWriter& write_line) {
  VEZ_TRY(auto active, list_local_enrollments());
  // IDs already written as active, so that a pending record with the same ID is skipped in the
  // second loop.
  std::set<EnrollmentId> shown;
  for (const auto& [record, directory] : active) {
    VEZ_TRY(std::string target, target_text(record.target_login, record.host, record.port));
    VEZ_TRY(write_line(enrollment_id_text(record.id) + "\tactive\t" + target + "\t" +
                       escape_path_for_display(record.canonical_root)));
    shown.insert(record.id);
  }
  VEZ_TRY(auto pending, list_pending_enrollments());
  for (const auto& [record, directory] : pending) {
    if (shown.contains(record.id)) continue;
    VEZ_TRY(std::string target, target_text(record.target_login, record.host, record.port));
    VEZ_TRY(write_line(enrollment_id_text(record.id) + "\tpending\t" + target + "\t" +
                       escape_path_for_display(record.requested_destination)));
  }
  return {};
}

Result<std::string> ssh_config_user(std::string_view host, std::optional<std::string_view> user) {
  platform::SpawnOptions options;
  options.argv = {"ssh", "-G"};
  if (user) {
    options.argv.push_back("-l");
    options.argv.emplace_back(*user);
  }
  // The `--` ends the options, so a host that begins with '-' is taken as the destination and not
  // as an ssh option.
  options.argv.push_back("--");
  options.argv.emplace_back(host);
  options.env = platform::current_environment();
  options.env.push_back("LC_ALL=C");
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  const std::string context = "inspect SSH configuration for " + std::string(host);
  VEZ_TRY_CTX(platform::ChildProcess child, platform::spawn_process(options), context);
  // `ssh -G` prints a few kilobytes and little on standard error; read the
  // error stream to its end after the output.
  VEZ_TRY_CTX(std::string out, platform::read_to_end(child.stdout_pipe.get()), context);
  VEZ_TRY_CTX(std::string err, platform::read_to_end(child.stderr_pipe.get()), context);
  VEZ_TRY_CTX(int status, child.wait(), context);
  if (platform::exit_code_of(status) != 0) {
    std::string message = "could not inspect SSH configuration for " + std::string(host);
    // Trailing newlines, carriage returns and spaces are trimmed from ssh's error text; if nothing
    // is left, the plain message is returned alone.
    std::string detail = utf8_lossy(err);
    while (!detail.empty() &&
           (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
      detail.pop_back();
    }
    if (!detail.empty()) message += ": " + detail;
    return fail(std::move(message));
  }
  // Scans every output line; when several lines begin with "user ", the last one wins. A trailing
  // CR is dropped first, so "user deploy\r" yields "deploy".
  std::optional<std::string> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("user ")) found = std::string(line.substr(5));
    start = nl + 1;
  }
  // A missing "user " line and an empty value after it both fail.
  if (!found || found->empty()) return fail("missing SSH user");
  return *found;
}

Result<std::string> enroll_receiver_command(std::string_view host,
                                            std::optional<std::string_view> user,
                                            std::string_view path,
                                            std::optional<std::string_view> via) {
  if (!is_valid_utf8(path)) return fail("enrollment destination is not UTF-8");
  std::optional<EnrollmentEndpoint> via_endpoint;
  if (via) {
    VEZ_TRY(via_endpoint, parse_enrollment_endpoint(*via));
  }
  // The host and a user given on the command line go to `ssh -G` and into
  // command lines: the same byte rules as the enrollment endpoint, before
  // any ssh starts.
  VEZ_TRY(enrollment_endpoint_from_ssh(user.value_or("user"), host, std::nullopt));
  VEZ_TRY(std::string login, ssh_config_user(host, user));
  // The login passed on is the one ssh reported, not the raw `user` argument, and the port is left
  // unset.
  VEZ_TRY(EnrolledReceiver enrolled,
          enroll_receiver(host, std::nullopt, login, path, via_endpoint, true));
  VEZ_TRY(std::string target, target_text(enrolled.enrollment.target_login,
                                          enrolled.enrollment.host, enrolled.enrollment.port));
  return "enrolled " + enrollment_id_text(enrolled.enrollment.id) + " for " + target + ":" +
         escape_path_for_display(enrolled.destination);
}

Result<std::string> revoke_receiver_command(std::string_view id_text,
                                            std::optional<std::string_view> via) {
  VEZ_TRY(EnrollmentId id, parse_enrollment_id(id_text));
  std::optional<EnrollmentEndpoint> via_endpoint;
  if (via) {
    VEZ_TRY(via_endpoint, parse_enrollment_endpoint(*via));
  }
  // The active records are searched first, then the pending ones; the first record with a matching
  // ID supplies the directory and the SSH target.
  std::optional<std::string> directory;
  std::string login;
  std::string host;
  std::optional<uint16_t> port;
  VEZ_TRY(auto active, list_local_enrollments());
  for (const auto& [record, path] : active) {
    if (record.id == id) {
      directory = path;
      login = record.target_login;
      host = record.host;
      port = record.port;
      break;
    }
  }
  if (!directory) {
    VEZ_TRY(auto pending, list_pending_enrollments());
    for (const auto& [record, path] : pending) {
      if (record.id == id) {
        directory = path;
        login = record.target_login;
        host = record.host;
        port = record.port;
        break;
      }
    }
  }
  if (!directory) return fail("no local enrollment has that ID");
  // The enrollment's private key yields the public key line that the receiving account is asked to
  // revoke.
  VEZ_TRY(crypto::OpenSshPrivateKey key, load_enrollment_key(*directory));
  RevokeRequest request;
  request.id = id;
  request.target_login = login;
  request.public_key = enrollment_public_key_line(key.public_key, id);
  VEZ_TRY(EnrollmentEndpoint endpoint, enrollment_endpoint_from_ssh(login, host, port));
  const std::string json = to_json(request);
  auto sent = run_management_request(endpoint, std::nullopt, id, ManagementMode::kRevoke, json);
  if (!sent) {
    ManagementFailure first = std::move(sent.error());
    // A retry through `via` happens only when `via` was given and the direct attempt failed in
    // transport. Any other direct failure is returned unchanged.
    if (!(via_endpoint && first.transport)) return fail(std::move(first.error));
    sent = run_management_request(endpoint, via_endpoint, id, ManagementMode::kRevoke, json);
    if (!sent) {
      // When the relayed attempt also fails, its error is returned with the direct attempt's error
      // attached as context.
      return fail(std::move(sent.error().error)
                      .context("direct revocation also failed: " + first.error.to_string()));
    }
  }
  // The directory must open as a checked private directory before anything is removed, so removal
  // does not start if that check fails.
  VEZ_TRY(open_private_dir_checked(*directory));
  if (auto removed = remove_tree(*directory); !removed) {
    return fail(std::move(removed.error()).context("remove local enrollment " + *directory));
  }
  VEZ_TRY(std::string target, target_text(login, host, port));
  return "revoked " + enrollment_id_text(id) + " from " + target;
}

}  // namespace vez::restricted
