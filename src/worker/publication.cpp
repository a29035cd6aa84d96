/*
 * Finishes destination files for three requests. FinalizeFile resolves its target; when written in
 * place, the target is checked and given metadata. Otherwise the held partial descriptor is reused
 * or reopened, checked against the partial's name before and after metadata, optionally hashed
 * through a fresh read-only descriptor, and then published by rename, link or exchange as the
 * precondition selects. CommitBasis takes the session's retained basis, checks it and gives it
 * metadata, then removes this attempt's partial. ExpectFileHash hashes the destination target or,
 * when no destination authority resolves, a local file. A successful FinalizeFile or CommitBasis
 * ends by removing other runs' stale partials beside the target.
 */
#include "worker/publication.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"
#include "fsops/hashing.h"
#include "fsops/path_text.h"
#include "fsops/publish.h"
#include "fsops/rooted_change.h"
#include "worker/destination_changes.h"
#include "worker/destination_inspect.h"
#include "worker/content_reads.h"
#include "worker/partial_files.h"
#include "worker/worker_records.h"

namespace vez {
namespace {

// Read buffer size for hashing. 1'048'576 bytes is 1 MiB, so a 3.5 MiB file takes four data reads
// plus the zero-length read that ends the loop.
constexpr size_t kDigestChunk = 1'048'576;

// Any failure gets a "set metadata" context naming the lossily decoded path, so the caller's error
// says which file it was.
Status apply_metadata_or_context(int fd, const Meta& meta, MetadataFlags flags,
                                 std::string_view display) {
  VEZ_TRY_CTX(apply_metadata_to_open_file(fd, file_metadata_of(meta), flags),
              fmt::format("set metadata {}", utf8_lossy(display)));
  return {};
}

// Without an expected digest nothing is read. Otherwise a second, read-only descriptor is opened
// by path through the confined root and hashed only after verify_same_file_digest confirms it is
// the writer's inode, so the check also proves that the name still leads to the written file.
Status verify_against_reopened(const DestinationTarget& target, const RelativePath& path,
                               int writer, const std::optional<DigestInput>& expected) {
  if (!expected) return {};
  VEZ_TRY(platform::UniqueFd reader, open_confined_regular_file(*target.root, path, O_RDONLY));
  return verify_same_file_digest(writer, reader.get(), *expected);
}

// The descriptor held since preparation is preferred, so every check below is made on the file the
// ranges were written to. Only when none is held is the target reopened write-only by path.
Status finalize_in_place(WorkerSessionState& state, const req::FinalizeFile& request,
                         const DestinationTarget& target) {
  platform::UniqueFd fd = take_held_descriptor(state, confined_file_key(target, target.relative));
  if (!fd.valid()) {
    VEZ_TRY(fd, open_confined_regular_file(*target.root, target.relative, O_WRONLY));
  }
  // The precondition is checked before the digest and metadata steps, so a file that fails it does
  // not receive this request's metadata.
  VEZ_TRY(check_precondition_on_descriptor(fd.get(), target, request.precondition));
  VEZ_TRY(verify_against_reopened(target, target.relative, fd.get(), request.expected_digest));
  VEZ_TRY(apply_metadata_or_context(fd.get(), request.meta, request.flags, target.display));
  // With a guard or a real precondition, the path must still resolve to the object behind fd after
  // metadata was applied. With neither, this path check is skipped.
  if (request.guard || !is_any_precondition(request.precondition)) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_last_os();
    VEZ_TRY(
        check_path_matches_handle(target, path_stat_from_stat_unchecked(st), request.precondition));
  }
  // No partial of its own exists when writing in place, so nothing is excluded from the cleanup.
  remove_stale_candidates(target, request.copy_id, std::nullopt);
  return {};
}

Status finalize_partial(WorkerSessionState& state, const req::FinalizeFile& request,
                        const DestinationTarget& target) {
  // derive_partial_path computes this copy's partial name from its copy id and passes it to this
  // lambda.
  std::function<Result<bool>(const PartialPath&)> publish =
      [&](const PartialPath& p) -> Result<bool> {
    platform::UniqueFd fd = take_held_descriptor(state, confined_file_key(target, p.relative));
    if (!fd.valid()) {
      VEZ_TRY(fd, open_confined_regular_file(*target.root, p.relative, O_WRONLY));
    }
    std::string partial_shown = utf8_lossy(p.display);
    // The partial's name is checked against fd both before and after metadata is applied. Another
    // process could swap the name during that step, and publication needs the name to still hold
    // this descriptor's file.
    VEZ_TRY(check_partial_still_opened(*target.root, p.relative, fd.get(), partial_shown));
    VEZ_TRY(verify_against_reopened(target, p.relative, fd.get(), request.expected_digest));
    VEZ_TRY(apply_metadata_or_context(fd.get(), request.meta, request.flags, p.display));
    VEZ_TRY(check_partial_still_opened(*target.root, p.relative, fd.get(), partial_shown));
    // A directory at the target name is refused here with a message that names the destination.
    VEZ_TRY(std::optional<PathStat> existing, stat_confined_path(*target.root, target.relative));
    if (existing && existing->is_directory()) {
      return fail(fmt::format("destination {} is a directory", utf8_lossy(target.display)));
    }
    // No created status is passed, so publish_partial_file takes a fresh fstat of fd.
    VEZ_TRY(publish_partial_file(target, p.relative, fd.get(), request.precondition));
    remove_stale_candidates(target, request.copy_id, std::nullopt);
    return true;
  };
  VEZ_TRY(derive_partial_path(target, partial_identity_of(request.copy_id), publish));
  return {};
}

}  // namespace

