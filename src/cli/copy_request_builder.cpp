/*
 * Turns a parsed NativeInvocation into the typed requests the copy drivers take.
 * build_copy_request fills a CopyRequest for the copy engine. is_remote_coordinated_copy decides
 * whether a cp should instead run at a coordinator on one of two remote hosts, and
 * build_remote_to_remote_request fills that request. Both builders use the same
 * anonymous-namespace helpers for selector kinds, placement, conditions and endpoints, so both
 * paths describe operands the same way. In both, the last operand becomes the destination and the
 * earlier ones become sources.
 */
#include "cli/copy_request_builder.h"

#include <fmt/format.h>

#include <string>

#include "base/value_text.h"
#include "cli/cp_definition.h"
#include "cli/option_values.h"
#include "cli/placement.h"
#include "cli/report_options.h"
#include "cli/restricted_settings.h"
#include "cli/value_parsers.h"

namespace vez {
namespace {

// Maps the parser's selector kind onto the request's. Any kind not listed here, including a plain
// path, becomes kPath.
SourceSelectorKind selector_of(SelectorKind kind) {
  switch (kind) {
    case SelectorKind::kContents:
      return SourceSelectorKind::kContents;
    case SelectorKind::kAnyType:
      return SourceSelectorKind::kAnyType;
    case SelectorKind::kNonDirectory:
      return SourceSelectorKind::kNonDirectory;
    case SelectorKind::kDirectory:
      return SourceSelectorKind::kDirectory;
    default:
      return SourceSelectorKind::kPath;
  }
}

// kInto and kAs carry over. Any other placement family becomes kNone.
PlacementKind placement_of(const NativeInvocation& inv) {
  return inv.placement == PlacementFamily::kInto ? PlacementKind::kInto
         : inv.placement == PlacementFamily::kAs ? PlacementKind::kAs
                                                 : PlacementKind::kNone;
}

// The placement's must-be-new or must-exist condition. Any other mode gives kNone.
PlacementCondition condition_of(const NativeInvocation& inv) {
  return inv.placement_mode == PlacementMode::kNew        ? PlacementCondition::kNew
         : inv.placement_mode == PlacementMode::kExisting ? PlacementCondition::kExisting
                                                          : PlacementCondition::kNone;
}

// True only for an endpoint that is present and is not a named destination. A local operand, which
// has no endpoint, gives false.
bool ssh_endpoint(const std::optional<ParsedEndpoint>& e) {
  return e && !e->is_named_destination();
}

// What the delegated `vez cp` of a copy between two hosts is handed as the
// user typed it.
DelegatedCopyOptions delegated_options_of(const NativeInvocation& inv) {
  // Most fields copy the invocation as given, so the delegated copy makes the same choices this
  // one would have made.
  DelegatedCopyOptions o;
  o.compress = inv.compression == Compression::kCompressed;
  o.checksum = inv.checksum;
  o.compare_hash = inv.compare_hash;
  o.transfer_hash = inv.transfer_hash;
  // Limits are handed on only when they are set and differ from a default-constructed
  // ResourceLimits. For example, --resource-limits that only restates the defaults adds nothing.
  if (inv.limits && *inv.limits != ResourceLimits{}) {
    o.resource_limits = format_resource_limits(*inv.limits);
  }
  // Tuning is forwarded only when performance-tuning text was also given. A tuning value with
  // empty text is dropped.
  if (inv.tuning && !inv.performance_tuning.empty()) o.tuning = inv.tuning;
  o.only_new = inv.ignore_existing;
  o.only_existing = inv.existing;
  o.skip_newer = inv.update;
  o.follow = inv.follow;
  o.follow_src = inv.follow_src;
  o.follow_dst = inv.follow_dst;
  o.prune = inv.delete_extraneous;
  o.inplace = inv.inplace;
  o.ignore = inv.ignore;
  o.preserve_permissions = inv.perms;
  // --owner and --group merge into one flag, so either one makes the delegated copy preserve both.
  o.preserve_ownership = inv.owner || inv.group;
  o.preserve_specials = inv.devices;
  o.stats = inv.stats;
  o.max_delete = inv.max_delete;
  o.no_tcp = inv.no_tcp;
  o.tcp_plain = inv.tcp_plain;
  o.tcp_congestion = inv.tcp_congestion;
  o.tcp_ports = inv.tcp_ports;
  return o;
}

// The grant a command-restricted peer holds the copy to.
restricted::RestrictedCopySettings remote_grant_settings(const NativeInvocation& inv) {
  // Starts from the shared restricted settings, then overrides the fields a peer must also enforce
  // for a copy between two hosts.
  restricted::RestrictedCopySettings s = restricted_copy_settings(inv);
  s.tcp_plain = inv.tcp_plain;
  s.tcp_ports = inv.tcp_ports;
  // A file list counts if the base settings already ask for one, or if any --files-from entries
  // were read.
  s.file_list = s.file_list || !inv.files_from_entries.empty();
  // Only records whether a persistence scope was given, not its path.
  s.pscope = inv.pscope.has_value();
  // The coordinator verifies transferred pieces only as asked (the
  // delegated --integrity-checking=transfer=); the grant holds it to that.
  s.hash_policy = HashPolicy{inv.compare_hash, inv.transfer_hash.has_value(), inv.transfer_hash};
  return s;
}

// True when the text itself names a directory. "out/", "a/." and ".." give true; "out" and "a.b"
// give false.
bool spells_directory(std::string_view path) {
  return path == "." || path == ".." || path.ends_with("/") || path.ends_with("/.") ||
         path.ends_with("/..");
}

// An absent option gives an empty optional, not zero. A parse failure is returned with the option
// name as its context, so the user sees which limit was bad.
Result<std::optional<uint64_t>> size_option(const std::optional<std::string>& text,
                                            std::string_view option) {
  if (!text) return std::optional<uint64_t>();
  VEZ_TRY_CTX(auto size, parse_size_with_suffix(*text), std::string(option));
  return std::optional<uint64_t>(size);
}

}  // namespace

// build_copy_request and build_remote_to_remote_request cast coordinate_at and peer_auth straight
// to the request enums. These asserts make any reordering of either enum a build error instead of
// a quiet switch to another mode.
static_assert(static_cast<unsigned>(CoordinateAt::kSrc) ==
                  static_cast<unsigned>(CopyCoordinator::kSource) &&
              static_cast<unsigned>(CoordinateAt::kDst) ==
                  static_cast<unsigned>(CopyCoordinator::kDestination) &&
              static_cast<unsigned>(CoordinateAt::kLocal) ==
                  static_cast<unsigned>(CopyCoordinator::kLocal));
static_assert(static_cast<unsigned>(PeerAuth::kRestricted) ==
                  static_cast<unsigned>(PeerLogin::kRestricted) &&
              static_cast<unsigned>(PeerAuth::kBroker) == static_cast<unsigned>(PeerLogin::kBroker) &&
              static_cast<unsigned>(PeerAuth::kOwnCredentials) ==
                  static_cast<unsigned>(PeerLogin::kOwnCredentials) &&
              static_cast<unsigned>(PeerAuth::kFullAgent) ==
                  static_cast<unsigned>(PeerLogin::kFullAgent));

// Keeps only host, user and port. An operand with no endpoint is local and gives nullopt.
std::optional<CopyEndpoint> copy_endpoint_of(const std::optional<ParsedEndpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return CopyEndpoint{endpoint->host, endpoint->user, endpoint->port};
}

// The fields are filled group by group. Only the rsync operand split and the two size limits can
// fail, and each failure returns before the request is finished.
Result<CopyRequest> build_copy_request(const NativeInvocation& inv) {
  CopyRequest r;
  r.syntax = inv.command == CommandKind::kRsync ? CopySyntax::kRsync : CopySyntax::kCp;
  std::vector<vez::SourceSelector> parsed;
  // rsync operands are raw text and are split here. The first operand that fails stops the loop,
  // and its error is returned unchanged. cp selectors come already parsed.
  if (r.syntax == CopySyntax::kRsync) {
    for (const std::string& text : inv.rsync_operands) {
      VEZ_TRY(vez::SourceSelector s, split_rsync_operand(text));
      parsed.push_back(std::move(s));
    }
  } else {
    parsed = inv.selectors;
  }
  // The last operand is popped as the destination. For example, "a b dst/" gives sources a and b
  // and a directory-form destination. With no operands, the request has neither sources nor a
  // destination.
  if (!parsed.empty()) {
    const vez::SourceSelector& last = parsed.back();
    r.destination = CopyDestination{last.path, copy_endpoint_of(last.endpoint)};
    r.destination_in_directory_form = spells_directory(last.path);
    parsed.pop_back();
  }
  for (const vez::SourceSelector& s : parsed) {
    r.sources.push_back(CopySource{s.path, copy_endpoint_of(s.endpoint), selector_of(s.kind)});
  }
  r.placement = placement_of(inv);
  r.condition = condition_of(inv);
  r.cwd = inv.cwd;
  r.root = inv.root;

  r.preserve = Preservation{inv.perms, inv.times, inv.owner, inv.group};
  r.selection.recursive = inv.recursive;
  r.selection.recursive_given = inv.recursive_given;
  r.selection.links = inv.links;
  r.selection.specials = inv.devices;
  r.selection.checksum = inv.checksum;
  r.selection.skip_newer = inv.update;
  r.selection.only_new = inv.ignore_existing;
  r.selection.only_existing = inv.existing;
  // A bad --max-size returns before --min-size is parsed.
  VEZ_TRY(r.selection.max_size, size_option(inv.max_size, "--max-size"));
  VEZ_TRY(r.selection.min_size, size_option(inv.min_size, "--min-size"));
  r.selection.ignore_patterns = inv.ignore_patterns;
  r.selection.files_from = inv.files_from;
  r.selection.files_from_entries = inv.files_from_entries;
  r.selection.from0 = inv.from0;
  r.selection.mapping = inv.mapping;
  r.selection.mapping_manifest = inv.mapping_manifest;

  // --follow covers both sides. --follow-src and --follow-dst each set only their own side.
  r.links.follow_sources = inv.follow || inv.follow_src;
  r.links.follow_destination = inv.follow || inv.follow_dst;
  r.links.insecure_links = inv.insecure_links;
  r.deletion = CopyDeletion{inv.delete_extraneous, inv.delete_excluded, inv.max_delete,
                            inv.max_delete_minus_one};
  r.inplace = inv.inplace;
  // A block size of 0 means kDefaultBlockSize.
  r.block_size = inv.block_size == 0 ? kDefaultBlockSize : inv.block_size;

  // This cast is only valid because of the first static_assert above.
  r.transport.coordinator = static_cast<CopyCoordinator>(inv.coordinate_at);
  r.transport.detach = inv.detach;
  r.transport.peer_auth_given = inv.peer_auth_given;
  r.transport.compress = inv.compression == Compression::kCompressed;
  r.transport.no_tcp = inv.no_tcp;
  r.transport.tcp_plain = inv.tcp_plain;
  r.transport.tcp_ports = inv.tcp_ports;
  r.transport.tcp_congestion = inv.tcp_congestion;
  r.transport.rsh = inv.rsh;
  r.transport.vez_path = inv.vez_path;
  r.transport.no_bootstrap = inv.no_bootstrap;
  r.transport.restricted_grant = inv.restricted_grant;
  // A copy to a named destination opens its sessions on channels of its
  // return route; its data goes over TCP connections the receiving machine
  // opens back to this one, or over channels of the route without them.
  if (inv.approved_copy) r.transport.receipt_check = inv.approved_copy;

  // With no explicit transfer hash, transfer verification is turned on only for an approved copy.
  r.integrity.comparison = inv.compare_hash;
  // A copy to a named destination checks every piece it sends, as its
  // approval says.
  r.integrity.transfer_verify = inv.transfer_hash.has_value() || inv.approved_copy != nullptr;
  r.integrity.transfer_hash = inv.transfer_hash;

  r.workers.automatic = inv.workers_automatic;
  r.workers.count = inv.worker_count;
  // The worker limit comes from --resource-limits only when limits were given; otherwise the
  // request's own default stays.
  if (inv.limits) r.workers.limit = inv.limits->workers;
  r.workers.bandwidth_bytes = inv.bwlimit_bytes;
  r.workers.tuning = inv.tuning;

  r.reporting.dry_run = inv.dry_run;
  r.reporting.quiet = inv.quiet;
  r.reporting.verbose = inv.verbose;
  r.reporting.stats = inv.stats;
  r.reporting.progress = inv.progress;
  r.reporting.no_progress = inv.no_progress;
  r.reporting.suppress_summary = inv.suppress_summary;
  r.reporting.progress_width = inv.progress_width;
  r.reporting.results = inv.results;
  r.reporting.results_fd = inv.results_fd;
  return r;
}

bool is_remote_coordinated_copy(const NativeInvocation& inv) {
  // Only cp qualifies, and only with at least one source plus a destination. Descriptor copies and
  // --coordinate-at local always stay on this machine.
  if (inv.command != CommandKind::kCp || inv.selectors.size() < 2) return false;
  if (inv.descriptor_copy || inv.coordinate_at == CoordinateAt::kLocal) return false;
  const std::optional<ParsedEndpoint>& source = inv.selectors.front().endpoint;
  const std::optional<ParsedEndpoint>& destination = inv.selectors.back().endpoint;
  // Compares only the first source with the destination. Two equal endpoints compare equal, so a
  // copy within one host is not coordinated remotely.
  return ssh_endpoint(source) && ssh_endpoint(destination) && source != destination;
}

RemoteToRemoteRequest build_remote_to_remote_request(const NativeInvocation& inv) {
  RemoteToRemoteRequest r;
  // All operands but the last are sources. Writing i + 1 < size avoids size_t underflow. The
  // caller must have checked is_remote_coordinated_copy, which guarantees at least two selectors
  // before back() is used.
  for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
    const vez::SourceSelector& s = inv.selectors[i];
    r.sources.push_back(CopySource{s.path, copy_endpoint_of(s.endpoint), selector_of(s.kind)});
  }
  const vez::SourceSelector& last = inv.selectors.back();
  r.destination = CopyDestination{last.path, copy_endpoint_of(last.endpoint)};
  r.placement = placement_of(inv);
  r.condition = condition_of(inv);
  r.cwd = inv.cwd;
  r.root = inv.root;
  r.mapping = inv.mapping;
  // Unlike build_copy_request, which treats each side on its own, mapping links are followed only
  // with --follow or with both --follow-src and --follow-dst.
  r.follow_mapping_links = inv.follow || (inv.follow_src && inv.follow_dst);

