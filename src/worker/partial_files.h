// Partial files: where a destination file is written before it takes its
// name.
//
// Every regular file a copy writes is first written into a partial file in
// its target's directory, named from the target and the copy's
// PartialIdentity, and published only when complete. A partial is trusted
// only while it is private to this user: a regular file with exactly one
// link, owned by the effective user, mode 0600 while written. Anything else
// found under a partial name is replaced (or repaired) and never written
// through. With `in_place` the target itself is prepared and written.
//
// The prepared file is held (held_descriptors.h) so the ranges that follow
// reuse it. Races with other processes are met by re-examining paths and
// comparing device and inode before a descriptor is trusted, at most 8
// attempts per open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "wire/messages.h"
#include "worker/content_reads.h"
#include "worker/destination_root.h"
#include "worker/worker_state.h"

namespace vez {

Result<resp::PartialSize> query_partial_size(WorkerSessionState& state,
                                             const req::QueryPartialSize& request);
Result<resp::Prepared> prepare_file(WorkerSessionState& state, const req::PrepareFile& request);
// `payload` is the request's data, borrowed from the frame it arrived in.
Status write_range(WorkerSessionState& state, const req::WriteRange& request,
                   std::span<const unsigned char> payload);

// What open_or_replace_partial found.
struct CreatedPartial {
  platform::UniqueFd fd;
};
struct ReopenedPartial {
  platform::UniqueFd fd;
  uint64_t size = 0;
};
struct AbsentPartial {};
using PartialOpening = std::variant<CreatedPartial, ReopenedPartial, AbsentPartial>;

// Creates the partial at `path` beneath `root` (exclusively, with `mode`)
// or reopens a private one there for reading and writing (its mode set to
// 0600), replacing or repairing anything else found there; without
// `create` a missing or unusable partial is absent. The held descriptors of
// the path are dropped first. "partial {} changed repeatedly while opening
// it" after 8 attempts.
Result<PartialOpening> open_or_replace_partial(WorkerSessionState& state,
                                               const DestinationTarget& target,
                                               const PartialPath& path, bool create, mode_t mode);

// Removes the file at `path` only while it is a singly-linked regular file
// with the expected device and inode ("replace {}" when the unlink fails);
// a file that is gone or different is left alone.
Status replace_stale_file(const ConfinedRoot& root, const RelativePath& path, uint64_t dev,
                          uint64_t ino, std::string_view shown_path);

// The partial files of other copy runs beside the target, in directory
// order, from a listing of its directory that the copy run `run` made once
// for every session of this process (a partial that appeared after it
// waits for the next run). Thread-safe.
std::vector<RelativePath> list_partial_candidates(const DestinationTarget& target,
                                                  const CopyId& run);

// Drops the listings made beneath a root of this identity: a destination
// root registered again is looked at afresh.
void forget_partial_listings(const ConfinedRoot& root);

// Another run's partial of the target opened read-only when it may seed
// ours: private, not empty and not live; else an invalid descriptor.
platform::UniqueFd open_seeding_candidate(const DestinationTarget& target,
                                          const RelativePath& candidate);

// Removes every stale partial of another run beside the target (private,
// not live; see live_partial.h), skipping `own`. Called once the target
// holds its new content, or once ours holds everything theirs could give.
// Failures are ignored: what stays is tried again by the next run.
void remove_stale_candidates(const DestinationTarget& target, const CopyId& run,
                             const std::optional<RelativePath>& own);

// The destination target of a request that needs one: the registered root
// or the guard's ("destination mutation before a destination root was
// registered" when there is neither).
Result<DestinationTarget> require_destination_target(const WorkerSessionState& state,
                                                     std::string_view path,
                                                     const std::optional<ContainerGuard>& guard);

// Sets a file's length (EINTR repeated): "resize confined file {}".
Status resize_file(int fd, uint64_t size, std::string_view shown_path);

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
Result<resp::PartialSize> handle(WorkerSessionState& state, const req::QueryPartialSize& request);
Result<resp::Prepared> handle(WorkerSessionState& state, const req::PrepareFile& request);
Status handle(WorkerSessionState& state, const req::WriteRange& request);

}  // namespace vez
