// The return helpers of a forwarded authorization. On the receiving
// machine, `--return-connect TARGET` (and `--return-connect-install`,
// which first puts this build's helper in the destination's cache) becomes
// `ssh TARGET` whose remote command starts the cached helper with
// `--return-receiver`. That helper reads the one copy request, issues the
// copy's grant below its own home directory, answers Approved and serves
// the copy on its standard input and output.
#include "cli/return_helper_modes.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"
#include "destination/forward_relay.h"
#include "destination/frames.h"
#include "destination/receiving_paths.h"
#include "platform/fd_io.h"
#include "platform/unix_socket.h"
#include "restricted/named_grant.h"
#include "server/server_session.h"
#include "session/endpoint_spec.h"
#include "session/ssh_command.h"
#include "update/helper_bootstrap.h"

namespace vez {
namespace {

constexpr std::chrono::seconds kRequestTimeout{10};
constexpr uint64_t kReturnMaxBytes = 9'223'372'036'854'775'807ULL;
constexpr uint64_t kReturnMaxEntries = 1'000'000'000'000ULL;
constexpr uint64_t kReturnMaxDeletions = UINT64_MAX;

Status write_reply_to_stdout(const destination::DestinationReply& reply) {
  std::string frame;
  VEZ_TRY(destination::append_frame(frame, destination::write_destination_reply(reply),
                                    destination::kNamedMessageLimit,
                                    destination::kNamedMessageLabel));
  return platform::write_all(STDOUT_FILENO, frame);
}

Result<std::string> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("HOME is unset");
  char resolved[PATH_MAX];
  if (::realpath(home, resolved) == nullptr) return fail_last_os(std::string("resolve ") + home);
  return std::string(resolved);
}

// The request read and granted: the authority the copy is served under,
// and the reply the sender gets.
Result<destination::IssuedCopyGrant> grant_return_request() {
  VEZ_TRY(platform::UniqueFd input, platform::duplicate_cloexec(STDIN_FILENO));
  VEZ_TRY(std::string body,
          destination::read_descriptor_frame(input.get(),
                                             std::chrono::steady_clock::now() + kRequestTimeout,
                                             destination::kNamedMessageLimit,
                                             destination::kNamedMessageLabel));
  VEZ_TRY(destination::HelperRequest request, json::read_text<destination::HelperRequest>(body));
  if (request.version != destination::kHelperRequestVersion ||
      request.identity != destination::own_build_identity()) {
    return fail("return helper build mismatch");
  }
  VEZ_TRY(std::string home, canonical_home());
  std::string requested = request.request.destination;
  if (requested == "~") {
    requested.assign(1, '.');
  } else if (requested.starts_with("~/")) {
    requested[0] = '.';
  }
  VEZ_TRY(destination::ReceivingDestination target,
          destination::resolve_receiving_destination_path(home, std::nullopt, requested));
  VEZ_TRY(destination::CopyRequest checked,
          destination::check_named_destination_copy_request(request.request, target.destination,
                                                            kReturnMaxBytes, kReturnMaxEntries,
                                                            kReturnMaxDeletions));
  VEZ_TRY(destination::HeldGrantBase held, destination::hold_grant_base(target.grant_base));
  VEZ_TRY(destination::check_destination_levels(held, checked, target.destination));
  restricted::NamedCopyGrantIssuer issuer;
  VEZ_TRY(destination::IssuedCopyGrant issued, issuer.issue(held.base, checked));
  // The levels above the destination are made here; the destination itself
  // is the copy's to make.
  VEZ_TRY(destination::make_destination_levels(held, checked, target.destination));
  return issued;
}

}  // namespace

Result<int> run_return_connect(std::string_view encoded_target, bool install) {
  VEZ_TRY(std::string decoded, decode_base64_url(encoded_target));
  if (!is_valid_utf8(decoded)) return fail("invalid return target");
  VEZ_TRY(destination::AuthTarget target, destination::check_auth_from_target(decoded));
  RemoteEndpointSpec spec;
  spec.host = target.host;
  spec.user = target.user;
  spec.port = target.port;
  spec.managed_helper = true;
  spec.ssh_command = {"ssh", "-a", "-x", "-T",
                      "-o", "ForwardAgent=no",
                      "-o", "ForwardX11=no",
                      "-o", "PermitLocalCommand=no",
                      "-o", "BatchMode=yes",
                      "-o", "ConnectTimeout=10",
                      "-o", "ServerAliveInterval=15",
                      "-o", "ServerAliveCountMax=3",
                      "-o", "ClearAllForwardings=yes",
                      "-o", "StrictHostKeyChecking=yes"};
  if (install) {
    VEZ_TRY(ensure_remote_helper(spec));
  }
  std::vector<std::string> argv = build_destination_ssh_command(spec, {"--return-receiver"});
  std::vector<char*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  ::execvp(words[0], words.data());
  return fail_last_os("run " + argv[0]);
}

Result<int> run_return_receiver() {
  Result<destination::IssuedCopyGrant> issued = grant_return_request();
  if (!issued) {
    const std::string body =
        destination::write_destination_reply(destination::ReplyError{issued.error().to_string()});
    if (body.size() <= destination::kNamedMessageLimit) {
      VEZ_TRY(write_reply_to_stdout(destination::ReplyError{issued.error().to_string()}));
    }
    return fail(std::move(issued.error()));
  }
  VEZ_TRY(write_reply_to_stdout(destination::DestinationReply(issued->approved)));
  // The session's handshake is bounded: a sender that stalls before its
  // Hello does not hold this helper (and its grant) open.
  auto handshake = std::make_shared<std::atomic<bool>>(true);
  VEZ_TRY(platform::UniqueFd input, platform::duplicate_cloexec(STDIN_FILENO));
  VEZ_TRY(run_restricted_server_mode(
      issued->authority, WorkerAdmissionStarter(),
      std::make_unique<destination::StdinDeadlineReader>(std::move(input), handshake),
      handshake));
  return 0;
}

}  // namespace vez
