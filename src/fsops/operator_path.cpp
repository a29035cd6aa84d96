// The resolver keeps a stack of open directories instead of a path text:
// ".." pops a descriptor rather than trimming text, a link's target is
// spliced into the queue of pending components, and every object opened is
// compared by device, inode and type with the lookup made just before, so
// a concurrent rename or swap is detected instead of silently followed.
#include "fsops/operator_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/text.h"
#include "fsops/path_text.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

using platform::retry_eintr;

// Search-only directory opens that never follow a final link; every directory step of the walk
// uses them.
constexpr int kSearchFlags = platform::kOpenSearch | O_NOFOLLOW | O_CLOEXEC;
// Largest buffer tried for a link target; read_link_growing starts at 256 and doubles up to this
// size.
constexpr size_t kLinkTargetBuffer = 2048;

// One open directory of the walk. display is its path text relative to the base, or nullopt once
// the walk has climbed above the base. name is the component that opened it, nullopt for the base
// or a restarted root. stat is its identity from the lookup.
struct Cursor {
  platform::UniqueFd fd;
  std::optional<std::string> display;
  std::optional<std::string> name;
  PathStat stat;
};

std::string join_operator_display(const std::string& display, std::string_view name) {
  if (display.empty()) return std::string(name);
  return display + "/" + std::string(name);
}

Result<PathStat> fstat_converted(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os();
  return path_stat_from_stat(st);
}

Result<platform::UniqueFd> dup_with_context(int fd, const char* context) {
  VEZ_TRY_CTX(auto d, platform::duplicate_cloexec(fd), context);
  return d;
}

Status check_operator_identity(const PathStat& expected, const PathStat& actual,
                               std::string_view role) {
  if (expected.same_identity(actual)) return {};
  return fail(fmt::format("{} changed identity during resolution", role), ErrorKind::kChanged);
}

Result<platform::UniqueFd> open_operator_search_root(const char* which) {
  int fd = retry_eintr([&] { return ::openat(AT_FDCWD, which, kSearchFlags); });
  if (fd < 0) return fail_last_os();
  return platform::UniqueFd(fd);
}

// Opens a handle on the link itself, so its owner and target come from the object that was
// checked, not from a second lookup by name.
Result<platform::UniqueFd> pin_operator_symlink(int dir_fd, const std::string& name) {
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(),
                    platform::kOpenLinkHandle | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return fail_last_os("pin operator symlink");
  return platform::UniqueFd(fd);
}

