// Destination changes and their preconditions.
//
// The copy planner decides what happens at each destination path (a
// directory, symbolic link or special file created or replaced, metadata
// brought up to date, an entry removed) and sends its decisions in
// batches (ApplyMutations). Every decision carries what the planner saw
// there (a PathPrecondition): nothing is changed when the path no longer
// matches it, and after a change the worker checks that it changed the
// object it meant to. A refusal names the destination's display path and
// fails only its own entry.
//
// Preconditions: NoPrecondition checks nothing; NewPath means the path did
// not exist; ExistingPath names the object by device and inode;
// UnchangedPath adds its status change time (ctime), so that an object
// changed in any way since the planner looked is refused.
//
// The entries of one batch run in three phases (placement roots, other
// creations and removals, metadata), each on the metadata worker pool when
// it holds 32 entries or more. Entries of one phase may run concurrently;
// everything here reads its context without changing it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "fsops/metadata_apply.h"
#include "fsops/rooted.h"
#include "wire/messages.h"
#include "worker/destination_root.h"

namespace vez {

// How many times an open of a destination path starts again when the path
// changes between its stat and its open.
inline constexpr int kDestinationOpenAttempts = 8;

// The failure of a change whose path no longer is what was checked: an
// error of kind kChanged with `message`.
std::unexpected<Error> fail_changed(std::string message);

// True for NoPrecondition: the change may meet anything at its path.
bool is_any_precondition(const PathPrecondition& p);

// Every "{}" below is the target's display text, invalid UTF-8 replaced.

// Stat of the path (no link followed) checked against the precondition;
// nullopt when the path is missing. NewPath: "destination {} appeared
// before no-replace creation" when present; ExistingPath and UnchangedPath:
// "destination {} changed before it could be replaced" unless present and
// matching.
Result<std::optional<PathStat>> check_precondition_before(const DestinationTarget& target,
                                                          const PathPrecondition& precondition);
// On the stat of an opened object: NewPath "destination {} appeared after
// the new-path precondition was checked"; a mismatch "destination {}
// changed after the existing-path precondition was checked".
Status check_precondition_after(const DestinationTarget& target, const PathStat& stat,
                                const PathPrecondition& precondition);
// check_precondition_after on fstat of `fd` (NewPath fails at once).
Status check_precondition_on_descriptor(int fd, const DestinationTarget& target,
                                        const PathPrecondition& precondition);
// Device and inode only: "destination {} appeared before metadata update",
// "destination {} changed during metadata update".
Status check_metadata_precondition(const DestinationTarget& target, uint64_t dev, uint64_t ino,
                                   const PathPrecondition& precondition);
// "confined destination {} changed while opening it".
Status check_handle_identity(int fd, const DestinationTarget& target, uint64_t dev, uint64_t ino);
// The path must still name the handle's object and the precondition's:
// "new destination unexpectedly received metadata repair", "destination {}
// changed during update".
Status check_path_matches_handle(const DestinationTarget& target, const PathStat& handle,
                                 const PathPrecondition& precondition);
Status check_descriptor_still_matches(int fd, const DestinationTarget& target,
                                      const PathPrecondition& precondition);

// Resolves the entry's path (beneath the registered root, with missing
// parents of new directories created; or beneath the guard's root) and
// applies it; `granted` serves a guard that names it (check_guarded_path).
Status apply_destination_entry(const DestinationMutation& entry,
                               const std::optional<ContainerGuard>& guard,
                               const std::shared_ptr<const ConfinedRoot>& root,
                               const std::optional<std::string>& prefix,
                               const std::optional<GrantedRoot>& granted);
Status apply_destination_mutation(const DestinationMutation& entry,
                                  const DestinationTarget& target);

// ApplyMutations: one slot per entry in request order, absent when applied.
// Placement roots (creations with a precondition) are applied first, then
// the other creations and removals, then metadata. A placement root that
// fails skips the later entries at or beneath its path ("operation skipped
// because the placement-root precondition failed"); the rest of the batch
// is applied.
resp::Applied apply_mutations(const WorkerSessionState& state, const req::ApplyMutations& request);

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
resp::Applied handle(WorkerSessionState& state, const req::ApplyMutations& request);

}  // namespace vez
