/*
 * Builds wire Entry records from stat results in three settings: a path beneath a confined root, a
 * name beneath a directory descriptor, or a plain host path. It also checks pinned source leaves
 * against their recorded device, inode and file type. The confined builders read a symlink's
 * target and then stat the entry again, failing with kChanged when the identity moved.
 * inspect_confined_entry adds a caller-owned ParentDirectoryCache over them, so consecutive paths
 * in one parent reuse one open directory descriptor. The file also opens registered source files
 * with proof that they are the retained object, derives a filesystem hint, and runs full-buffer
 * positional reads and writes through one shared loop.
 */
#include "worker/source_entries.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "fsops/hashing.h"
#include "fsops/rooted_change.h"
#include "platform/fault_points.h"
#include "platform/fs.h"

namespace vez {
namespace {

// Upper bound on the bytes asked of a single pread in read_exact_at; longer spans are split into
// several calls by transfer_all_at.
constexpr size_t kMaxIoChunk = 2'147'483'647;

EntryKind kind_of(uint32_t mode) { return entry_kind_from_mode(mode); }

Error symlink_changed() {
  return Error("symlink changed while reading its target", ErrorKind::kChanged);
}

// Renders the type bits in octal with a 0o prefix, e.g. S_IFREG (0100000) becomes "0o100000".
std::string octal_type(uint32_t type) { return fmt::format("0o{:o}", type); }

}  // namespace

// Copies the stat fields as they are, except two: size is forced to 0 for anything but a regular
// file, and a target passed for a non-symlink is dropped.
Entry entry_from_path_stat(std::string path, const PathStat& stat,
                           std::optional<std::string> link) {
  Entry e;
  e.path = std::move(path);
  e.kind = kind_of(stat.mode);
  e.size = e.kind == EntryKind::kFile ? stat.size : 0;
  e.mtime = stat.mtime;
  e.mtime_nsec = stat.mtime_nsec;
  e.mode = stat.mode;
  e.uid = stat.uid;
  e.gid = stat.gid;
  e.rdev = stat.rdev;
  e.dev = stat.dev;
  e.ino = stat.ino;
  e.ctime = stat.ctime;
  e.ctime_nsec = stat.ctime_nsec;
  if (e.kind == EntryKind::kSymlink) e.link = std::move(link);
  return e;
}

// A non-symlink is built directly with no re-check. For a symlink the target is read first and the
// entry is stat'ed again afterwards. If the second stat's identity differs, the target may belong
// to a replacement link, so the call fails with kChanged. The Entry keeps the first stat.
Result<Entry> entry_from_confined_stat(const ConfinedRoot& root, const RelativePath& path,
                                       std::string path_text, const PathStat& stat) {
  if (!stat.is_symlink()) return entry_from_path_stat(std::move(path_text), stat, std::nullopt);
  VEZ_TRY(std::string target, read_confined_symlink(root, path));
  VEZ_TRY(PathStat again, stat_confined_path_entry(root, path));
  if (!again.same_identity(stat)) return fail(symlink_changed());
  return entry_from_path_stat(std::move(path_text), stat, std::move(target));
}

// Same read-then-restat order as entry_from_confined_stat, but the entry is addressed by a name
// inside an already open directory descriptor.
Result<Entry> entry_from_directory_stat(int dir_fd, std::string_view name, std::string path_text,
                                        const PathStat& stat) {
  if (!stat.is_symlink()) return entry_from_path_stat(std::move(path_text), stat, std::nullopt);
  VEZ_TRY(std::string target, read_directory_entry_symlink(dir_fd, name));
  VEZ_TRY(PathStat again, stat_confined_directory_entry(dir_fd, name));
  if (!again.same_identity(stat)) return fail(symlink_changed());
  return entry_from_path_stat(std::move(path_text), stat, std::move(target));
}

Entry entry_from_host_stat(std::string_view path, const struct stat& st) {
  PathStat stat = path_stat_from_stat_unchecked(st);
  std::optional<std::string> link;
  // readlink needs a C string, so a path with an embedded NUL is not read and the Entry has no
  // link.
  if (stat.is_symlink() && path.find('\0') == std::string_view::npos) {
    std::string c_path(path);
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(c_path.c_str(), buffer.data(), buffer.size());
    // A result that fills the whole buffer may be truncated, so only a strictly shorter read is
    // kept. A failed or full read leaves link absent instead of failing.
    if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      link = std::move(buffer);
    }
  }
  return entry_from_path_stat(std::string(path), stat, std::move(link));
}

