#include "worker/block_seeding.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "fsops/hashing.h"
#include "fsops/path_text.h"
#include "fsops/rooted_change.h"
#include "platform/fd_io.h"
#include "wire/validators.h"
#include "worker/content_reads.h"
#include "worker/destination_changes.h"
#include "worker/destination_inspect.h"
#include "worker/partial_files.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

Status check_ranges(const std::vector<BlockRange>& ranges, uint64_t size, uint64_t block_size) {
  uint64_t previous_end = 0;
  for (const auto& r : ranges) {
    bool ok = r.start >= previous_end && r.start < r.end && r.end <= size &&
              r.start % block_size == 0 && (r.end == size || r.end % block_size == 0);
    if (!ok) return fail("invalid final basis ranges", ErrorKind::kInvalidInput);
    previous_end = r.end;
  }
  return {};
}

// The partial opened for seeding, with whether it holds reusable content.
struct SeedPartial {
  platform::UniqueFd fd;
  PartialPath path;
  bool reusable = false;
};

// Copies the blocks of `seed` from `basis` into `partial` (none when -1:
// the basis is the partial itself) and returns their digests in block
// order. Stretches of blocks are worked on several threads at once, each
// block piece by piece through its thread's buffer. Where the file system
// copies between the two files itself (copy_file_range), a piece is copied
// inside the kernel and then read back from the partial and hashed, so the
// digest is of exactly the bytes the partial holds; elsewhere the piece is
// read from the basis, written and hashed from the same buffer. The first
// block the basis cannot fill (it is shorter than expected, or a read
// fails) ends the list: neither it nor any later block is reported, and
// the client sends them.
//
// With `write_behind` each copied block's pages are handed to the device
// as soon as the block is done. A file system that renames a new file over
// an existing one may first write out all of the new file's delayed data
// (ext4 does), inside the rename: started here, that work runs on the
// seeding threads beside the copying instead of alone at publication.
Result<std::vector<Digest32>> seed_blocks(WorkerSessionState& state, int basis, int partial,
                                          const std::vector<BlockRange>& seed, uint64_t size,
                                          uint64_t bs, bool write_behind) {
  std::vector<uint64_t> offsets;
  for (const auto& r : seed) {
    for (uint64_t offset = r.start; offset < r.end; offset += bs) offsets.push_back(offset);
  }
  std::vector<Digest32> digests(offsets.size());
  // Per stretch: the first block it did not finish, and the write failure
  // that stopped it (none when the basis ran short).
  struct Stop {
    uint64_t at = UINT64_MAX;
    std::optional<Error> error;
  };
  std::vector<Stop> stops(kBlockStripes);
  const HashAlgorithm algorithm = state.hash_policy.algorithm;
  Mutex write_mutex;
  // Cleared by the first stretch that finds the kernel cannot copy between
  // these files; the others then copy through their buffers too.
  std::atomic<bool> in_kernel{partial >= 0};
  {
    auto guard = observe_enter_operation(state.actor, ActorState::kHashing);
    for_block_stripes(offsets.size(), [&](size_t index, uint64_t first, uint64_t last) {
      std::vector<unsigned char> buffer(
          static_cast<size_t>(std::min<uint64_t>(bs, kBlockPieceBytes)));
      for (uint64_t i = first; i < last; ++i) {
        const uint64_t offset = offsets[i];
        const uint64_t length = std::min(bs, size - offset);
        ContentHasher hasher(algorithm);
        for (uint64_t done = 0; done < length;) {
          auto piece = std::span(buffer).first(
              static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done)));
          const uint64_t at = offset + done;
          bool copied = false;
          if (in_kernel.load(std::memory_order_relaxed)) {
            auto moved = platform::copy_file_range_in_kernel(basis, partial, at, piece.size());
            if (moved && !*moved) {
              in_kernel.store(false, std::memory_order_relaxed);
            } else if (moved) {
              if (**moved < piece.size()) {
                stops[index].at = i;  // the basis ended within this piece
                return;
              }
              copied = true;
            }
            // A failed in-kernel copy does not tell which file failed: the
            // piece goes through the buffer, which does.
          }
          if (copied) {
            if (!read_exact_at(partial, piece, at)) {
              stops[index].at = i;
              return;
            }
          } else {
            if (!read_exact_at(basis, piece, at)) {
              stops[index].at = i;
              return;
            }
            if (partial >= 0) {
              // The file system takes the file's lock for every buffered
              // write anyway; waiting here sleeps instead of spinning on it.
              Status written;
              {
                MutexLock lock(write_mutex);
                written = write_all_at(partial, piece, at);
              }
              if (!written) {
                stops[index] = Stop{i, std::move(written.error()).context("write reused block")};
                return;
              }
            }
          }
          hasher.update(piece);
          done += piece.size();
        }
        digests[i] = std::move(hasher).finish();
        if (write_behind) platform::start_writeback(partial, offset, length);
      }
    });
  }
  for (auto& stop : stops) {
    if (stop.error) return fail(std::move(*stop.error));
    if (stop.at != UINT64_MAX) {
      digests.resize(stop.at);
      break;
    }
  }
  return digests;
}

