#include "worker/local_copy.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text.h"
#include "fsops/clone.h"
#include "fsops/live_partial.h"
#include "fsops/rooted_change.h"
#include "platform/fd_io.h"
#include "worker/content_reads.h"
#include "worker/destination_inspect.h"
#include "worker/partial_files.h"
#include "worker/source_entries.h"
#include "worker/source_roots.h"

namespace vez {
namespace {

// Creates the partial exclusively (0600, like a prepared partial) and fills
// it with the source's first `length` bytes inside the kernel. False, with
// nothing left behind, when the partial exists already, the kernel cannot
// copy between the two files or the source ended early (the byte path then
// copies and notices the change); an I/O failure removes the partial and
// is returned.
Result<bool> copy_into_new_partial(const ConfinedRoot& root, const RelativePath& partial,
                                   int source_fd, uint64_t length) {
  auto created = create_confined_file(root, partial, 0600);
  if (!created) {
    if (created.error().os_code() == EEXIST) return false;
    return fail(std::move(created.error()));
  }
  mark_partial_live(created->get());
  auto copied = platform::copy_file_prefix_in_kernel(source_fd, created->get(), length);
  if (copied && *copied && **copied == length) return true;
  created->reset();
  VEZ_TRY(unlink_confined_path(root, partial, 0, "unlink"));
  if (!copied) return fail(std::move(copied.error()).context("copy into partial file"));
  return false;
}

}  // namespace

Result<LocalCopyOutcome> copy_local(WorkerSessionState& state, const req::CopyLocal& request) {
  auto observed = observe_enter_operation(state.actor, ActorState::kFilesystemCopy);
  if (request.skip) return LocalCopyOutcome::kUnsupported;
  VEZ_TRY_CTX(auto source, resolve_registered_source(state, request.source),
              "resolve registered local-copy source");
  VEZ_TRY_CTX(auto source_fd, open_registered_source_file(source),
              fmt::format("open registered source {}", utf8_lossy(request.source.relative)));
  if (!state.destination_root) return fail("local copy requires a registered destination root");
  VEZ_TRY(RelativePath relative, parse_relative_path(request.destination));
  DestinationTarget target{std::move(relative),
                           destination_display(state.destination_prefix, request.destination),
                           state.destination_root, false, false};
  struct stat source_stat;
  if (::fstat(source_fd.get(), &source_stat) != 0) return fail_last_os();
  VEZ_TRY(std::optional<PathStat> existing, stat_confined_path(*target.root, target.relative));
  if (existing && existing->is_regular() &&
      existing->dev == static_cast<uint64_t>(source_stat.st_dev) &&
      existing->ino == static_cast<uint64_t>(source_stat.st_ino)) {
    return fail(
        fmt::format("source and destination are the same file: {}", utf8_lossy(target.display)));
  }
  if (target.relative.is_root()) return fail(std::string(kDescendantRequired));
  VEZ_TRY(uint64_t limit, query_directory_component_limit(*target.root, target.relative));
  VEZ_TRY(auto partial, confined_partial_path(target, partial_identity_of(request.copy_id), limit));
  take_held_descriptor(state, confined_file_key(target, partial.first));
  take_held_descriptor(state, confined_file_key(target, target.relative));
  // What an interrupted run left beside the target is reused block by block
  // on the ordinary path, instead of copying the whole file again.
  for (const RelativePath& candidate : list_partial_candidates(target, request.copy_id)) {
    if (candidate != partial.first && open_seeding_candidate(target, candidate).valid()) {
      return LocalCopyOutcome::kUnsupported;
    }
  }
  VEZ_TRY(CloneOutcome outcome,
          stage_local_clone(*target.root, partial.first, source_fd.get(), request.byte_count));
  if (outcome == CloneOutcome::kFallBack) {
    // A new file is copied inside the kernel instead; an existing one goes
    // by block reuse, which writes only the blocks that differ.
    if (existing) return LocalCopyOutcome::kUnsupported;
    VEZ_TRY(bool copied, copy_into_new_partial(*target.root, partial.first, source_fd.get(),
                                               request.byte_count));
    if (!copied) return LocalCopyOutcome::kUnsupported;
  }
  if (state.actor) state.actor->add_bytes(ActorState::kFilesystemCopy, request.byte_count);
  return LocalCopyOutcome::kCloned;
}

Result<std::variant<resp::Ok, resp::CopyLocalUnsupported>> handle(WorkerSessionState& state,
                                                                  const req::CopyLocal& request) {
  using Answer = std::variant<resp::Ok, resp::CopyLocalUnsupported>;
  VEZ_TRY(LocalCopyOutcome outcome, copy_local(state, request));
  if (outcome == LocalCopyOutcome::kCloned) return Answer(resp::Ok{});
  return Answer(resp::CopyLocalUnsupported{});
}

}  // namespace vez
