// The hand-over of a parsed `vez rm` or `vez clean-partials` to the removal
// command: the invocation's removal fields become one typed request.
#include "cli/handlers.h"
#include "server/rm_command.h"

namespace vez {
namespace {

// With clean_partials, every selector becomes contents-only regardless of its parsed kind.
// Otherwise kAnyType and kNonDirectory become kNonDirectory, kContents stays kContents, kDirectory
// becomes kTree and kDestination becomes kAny. Any other kind fails the whole request.
Result<RemoveSelectorKind> removal_kind(SelectorKind kind, bool clean_partials) {
  if (clean_partials) return RemoveSelectorKind::kContentsOnly;
  switch (kind) {
    case SelectorKind::kAnyType:
    case SelectorKind::kNonDirectory:
      return RemoveSelectorKind::kNonDirectory;
    case SelectorKind::kContents:
      return RemoveSelectorKind::kContents;
    case SelectorKind::kDirectory:
      return RemoveSelectorKind::kTree;
    case SelectorKind::kDestination:
      return RemoveSelectorKind::kAny;
    default:
      return fail("internal error: a removal selector has copy operand semantics");
  }
}

}  // namespace

// The invocation is taken by value, so selector paths and strings are moved out of it. The final
// call goes to the run_rm_command overload that takes a RemovalRequest.
Result<int> run_rm_command(NativeInvocation invocation) {
  RemovalRequest request;
  for (SourceSelector& selector : invocation.selectors) {
    VEZ_TRY(RemoveSelectorKind kind, removal_kind(selector.kind, invocation.clean_partials));
    std::optional<RemovalEndpoint> endpoint;
    // Only host, user and port carry over to the removal endpoint; a selector without an endpoint
    // is local.
    if (selector.endpoint) {
      endpoint = RemovalEndpoint{selector.endpoint->host, selector.endpoint->user,
                                 selector.endpoint->port};
    }
    request.selectors.push_back(RemovalSelector{std::move(selector.path), kind, endpoint});
  }
  request.cwd = std::move(invocation.removal_cwd);
  request.root = std::move(invocation.removal_root);
  // --follow and --follow-src collapse into one follow flag for the removal.
  request.follow = invocation.follow || invocation.follow_src;
  request.dry_run = invocation.dry_run;
  request.quiet = invocation.quiet;
  request.verbose = invocation.verbose;
  request.progress = invocation.progress;
  request.no_progress = invocation.no_progress;
  request.workers = invocation.worker_count;
  request.workers_automatic = invocation.workers_automatic;
  request.results = std::move(invocation.results);
  request.results_fd = invocation.results_fd;
  request.rsh = std::move(invocation.rsh);
  request.vez_path = std::move(invocation.vez_path);
  request.no_bootstrap = invocation.no_bootstrap;
  request.pscope = std::move(invocation.pscope);
  return run_rm_command(request);
}

}  // namespace vez