// A read that fills the whole buffer may be truncated, so the buffer doubles. Example: a 300-byte
// target reads 256 of 256, then 300 of 512, and is returned. A target of 2048 bytes or more fills
// every try and fails.
template <typename Read>
Result<std::string> read_link_growing(Read&& read) {
  std::string buf;
  for (size_t size = 256; size <= kLinkTargetBuffer; size *= 2) {
    buf.assign(size, '\0');
    ssize_t n = retry_eintr([&] { return read(buf.data(), buf.size()); });
    if (n < 0) return fail_last_os("read operator symlink");
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  return fail("operator symlink target is too long");
}

// kTrustedOwner accepts a link owned by uid 0 or by this process's effective uid; kFollow accepts
// any link.
Status check_symlink_policy(SymlinkPolicy policy, const PathStat& link, std::string_view name) {
  switch (policy) {
    case SymlinkPolicy::kRefuse:
      return fail(fmt::format("refusing symlink component {} in operator path; {}",
                              utf8_lossy(name), kFollowAdvice));
    case SymlinkPolicy::kTrustedOwner: {
      uid_t euid = ::geteuid();
      if (link.uid == 0 || link.uid == euid) return {};
      return fail(
          fmt::format("refusing symlink component {} owned by uid {}; expected uid 0 or "
                      "receiver uid {}",
                      utf8_lossy(name), link.uid, euid));
    }
    case SymlinkPolicy::kFollow:
      return {};
  }
  return {};
}

class Resolver {
 public:
  Resolver(const OperatorBase& base, OperatorFlags flags, std::vector<FollowedSymlink>& followed)
      : base_(base), flags_(flags), followed_(followed) {}

  // The base cursor's stat is built from the base's recorded dev and ino rather than from an fstat
  // of the duplicate.
  Result<OperatorResolution> run(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("operator path contains NUL");
    if (base_.requires_relative && !path.empty() && path.front() == '/') {
      return fail("path beneath an opened operator base must be relative");
    }
    push_pieces_back(path);
    VEZ_TRY(platform::UniqueFd start,
            dup_with_context(base_.fd.get(), "duplicate operator path base"));
    PathStat base_stat;
    base_stat.dev = base_.dev;
    base_stat.ino = base_.ino;
    base_stat.mode = S_IFDIR;
    // The base starts with an empty display and no name, so finishing on it yields a directory
    // without a selected entry.
    stack_.push_back(Cursor{std::move(start), std::string(), std::nullopt, base_stat});
    while (!queue_.empty()) {
      std::string c = std::move(queue_.front());
      queue_.pop_front();
      if (c == ".") continue;
      // ".." is applied to the stack of open directories, not to text, so a link target's ".."
      // climbs from the directory that holds the link.
      if (c == "..") {
        VEZ_TRY(step_up());
        continue;
      }
      VEZ_TRY(auto outcome, step_into(std::move(c)));
      if (outcome) return std::move(*outcome);
    }
    // Reached when no final component selected anything, for example an empty path or one ending
    // in "." or "..". The result is the directory on top of the stack.
    return finish_at_top();
  }

 private:
  using Step = std::optional<OperatorResolution>;

  void push_pieces_back(std::string_view text) {
    for (std::string_view piece : path_pieces(text)) queue_.emplace_back(piece);
  }
  // Pieces are pushed in reverse so they come out in order ahead of what was pending: queue [c]
  // with target "a/b" becomes [a, b, c].
  void push_pieces_front(std::string_view text) {
    auto pieces = path_pieces(text);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) queue_.emplace_front(*it);
  }

  Cursor& top() { return stack_.back(); }
  // Identity is dev and ino only, so reaching the base again by any route restores a display
  // relative to it.
  bool is_base(const PathStat& st) const { return st.dev == base_.dev && st.ino == base_.ino; }

  // Above the base, the bottom cursor is replaced by its opened parent, so the stack never
  // empties. When confined at "/", a ".." stays put because "/" is its own parent; any other
  // confined climb fails.
  Status step_up() {
    if (stack_.size() >= 2) {
      stack_.pop_back();
      return {};
    }
    if (base_.confined) {
      if (base_.is_filesystem_root) return {};
      return fail("operator path resolves outside its confined root");
    }
    VEZ_TRY_CTX(auto parent, open_operator_directory_component(top().fd.get(), ".."),
                "resolve operator path parent");
    VEZ_TRY(PathStat st, fstat_converted(parent.get()));
    std::optional<std::string> display;
    // A parent that is the base itself gets its display back; any other directory above the base
    // has none.
    if (is_base(st)) display = std::string();
    stack_.back() = Cursor{std::move(parent), std::move(display), std::nullopt, st};
    return {};
  }

  Result<Step> step_into(std::string c) {
    auto looked = stat_component_at(top().fd.get(), c.c_str());
    if (!looked) {
      // The component goes back to the front, so the queue handed over holds the first missing
      // name and everything after it, next to a pin of the nearest existing directory.
      if (flags_.allow_missing && looked.error().os_code() == ENOENT) {
        queue_.push_front(std::move(c));
        VEZ_TRY(platform::UniqueFd dir,
                dup_with_context(top().fd.get(), "pin nearest existing directory"));
        return Step(OperatorMissing{std::move(queue_), std::move(dir)});
      }
      return fail(std::move(looked.error()).context("inspect operator path component"));
    }
    PathStat st = path_stat_from_stat_unchecked(*looked);
    // The component was already popped, so an empty queue means it is the final one.
    bool last = queue_.empty();
    // With select_entry, the final component is selected as it is: a link is the leaf itself
    // unless follow_final_link is set, and a non-directory is a leaf. Without it, every component
    // must be a directory or a link.
    if (flags_.select_entry && last) {
      if (st.is_symlink() && !flags_.follow_final_link) return select_leaf(std::move(c), st);
      if (st.is_symlink()) {
        VEZ_TRY(follow_link(c, st));
        return Step();
      }
      if (st.is_directory()) return descend(std::move(c), st);
      return select_leaf(std::move(c), st);
    }
    if (st.is_symlink()) {
      VEZ_TRY(follow_link(c, st));
      return Step();
    }
    if (st.is_directory()) return descend(std::move(c), st);
    return fail_os(ENOTDIR);
  }

  std::optional<std::string> child_display(std::string_view name) {
    if (!top().display) return std::nullopt;
    return join_operator_display(*top().display, name);
  }

  Result<Step> descend(std::string c, const PathStat& looked) {
    VEZ_TRY_CTX(auto fd, open_operator_directory_component(top().fd.get(), c),
                "open operator directory component");
    VEZ_TRY(PathStat st, fstat_converted(fd.get()));
    // same_object compares the opened directory with the lookup, so a swap between the lstat and
    // the open fails as kChanged.
    if (!st.is_directory() || !st.same_object(looked)) {
      return fail("operator directory changed identity during resolution", ErrorKind::kChanged);
    }
    std::optional<std::string> display = child_display(c);
    // Entering the base from above it, after "..", restores the empty display.
    if (!top().display && is_base(st)) display = std::string();
    if (!queue_.empty()) {
      stack_.push_back(Cursor{std::move(fd), std::move(display), std::move(c), looked});
      return Step();
    }
    // A final directory is returned with its parent pinned as well, so the caller can act on the
    // entry by name; the entry carries no handle of its own.
    VEZ_TRY(platform::UniqueFd parent,
            dup_with_context(top().fd.get(), "pin selected directory parent"));
    SelectedEntry entry{display, std::move(c), looked, std::move(parent), platform::UniqueFd()};
    return Step(OperatorDirectory{std::move(display), std::move(entry), looked, std::move(fd)});
  }

  Result<Step> select_leaf(std::string c, const PathStat& looked) {
    platform::UniqueFd entry;
    const char* parent_context = "pin selected object parent";
    // A FIFO is given no handle and is identified only by its parent, name and lookup stat. A link
    // gets a link handle, and any other type gets a metadata handle opened without following.
    if (looked.is_symlink()) {
      VEZ_TRY(entry, pin_operator_symlink(top().fd.get(), c));
      VEZ_TRY(PathStat st, fstat_converted(entry.get()));
      VEZ_TRY(check_operator_identity(looked, st, "operator symlink"));
      parent_context = "pin selected symlink parent";
    } else if (looked.type() != S_IFIFO) {
      int fd = retry_eintr([&] {
        return ::openat(
            top().fd.get(), c.c_str(),
            platform::kOpenMetadataHandle | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      });
      if (fd < 0) return fail_last_os("pin operator path leaf");
      entry.reset(fd);
      VEZ_TRY(PathStat st, fstat_converted(entry.get()));
      VEZ_TRY(check_operator_identity(looked, st, "operator leaf"));
    }
    VEZ_TRY(platform::UniqueFd parent, dup_with_context(top().fd.get(), parent_context));
    std::optional<std::string> display = child_display(c);
    return Step(OperatorLeaf{SelectedEntry{std::move(display), std::move(c), looked,
                                           std::move(parent), std::move(entry)}});
  }

  Status follow_link(const std::string& c, const PathStat& looked) {
    // Under kRefuse, the link is refused before it is counted or opened.
    if (base_.policy == SymlinkPolicy::kRefuse) {
      return check_symlink_policy(base_.policy, looked, c);
    }
    // links_ counts every link followed in this resolution; the pre-increment makes the first link
    // past kOperatorSymlinkLimit fail.
    if (++links_ > kOperatorSymlinkLimit) return fail("too many symlink levels in operator path");
    VEZ_TRY(platform::UniqueFd link, pin_operator_symlink(top().fd.get(), c));
    VEZ_TRY(PathStat st, fstat_converted(link.get()));
    VEZ_TRY(check_operator_identity(looked, st, "operator symlink"));
    // The policy is checked against the pinned link's stat, so the owner judged is that of the
    // object whose target is read.
    VEZ_TRY(check_symlink_policy(base_.policy, st, c));
    VEZ_TRY(std::string target, read_operator_symlink(link.get()));
    link.reset();
    // followed_ is appended to and never cleared, so it lists every link in the order it was
    // followed.
    followed_.push_back(FollowedSymlink{c, target});
    // An absolute target discards the whole stack and restarts at "/"; its display is empty only
    // when "/" is the base.
    if (!target.empty() && target.front() == '/') {
      if (base_.confined)
        return fail("operator path has an absolute symlink target outside its root");
      VEZ_TRY(platform::UniqueFd root, open_operator_search_root("/"));
      VEZ_TRY(PathStat root_stat, fstat_converted(root.get()));
      std::optional<std::string> display;
      if (is_base(root_stat)) display = std::string();
      stack_.clear();
      stack_.push_back(Cursor{std::move(root), std::move(display), std::nullopt, root_stat});
    }
    // A relative target is resolved from the top directory, the one that holds the link.
    push_pieces_front(target);
    return {};
  }

  Result<OperatorResolution> finish_at_top() {
    Cursor& t = top();
    VEZ_TRY(PathStat st, fstat_converted(t.fd.get()));
    std::optional<SelectedEntry> entry;
    // A parent is pinned only for a directory entered by name whose parent is still on the stack;
    // the base or a restarted root gives no entry.
    if (t.name && stack_.size() >= 2) {
      VEZ_TRY(platform::UniqueFd parent, dup_with_context(stack_[stack_.size() - 2].fd.get(),
                                                          "pin selected directory parent"));
      entry = SelectedEntry{t.display, *t.name, t.stat, std::move(parent), platform::UniqueFd()};
    }
    VEZ_TRY(platform::UniqueFd dir, dup_with_context(t.fd.get(), "pin selected directory"));
    return OperatorResolution(OperatorDirectory{t.display, std::move(entry), st, std::move(dir)});
  }

  const OperatorBase& base_;
  OperatorFlags flags_;
  std::vector<FollowedSymlink>& followed_;
  std::vector<Cursor> stack_;
  std::deque<std::string> queue_;
  int links_ = 0;
};

}  // namespace

