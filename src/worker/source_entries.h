// Entries of the source side: turning what a stat finds into the wire's
// Entry record, noticing when a pinned source object was exchanged, the
// file-system hint of a registered root, and writing a whole buffer at the
// start of a file.
//
// An Entry's kind comes from the file-type bits; only a regular file
// reports its size, only a symbolic link its target. A link's target is
// read with a second look-up afterwards, so a link swapped between the stat
// and the read is noticed ("symlink changed while reading its target").
//
// Every function works on descriptors its caller owns or shares and keeps
// no state; any thread may call them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "observe/observations.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"
#include "wire/records.h"
#include "worker/worker_state.h"

namespace vez {

// The Entry of a status record; `link` is used only for a symbolic link.
Entry entry_from_path_stat(std::string path, const PathStat& stat, std::optional<std::string> link);

// For a path beneath a root; a link's target is read beneath the root and
// the path looked up again.
Result<Entry> entry_from_confined_stat(const ConfinedRoot& root, const RelativePath& path,
                                       std::string path_text, const PathStat& stat);
// For a name beneath a directory descriptor.
Result<Entry> entry_from_directory_stat(int dir_fd, std::string_view name, std::string path_text,
                                        const PathStat& stat);
// For a plain local path; a link whose target cannot be read keeps `link`
// absent. No re-check.
Entry entry_from_host_stat(std::string_view path, const struct stat& st);
// lstat of a plain path, then entry_from_host_stat. "file name contained an
// unexpected NUL byte"; the OS error as it is.
Result<Entry> lstat_local_path(std::string_view path);

// Nothing when device, inode and file type equal the pinned identity, else
// "registered source leaf changed identity (expected {}:{} type {}, found
// {}:{} type {})" (types in octal with "0o").
Status registered_leaf_identity_error(const SourceLeafIdentity& expected, const PathStat& found);

// The Entry of a possibly pinned leaf: without a pinned identity as
// entry_from_confined_stat; otherwise the identity must match, and a link
// reports its pinned target without reading it again.
Result<Entry> recheck_registered_source_leaf(const ConfinedRoot& root, const RelativePath& path,
                                             std::string path_text, const PathStat& stat,
                                             const std::optional<SourceLeafIdentity>& expected);

// The last parent directory opened by inspect_confined_entry, reused while
// consecutive paths share it. One cache per run of inspections (per thread).
struct ParentDirectoryCache {
  const ConfinedRoot* root = nullptr;
  std::string parent;
  platform::UniqueFd fd;
};

// The Entry of a path text beneath `root` (empty path: the root), or
// nullopt when it is absolute, missing or cannot be inspected. Never fails.
std::optional<Entry> inspect_confined_entry(const ConfinedRoot& root, ParentDirectoryCache& cache,
                                            std::string_view path);

// Opens the target's file read-only and proves it is the pinned object
// (when one is pinned): "registered source leaf identity and retained object
// disagree", the identity error, or the open's error.
Result<platform::UniqueFd> open_registered_source_file(const SourceTarget& target);

// The file system holding `fd`, or nullopt when it cannot be told.
std::optional<FilesystemHint> filesystem_hint(int fd);

// Writes all of `bytes` from offset 0 with positional writes, accounted as
// destination_write. "failed to write whole buffer" for a write of 0 bytes;
// the OS error otherwise.
Status write_all_at_start(const std::shared_ptr<ObservedActor>& actor, int fd,
                          std::span<const unsigned char> bytes);

// Writes all of `bytes` at `offset` (positional writes of at most
// kWritePieceBytes, EINTR repeated; "failed to write whole buffer" for a
// write of 0 bytes). The piece size is kept modest on purpose: the kernel
// sizes new page-cache folios after the write, and writing a fresh file in
// pieces of several MiB cost two to four times the system time of 256 KiB
// pieces (measured on ext4, Linux 6.18), for no fewer bytes copied.
inline constexpr size_t kWritePieceBytes = 262'144;
Status write_all_at(int fd, std::span<const unsigned char> bytes, uint64_t offset);
// Reads exactly bytes.size() bytes at `offset`; "failed to fill whole
// buffer" when the file ends first.
Status read_exact_at(int fd, std::span<unsigned char> bytes, uint64_t offset);

}  // namespace vez