// The partial that PrepareFile opened for this target and identity and
// this session still holds, when it has the final size: the one the next
// SeedBasis reopens.
struct PreparedPartial {
  int fd = -1;
  HeldFileKey key;
  PathStat st;
};

std::optional<PreparedPartial> prepared_partial(WorkerSessionState& state,
                                                const DestinationTarget& target,
                                                const CopyId& copy_id, uint64_t size) {
  auto path = content_detail::partial_path_with_limit(target, partial_identity_of(copy_id));
  if (!path) return std::nullopt;
  PreparedPartial out;
  out.key = confined_file_key(target, path->relative);
  out.fd = state.held.find_file(out.key, true);
  if (out.fd < 0) return std::nullopt;
  auto st = fstat_descriptor(out.fd);
  if (!st || !st->is_regular() || st->nlink != 1 || st->size != size) return std::nullopt;
  out.st = *st;
  return out;
}

// HoldBasis digests every block of the basis anyway; where this session
// prepared the partial that is to replace the target, each whole block the
// basis holds is copied into it on the way and digested as the partial then
// holds it (so the digest is still of the bytes a later SeedBasis would
// report). The blocks the client then finds unchanged need no second pass.
// Their writeback starts as each is copied, as a seed's would (see
// seed_blocks): the client is still digesting its own copy then, so the
// disk work runs beside it instead of between the answer and the rename.
// When the content turns out the same (CommitBasis) that writing was not
// needed; a file the client sends anew is written out whole all the same.
// Blocks the basis cannot fill (it is shorter) are only digested. Returns
// the digests of `length` bytes; `preseeded` tells which blocks went into
// the partial.
Result<std::vector<Digest32>> digest_and_preseed(WorkerSessionState& state,
                                                 const DestinationTarget& target, int basis,
                                                 const req::HoldBasis& request,
                                                 std::optional<PreseededPartial>& preseeded) {
  const uint64_t bs = request.block_size;
  const uint64_t length = request.length;
  auto plain = [&] {
    return hash_descriptor_blocks(state.actor, basis, bs, length, state.hash_policy.algorithm);
  };
  bool block_ok = bs >= kMinHashBlockSize && bs <= kMaxHashBlockSize && length > 0 &&
                  hash_block_count(length, bs) <= kMaxHashBlocksServed;
  if (!block_ok) return plain();
  std::optional<PreparedPartial> partial = prepared_partial(state, target, request.copy_id, length);
  if (!partial) return plain();
  auto basis_st = fstat_descriptor(basis);
  if (!basis_st || !basis_st->is_regular()) return plain();
  if (basis_st->dev == partial->st.dev && basis_st->ino == partial->st.ino) return plain();
  const uint64_t fill = basis_st->size >= length ? length : basis_st->size / bs * bs;
  if (fill == 0) return plain();

  // A copy that stops early (a write failure, or a basis that shrank)
  // leaves the rest to be digested from the basis alone.
  auto copied = seed_blocks(state, basis, partial->fd, {BlockRange{0, fill}}, length, bs, true);
  std::vector<Digest32> digests;
  if (copied) digests = std::move(*copied);
  const uint64_t seeded_blocks = digests.size();
  const uint64_t seeded = std::min(length, seeded_blocks * bs);
  if (seeded < length) {
    if (::lseek(basis, static_cast<off_t>(seeded), SEEK_SET) < 0) return fail_last_os();
    auto rest = hash_descriptor_blocks(state.actor, basis, bs, length - seeded,
                                       state.hash_policy.algorithm);
    if (::lseek(basis, 0, SEEK_SET) < 0) return fail_last_os();
    if (!rest) return fail(std::move(rest.error()));
    digests.insert(digests.end(), rest->begin(), rest->end());
  }
  if (seeded_blocks > 0) {
    PreseededPartial& out = preseeded.emplace();
    out.partial = partial->key;
    out.dev = partial->st.dev;
    out.ino = partial->st.ino;
    out.copy_id = request.copy_id;
    out.block_size = bs;
    out.size = length;
    out.seeded = seeded;
    out.digests.assign(digests.begin(), digests.begin() + seeded_blocks);
  }
  return digests;
}

}  // namespace

