// What a destination worker answers before a copy writes or deletes
// anything: the capacity and kind of the destination file system, stats of
// destination paths, the partial-file path of every target file, and the
// combined batch plan. Batches of 32 paths or more run on the metadata
// worker pool; answers keep request order.
//
// Paths arrive in the client's namespace and are resolved one by one with
// resolve_destination_authority: beneath the registered root, beneath a
// guard's root, or, on a session with neither, as plain local paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fsops/partial_names.h"
#include "wire/messages.h"
#include "worker/destination_root.h"
#include "worker/worker_state.h"

namespace vez {

// InspectDestinationFilesystem.
Result<DestinationFilesystemInfo> inspect_destination_filesystem(
    const WorkerSessionState& state, const req::InspectDestinationFilesystem& request);
// The same for an explicitly selected directory (no registered root).
Result<DestinationFilesystemInfo> inspect_selected_destination(const CheckedDestination& selected,
                                                               bool check_empty);

// One optional Entry per path; a path that cannot be examined is absent.
// Never fails. `granted` serves a guard that names it (check_guarded_path).
std::vector<std::optional<Entry>> stat_destination_batch(
    const std::shared_ptr<const ConfinedRoot>& root, const std::vector<std::string>& paths,
    bool follow, const std::optional<ContainerGuard>& guard,
    const std::optional<GrantedRoot>& granted);

// StatGuarded: missing paths (ENOENT, ENOTDIR) are absent; the first other
// failure, in request order, fails the request ("inspect destination for
// pruning: {}").
Result<std::vector<std::optional<Entry>>> stat_destination_paths(const WorkerSessionState& state,
                                                                 const req::StatGuarded& request);

// CheckPaths: per path the partial-file path in the form the path arrived
// in, or the item's error text.
std::vector<PathResult> resolve_partial_paths(const WorkerSessionState& state,
                                              const std::vector<std::string>& paths,
                                              const CopyId& copy_id,
                                              const std::optional<ContainerGuard>& guard);

// PlanBatch.
resp::BatchPlan plan_batch(const WorkerSessionState& state, const req::PlanBatch& request);

// The partial file of a target beneath its root, for a directory whose
// names hold at most `name_limit` bytes: its path and display text.
// "partial path has no final component".
Result<std::pair<RelativePath, std::string>> confined_partial_path(const DestinationTarget& target,
                                                                   const PartialIdentity& identity,
                                                                   uint64_t name_limit);

// The partial-file path of a destination path text on a session without a
// root (or relative to the retained prefix with one).
Result<std::string> partial_path_for_destination_text(const WorkerSessionState& state,
                                                      std::string_view text,
                                                      const PartialIdentity& identity);

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
Result<resp::DestinationFilesystemInfo> handle(WorkerSessionState& state,
                                               const req::InspectDestinationFilesystem& request);
resp::PathResults handle(WorkerSessionState& state, const req::CheckPaths& request);
resp::BatchPlan handle(WorkerSessionState& state, const req::PlanBatch& request);
Result<resp::Stats> handle(WorkerSessionState& state, const req::StatGuarded& request);

}  // namespace vez
