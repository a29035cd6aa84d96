// Confined roots and path inspection.
//
// A root is a directory held open as a descriptor (ConfinedRoot). Every
// object beneath it is named by a RelativePath; an operation walks to the
// parent one component at a time with search-only, no-follow opens and then
// makes exactly one system call on (parent descriptor, final component). A
// symbolic link anywhere on the way, the final component included, is never
// followed, and a directory swapped for a link during the walk makes the
// walk fail instead of leaving the root.
//
// Every call that names an object beneath a directory is repeated while it
// fails with EINTR; no other failure is retried. Errors keep the
// operating-system error as their innermost cause under context messages
// that show paths by their display text. Operations that need an object
// below the root refuse the root with "operation requires a descendant
// path" before any system call.
//
// All operations may run on many threads at once on one ConfinedRoot: they
// only read its fields and use its descriptor as the base of *at calls. The
// root's descriptor is never closed by an operation; descriptors an
// operation opens are closed before it returns, except those it returns.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "platform/unique_fd.h"

namespace vez {

// What a stat of one object yields. `mode` holds the type and permission
// bits; there is no access time, birth time or flag field.
struct PathStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  uint64_t rdev = 0;
  uint32_t mode = 0;
  uint32_t mtime_nsec = 0;
  uint32_t ctime_nsec = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;

  uint32_t type() const { return mode & S_IFMT; }
  bool is_regular() const { return type() == S_IFREG; }
  bool is_directory() const { return type() == S_IFDIR; }
  bool is_symlink() const { return type() == S_IFLNK; }
  // Same device and inode.
  bool same_object(const PathStat& other) const { return dev == other.dev && ino == other.ino; }
  // Same device, inode and file type.
  bool same_identity(const PathStat& other) const {
    return same_object(other) && type() == other.type();
  }
  friend bool operator==(const PathStat&, const PathStat&) = default;
};

// Converts a stat result, refusing nanosecond values that do not fit 32
// bits: "negative mtime nanoseconds", "negative ctime nanoseconds" (mtime
// tested first).
Result<PathStat> path_stat_from_stat(const struct stat& st);
// Same, keeping the low 32 bits of the nanosecond values.
PathStat path_stat_from_stat_unchecked(const struct stat& st);

// An open root directory with the device and inode it had when opened.
// Dropping the root closes its descriptor. A renamed or replaced root keeps
// being served through the descriptor opened first; check_confined_root_
// identity is the explicit re-check by path.
struct ConfinedRoot {
  uint64_t dev = 0;
  uint64_t ino = 0;
  platform::UniqueFd fd;

  int get() const { return fd.get(); }
};

// The parent directory of a path and its final component. The descriptor
// is either the root's own (borrowed) or an owned one, closed on drop.
class ConfinedParent {
 public:
  ConfinedParent(int borrowed, std::string name) : fd_(borrowed), name_(std::move(name)) {}
  ConfinedParent(platform::UniqueFd owned, std::string name)
      : fd_(owned.get()), owned_(std::move(owned)), name_(std::move(name)) {}

  int fd() const { return fd_; }
  // The final component, NUL-free, usable as a C string.
  const char* name() const { return name_.c_str(); }
  const std::string& name_bytes() const { return name_; }

 private:
  int fd_;
  platform::UniqueFd owned_;
  std::string name_;
};

// ---- Parent reuse ----

