/*
 * Serves the worker's content requests: byte ranges of source files, batches of small files,
 * per-block digests of source, final or partial destination files, and whole-file digests. Source
 * files are opened through a registered root or as plain local paths, and read_range keeps each
 * opened descriptor in state.held under its file key and file tag so later reads reuse it. Block
 * digests all go through hash_descriptor_blocks, which splits the block list into stripes run in
 * parallel by for_block_stripes and reads with pread relative to the descriptor's current offset,
 * so callers rewind a reused descriptor first. Protocol size limits are checked before any file is
 * opened.
 */
#include "worker/content_reads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "fsops/batch_pool.h"
#include "fsops/hashing.h"
#include "fsops/path_text.h"
#include "fsops/rooted_change.h"
#include "platform/fs.h"
#include "wire/validators.h"
#include "worker/destination_inspect.h"
#include "worker/source_entries.h"
#include "worker/source_roots.h"

namespace vez {
namespace {

// Buffer size for hash_file's sequential reads: 1 MiB per read call.
constexpr size_t kFileHashChunk = 1'048'576;

bool has_destination(const WorkerSessionState& state) { return state.destination_root != nullptr; }

// The refusals every source content request shares, before anything is
// opened.
Status check_source_request(const WorkerSessionState& state,
                            const std::optional<RegisteredPath>& source) {
  // A worker with a destination root refuses every source content request.
  if (has_destination(state))
    return fail("source content request is not valid on a destination worker");
  // A plain path without a registered reference is accepted only when no source roots are
  // registered or unconfined paths are allowed.
  if (!source && !state.source_roots.empty() && !state.allow_unconfined_paths) {
    return fail("source content request omitted its registered source reference");
  }
  return {};
}

// Opens the source file a request names: the registered file, or a plain
// local path.
Result<platform::UniqueFd> open_source(const WorkerSessionState& state, std::string_view path,
                                       const std::optional<RegisteredPath>& source) {
  if (source) {
    VEZ_TRY(SourceTarget target, resolve_registered_source(state, *source));
    return open_registered_source_file(target);
  }
  return open_local_source_file(expand_home_path(path));
}

// Must build the same key that open_source's choice implies, or read_range would miss the held
// descriptor and open the file again for every block.
HeldFileKey source_file_key(std::string_view path, const std::optional<RegisteredPath>& source) {
  if (source) return HeldFileKey::registered(source->root, source->relative);
  return HeldFileKey::local(expand_home_path(path));
}

Digest32 transfer_digest(const WorkerSessionState& state, std::span<const unsigned char> data) {
  // Without transfer integrity nothing is hashed and a default-constructed digest is sent.
  if (!state.hash_policy.transfer_integrity) return Digest32{};
  auto guard = observe_enter_operation(state.actor, ActorState::kHashing);
  return digest_bytes(transfer_hash_algorithm(state.hash_policy), data);
}

Result<resp::Block> read_range(WorkerSessionState& state, std::string_view path,
                               const std::optional<RegisteredPath>& source, uint32_t file_tag,
                               uint64_t offset, uint32_t length) {
  // Checked before the held cache or the file system is touched, so an oversized request opens
  // nothing.
  if (length > kMaxReadLength) {
    return fail(
        fmt::format("read length {} exceeds the {}-byte protocol limit", length, kMaxReadLength));
  }
  VEZ_TRY(check_source_request(state, source));
  HeldKey key{source_file_key(path, source), file_tag, false};
  int fd = state.held.find(key);
  // The first read under this key opens the file and hands it to state.held; later reads with the
  // same file and tag reuse that descriptor, which stays open after the request.
  if (fd < 0) {
    VEZ_TRY(platform::UniqueFd opened, open_source(state, path, source));
    fd = state.held.insert(std::move(key), std::move(opened));
  }
  resp::Block block;
  block.off = offset;
  // The block always carries length bytes; a failing read_exact_at fails the request with path,
  // offset and length as context.
  block.data.resize(length);
  {
    auto guard = observe_enter_operation(state.actor, ActorState::kSourceRead);
    VEZ_TRY_CTX(read_exact_at(fd, block.data, offset),
                fmt::format("read {} @{}+{}", utf8_lossy(expand_home_path(path)), offset, length));
  }
  // Counted only after the read succeeded.
  if (state.actor) state.actor->add_bytes(ActorState::kSourceRead, length);
  block.hash = transfer_digest(state, block.data);
  return block;
}

// One read call, retried on EINTR; returns 0 at end of file, which hash_file uses to stop.
Result<uint64_t> read_some(const std::shared_ptr<ObservedActor>& actor, int fd,
                           std::span<unsigned char> buffer) {
  auto guard = observe_enter_operation(actor, ActorState::kSourceRead);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      if (actor) actor->add_bytes(ActorState::kSourceRead, static_cast<uint64_t>(n));
      return static_cast<uint64_t>(n);
    }
    if (errno != EINTR) return fail_last_os();
  }
}