Result<Entry> lstat_local_path(std::string_view path) {
  // A NUL would silently cut the C string handed to lstat and stat a different path, so such input
  // is refused up front.
  if (path.find('\0') != std::string_view::npos) {
    return fail("file name contained an unexpected NUL byte", ErrorKind::kInvalidInput);
  }
  struct stat st;
  int r;
  // Paths strictly shorter than the stack buffer leave room for the terminator there. Longer ones
  // are copied to a heap string.
  if (path.size() < 384) {
    char buffer[384];
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    r = ::lstat(buffer, &st);
  } else {
    std::string heap(path);
    r = ::lstat(heap.c_str(), &st);
  }
  if (r != 0) return fail_last_os();
  return entry_from_host_stat(path, st);
}

// Only device, inode and the S_IFMT bits of file_type are compared, so permission bits in the
// pinned file_type never cause a mismatch. Symlink targets are not compared here.
Status registered_leaf_identity_error(const SourceLeafIdentity& expected, const PathStat& found) {
  if (found.dev == expected.dev && found.ino == expected.ino &&
      found.type() == (expected.file_type & S_IFMT)) {
    return {};
  }
  return fail(Error(fmt::format("registered source leaf changed identity (expected {}:{} type {}, "
                                "found {}:{} type {})",
                                expected.dev, expected.ino, octal_type(expected.file_type),
                                found.dev, found.ino, octal_type(found.type())),
                    ErrorKind::kChanged));
}

Result<Entry> recheck_registered_source_leaf(const ConfinedRoot& root, const RelativePath& path,
                                             std::string path_text, const PathStat& stat,
                                             const std::optional<SourceLeafIdentity>& expected) {
  if (!expected) return entry_from_confined_stat(root, path, std::move(path_text), stat);
  VEZ_TRY(registered_leaf_identity_error(*expected, stat));
  // A pinned symlink reports the target recorded at registration instead of reading the link
  // again; a pinned link without a recorded target is an error.
  if (stat.is_symlink()) {
    if (!expected->symlink_target)
      return fail("registered source symlink is missing its pinned target");
    return entry_from_path_stat(std::move(path_text), stat, expected->symlink_target);
  }
  if (expected->symlink_target)
    return fail("registered non-symlink source carries a symlink target");
  return entry_from_confined_stat(root, path, std::move(path_text), stat);
}

// Every failure collapses into nullopt and the Entry's path text is left empty. A path without a
// slash is resolved from the root and clears the cache. Otherwise the text before the last slash
// is opened once as the parent, kept in the cache, and only the final name is stat'ed through it.
std::optional<Entry> inspect_confined_entry(const ConfinedRoot& root, ParentDirectoryCache& cache,
                                            std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    cache = ParentDirectoryCache{};
    auto rel = parse_relative_path(path);
    if (!rel) return std::nullopt;
    auto stat = stat_confined_path_entry(root, *rel);
    if (!stat) return std::nullopt;
    auto entry = entry_from_confined_stat(root, *rel, std::string(), *stat);
    if (!entry) return std::nullopt;
    return std::move(*entry);
  }
  std::string_view parent = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  // Reuse needs the same root object by address, identical parent text and a valid descriptor. For
  // example, "a/b" then "a/c" reuse the descriptor for "a", while a following "d/e" reopens.
  if (cache.root != &root || cache.parent != parent || !cache.fd.valid()) {
    cache = ParentDirectoryCache{};
    auto rel = parse_relative_path(parent);
    if (!rel) return std::nullopt;
    auto fd = open_confined_directory(root, *rel);
    if (!fd) return std::nullopt;
    cache.root = &root;
    cache.parent = std::string(parent);
    cache.fd = std::move(*fd);
  }
  auto stat = stat_confined_directory_entry(cache.fd.get(), name);
  if (!stat) return std::nullopt;
  auto entry = entry_from_directory_stat(cache.fd.get(), name, std::string(), *stat);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// The file is opened through its confined path first. A pinned identity and a retained leaf