  r.coordinate_at_destination = inv.coordinate_at == CoordinateAt::kDst;
  // This cast relies on the second static_assert above.
  r.peer_login = static_cast<PeerLogin>(inv.peer_auth);
  r.detach = inv.detach;
  r.rsh = inv.rsh;
  r.vez_path = inv.vez_path;
  r.no_bootstrap = inv.no_bootstrap;
  // An explicit worker setting wins over the workers value in --resource-limits. With neither, the
  // request keeps its default.
  if (inv.workers) {
    r.workers = inv.workers;
  } else if (inv.limits) {
    r.workers = inv.limits->workers;
  }
  r.grant = remote_grant_settings(inv);
  // Records only whether any receiver ceiling or receipt option was given, not their values.
  r.receiver_limits_given =
      inv.receiver_max_entries || inv.receiver_max_bytes || inv.receiver_receipt;
  r.delegated = delegated_options_of(inv);

  r.dry_run = inv.dry_run;
  r.quiet = inv.quiet;
  r.verbose = inv.verbose;
  r.progress = inv.progress;
  r.no_progress = inv.no_progress;
  // Results options are built only when --results or a results descriptor was asked for.
  if (inv.results || inv.results_fd) r.results = results_options_for(inv);
  return r;
}

}  // namespace vez