Result<platform::UniqueFd> open_held_or_confined_file(const WorkerSessionState& state,
                                                      const ConfinedRoot& root,
                                                      const RelativePath& path,
                                                      const HeldKey& key) {
  // A held descriptor is duplicated rather than taken, so it stays in state.held for later
  // requests and the caller owns what it gets.
  VEZ_TRY(std::optional<platform::UniqueFd> held, state.held.duplicate(key));
  if (held) return std::move(*held);
  return open_confined_regular_file(root, path, O_RDONLY);
}

// Needed because hash_descriptor_blocks reads relative to the current offset, which an earlier use
// of a reused descriptor may have moved.
Status rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();
  return {};
}

}  // namespace

namespace content_detail {

Result<PartialPath> partial_path_with_limit(const DestinationTarget& target,
                                            const PartialIdentity& identity) {
  // The root itself may have a partial only when the target is guarded.
  if (target.relative.is_root() && !target.guarded) return fail(std::string(kDescendantRequired));
  VEZ_TRY(uint64_t limit, query_directory_component_limit(*target.root, target.relative));
  VEZ_TRY(auto partial, confined_partial_path(target, identity, limit));
  return PartialPath{std::move(partial.first), std::move(partial.second)};
}

}  // namespace content_detail

HeldFileKey confined_file_key(const DestinationTarget& target, const RelativePath& path) {
  // Keyed by the root's device and inode plus the relative path, so keys for one root compare
  // equal however the root was reached.
  return HeldFileKey::confined(target.root->dev, target.root->ino, path);
}

platform::UniqueFd take_held_descriptor(WorkerSessionState& state, const HeldFileKey& file) {
  return state.held.take(file);
}