Status verify_descriptor_digest(int fd, const DigestInput& expected) {
  // The descriptor may already have been read or written, so it is rewound to offset 0. Otherwise
  // hashing would start mid-file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();
  ContentHasher hasher(expected.algorithm);
  std::vector<unsigned char> buffer(kDigestChunk);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is retried. Any other error ends the check with the OS error.
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) break;
    hasher.update(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(n)));
  }
  // finish consumes the hasher. A mismatch keeps the comparison's own error as the cause beneath
  // this message.
  VEZ_TRY_CTX(check_expected_digest(expected, std::move(hasher).finish()),
              "expected file digest mismatch");
  return {};
}

Status verify_same_file_digest(int writer, int reader, const DigestInput& expected) {
  VEZ_TRY(PathStat a, fstat_descriptor(writer));
  VEZ_TRY(PathStat b, fstat_descriptor(reader));
  // The reader is opened later by path. Comparing device and inode ensures that a file substituted
  // in between is not the one whose digest is validated.
  if (!a.same_object(b))
    return fail("destination changed before digest validation", ErrorKind::kChanged);
  return verify_descriptor_digest(reader, expected);
}

Status publish_partial_file(const DestinationTarget& target, const RelativePath& partial,
                            int partial_fd, const PathPrecondition& precondition,
                            const PathStat* created) {
  PathStat st;
  if (created) {
    st = *created;
  } else {
    VEZ_TRY(st, fstat_descriptor(partial_fd));
  }
  // Only a regular file with a single link is published. A second link would leave the content
  // reachable under another name as well.
  if (!st.is_regular() || st.nlink != 1) {
    return fail("confined partial is not a private regular file", ErrorKind::kChanged);
  }
  // The partial's device and inode are passed to each publish primitive so the staged name can be
  // checked against this identity when the name changes.
  ObjectIdentity staged{st.dev, st.ino};
  const ConfinedRoot& root = *target.root;
  if (std::holds_alternative<NoPrecondition>(precondition)) {
    return publish_confined_path(root, partial, target.relative, staged);
  }
  if (std::holds_alternative<NewPath>(precondition)) {
    return publish_new_confined_path(root, partial, target.relative, staged);
  }
  if (auto* existing = std::get_if<ExistingPath>(&precondition)) {
    return swap_publish_confined_path(root, partial, target.relative, staged,
                                      ObjectIdentity{existing->dev, existing->ino}, std::nullopt);
  }
  // UnchangedPath also passes the old file's change time, so the exchange requires an unchanged
  // ctime as well as the same identity. ExistingPath passes nullopt and checks identity only.
  const auto& unchanged = std::get<UnchangedPath>(precondition);
  return swap_publish_confined_path(root, partial, target.relative, staged,
                                    ObjectIdentity{unchanged.dev, unchanged.ino},
                                    ChangeTime{unchanged.ctime, unchanged.ctime_nsec});
}

Status finalize_file(WorkerSessionState& state, const req::FinalizeFile& request) {
  VEZ_TRY(DestinationTarget target, require_destination_target(state, request.path, request.guard));
  // A target resolution failure ends the request before any descriptor is opened. in_place selects
  // the branch that has no partial.
  if (request.in_place) return finalize_in_place(state, request, target);
  return finalize_partial(state, request, target);
}

