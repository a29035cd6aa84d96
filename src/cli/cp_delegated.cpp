// What a coordinating vez hands to the `vez cp` it runs on a remote
// machine: path operands as Base64 of their raw bytes (a remote shell
// mangles neither the alphabet nor its length), and internal variables for
// values that have no public option. The variables are read after the
// options are applied, so they win over what the options set.
//
// An attached coordinator (the invoking vez stays with it) is told so by
// VEZ_INTERNAL_ATTACHED_INPUT: its standard input first carries that many
// bytes of --mapping=- manifest and then stays open, held by the invoking
// vez through its ssh, until the copy ends. Its end before then means the
// invoking vez is gone (interrupted, killed, its ssh cut): the coordinator
// then ends as an interrupted copy does, so nothing goes on publishing
// files for a user who has stopped the copy.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "base/value_text.h"
#include "cli/cp_front_end.h"
#include "mapping/mapping_manifest.h"
#include "platform/fd_io.h"
#include "platform/private_temp_dir.h"
#include "platform/signal_dispatcher.h"
#include "restricted/copy_grant.h"
#include "session/peer_ssh.h"

namespace vez {
namespace {

constexpr const char* kRestrictedGrant = "VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT";
constexpr const char* kPlanSourceHost = "VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST";
constexpr const char* kProgressWidth = "VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH";
constexpr const char* kAttachedInput = "VEZ_INTERNAL_ATTACHED_INPUT";

Result<std::optional<std::string>> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::optional<std::string>();
  std::string text(value);
  if (!is_valid_utf8(text)) return fail(not_utf8_variable_error(name, std::move(text)));
  return std::optional<std::string>(std::move(text));
}

constexpr std::string_view kPeerKnownHostsPrefix = "vez-peer-hosts-";
constexpr std::string_view kPeerKnownHostsName = "known_hosts";

// Writes the peer's trusted host keys, handed over by the invoking machine,
// to a private known_hosts file and names it in VEZ_PEER_KNOWN_HOSTS, which
// the hardened peer ssh command reads its UserKnownHostsFile from. The
// invocation keeps the file for the copy; SIGINT and SIGTERM remove it, and
// a later run sweeps what a killed one left.
Status write_peer_known_hosts(NativeInvocation& inv, std::string_view text) {
  VEZ_TRY_CTX(platform::PrivateTempDirectory made,
              platform::create_private_temp_directory(platform::system_temp_directory(),
                                                      kPeerKnownHostsPrefix, kPeerKnownHostsName,
                                                      platform::PrivateEntryKind::kFile),
              "create the peer's private known_hosts file");
  auto file = std::make_shared<PeerKnownHostsFile>(std::move(made));
  (void)platform::register_signal_cleanup_directory(file->directory.path);
  const std::string path = file->directory.path + "/" + std::string(kPeerKnownHostsName);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail_last_os("create " + path);
  VEZ_TRY_CTX(platform::write_all(fd.get(), text), "write " + path);
  ::setenv(std::string(kPeerKnownHostsVariable).c_str(), path.c_str(), 1);
  inv.peer_known_hosts = std::move(file);
  return {};
}

// The attached coordinator's standard input: `count` bytes of manifest,
// then nothing until the invoking vez ends.
Status follow_invoking_vez(NativeInvocation& inv, std::string_view count_text) {
  const std::optional<uint64_t> count = parse_plain_unsigned(count_text);
  if (!count) return fail("invalid internal attached input length", ErrorKind::kUsage);
  if (*count > 0) {
    if (inv.mapping != "-") {
      return fail("internal attached input without --mapping=-", ErrorKind::kUsage);
    }
    VEZ_TRY_CTX(std::string bytes, platform::read_exactly(STDIN_FILENO, *count),
                "--mapping -: read stdin");
    VEZ_TRY(inv.mapping_manifest,
            parse_mapping_manifest(std::move(bytes), inv.restricted_grant ? MappingBytes::kKeep
                                                                          : MappingBytes::kDrop));
  }
  return platform::end_process_at_end_of_input(STDIN_FILENO);
}

}  // namespace

PeerKnownHostsFile::~PeerKnownHostsFile() {
  platform::unregister_signal_cleanup_directory(directory.path);
  platform::remove_private_temp_directory(directory, kPeerKnownHostsName);
}

Status decode_delegated_operand(std::string& operand) {
  if (!is_valid_utf8(operand)) {
    return fail(Error(describe_invalid_utf8(operand), ErrorKind::kInvalidData)
                    .context("delegated operand is not base64"));
  }
  VEZ_TRY_CTX(auto decoded, decode_base64(operand, Base64Padding::kForbidden),
              "decode delegated operand");
  operand = std::move(decoded);
  return {};
}

Error not_utf8_variable_error(std::string_view name, std::string value) {
  value.clear();
  return Error(std::string(name) + " is not valid UTF-8", ErrorKind::kUsage);
}

Status check_delegated_restricted_copy(const NativeInvocation& inv) {
  if (!inv.restricted_grant) return {};
  // The grant was signed for what the receiver can hold the copy to; the
  // copy refuses the same options itself rather than let the receiver
  // refuse them request by request.
  restricted::RestrictedCopySettings s;
  s.tcp_plain = inv.tcp_plain;
  s.in_place = inv.inplace;
  s.only_new = inv.ignore_existing;
  s.only_existing = inv.existing;
  s.as_new = inv.placement == PlacementFamily::kAs && inv.placement_mode == PlacementMode::kNew;
  s.delete_requested = inv.delete_extraneous;
  s.dry_run = inv.dry_run;
  s.max_delete = inv.max_delete;
  s.max_size = inv.max_size;
  s.file_list = inv.files_from.has_value() || !inv.files_from_entries.empty();
  s.min_size = inv.min_size.has_value();
  s.pscope = inv.pscope.has_value();
  s.tcp_ports = inv.tcp_ports;
  return restricted::check_restricted_copy_options(s);
}

Status apply_internal_native_variables(NativeInvocation& inv) {
  VEZ_TRY(std::optional<std::string> grant, utf8_variable(kRestrictedGrant));
  if (grant) inv.restricted_grant = std::move(grant);
  VEZ_TRY(std::optional<std::string> host, utf8_variable(kPlanSourceHost));
  if (host) inv.plan_source_host = std::move(host);
  VEZ_TRY(std::optional<std::string> peer_hosts,
          utf8_variable(std::string(kPeerKnownHostsInternal).c_str()));
  if (peer_hosts) VEZ_TRY(write_peer_known_hosts(inv, *peer_hosts));
  VEZ_TRY(std::optional<std::string> width, utf8_variable(kProgressWidth));
  if (width) {
    const std::optional<uint64_t> value = parse_plain_unsigned(*width);
    if (!value) return fail("invalid internal native progress width", ErrorKind::kUsage);
    inv.progress_width = *value;
    inv.progress = true;
  }
  VEZ_TRY(std::optional<std::string> attached, utf8_variable(kAttachedInput));
  if (attached) VEZ_TRY(follow_invoking_vez(inv, *attached));
  return {};
}

}  // namespace vez