// descriptor must be both present or both absent. When present, the retained descriptor and the
// freshly opened one are each fstat'ed and must match the pinned identity, which ties the path's
// current file to the pinned object.
Result<platform::UniqueFd> open_registered_source_file(const SourceTarget& target) {
  VEZ_TRY(platform::UniqueFd fd,
          open_confined_regular_file(*target.root, target.relative, O_RDONLY));
  bool has_leaf = target.leaf && target.leaf->valid();
  if (!target.expected_leaf || !has_leaf) {
    if (!target.expected_leaf && !has_leaf) return fd;
    return fail("registered source leaf identity and retained object disagree",
                ErrorKind::kChanged);
  }
  auto fstat_checked = [](int raw) -> Result<PathStat> {
    struct stat st;
    if (::fstat(raw, &st) != 0) return fail_last_os();
    return path_stat_from_stat(st);
  };
  VEZ_TRY(PathStat opened, fstat_checked(fd.get()));
  VEZ_TRY(PathStat pinned, fstat_checked(target.leaf->get()));
  VEZ_TRY(registered_leaf_identity_error(*target.expected_leaf, pinned));
  VEZ_TRY(registered_leaf_identity_error(*target.expected_leaf, opened));
  return fd;
}

// fstatfs is retried on EINTR, and an fsid of all zero bytes yields nullopt. The identity is the
// BLAKE3 hex digest of the filesystem type name followed by the fsid bytes. The device number
// comes from a separate fstat.
std::optional<FilesystemHint> filesystem_hint(int fd) {
  struct statfs fs;
  int r;
  do {
    r = ::fstatfs(fd, &fs);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  unsigned char id[8];
  // Guarantees the memcpy copies exactly the whole fsid and nothing beyond it.
  static_assert(sizeof(fs.f_fsid) == sizeof(id));
  std::memcpy(id, &fs.f_fsid, sizeof(id));
  bool zero = true;
  for (unsigned char b : id) zero = zero && b == 0;
  if (zero) return std::nullopt;
  std::string kind(platform::filesystem_type_name(static_cast<uint64_t>(fs.f_type)));
  ContentHasher hasher(HashAlgorithm::kBlake3);
  hasher.update(kind);
  hasher.update(std::span<const unsigned char>(id, sizeof(id)));
  DigestInput identity = digest_to_hex(HashAlgorithm::kBlake3, std::move(hasher).finish());
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FilesystemHint{std::move(identity.value), std::move(kind),
                        static_cast<uint64_t>(st.st_dev)};
}

namespace {

// Positional transfers of a whole span, at most `most` bytes per call, EINTR
// repeated; a call that moves nothing ends with `short_error`.
template <class Span, class Call>
Status transfer_all_at(Span bytes, uint64_t offset, size_t most, Call&& call,
                       ErrorKind short_kind, std::string_view short_error) {
  // done advances by each call's actual count, so a short transfer resumes at offset + done. EINTR
  // retries the same chunk without advancing. A zero return ends with the given error kind instead
  // of looping forever.
  size_t done = 0;
  while (done < bytes.size()) {
    // E.g. a 600 KiB write with 256 KiB pieces goes out as calls of 256, 256 and 88 KiB.
    size_t chunk = std::min(bytes.size() - done, most);
    ssize_t n = call(bytes.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) return fail(Error::io(short_kind, std::string(short_error)));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all_at(int fd, std::span<const unsigned char> bytes, uint64_t offset) {
  return transfer_all_at(
      bytes, offset, kWritePieceBytes,
      [&](const unsigned char* p, size_t n, off_t at) -> ssize_t {
        // An injected write fault returns -1 like a failed pwrite and takes the same error path.
        if (platform::injected_fault(platform::FsCall::kWrite)) return -1;
        return ::pwrite(fd, p, n, at);
      },
      ErrorKind::kWriteZero, "failed to write whole buffer");
}

Status read_exact_at(int fd, std::span<unsigned char> bytes, uint64_t offset) {
  return transfer_all_at(
      bytes, offset, kMaxIoChunk,
      [&](unsigned char* p, size_t n, off_t at) { return ::pread(fd, p, n, at); },
      ErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

Status write_all_at_start(const std::shared_ptr<ObservedActor>& actor, int fd,
                          std::span<const unsigned char> bytes) {
  // The guard is held for the rest of the call. Bytes are added to the actor only after the whole
  // buffer was written, so a failed write adds nothing.
  auto guard = observe_enter_operation(actor, ActorState::kDestinationWrite);
  VEZ_TRY(write_all_at(fd, bytes, 0));
  if (actor) actor->add_bytes(ActorState::kDestinationWrite, bytes.size());
  return {};
}

}  // namespace vez
