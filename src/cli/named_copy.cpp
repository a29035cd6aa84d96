// The sending side of a copy to a named destination (`--to @NAME`): which
// copies go through a named destination, and the options such a copy
// cannot take. The registration is resolved first, so that an unknown or
// unreachable name is reported as such; the refusals follow in a fixed
// order. The copy itself needs the copy driver's road for grant-confined
// receivers, which this build does not include yet: a copy that passes the
// checks is refused as not built before the receiving machine is asked.
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/handlers.h"
#include "destination/registry.h"

namespace vez {
namespace {

constexpr uint64_t kMaxNamedWorkers = 128;

struct NamedCopyTarget {
  std::string name;
  destination::Registration registration;
};

// The name of a named destination operand of rsync ("@NAME:path").
std::optional<std::string> rsync_destination_name(const NativeInvocation& inv) {
  if (inv.rsync_operands.empty()) return std::nullopt;
  const std::string& last = inv.rsync_operands.back();
  const size_t colon = last.find(':');
  if (!last.starts_with("@") || colon == std::string::npos) return std::nullopt;
  return last.substr(1, colon - 1);
}

SourceSelector* cp_destination(NativeInvocation& inv) {
  if (inv.command != CommandKind::kCp || inv.selectors.empty()) return nullptr;
  SourceSelector& last = inv.selectors.back();
  return last.kind == SelectorKind::kDestination ? &last : nullptr;
}

std::optional<uint64_t> explicit_worker_count(const NativeInvocation& inv) {
  if (inv.workers) return inv.workers;
  if (inv.tuning && inv.tuning->workers) return inv.tuning->workers;
  return std::nullopt;
}

// The target of a copy to `@NAME`, after the options it cannot take are
// refused; none for any other copy.
Result<std::optional<NamedCopyTarget>> check_named_destination_copy_options(
    NativeInvocation& inv) {
  // Authorization forwarding, and removals on a named destination.
  bool forwarded = inv.auth_from && inv.auth_from->kind == AuthFrom::Kind::kNamed;
  if (inv.command != CommandKind::kCp) {
    for (const SourceSelector& selector : inv.selectors) {
      forwarded = forwarded || (selector.endpoint && selector.endpoint->is_named_destination());
    }
  }
  if (forwarded) return fail(not_built("named-destination approval"));
  std::optional<std::string> name;
  if (SourceSelector* destination = cp_destination(inv);
      destination && destination->endpoint && destination->endpoint->is_named_destination()) {
    name = destination->endpoint->host.substr(1);
  } else if (inv.command != CommandKind::kCp) {
    name = rsync_destination_name(inv);
  }
  if (!name) return std::optional<NamedCopyTarget>();
  VEZ_TRY(destination::Registration registration, destination::resolve_verified_destination(*name));
  bool local_sources = inv.command == CommandKind::kCp;
  if (local_sources) {
    for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
      local_sources = local_sources && !inv.selectors[i].endpoint;
    }
  }
  if (!local_sources) return fail("named destinations require vez cp with local sources");
  if (inv.vez_path || inv.rsh || inv.pscope || inv.detach || inv.peer_auth_given ||
      inv.tcp_plain || inv.restricted_grant) {
    return fail(
        "named destinations own their connection; --vez-path, --rsh, --pscope, --detach, "
        "--peer-auth, and --tcp-plain cannot be combined with them");
  }
  if (std::optional<uint64_t> workers = explicit_worker_count(inv);
      workers && *workers > kMaxNamedWorkers) {
    return fail(fmt::format("named destinations support at most {} workers per transfer",
                            kMaxNamedWorkers));
  }
  return std::optional<NamedCopyTarget>(NamedCopyTarget{std::move(*name), std::move(registration)});
}

}  // namespace

Status request_named_copy_approval(NativeInvocation& inv) {
  VEZ_TRY(std::optional<NamedCopyTarget> target, check_named_destination_copy_options(inv));
  if (!target) return {};
  return fail(not_built("copies to named destinations"));
}

}  // namespace vez
