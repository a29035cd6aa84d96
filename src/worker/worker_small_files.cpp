/*
 * Adapts a worker session to the SmallCopySession interface that write_small_files and
 * copy_small_files use. Each override forwards to the free function of the same purpose, passing
 * the referenced session state or its parts, so the small-file logic itself never touches
 * WorkerSessionState. The two handle overloads build a short-lived adapter over the caller's state
 * for each request. A root installed or a held descriptor taken during the request therefore stays
 * changed in that state after the adapter is gone.
 */
#include "worker/worker_small_files.h"

#include "worker/content_reads.h"
#include "worker/destination_changes.h"
#include "worker/destination_inspect.h"
#include "worker/destination_root.h"
#include "worker/partial_files.h"
#include "worker/publication.h"
#include "worker/source_entries.h"

namespace vez {

std::optional<DigestBuffer> WorkerSmallCopySession::transfer_digest(std::span<const uint8_t> data) {
  // No digest is made when the session's hash policy turns transfer integrity off. Otherwise the
  // data is hashed with the session's algorithm.
  if (!state_.hash_policy.transfer_integrity) return std::nullopt;
  return digest_with_session_algorithm(state_, data);
}

Result<std::optional<DestinationTarget>> WorkerSmallCopySession::resolve_destination_authority(
    std::string_view path, const std::optional<ContainerGuard>& guard) {
  return vez::resolve_destination_authority(state_, path, guard);
}

void WorkerSmallCopySession::drop_held_descriptors(const DestinationTarget& target) {
  // Takes the held descriptor stored under the target's own relative path out of the session. The
  // value taken is not used here.
  take_held_descriptor(state_, confined_file_key(target, target.relative));
}

Result<std::optional<OpenedPartial>> WorkerSmallCopySession::open_or_replace_partial(
    const DestinationTarget& target, const PartialIdentity& identity, mode_t mode) {
  // Turns each opening outcome into an OpenedPartial: a created partial has its last flag false
  // and a reopened one has it true. Any other outcome gives an empty optional, not an error.
  // derive_partial_path calls this with the partial path it derives from the identity.
  std::function<Result<std::optional<OpenedPartial>>(const PartialPath&)> open =
      [&](const PartialPath& p) -> Result<std::optional<OpenedPartial>> {
    VEZ_TRY(PartialOpening opening, vez::open_or_replace_partial(state_, target, p, true, mode));
    if (auto* created = std::get_if<CreatedPartial>(&opening)) {
      return OpenedPartial{std::move(created->fd), p.relative, p.display, false};
    }
    if (auto* reopened = std::get_if<ReopenedPartial>(&opening)) {
      return OpenedPartial{std::move(reopened->fd), p.relative, p.display, true};
    }
    return std::optional<OpenedPartial>();
  };
  return derive_partial_path(target, identity, open);
}

Status WorkerSmallCopySession::publish_partial_file(const DestinationTarget& target,
                                                    const OpenedPartial& partial,
                                                    const PathPrecondition& precondition) {
  // Publication receives a pointer to the partial's created record when it has one, and null
  // otherwise.
  return vez::publish_partial_file(target, partial.path, partial.fd.get(), precondition,
                                   partial.created ? &*partial.created : nullptr);
}

void WorkerSmallCopySession::remove_stale_partials(const DestinationTarget& target,
                                                   const CopyId& run) {
  remove_stale_candidates(target, run, std::nullopt);
}

Status WorkerSmallCopySession::write_all_at_start(int fd, std::span<const uint8_t> data) {
  return vez::write_all_at_start(state_.actor, fd, data);
}

Status WorkerSmallCopySession::check_precondition_on_descriptor(
    int fd, const DestinationTarget& target, const PathPrecondition& precondition) {
  return vez::check_precondition_on_descriptor(fd, target, precondition);
}

Status WorkerSmallCopySession::check_handle_identity(int fd, const DestinationTarget& target,
                                                     uint64_t dev, uint64_t ino) {
  return vez::check_handle_identity(fd, target, dev, ino);
}

Status WorkerSmallCopySession::check_path_matches_handle(const DestinationTarget& target,
                                                         const struct stat& handle,
                                                         const PathPrecondition& precondition) {
  return vez::check_path_matches_handle(target, path_stat_from_stat_unchecked(handle),
                                        precondition);
}

Status WorkerSmallCopySession::check_descriptor_still_matches(
    int fd, const DestinationTarget& target, const PathPrecondition& precondition) {
  return vez::check_descriptor_still_matches(fd, target, precondition);
}

bool WorkerSmallCopySession::is_fresh_control_session() const {
  // Fresh means no checked destination, no prefix, no source roots and no destination root. After
  // a SelectDirectory has stored a checked destination, the session is no longer fresh.
  return !state_.checked_destination && !state_.destination_prefix && state_.source_roots.empty() &&
         !state_.destination_root;
}

Result<DestinationFilesystemInfo> WorkerSmallCopySession::inspect_selected_destination(
    const CheckedDestination& selected, bool check_empty) {
  return vez::inspect_selected_destination(selected, check_empty);
}

Status WorkerSmallCopySession::install_small_copy_root(CheckedDestination selected,
                                                       std::optional<std::string_view> prefix) {
  // The selected directory is registered in the session's descriptor registry, and its ticket is
  // resolved straight back to a descriptor. It is not installed directly from selected.directory.
  VEZ_TRY(DescriptorTicket ticket, mapping::register_descriptor_session_root(
                                       state_.descriptors, std::move(selected.directory)));
  VEZ_TRY(platform::UniqueFd root, mapping::resolve_descriptor_ticket(state_.descriptors, ticket));
  return install_destination_root(state_, std::move(root), prefix);
}

Result<std::string> WorkerSmallCopySession::check_destination_path_in_root(std::string_view path) {
  return vez::check_destination_path_in_root(state_, path);
}

Status WorkerSmallCopySession::apply_repair_metadata(const mutation::RepairFileMetadata& entry) {
  // Repair metadata is applied with no guard, against the session's destination root, prefix and
  // granted root.
  return apply_destination_entry(DestinationMutation(entry), std::nullopt, state_.destination_root,
                                 state_.destination_prefix, state_.granted_root);
}

resp::Applied handle(WorkerSessionState& state, const req::WriteSmallFiles& request) {
  // One adapter per request, over the caller's state. It lives only for the length of this call.
  WorkerSmallCopySession session(state);
  return write_small_files(session, request);
}

Result<resp::SmallFilesCopied> handle(WorkerSessionState& state, const req::SmallCopy& request) {
  WorkerSmallCopySession session(state);
  return copy_small_files(session, request.body);
}

}  // namespace vez