Result<platform::UniqueFd> open_local_source_file(std::string_view path) {
  // Refused before c_str, where an embedded NUL would silently cut the path short.
  if (path.find('\0') != std::string_view::npos) {
    return fail("file name contained an unexpected NUL byte", ErrorKind::kInvalidInput);
  }
  std::string c_path(path);
  int raw = platform::retry_eintr([&] {
    // O_NOFOLLOW refuses a final symlink; O_NONBLOCK keeps the open from waiting on a FIFO, and is
    // cleared once the file is known to be regular.
    return ::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (raw < 0) return fail_last_os(fmt::format("open {}", utf8_lossy(path)));
  platform::UniqueFd fd(raw);
  VEZ_TRY(PathStat st, fstat_descriptor(fd.get()));
  if (!st.is_regular()) return fail(fmt::format("{} is not a regular file", utf8_lossy(path)));
  VEZ_TRY(clear_nonblocking_flag(fd.get()));
  return fd;
}

Status check_partial_singly_linked(int fd, std::string_view shown_path) {
  VEZ_TRY(PathStat st, fstat_descriptor(fd));
  // A second link would let the partial's content show up under another name, so only a
  // singly-linked regular file passes.
  if (st.is_regular() && st.nlink == 1) return {};
  return fail(Error(fmt::format("partial {} is not a singly-linked regular file", shown_path),
                    ErrorKind::kChanged));
}

Status check_partial_still_opened(const ConfinedRoot& root, const RelativePath& partial, int fd,
                                  std::string_view shown_path) {
  VEZ_TRY(PathStat opened, fstat_descriptor(fd));
  VEZ_TRY(PathStat at_path, stat_confined_path_entry(root, partial));
  // Both the descriptor and the entry now at the path must be the same singly-linked regular file;
  // a replaced or relinked partial fails with kChanged.
  bool ok = opened.is_regular() && opened.nlink == 1 && at_path.is_regular() &&
            at_path.nlink == 1 && opened.same_object(at_path);
  if (ok) return {};
  return fail(
      Error(fmt::format("partial {} is not the opened singly-linked regular file", shown_path),
            ErrorKind::kChanged));
}

void for_block_stripes(
    uint64_t count, const std::function<void(size_t index, uint64_t first, uint64_t last)>& stripe) {
  if (count == 0) return;
  // Stripes get equal runs of consecutive blocks. Were kBlockStripes 4, count 10 gives per 3 and
  // used 4 ([0,3) [3,6) [6,9) [9,10)); count 5 gives per 2 and only 3 stripes. The index stays
  // below kBlockStripes, so callers size per-stripe arrays by it.
  const uint64_t stripes = std::min<uint64_t>(kBlockStripes, count);
  const uint64_t per = (count + stripes - 1) / stripes;
  const size_t used = static_cast<size_t>((count + per - 1) / per);
  parallel_item_map(
      used,
      [&](size_t i) {
        const uint64_t first = i * per;
        stripe(i, first, std::min(count, first + per));
        return 0;
      },
      BatchPoolKind::kMetadata);
}

Result<std::vector<Digest32>> hash_descriptor_blocks(const std::shared_ptr<ObservedActor>& actor,
                                                     int fd, uint64_t block_size, uint64_t length,
                                                     HashAlgorithm algorithm) {
  // Refused before the offset is read or any buffer is allocated.
  VEZ_TRY(check_hash_block_limits(block_size, length));
  const uint64_t count = hash_block_count(length, block_size);
  // Blocks are read at this offset plus their position; pread leaves the offset unmoved, so
  // parallel stripes never race on it.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return fail_last_os();
  std::vector<Digest32> digests(count);
  // One slot per stripe index, so stripes record failures without locking.
  std::vector<std::optional<Error>> errors(kBlockStripes);
  auto guard = observe_enter_operation(actor, ActorState::kHashing);
  for_block_stripes(count, [&](size_t index, uint64_t first, uint64_t last) {
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(
        block_size, kBlockPieceBytes)));
    for (uint64_t i = first; i < last; ++i) {
      const uint64_t begin = i * block_size;
      const uint64_t want = std::min(block_size, length - begin);
      ContentHasher hasher(algorithm);
      uint64_t have = 0;
      while (have < want) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), want - have));
        ssize_t n = ::pread(fd, buffer.data(), piece, static_cast<off_t>(start + begin + have));
        if (n < 0) {
          // An interrupted read retries the same piece; any other failure stops this stripe only,
          // the others run to their end.
          if (errno == EINTR) continue;
          errors[index] = Error::last_os();
          return;
        }
        if (n == 0) break;  // the file ends here: this block is short, later ones are empty
        if (actor) actor->add_bytes(ActorState::kSourceRead, static_cast<uint64_t>(n));
        hasher.update(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(n)));
        have += static_cast<uint64_t>(n);
      }
      digests[i] = std::move(hasher).finish();
    }
  });
  // The failure of the lowest-numbered failing stripe is returned and all digests are dropped.
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  return digests;
}

Result<resp::Block> read_block(WorkerSessionState& state, const req::ReadBlock& request) {
  return read_range(state, request.path, request.source, request.file_tag, request.offset,
                    request.length);
}

