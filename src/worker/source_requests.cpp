/*
 * Answers source scan and stat requests on a worker session. A scan is checked against the
 * session's role and, when it carries a registered reference, resolved to a SourceScanTarget. A
 * stat with source references resolves each reference, sorts the items by root and relative path,
 * inspects them in parallel and restores the request order. The first failed slot in request order
 * fails the whole answer. A stat without references goes to the destination batch stat where the
 * session allows it.
 */
#include "worker/source_requests.h"

#include <algorithm>
#include <numeric>

#include "fsops/batch_pool.h"
#include "worker/destination_inspect.h"
#include "worker/source_entries.h"
#include "worker/source_roots.h"

namespace vez {
namespace {

// index is the item's position in the request, used to put results back after sorting. entry and
// relative point into the session's root map and the request.
struct StatItem {
  const RegisteredSourceEntry* entry = nullptr;
  RegisteredRootId root = 0;
  const std::string* relative = nullptr;
  size_t index = 0;
};

// Stats the pinned leaf before and after building its Entry and checks the identity each time, so
// an object exchanged meanwhile is reported as a change. Unlike inspect_confined_entry, failures
// come back as errors, not nullopt.
Result<std::optional<Entry>> inspect_leaf(const RegisteredSourceEntry& entry,
                                          const std::string& relative_text) {
  VEZ_TRY(RelativePath relative, parse_relative_path(relative_text));
  VEZ_TRY_CTX(auto first, stat_confined_path_entry(*entry.root, relative),
              "inspect registered source leaf");
  VEZ_TRY(registered_leaf_identity_error(*entry.expected_leaf, first));
  VEZ_TRY(Entry built, recheck_registered_source_leaf(*entry.root, relative, std::string(), first,
                                                      entry.expected_leaf));
  VEZ_TRY_CTX(auto again, stat_confined_path_entry(*entry.root, relative),
              "recheck registered source leaf");
  VEZ_TRY(registered_leaf_identity_error(*entry.expected_leaf, again));
  return std::optional<Entry>(std::move(built));
}

}  // namespace

Result<std::optional<SourceScanTarget>> handle_source_scan_request(
    const WorkerSessionState& state, const std::optional<RegisteredPath>& source) {
  using Answer = std::optional<SourceScanTarget>;
  if (state.destination_root) {
    if (source) return fail("source scan is not valid on a destination worker");
    return Answer();
  }
  if (source) {
    VEZ_TRY(SourceTarget target, resolve_registered_source(state, *source));
    return Answer(SourceScanTarget{source->relative, std::move(target)});
  }
  // A scan without a reference is accepted only when no source roots are registered or unconfined
  // paths are allowed.
  if (state.source_roots.empty() || state.allow_unconfined_paths) return Answer();
  return fail("source scan omitted its registered source reference");
}

Result<std::vector<std::optional<Entry>>> stat_sources(const WorkerSessionState& state,
                                                       const req::Stat& request) {
  if (request.sources && request.guard) {
    return fail("a guarded destination stat cannot carry source references");
  }
  if (!request.sources) {
    if (state.destination_root || state.source_roots.empty() || state.allow_unconfined_paths) {
      return stat_destination_batch(state.destination_root, request.paths, request.follow_symlinks,
                                    request.guard, state.granted_root);
    }
    return fail("source stat omitted its registered source references");
  }
  if (state.destination_root) return fail("source stat is not valid on a destination worker");
  const auto& sources = *request.sources;
  if (sources.size() != request.paths.size()) {
    return fail("source stat capability count does not match path count");
  }
  std::vector<StatItem> items;
  items.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    VEZ_TRY(const RegisteredSourceEntry* entry, lookup_registered_source(state, sources[i]));
    items.push_back(StatItem{entry, sources[i].root, &sources[i].relative, i});
  }
  // Grouping by root and then path puts siblings next to each other, so a batch worker's
  // ParentDirectoryCache can reuse its open parent. stable_sort keeps duplicates in request order.
  std::stable_sort(items.begin(), items.end(), [](const StatItem& a, const StatItem& b) {
    if (a.root != b.root) return a.root < b.root;
    return *a.relative < *b.relative;
  });
  using Slot = Result<std::optional<Entry>>;
  std::vector<Slot> sorted = parallel_batch_map(
      items.size(), [] { return ParentDirectoryCache{}; },
      [&](ParentDirectoryCache& cache, size_t k) -> Slot {
        const StatItem& item = items[k];
        if (!item.entry->expected_leaf) {
          return inspect_confined_entry(*item.entry->root, cache, *item.relative);
        }
        return inspect_leaf(*item.entry, *item.relative);
      });
  // Slots start as empty successes and each is overwritten exactly once through its original
  // index.
  std::vector<Slot> in_order(items.size(), std::optional<Entry>());
  for (size_t k = 0; k < items.size(); ++k) in_order[items[k].index] = std::move(sorted[k]);
  std::vector<std::optional<Entry>> answer;
  answer.reserve(in_order.size());
  // Checks run in request order, so the error returned is the one for the earliest failing path,
  // not the first to finish.
  for (auto& slot : in_order) {
    if (!slot) return fail(std::move(slot.error()));
    answer.push_back(std::move(*slot));
  }
  return answer;
}

Result<resp::Stats> handle(WorkerSessionState& state, const req::Stat& request) {
  VEZ_TRY(std::vector<std::optional<Entry>> entries, stat_sources(state, request));
  return resp::Stats{std::move(entries)};
}

}  // namespace vez
