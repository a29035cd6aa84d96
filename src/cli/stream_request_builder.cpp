/*
 * Turns a parsed NativeInvocation into the typed request a stream driver runs: a
 * DescriptorCopyRequest for a descriptor copy, or a StreamMappingRequest for a stream mapping.
 * Both requests take their shared options from stream_copy_settings, which gathers tuning, limits,
 * integrity, preservation, link, transport and reporting fields. A stream mapping request also
 * carries a PathnameCopy whose two callbacks rebuild an ordinary copy invocation from the same
 * command line for each run. That rebuilt invocation sends the mapping's pathname lines through
 * the regular local or S3 copy. The entry points build a request and pass it straight to
 * run_descriptor_copy or run_stream_mapping.
 */
#include "cli/stream_request_builder.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/value_text.h"
#include "cli/copy_request_builder.h"
#include "cli/handlers.h"
#include "cli/report_options.h"
#include "cli/s3_request.h"
#include "cli/value_parsers.h"
#include "s3/authorization_request.h"

namespace vez {
namespace {

// Copies the transport fields one to one; only compression changes form, from the invocation's
// enum to a bool that is true just for kCompressed.
StreamTransport stream_transport_of(const NativeInvocation& inv) {
  StreamTransport t;
  t.compress = inv.compression == Compression::kCompressed;
  t.no_tcp = inv.no_tcp;
  t.tcp_plain = inv.tcp_plain;
  t.tcp_ports = inv.tcp_ports;
  t.tcp_congestion = inv.tcp_congestion;
  t.rsh = inv.rsh;
  t.vez_path = inv.vez_path;
  t.no_bootstrap = inv.no_bootstrap;
  t.pscope = inv.pscope;
  t.restricted_grant = inv.restricted_grant;
  return t;
}

// kDescriptor, and any value outside the three cases, falls through to kDescriptor.
StreamSourceKind source_kind_of(DescriptorCopy::Source source) {
  switch (source) {
    case DescriptorCopy::Source::kNamedPipe:
      return StreamSourceKind::kNamedPipe;
    case DescriptorCopy::Source::kPath:
      return StreamSourceKind::kPath;
    case DescriptorCopy::Source::kDescriptor:
      break;
  }
  return StreamSourceKind::kDescriptor;
}

std::optional<std::string> authorizing_machine_of(const NativeInvocation& inv) {
  // Only an auth_from of kind kNamed yields its name; an absent auth_from or any other kind gives
  // nullopt, so the request has no authorizing machine.
  if (!inv.auth_from || inv.auth_from->kind != AuthFrom::Kind::kNamed) return std::nullopt;
  return inv.auth_from->name;
}

StreamMappingOperand mapping_operand_of(const SourceSelector& selector) {
  StreamMappingOperand operand;
  operand.path = selector.path;
  if (selector.endpoint && selector.endpoint->host.starts_with("s3://")) {
    operand.s3 = true;
  } else {
    operand.host = copy_endpoint_of(selector.endpoint);
  }
  return operand;
}

UnhonouredCopyOptions unhonoured_options_of(const NativeInvocation& inv) {
  UnhonouredCopyOptions u;
  // Each flag records whether an option that callback entries cannot honour was asked for. Detach,
  // or coordination at the source or the destination, sets remote_coordinator; kLocal leaves it
  // false.
  u.remote_coordinator = inv.detach || inv.coordinate_at == CoordinateAt::kSrc ||
                         inv.coordinate_at == CoordinateAt::kDst;
  u.named_destination =
      std::any_of(inv.selectors.begin(), inv.selectors.end(), [](const SourceSelector& operand) {
        return operand.endpoint && operand.endpoint->is_named_destination();
      });
  u.prune = inv.delete_extraneous;
  u.inplace = inv.inplace;
  // Content comparison counts when checksum is set, or when an integrity compare hash is chosen.
  u.content_comparison = inv.checksum || (inv.integrity && chosen_hash(inv.integrity->compare));
  // Any non-empty ignore list, or delete_excluded, counts as a tree filter.
  u.tree_filters = !inv.ignore.empty() || !inv.ignore_from.empty() || !inv.ignore_sources.empty() ||
                   !inv.ignore_patterns.empty() || inv.delete_excluded;
  u.size_filters = inv.min_size || inv.max_size;
  return u;
}

// The ordinary copy of a stream mapping's pathname lines: this command line
// with those lines as its manifest, the S3 side and authorization of the
// run, and no stream mapping of its own.
NativeInvocation pathname_invocation(const NativeInvocation& inv, const PathnameCopyRun& run) {
  NativeInvocation copy = inv;
  copy.stream_mapping_fd.reset();
  copy.mapping_manifest = run.manifest;
  // Placement drops to kPlain only when the run reports the container as settled; otherwise the
  // command line's placement mode is kept.
  if (run.container_settled) copy.placement_mode = PlacementMode::kPlain;
  copy.s3_target = run.s3;
  copy.storage_authorization = run.authorization;
  return copy;
}

PathnameCopy pathname_copy_of(const NativeInvocation& inv) {
  // The invocation is copied once into a shared const snapshot that both callbacks capture. The
  // callbacks can therefore outlive inv, and every call sees the same command line.
  auto command = std::make_shared<const NativeInvocation>(inv);
  PathnameCopy pathname;
  // Builds the S3 copy request of the derived invocation only to derive its storage authorization
  // request; a failure of s3_copy_request_for becomes the callback's error.
  pathname.authorization_request =
      [command](const PathnameCopyRun& run) -> Result<StorageAuthorizationRequest> {
    NativeInvocation copy = pathname_invocation(*command, run);
    VEZ_TRY(S3CopyRequest request, s3_copy_request_for(copy));
    return storage_authorization_request_for_copy(request);
  };
  pathname.run = [command](const PathnameCopyRun& run) -> Result<int> {
    NativeInvocation copy = pathname_invocation(*command, run);
    // An S3 target in the run selects the S3 transfer, with the run's s3_cancel; otherwise the
    // ordinary copy entry point runs, with run.stop. Both write into the run's results.
    if (copy.s3_target)
      return run_s3_transfer_command_into(std::move(copy), run.results, run.s3_cancel);
    return copy_entry_point_into(std::move(copy), run.results, run.stop);
  };
  return pathname;
}

}  // namespace

StreamCopySettings stream_copy_settings(const NativeInvocation& inv) {
  StreamCopySettings s;
  // Keeps only the key of each key=value piece of every performance-tuning text, in order and with
  // duplicates; the parsed values come from inv.tuning instead.
  for (const std::string& text : inv.performance_tuning) {
    for (const KeyValuePiece& piece : split_key_value_pieces(text)) {
      s.tuning_keys.emplace_back(piece.key);
    }
  }
  s.tuning = inv.tuning;
  // Without limits, the three limit fields keep their defaults.
  if (inv.limits) {
    s.worker_limit = inv.limits->workers;
    s.s3_request_limit = inv.limits->s3_requests;
    s.s3_parts_per_object_limit = inv.limits->s3_parts_per_object;
  }
  s.bandwidth = inv.bwlimit_bytes;
  // Unlike the unhonoured content comparison, checksum does not count here: only a chosen
  // integrity compare hash sets compares_content.
  s.compares_content = inv.integrity && chosen_hash(inv.integrity->compare);
  s.transfer_check = inv.transfer_hash.has_value();
  s.preserve = Preservation{inv.perms, inv.times, inv.owner, inv.group};
  s.skip_newer = inv.update;
  s.only_new = inv.ignore_existing;
  s.only_existing = inv.existing;
  // follow sets both sides; follow_src and follow_dst each set only their own side.
  s.follow_source = inv.follow || inv.follow_src;
  s.follow_destination = inv.follow || inv.follow_dst;
  // Only the variable's presence matters: any value, an empty one included, marks a restricted
  // receiver.
  s.restricted_receiver = std::getenv("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT") != nullptr;
  s.transport = stream_transport_of(inv);
  s.dry_run = inv.dry_run;
  s.quiet = inv.quiet;
  s.verbose = inv.verbose;
  s.progress = inv.progress;
  s.no_progress = inv.no_progress;
  s.progress_width = inv.progress_width;
  return s;
}

Result<DescriptorCopyRequest> build_descriptor_copy_request(const NativeInvocation& inv) {
  // The descriptor_copy is dereferenced without a check, so callers must pass an invocation that
  // carries one.
  const DescriptorCopy& dc = *inv.descriptor_copy;
  DescriptorCopyRequest r;
  r.source = source_kind_of(dc.source);
  r.source_fd = dc.source_fd;
  r.source_path = dc.source_path;
  r.source_name = dc.source_name;
  r.source_root = dc.source_root;
  r.output_fd = dc.destination_fd;
  r.target = dc.target;
  r.placement = placement_kind_of(dc.placement);
  r.condition = placement_condition_of(dc.placement_mode);
  r.s3 = inv.s3_target;
  // An S3 target replaces the host, so the remote endpoint text is parsed only without one; this
  // parse is the function's only failure.
  if (!r.s3) {
    VEZ_TRY(std::optional<ParsedEndpoint> host, parse_endpoint_arg(dc.remote_endpoint));
    r.host = copy_endpoint_of(host);
  }
  r.authorizing_machine = authorizing_machine_of(inv);
  r.commit_fd = dc.stream_commit_fd;
  r.settings = stream_copy_settings(inv);
  r.results = results_options_for(inv);
  return r;
}

StreamMappingRequest build_stream_mapping_request(const NativeInvocation& inv) {
  StreamMappingRequest r;
  // Without a stream mapping descriptor, control_fd is -1.
  r.control_fd = inv.stream_mapping_fd.value_or(-1);
  r.manifest = inv.mapping;
  r.follow_manifest_links = inv.follow;
  // With a single selector, source and destination are both built from it; with none, both keep
  // their defaults.
  if (!inv.selectors.empty()) {
    r.source = mapping_operand_of(inv.selectors.front());
    r.destination = mapping_operand_of(inv.selectors.back());
  }
  // True only when there is at least one selector and every selector has an endpoint; all_of by
  // itself would give true for an empty list.
  r.operands_remote =
      !inv.selectors.empty() &&
      std::all_of(inv.selectors.begin(), inv.selectors.end(),
                  [](const SourceSelector& operand) { return operand.endpoint.has_value(); });
  r.cwd = inv.cwd;
  r.root = inv.root;
  r.placement = placement_kind_of(inv.placement);
  r.condition = placement_condition_of(inv.placement_mode);
  r.s3 = inv.s3_target;
  r.authorizing_machine = authorizing_machine_of(inv);
  r.coordinate_here = inv.coordinate_at == CoordinateAt::kLocal;
  r.unhonoured = unhonoured_options_of(inv);
  r.preserve_specials = inv.devices;
  r.stream_concurrency = inv.stream_concurrency;
  r.settings = stream_copy_settings(inv);
  // Replaces the times taken from inv.times with times_requested, so times are preserved only when
  // explicitly asked for.
  r.settings.preserve.times = inv.times_requested;
  r.results = results_options_for(inv);
  r.pathname = pathname_copy_of(inv);
  return r;
}

// A failed request build is returned before the driver runs.
Result<int> descriptor_copy_entry_point(NativeInvocation invocation) {
  VEZ_TRY(DescriptorCopyRequest request, build_descriptor_copy_request(invocation));
  return run_descriptor_copy(request);
}

Result<int> stream_mapping_entry_point(NativeInvocation invocation) {
  return run_stream_mapping(build_stream_mapping_request(invocation));
}

}  // namespace vez