namespace {

// What groups the reads of one directory: the registered root and the
// parent of the relative path, or the parent of a plain path.
std::pair<RegisteredRootId, std::string_view> read_directory_key(const SmallBlockRead& read) {
  auto parent = [](std::string_view path) {
    // A path without "/" has an empty parent, so all such paths group together.
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  if (read.source) return {read.source->root, parent(read.source->relative)};
  // Plain paths share the default root id, keeping them apart from registered reads of the same
  // relative parent.
  return {RegisteredRootId{}, parent(read.path)};
}

}  // namespace

// The files are read grouped by directory, each parent opened once for all
// of its files; the blocks keep the request's order.
resp::SmallBlocks read_small_blocks(WorkerSessionState& state,
                                    const req::ReadSmallBlocks& request) {
  size_t n = request.reads.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // stable_sort keeps request order among reads of one directory.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return read_directory_key(request.reads[a]) < read_directory_key(request.reads[b]);
  });
  std::vector<std::optional<SmallBlockResult>> blocks(n);
  {
    ParentReuseScope parents;
    for (size_t i : order) {
      const auto& item = request.reads[i];
      // Every small read starts at offset 0; a failure becomes that entry's message text instead
      // of failing the whole batch.
      auto block = read_range(state, item.path, item.source, item.file_tag, 0, item.len);
      if (block) {
        blocks[i] = SmallBlock{std::move(block->data), block->hash};
      } else {
        blocks[i] = std::unexpected(block.error().to_string());
      }
    }
  }
  resp::SmallBlocks answer;
  answer.blocks.reserve(n);
  // Every slot is filled, since order visits each index exactly once.
  for (auto& block : blocks) answer.blocks.push_back(std::move(*block));
  return answer;
}

Result<resp::Hashes> hash_blocks(WorkerSessionState& state, const req::HashBlocks& request) {
  VEZ_TRY(check_hash_block_limits(request.block_size, request.length));
  HashAlgorithm algorithm = state.hash_policy.algorithm;
  bool partial = request.file == FileSelector::kPartial;
  // The source side is an explicit registered reference, or any request on a worker with source
  // roots and no destination.
  bool source_side = request.source || (!has_destination(state) && !state.source_roots.empty());
  if (source_side) {
    if (request.guard) return fail("source block hash cannot carry a destination guard");
    if (partial) return fail("source block hash is only valid for the final source file");
    VEZ_TRY(check_source_request(state, request.source));
    // A source-side request without a registered reference falls through to the destination or
    // local path handling below.
    if (request.source) {
      VEZ_TRY(platform::UniqueFd fd, open_source(state, request.path, request.source));
      VEZ_TRY(std::vector<Digest32> digests,
              hash_descriptor_blocks(state.actor, fd.get(), request.block_size, request.length,
                                     algorithm));
      return resp::Hashes{std::move(digests)};
    }
  }
  VEZ_TRY(std::optional<DestinationTarget> target,
          resolve_destination_authority(state, request.path, request.guard));
  platform::UniqueFd fd;
  if (!target) {
    std::string path = expand_home_path(request.path);
    // The partial's local path is derived from the final path and the copy id.
    if (partial) {
      VEZ_TRY(path,
              partial_path_for_destination_text(state, path, partial_identity_of(request.copy_id)));
    }
    HeldKey key{HeldFileKey::local(path), request.file_tag, partial};
    VEZ_TRY(std::optional<platform::UniqueFd> held, state.held.duplicate(key));
    if (held) {
      fd = std::move(*held);
    } else {
      VEZ_TRY(fd, open_local_source_file(path));
    }
    VEZ_TRY(rewind(fd.get()));
    // Checked after opening, so a partial that is still held but has gained a link is refused.
    if (partial) VEZ_TRY(check_partial_singly_linked(fd.get(), utf8_lossy(path)));
  } else if (partial) {
    std::function<Result<platform::UniqueFd>(const PartialPath&)> open =
        [&](const PartialPath& p) -> Result<platform::UniqueFd> {
      HeldKey key{confined_file_key(*target, p.relative), request.file_tag, true};
      VEZ_TRY(platform::UniqueFd opened,
              open_held_or_confined_file(state, *target->root, p.relative, key));
      VEZ_TRY(rewind(opened.get()));
      VEZ_TRY(check_partial_still_opened(*target->root, p.relative, opened.get(),
                                         utf8_lossy(p.display)));
      return opened;
    };
    VEZ_TRY(fd, derive_partial_path(*target, partial_identity_of(request.copy_id), open));
  } else {
    HeldKey key{confined_file_key(*target, target->relative), request.file_tag, false};
    VEZ_TRY(fd, open_held_or_confined_file(state, *target->root, target->relative, key));
    VEZ_TRY(rewind(fd.get()));
  }
  VEZ_TRY(
      std::vector<Digest32> digests,
      hash_descriptor_blocks(state.actor, fd.get(), request.block_size, request.length, algorithm));
  return resp::Hashes{std::move(digests)};
}