// While a ParentReuseScope is alive on a thread, every walk of that thread
// to a parent directory beneath a root (resolve_confined_parent, and so the
// operations here, in rooted_change.h and in publish.h, and the component
// limit query) opens that parent once and lends the same descriptor to the
// later operations of the scope instead of walking again. A scope is meant
// for one request's run of file operations that creates, renames and
// removes no directory: a directory renamed or replaced during the scope
// keeps being reached through the descriptor opened first, as it is for one
// operation between its walk and its call. At most 16 parents are held;
// a lent descriptor stays open until the scope ends, and parents beyond
// the 16th are walked per operation as without a scope, so callers that
// touch many directories do best visiting them grouped by directory.
// Scopes nest (the innermost serves);
// dropping a scope closes its descriptors. A scope belongs to the thread
// that made it.
class ParentReuseScope {
 public:
  ParentReuseScope();
  ~ParentReuseScope();
  ParentReuseScope(const ParentReuseScope&) = delete;
  ParentReuseScope& operator=(const ParentReuseScope&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Roots ----

// Opens `host_path` (symbolic links in it resolved as usual) as a directory
// and validates it with stat_confined_root. Failures: "file name contained
// an unexpected NUL byte" or the OS error under "open confined root {}";
// validation failures under "validate confined root {}" (the host path,
// invalid UTF-8 replaced).
Result<ConfinedRoot> open_confined_root(std::string_view host_path);
// Takes ownership of `fd` (closed on failure): fstat under "stat confined
// root descriptor"; "confined root descriptor is not a directory".
Result<ConfinedRoot> stat_confined_root(platform::UniqueFd fd);
// Opens the root again and checks its device and inode: "confined root {}
// changed identity (expected {}:{}, found {}:{})".
Result<ConfinedRoot> check_confined_root_identity(std::string_view host_path, uint64_t dev,
                                                  uint64_t ino);
// The same check for a root held open: whether `host_path` (symbolic
// links in it resolved as usual) still names the directory of `dev` and
// `ino`, asked with one stat and no open. The same failures and texts as
// check_confined_root_identity ("open confined root {}" for a look-up that
// fails or finds no directory).
Status check_confined_root_path(std::string_view host_path, uint64_t dev, uint64_t ino);

// ---- Walks ----

// The parent of `path` (not the root). A one-component path borrows the
// root's descriptor; a longer one opens the chain, failures under "resolve
// confined parent for {}".
Result<ConfinedParent> resolve_confined_parent(const ConfinedRoot& root, const RelativePath& path);
// The parent of `second`, sharing `first_parent`'s descriptor (borrowed)
// when both paths have the same parent.
Result<ConfinedParent> resolve_second_confined_parent(const ConfinedRoot& root,
                                                      const RelativePath& first,
                                                      const ConfinedParent& first_parent,
                                                      const RelativePath& second);
// Opens one directory component beneath `dir_fd` for search only, never
// following a link. A symbolic link fails with ELOOP, a non-directory with
// ENOTDIR; the plain OS error.
Result<platform::UniqueFd> open_directory_component(int dir_fd, const char* name);
// Opens `components` one by one beneath `dir_fd` (an empty list duplicates
// `dir_fd`). The first failure is returned as the plain OS error.
Result<platform::UniqueFd> open_directory_chain(int dir_fd,
                                                std::span<const std::string> components);
// openat(parent, final component, flags, mode): the plain OS error, or the
// resolution error (callers add their context).
Result<platform::UniqueFd> open_confined_beneath(const ConfinedRoot& root, const RelativePath& path,
                                                 int flags, mode_t mode);
// Opens as many of `components` as exist as real directories, from the
// root down; the first that cannot be opened ends the walk silently.
// Returns the deepest directory reached and how many components were
// opened. Failure only to duplicate the root: "duplicate root fd".
struct DeepestDirectory {
  platform::UniqueFd fd;
  size_t opened = 0;
};
Result<DeepestDirectory> open_deepest_existing_directory(const ConfinedRoot& root,
                                                         std::span<const std::string> components);

// ---- Inspection ----

// Stat without following a link. The root path stats the root descriptor
// (the plain OS error); any other path fails under "stat confined path {}".
Result<PathStat> stat_confined_path_entry(const ConfinedRoot& root, const RelativePath& path);
// Like stat_confined_path_entry, but a missing final component is nullopt.
// A missing directory on the way is an error.
Result<std::optional<PathStat>> stat_confined_path(const ConfinedRoot& root,
                                                   const RelativePath& path);
// Stat of one entry name beneath an open directory; the name is checked
// with validate_directory_entry_name; failure under "stat confined
// directory entry".
Result<PathStat> stat_confined_directory_entry(int dir_fd, std::string_view name);
// fstatat(dir, name, AT_SYMLINK_NOFOLLOW): the plain OS error.
Result<PathStat> stat_entry_at(int dir_fd, const char* name);
// A search-only descriptor of the directory at `path` (the root path
// duplicates the root's). Failure under "open confined directory {}".
Result<platform::UniqueFd> open_confined_directory(const ConfinedRoot& root,
                                                   const RelativePath& path);
// As open_confined_directory, then device, inode and type must equal
// `expected`: "confined directory changed identity".
Result<platform::UniqueFd> open_confined_directory_checked(const ConfinedRoot& root,
                                                           const RelativePath& path,
                                                           const PathStat& expected);
// Opens the child directory `name` of `dir_fd` and checks its identity:
// "open confined child directory" on open failure, "confined child
// directory changed identity" on a mismatch.
Result<platform::UniqueFd> open_confined_child_dir(int dir_fd, std::string_view name,
                                                   const PathStat& expected);
// Lists a directory held by a (possibly search-only) descriptor. Needs read
// permission: "open readable confined directory" / "read confined
// directory".
Result<std::vector<std::string>> open_readable_confined_directory(int dir_fd);
// open_confined_directory + open_readable_confined_directory; a listing
// failure further under "read confined directory {}".
Result<std::vector<std::string>> read_confined_directory(const ConfinedRoot& root,
                                                         const RelativePath& path);
// Takes ownership of a readable directory descriptor and returns its entry
// names ("." and ".." skipped) in file-system order.
Result<std::vector<std::string>> read_directory_names_fd(platform::UniqueFd fd);
// Refuses a symbolic-link target that holds a NUL byte (no link can hold
// one): "symlink target contains NUL: nul byte found in provided data".
Status check_symlink_target(std::string_view target);
// The target of the symbolic link at `path`: "read confined symlink {}".
Result<std::string> read_confined_symlink(const ConfinedRoot& root, const RelativePath& path);
// The target of the link `name` beneath `dir_fd`, exactly (no terminator):
// "read confined directory-entry symlink" on failure, "confined symlink
// target exceeds size limit" for a target of 1 MiB or more.
Result<std::string> read_directory_entry_symlink(int dir_fd, std::string_view name);
// A handle on the object at `path` (the root path: the root itself) that
// needs neither read nor write permission and serves fstat and the
// metadata calls of platform/fs.h. A symbolic link is refused with ELOOP.
// Failure under "open confined metadata handle {}".
Result<platform::UniqueFd> open_confined_metadata_handle(const ConfinedRoot& root,
                                                         const RelativePath& path);
// The largest file-name length accepted by the file system that holds the
// nearest existing ancestor of `path`'s parent, cached per device for the
// process (at most 1024 devices). Fails for the root path, or under "query
// confined directory component limit".
Result<uint64_t> query_directory_component_limit(const ConfinedRoot& root,
                                                 const RelativePath& path);

// ---- Plain descriptor calls (repeated on EINTR; the plain OS error) ----

// fstat of `fd`, nanoseconds kept as their low 32 bits.
Result<PathStat> fstat_descriptor(int fd);

Status rename_swap_at(int from_dir, const char* from, int to_dir, const char* to);
Status unlink_entry_at(int dir_fd, const char* name);
Result<platform::UniqueFd> open_at_path(int dir_fd, const char* name, int flags, mode_t mode);
// Access and modification times of an open file set to now.
Status touch_descriptor_times(int fd);
// fchmodat(dir, name, 0600) on a non-link.
Status set_private_file_mode_at(int dir_fd, const char* name);

// The message of every operation that needs an object below the root.
inline constexpr std::string_view kDescendantRequired = "operation requires a descendant path";

}  // namespace vez