Result<resp::HeldHashes> hold_basis(WorkerSessionState& state, const req::HoldBasis& request) {
  VEZ_TRY(std::optional<DestinationTarget> resolved,
          resolve_destination_authority(state, request.path, request.guard));
  platform::UniqueFd fd;
  DestinationTarget target;
  HeldFileKey file;
  if (!resolved) {
    std::string path = expand_home_path(request.path);
    VEZ_TRY_CTX(auto opened, open_local_source_file(path),
                fmt::format("open {} as repair basis", utf8_lossy(path)));
    fd = std::move(opened);
    target.display = path;
    file = HeldFileKey::local(std::move(path));
  } else {
    target = std::move(*resolved);
    VEZ_TRY(fd, open_confined_regular_file(*target.root, target.relative, O_RDONLY));
    file = confined_file_key(target, target.relative);
  }
  VEZ_TRY(check_precondition_on_descriptor(fd.get(), target, request.precondition));
  // Whatever an earlier HoldBasis put in a partial may be overwritten now.
  state.preseeded.reset();
  std::optional<PreseededPartial> preseeded;
  std::vector<Digest32> hashes;
  if (resolved) {
    VEZ_TRY(hashes, digest_and_preseed(state, target, fd.get(), request, preseeded));
  } else {
    VEZ_TRY(hashes, hash_descriptor_blocks(state.actor, fd.get(), request.block_size,
                                           request.length, state.hash_policy.algorithm));
  }
  VEZ_TRY(PathStat st, fstat_descriptor(fd.get()));
  state.retained_basis =
      RetainedBasis{request.path, std::move(file), request.copy_id, std::move(fd)};
  state.preseeded = std::move(preseeded);
  return resp::HeldHashes{std::move(hashes), st.size};
}