Result<resp::FileHash> hash_file(WorkerSessionState& state, const req::HashFile& request) {
  // Unlike hash_blocks, a guard here selects the guarded destination instead of a derived target,
  // and the descriptor is always freshly opened so sequential reads start at 0.
  bool source_side = request.source || (!has_destination(state) && !state.source_roots.empty());
  platform::UniqueFd fd;
  if (source_side) {
    if (request.guard) return fail("source file hash cannot carry a destination guard");
    VEZ_TRY(check_source_request(state, request.source));
    VEZ_TRY(fd, open_source(state, request.path, request.source));
  } else if (request.guard) {
    VEZ_TRY(GuardedPath guarded,
            check_guarded_path(request.path, *request.guard, state.granted_root));
    VEZ_TRY(fd, open_confined_regular_file(*guarded.root, guarded.relative, O_RDONLY));
  } else if (!has_destination(state)) {
    VEZ_TRY(fd, open_local_source_file(expand_home_path(request.path)));
  } else {
    // A destination worker takes an unguarded path as relative to its destination root.
    VEZ_TRY(RelativePath relative, parse_relative_path(request.path));
    VEZ_TRY(fd, open_confined_regular_file(*state.destination_root, relative, O_RDONLY));
  }
  ContentHasher hasher(state.hash_policy.algorithm);
  std::vector<unsigned char> buffer(kFileHashChunk);
  uint64_t size = 0;
  // The size is the byte count actually read, not a stat size, so it matches what was hashed; the
  // hashing state covers only the update, not the read.
  for (;;) {
    VEZ_TRY(uint64_t n, read_some(state.actor, fd.get(), buffer));
    if (n == 0) break;
    auto guard = observe_enter_operation(state.actor, ActorState::kHashing);
    hasher.update(std::span<const unsigned char>(buffer.data(), n));
    size += n;
  }
  return resp::FileHash{size, std::move(hasher).finish()};
}

Result<resp::Block> handle(WorkerSessionState& state, const req::ReadBlock& request) {
  return read_block(state, request);
}

Result<resp::SmallBlocks> handle(WorkerSessionState& state, const req::ReadSmallBlocks& request) {
  uint64_t total = 0;
  // The batch total is held to the same limit as one ReadBlock before any file is read.
  for (const auto& read : request.reads) total += read.len;
  if (total > kMaxReadLength) {
    return fail(
        fmt::format("small-file batch requests {} bytes, exceeding the {}-byte protocol limit",
                    total, kMaxReadLength));
  }
  return read_small_blocks(state, request);
}

Result<resp::Hashes> handle(WorkerSessionState& state, const req::HashBlocks& request) {
  return hash_blocks(state, request);
}

Result<resp::FileHash> handle(WorkerSessionState& state, const req::HashFile& request) {
  return hash_file(state, request);
}

}  // namespace vez
