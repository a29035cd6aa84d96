// Reading file content for a client: ranges of a file (ReadBlock), whole
// small files in one batch (ReadSmallBlocks), one digest per fixed-size
// block (HashBlocks) and one digest of a whole file (HashFile), on the
// source side from registered roots, and on the destination side from the
// destination root (block digests of an existing file or a partial file).
//
// Range reads go through the session's held descriptors, so the many
// ranges of one file open it once; positional reads never move a shared
// file position. Block hashing rewinds and reads sequentially. Every read
// is accounted as source_read and every digest as hashing.
//
// Also here: the partial-file checks and the derivation of a target's
// partial path that the writing requests share.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsops/partial_names.h"
#include "platform/unique_fd.h"
#include "wire/messages.h"
#include "worker/destination_root.h"
#include "worker/worker_state.h"

namespace vez {

Result<resp::Block> read_block(WorkerSessionState& state, const req::ReadBlock& request);
// Each item as a ReadBlock at offset 0; a failing item answers its error
// text. The 64 MiB limit of the whole batch is its handler's.
resp::SmallBlocks read_small_blocks(WorkerSessionState& state, const req::ReadSmallBlocks& request);
Result<resp::Hashes> hash_blocks(WorkerSessionState& state, const req::HashBlocks& request);
Result<resp::FileHash> hash_file(WorkerSessionState& state, const req::HashFile& request);

// One digest per block of `block_size` over `length` bytes from the
// descriptor's position on (positional reads; the position is left where it
// was); a file that ends early gives the digest of its last short block and
// the digest of empty input for every block after it. Stretches of blocks
// are read and hashed on several threads at once (for_block_stripes).
// "hash block size or response count is outside protocol limits"; a read
// error is the first failing stretch's.
Result<std::vector<Digest32>> hash_descriptor_blocks(const std::shared_ptr<ObservedActor>& actor,
                                                     int fd, uint64_t block_size, uint64_t length,
                                                     HashAlgorithm algorithm);

// Block work that reads, hashes and maybe writes whole blocks runs on up to
// this many threads, each on a contiguous stretch of blocks and through a
// buffer of at most kBlockPieceBytes (a block is streamed through it).
inline constexpr size_t kBlockStripes = 4;
inline constexpr size_t kBlockPieceBytes = 262'144;

// Cuts blocks [0, count) into at most kBlockStripes contiguous stretches
// and runs `stripe(index, first, last)` for each: on the metadata worker
// pool, or on the calling thread when there is one stretch or the caller is
// a pool thread. Returns when every stretch is done; `stripe` must not throw
// and may touch only what is its own (stretch `index`'s slots).
void for_block_stripes(uint64_t count,
                       const std::function<void(size_t index, uint64_t first, uint64_t last)>& stripe);

// A plain local path opened for reading, never through a final link: "file
// name contained an unexpected NUL byte", "open {}", "{} is not a regular
// file".
Result<platform::UniqueFd> open_local_source_file(std::string_view path);

// "partial {} is not a singly-linked regular file".
Status check_partial_singly_linked(int fd, std::string_view shown_path);
// The partial's path must name the descriptor's object, and both must be
// singly-linked regular files: "partial {} is not the opened singly-linked
// regular file".
Status check_partial_still_opened(const ConfinedRoot& root, const RelativePath& partial, int fd,
                                  std::string_view shown_path);

// The held-file key of a path beneath a target's root.
HeldFileKey confined_file_key(const DestinationTarget& target, const RelativePath& path);
// Removes every held descriptor of `file`; returns the last one.
platform::UniqueFd take_held_descriptor(WorkerSessionState& state, const HeldFileKey& file);

// A partial path beneath a target's root and its display text.
struct PartialPath {
  RelativePath relative;
  std::string display;
};
// Runs `op` on the target's partial path (name rule of partial_names.h
// with the directory's name limit); after ENAMETOOLONG on an unguarded
// target the name is derived once more and `op` retried when it changed.
// The root path is refused ("operation requires a descendant path") unless
// the target is guarded.
template <class T>
Result<T> derive_partial_path(const DestinationTarget& target, const PartialIdentity& identity,
                              const std::function<Result<T>(const PartialPath&)>& op);

// ---------------------------------------------------------------------------

namespace content_detail {
Result<PartialPath> partial_path_with_limit(const DestinationTarget& target,
                                            const PartialIdentity& identity);
}  // namespace content_detail

template <class T>
Result<T> derive_partial_path(const DestinationTarget& target, const PartialIdentity& identity,
                              const std::function<Result<T>(const PartialPath&)>& op) {
  VEZ_TRY(PartialPath first, content_detail::partial_path_with_limit(target, identity));
  Result<T> result = op(first);
  if (result || target.guarded || result.error().os_code() != ENAMETOOLONG) return result;
  auto second = content_detail::partial_path_with_limit(target, identity);
  if (!second || second->relative == first.relative) return result;
  return op(*second);
}

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
Result<resp::Block> handle(WorkerSessionState& state, const req::ReadBlock& request);
// Refuses a batch of more than the protocol's read limit in all: "small-file
// batch requests {n} bytes, exceeding the {limit}-byte protocol limit".
Result<resp::SmallBlocks> handle(WorkerSessionState& state, const req::ReadSmallBlocks& request);
Result<resp::Hashes> handle(WorkerSessionState& state, const req::HashBlocks& request);
Result<resp::FileHash> handle(WorkerSessionState& state, const req::HashFile& request);

}  // namespace vez