namespace {

Status commit_retained_basis(WorkerSessionState& state, const req::CommitBasis& request) {
  // The digest is checked while the basis is still in the session, so a mismatch leaves the
  // retained basis in place.
  if (request.expected_digest) {
    if (!state.retained_basis) return fail("no retained basis");
    VEZ_TRY(verify_descriptor_digest(state.retained_basis->fd.get(), *request.expected_digest));
  }
  if (!state.retained_basis) return fail("no retained destination basis");
  // From here on the basis is moved out and reset. Any later failure in this function still leaves
  // the session without a retained basis.
  RetainedBasis basis = std::move(*state.retained_basis);
  state.retained_basis.reset();
  VEZ_TRY(DestinationTarget target, require_destination_target(state, request.path, request.guard));
  // The basis must be the held file of this very target and belong to the same copy id. A basis
  // retained for another file or run is refused.
  if (!same_held_file(basis.file, confined_file_key(target, target.relative)) ||
      basis.copy_id != request.copy_id) {
    return fail("retained destination basis does not match requested file");
  }
  int fd = basis.fd.get();
  VEZ_TRY(check_precondition_on_descriptor(fd, target, request.precondition));
  // Metadata is applied only when the flags request some. The descriptor's current status from
  // fstat is passed along with it.
  if (request.flags & metadata_flag::METADATA_APPLY_MASK) {
    auto applied = [&]() -> Status {
      struct stat st;
      if (::fstat(fd, &st) != 0) return fail_last_os();
      return apply_metadata_to_descriptor(fd, file_metadata_of(request.meta), request.flags, st);
    }();
    if (!applied) {
      return fail(
          std::move(applied.error())
              .context(fmt::format("set metadata on basis {}", utf8_lossy(target.display))));
    }
  }
  // With a guard, the path is matched against the descriptor's current status. Without one, only a
  // real precondition triggers a final descriptor check.
  if (request.guard) {
    VEZ_TRY(PathStat st, fstat_descriptor(fd));
    return check_path_matches_handle(target, st, request.precondition);
  }
  if (!is_any_precondition(request.precondition))
    return check_descriptor_still_matches(fd, target, request.precondition);
  return {};
}

}  // namespace

Status commit_basis(WorkerSessionState& state, const req::CommitBasis& request) {
  VEZ_TRY(commit_retained_basis(state, request));
  // The copy prepared a partial file for this attempt before it learned that
  // the destination already held the content; nothing of it is needed now.
  auto target = resolve_destination_authority(state, request.path, request.guard);
  // A failed or empty destination resolution skips cleanup and still reports success, since the
  // commit above has already succeeded.
  if (!target || !*target) return {};
  std::function<Result<bool>(const PartialPath&)> remove = [&](const PartialPath& p) -> Result<bool> {
    // The returned descriptor is discarded at once, so the held descriptor is closed rather than
    // left open on the file being unlinked.
    take_held_descriptor(state, confined_file_key(**target, p.relative));
    VEZ_TRY(unlink_confined_path(*(*target)->root, p.relative, 0, "unlink"));
    return true;
  };
  (void)derive_partial_path(**target, partial_identity_of(request.copy_id), remove);
  remove_stale_candidates(**target, request.copy_id, std::nullopt);
  return {};
}

Status expect_file_hash(WorkerSessionState& state, const req::ExpectFileHash& request) {
  VEZ_TRY(std::optional<DestinationTarget> target,
          resolve_destination_authority(state, request.path, request.guard));
  platform::UniqueFd fd;
  // With no destination authority, request.path is opened as a local file after ~ expansion.
  // Otherwise the target is opened read-only through its confined root.
  if (!target) {
    VEZ_TRY(fd, open_local_source_file(expand_home_path(request.path)));
  } else {
    VEZ_TRY(fd, open_confined_regular_file(*target->root, target->relative, O_RDONLY));
  }
  return verify_descriptor_digest(fd.get(), request.expected);
}

Status handle(WorkerSessionState& state, const req::FinalizeFile& request) {
  return finalize_file(state, request);
}

Status handle(WorkerSessionState& state, const req::CommitBasis& request) {
  return commit_basis(state, request);
}

Status handle(WorkerSessionState& state, const req::ExpectFileHash& request) {
  return expect_file_hash(state, request);
}

}  // namespace vez