Result<resp::SeededBasis> seed_basis(WorkerSessionState& state, const req::SeedBasis& request) {
  const uint64_t size = request.size;
  const uint64_t bs = request.block_size;
  bool block_ok = bs >= kMinHashBlockSize && bs <= kMaxHashBlockSize &&
                  hash_block_count(size, bs) <= kMaxHashBlocksServed;
  if (!block_ok) return fail("invalid block reuse request", ErrorKind::kInvalidInput);
  std::vector<BlockRange> ranges;
  if (request.reuse_ranges) ranges = *request.reuse_ranges;
  VEZ_TRY(check_ranges(ranges, size, bs));
  VEZ_TRY(DestinationTarget target, require_destination_target(state, request.path, request.guard));

  std::optional<PreseededPartial> preseeded = std::move(state.preseeded);
  state.preseeded.reset();
  std::optional<RetainedBasis> final_basis;
  if (state.retained_basis) {
    RetainedBasis retained = std::move(*state.retained_basis);
    state.retained_basis.reset();
    if (same_held_file(retained.file, confined_file_key(target, target.relative)) &&
        retained.copy_id == request.copy_id) {
      final_basis = std::move(retained);
    }
  }

  PartialIdentity identity = partial_identity_of(request.copy_id);
  std::function<Result<SeedPartial>(const PartialPath&)> open =
      [&](const PartialPath& p) -> Result<SeedPartial> {
    VEZ_TRY(PartialOpening opening, open_or_replace_partial(state, target, p, true, 0600));
    if (auto* created = std::get_if<CreatedPartial>(&opening)) {
      return SeedPartial{std::move(created->fd), p, false};
    }
    if (auto* reopened = std::get_if<ReopenedPartial>(&opening)) {
      return SeedPartial{std::move(reopened->fd), p, reopened->size > 0};
    }
    return fail("sidecar creation was requested");
  };
  VEZ_TRY(SeedPartial partial, derive_partial_path(target, identity, open));

  // Choose the basis and the ranges to seed from it.
  platform::UniqueFd basis_owned;
  int basis = -1;
  bool selected_final = false;
  // The seeded partial is to take the place of the existing file.
  bool replaces_final = false;
  // The basis is the file the last HoldBasis retained.
  bool from_retained = false;
  std::vector<BlockRange> seed;
  // Ranges come only with a retained final basis of this copy: the partial
  // was then prepared for this attempt just before, and its length is no
  // content of its own. The final file is the basis.
  if (partial.reusable && final_basis && !ranges.empty()) partial.reusable = false;
  if (partial.reusable) {
    basis = partial.fd.get();
    seed.push_back(BlockRange{0, size});
  } else {
    if (size > 0) {
      for (const auto& candidate : list_partial_candidates(target, request.copy_id)) {
        if (candidate == partial.path.relative) continue;
        basis_owned = open_seeding_candidate(target, candidate);
        if (basis_owned.valid()) break;
      }
    }
    if (basis_owned.valid()) {
      seed.push_back(BlockRange{0, size});
    } else {
      if (final_basis) {
        basis_owned = std::move(final_basis->fd);
        from_retained = true;
      } else {
        auto fd = open_confined_regular_file(*target.root, target.relative, O_RDONLY);
        if (fd) basis_owned = std::move(*fd);
      }
      if (basis_owned.valid()) {
        replaces_final = true;
        if (!ranges.empty()) {
          seed = ranges;
          selected_final = true;
        } else {
          seed.push_back(BlockRange{0, size});
        }
      }
    }
    basis = basis_owned.get();
    if (size > 0) {
      VEZ_TRY(resize_file(partial.fd.get(), size, utf8_lossy(partial.path.display)));
    }
  }

  resp::SeededBasis answer;
  answer.basis.selected_final = selected_final;
  if (basis >= 0) {
    // Blocks that HoldBasis already put into this very partial from this
    // basis are answered with the digests it took of them (their writeback
    // began as it copied them).
    uint64_t covered = 0;
    if (preseeded && selected_final && from_retained) {
      auto st = fstat_descriptor(partial.fd.get());
      bool same =
          st && st->dev == preseeded->dev && st->ino == preseeded->ino &&
          same_held_file(preseeded->partial, confined_file_key(target, partial.path.relative)) &&
          preseeded->copy_id == request.copy_id && preseeded->block_size == bs &&
          preseeded->size == size;
      if (same) covered = preseeded->seeded;
    }
    std::vector<Digest32> hashes;
    std::vector<BlockRange> rest;
    for (const auto& r : seed) {
      uint64_t at = r.start;
      for (; at < std::min(r.end, covered); at += bs) hashes.push_back(preseeded->digests[at / bs]);
      if (at < r.end) rest.push_back(BlockRange{at, r.end});
    }
    VEZ_TRY(std::vector<Digest32> copied,
            seed_blocks(state, basis, basis == partial.fd.get() ? -1 : partial.fd.get(), rest, size,
                        bs, replaces_final));
    hashes.insert(hashes.end(), copied.begin(), copied.end());
    answer.basis.hashes = std::move(hashes);
  }
  // Whatever other runs left beside the target is now in ours, or was of
  // no use: remove it, so that failed runs over a changing source leave
  // one partial per target, not one each.
  remove_stale_candidates(target, request.copy_id, partial.path.relative);
  VEZ_TRY(PathStat st, fstat_descriptor(partial.fd.get()));
  if (st.size != size)
    VEZ_TRY(resize_file(partial.fd.get(), size, utf8_lossy(partial.path.display)));
  state.held.hold(HeldKey{confined_file_key(target, partial.path.relative), request.file_tag, true},
                  std::move(partial.fd));
  return answer;
}

Result<resp::HeldHashes> handle(WorkerSessionState& state, const req::HoldBasis& request) {
  return hold_basis(state, request);
}

Result<resp::SeededBasis> handle(WorkerSessionState& state, const req::SeedBasis& request) {
  return seed_basis(state, request);
}

}  // namespace vez
