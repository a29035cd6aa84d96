/*
 * Builds the argument list for the delegated `vez cp` that the coordinator runs.
 * build_delegated_arguments starts with "cp" and the Base64-operand marker, then appends selection
 * options, transport options and finally the operands, in that order. The plan's agent-forwarding
 * mode decides the rsh command and whether peer endpoints use the user and host from the local ssh
 * config. On refusal the partly built vector is discarded, so no half-built command line escapes.
 */
#include "remote_to_remote/delegated_arguments.h"

#include <fmt/format.h>

#include <string_view>

#include "base/base64.h"

namespace vez {
namespace {

// Unpadded Base64 of the raw path bytes.
std::string encode_operand(std::string_view path) {
  return encode_base64(path, Base64Padding::kForbidden);
}

// Any kind not listed, including the plain one, maps to "--src".
std::string_view selector_marker(SourceSelectorKind kind) {
  switch (kind) {
    case SourceSelectorKind::kContents:
      return "--srcs-in";
    case SourceSelectorKind::kNonDirectory:
      return "--src-non-dir";
    case SourceSelectorKind::kDirectory:
      return "--src-dir";
    default:
      return "--src";
  }
}

std::string endpoint_text(const CopyEndpoint& e, const DelegationPlan& plan) {
  // Only in brokered mode are the peer's user and host replaced by the plan's overrides; other
  // modes keep the endpoint's own user and host.
  const bool brokered = plan.mode.kind == AgentForwardingMode::Kind::kBrokered;
  std::optional<std::string_view> user, host;
  if (brokered && plan.peer_user_override) user = *plan.peer_user_override;
  if (brokered && plan.peer_host_override) host = *plan.peer_host_override;
  std::optional<std::string_view> own_user;
  if (e.user) own_user = *e.user;
  return format_remote_peer_endpoint(e.host, own_user, e.port, user, host);
}

// -n, -q and -v as one group, then the options that choose what is copied
// and how it is compared.
void add_selection_options(std::vector<std::string>& a, const RemoteToRemoteRequest& r) {
  const DelegatedCopyOptions& o = r.delegated;
  std::string group;
  if (r.dry_run) group += 'n';
  if (r.quiet) group += 'q';
  // Adds one 'v' per verbosity level, so a dry run with verbose 2 gives "-nvv".
  group.append(r.verbose, 'v');
  if (!group.empty()) a.push_back("-" + group);
  if (!o.compress) a.push_back("--no-compress");
  if (o.checksum) {
    // BLAKE3 comparison uses the short "--hash"; every other algorithm is named explicitly.
    if (o.compare_hash == HashAlgorithm::kBlake3) {
      a.push_back("--hash");
    } else {
      a.push_back(
          fmt::format("--integrity-checking=compare={}", hash_algorithm_name(o.compare_hash)));
    }
  }
  // Always emitted, as "off" when no transfer hash is set.
  a.push_back(fmt::format("--integrity-checking=transfer={}",
                          o.transfer_hash ? hash_algorithm_name(*o.transfer_hash) : "off"));
  if (o.resource_limits) a.push_back("--resource-limits=" + *o.resource_limits);
  if (o.only_new) a.push_back("--only-new");
  if (o.only_existing) a.push_back("--only-existing");
  if (o.skip_newer) a.push_back("--skip-newer");
  // "--follow" covers both sides, so the per-side flags are only sent without it.
  if (o.follow) {
    a.push_back("--follow");
  } else {
    if (o.follow_src) a.push_back("--follow-src");
    if (o.follow_dst) a.push_back("--follow-dst");
  }
  if (o.prune) a.push_back("--prune");
  if (o.inplace) a.push_back("--inplace");
  for (const std::string& p : o.ignore) a.push_back("--ignore=" + p);
  if (o.preserve_permissions) a.push_back("--preserve=permissions");
  if (o.preserve_ownership) a.push_back("--preserve=ownership");
  if (o.preserve_specials) a.push_back("--preserve=specials");
  if (o.tuning) a.push_back("--performance-tuning=" + format_transfer_tuning(*o.tuning));
  if (o.stats) a.push_back("--stats");
  if (o.max_delete) a.push_back(fmt::format("--max-delete={}", *o.max_delete));
}

// The helper and data-connection options, and the ssh command through which
// the coordinator reaches its peer.
void add_transport_options(std::vector<std::string>& a, const RemoteToRemoteRequest& r,
                           const DelegationPlan& plan) {
  const DelegatedCopyOptions& o = r.delegated;
  // Under a restricted grant, bootstrap and helper-path options are not passed on.
  if (!plan.restricted_grant) {
    if (r.no_bootstrap) a.push_back("--no-bootstrap");
    if (r.vez_path) a.push_back("--vez-path=" + *r.vez_path);
  }
  if (o.no_tcp) a.push_back("--no-tcp");
  if (o.tcp_plain) a.push_back("--tcp-plain");
  if (o.tcp_congestion) a.push_back("--tcp-congestion=" + *o.tcp_congestion);
  // The port range is always sent, even when empty.
  a.push_back("--tcp-ports=" + o.tcp_ports);
  a.push_back("--rsh");
  // The peer ssh command follows the agent mode: the user's --rsh (default "ssh"), the broker's
  // command, full agent via SSH_AUTH_SOCK, or no agent.
  switch (plan.mode.kind) {
    case AgentForwardingMode::Kind::kUnchanged:
      a.push_back(r.rsh.value_or("ssh"));
      break;
    case AgentForwardingMode::Kind::kBrokered:
      a.push_back(plan.peer_ssh_command);
      break;
    case AgentForwardingMode::Kind::kFullAgent:
      a.push_back("ssh -a -o IdentityAgent=SSH_AUTH_SOCK -o IdentitiesOnly=no");
      break;
    case AgentForwardingMode::Kind::kDisabled:
      a.push_back("ssh -a");
      break;
  }
  // Quiet forces "--no-progress" even when progress was asked for.
  if (r.no_progress || r.quiet) {
    a.push_back("--no-progress");
  } else if (r.progress) {
    a.push_back("--progress");
  }
}

// The sources, the far endpoint and the placement of the destination.
Status add_operands(std::vector<std::string>& a, const RemoteToRemoteRequest& r,
                    const DelegationPlan& plan) {
  // When coordinating at the destination, the far side is the first source's host, given with
  // --from; otherwise the destination, given with --to. The endpoint is dereferenced unchecked, so
  // it must be set.
  if (plan.coordinate_at_destination) {
    a.push_back("--from");
    a.push_back(endpoint_text(*r.sources.front().endpoint, plan));
  }
  // A root takes precedence over a cwd; at most one is sent.
  if (r.root) {
    a.push_back("--root");
    a.push_back(encode_operand(*r.root));
  } else if (r.cwd) {
    a.push_back("--cwd");
    a.push_back(encode_operand(*r.cwd));
  }
  // With a mapping, no source operands are sent, only "--mapping=-".
  if (r.mapping) {
    a.push_back("--mapping=-");
  } else {
    for (const CopySource& src : r.sources) {
      a.push_back(std::string(selector_marker(src.selector)));
      a.push_back(encode_operand(src.path));
    }
  }
  if (!plan.coordinate_at_destination) {
    a.push_back("--to");
    a.push_back(endpoint_text(*r.destination.endpoint, plan));
  }
  // Refused only after the earlier operands were pushed; the caller drops the vector.
  if (r.placement == PlacementKind::kNone)
    return fail("native transfer is missing explicit placement");
  const bool into = r.placement == PlacementKind::kInto;
  std::string_view marker;
  switch (r.condition) {
    case PlacementCondition::kNone:
      marker = into ? "--into" : "--as";
      break;
    case PlacementCondition::kNew:
      marker = into ? "--into-new" : "--as-new";
      break;
    case PlacementCondition::kExisting:
      marker = into ? "--into-existing" : "--as-existing";
      break;
  }
  a.push_back(std::string(marker));
  // A grant's own destination path replaces the request's.
  a.push_back(encode_operand(plan.grant_destination_path.value_or(r.destination.path)));
  return {};
}

}  // namespace

Result<std::vector<std::string>> build_delegated_arguments(const RemoteToRemoteRequest& r,
                                                           const DelegationPlan& plan) {
  std::vector<std::string> a = {"cp", "--delegated-operands-b64"};
  // Only a restricted grant with a results stream suppresses the summary; the stream without a
  // grant is refused below.
  if (plan.results_stream && plan.restricted_grant) a.push_back("--suppress-summary");
  add_selection_options(a, r);
  if (plan.results_stream && !plan.restricted_grant) {
    return fail(
        "--results with a direct remote-to-remote copy needs a command-restricted receiver "
        "enrollment (its verified receipt is the stream) or --coordinate-at local to route the "
        "transfer through this machine");
  }
  add_transport_options(a, r, plan);
  VEZ_TRY(add_operands(a, r, plan));
  return a;
}

}  // namespace vez