Result<struct stat> stat_component_at(int dir_fd, const char* name) {
  struct stat st;
  if (retry_eintr([&] { return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return fail_last_os();
  }
  return st;
}

Result<platform::UniqueFd> open_operator_directory_component(int dir_fd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return fail("operator path component contains NUL");
  std::string n(name);
  int fd = retry_eintr([&] { return ::openat(dir_fd, n.c_str(), kSearchFlags); });
  if (fd < 0) return fail_last_os();
  return platform::UniqueFd(fd);
}

Result<std::string> read_operator_symlink(int link_fd) {
  return read_link_growing(
      [&](char* buf, size_t size) { return platform::readlink_handle(link_fd, buf, size); });
}

Result<bool> is_filesystem_root(uint64_t dev, uint64_t ino) {
  VEZ_TRY(platform::UniqueFd root, open_operator_search_root("/"));
  VEZ_TRY(PathStat st, fstat_converted(root.get()));
  return st.dev == dev && st.ino == ino;
}

namespace {

// A base on the directory `fd` (taken over), with its identity and whether
// it is "/".
Result<OperatorBase> make_base(platform::UniqueFd fd, SymlinkPolicy policy, bool confined,
                               bool requires_relative) {
  VEZ_TRY(PathStat st, fstat_converted(fd.get()));
  VEZ_TRY(bool is_root, is_filesystem_root(st.dev, st.ino));
  return OperatorBase{.dev = st.dev,
                      .ino = st.ino,
                      .fd = std::move(fd),
                      .policy = policy,
                      .is_filesystem_root = is_root,
                      .confined = confined,
                      .requires_relative = requires_relative};
}

}  // namespace

Result<OperatorBase> pin_operator_base(int dir_fd, bool confined, SymlinkPolicy policy) {
  // The caller's descriptor is duplicated so the caller keeps its own; such bases require relative
  // paths.
  VEZ_TRY(platform::UniqueFd fd, dup_with_context(dir_fd, "duplicate operator path base"));
  return make_base(std::move(fd), policy, confined, true);
}

Result<OperatorResolution> resolve_operator_path(const OperatorBase& base, std::string_view path,
                                                 OperatorFlags flags,
                                                 std::vector<FollowedSymlink>& followed) {
  return Resolver(base, flags, followed).run(path);
}

Result<OperatorResolution> pin_operator_path(std::string_view path, SymlinkPolicy policy,
                                             OperatorFlags flags,
                                             std::vector<FollowedSymlink>& followed) {
  // Absolute text starts from "/" and anything else from the working directory. The base is never
  // confined and accepts absolute text.
  bool absolute = !path.empty() && path.front() == '/';
  VEZ_TRY(platform::UniqueFd fd, open_operator_search_root(absolute ? "/" : "."));
  VEZ_TRY(OperatorBase base, make_base(std::move(fd), policy, false, false));
  return resolve_operator_path(base, path, flags, followed);
}

}  // namespace vez
