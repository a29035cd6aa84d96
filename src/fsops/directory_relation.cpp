/*
 * Resolves destination directories and decides how a source directory relates to a destination by
 * comparing device and inode identities, not path text. resolve_destination_directory_text pins
 * the path and returns either the open directory with its identity anchor, or the retained
 * existing directory plus the components still missing. relate_source_directory starts from that
 * retained descriptor and applies the pending components and a relative suffix. It then calls
 * relate_directory_to_ancestor, which climbs through ".." from the effective destination and, when
 * needed, from the source. check_completion_directory pins a directory under the symlink policy
 * and, given a root, checks containment on realpath results.
 */
#include "fsops/directory_relation.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/text.h"
#include "fsops/path_text.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

Result<struct stat> fstat_plain(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os();
  return st;
}

Result<std::string> real_path(const std::string& text) {
  // realpath takes a C string, so an embedded NUL would silently cut the path short; it is refused
  // with EINVAL instead.
  if (text.find('\0') != std::string::npos) return fail_os(EINVAL);
  // With a null buffer realpath allocates the result itself; it is copied into a std::string and
  // then released with free.
  char* real = ::realpath(text.c_str(), nullptr);
  if (!real) return fail_last_os();
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

Result<ResolvedDestination> resolve_destination_directory_text(std::string_view text,
                                                               bool allow_missing,
                                                               SymlinkPolicy policy) {
  VEZ_TRY(std::string path, expand_to_absolute_path(text));
  // Expansion can bring in bytes from elsewhere, so the NUL check is made on the expanded path
  // rather than on the raw text.
  if (path.find('\0') != std::string::npos) return fail("destination path contains NUL");
  std::vector<FollowedSymlink> followed;
  VEZ_TRY(OperatorResolution resolution,
          pin_operator_path(path, policy, OperatorFlags{.allow_missing = allow_missing}, followed));
  if (auto* dir = std::get_if<OperatorDirectory>(&resolution)) {
    dir->entry.reset();
    // The device and inode are taken from the open descriptor, so the anchor names the directory
    // actually pinned even if the path is renamed later.
    VEZ_TRY(struct stat st, fstat_plain(dir->fd.get()));
    DirectoryAnchor anchor{path, static_cast<uint64_t>(st.st_dev),
                           static_cast<uint64_t>(st.st_ino)};
    return ResolvedDestination{CheckedDestination{std::move(path), {}, std::move(dir->fd)},
                               std::move(anchor)};
  }
  // Part of the path does not exist yet: the destination keeps the missing components and the
  // directory descriptor the pin returned, and there is no anchor because the final directory has
  // no identity yet.
  if (auto* missing = std::get_if<OperatorMissing>(&resolution)) {
    return ResolvedDestination{CheckedDestination{std::move(path), std::move(missing->components),
                                                  std::move(missing->directory)},
                               std::nullopt};
  }
  // Without the select-entry flag every final component is a directory.
  return fail_os(ENOTDIR);
}

// Returns 1 when `dir` is the target (or 2 when count_self_as_beneath is set), 2 when an ancestor
// reached through ".." is the target, and 0 when the walk reaches the top without a match. Takes
// ownership of `dir`.
Result<int> relate_directory_to_ancestor(platform::UniqueFd dir, uint64_t dev, uint64_t ino,
                                         bool count_self_as_beneath) {
  VEZ_TRY_CTX(auto start, fstat_plain(dir.get()), "inspect effective destination directory");
  auto is_target = [&](const struct stat& st) {
    return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
  };
  // Callers set count_self_as_beneath when components are still missing: the real destination will
  // be created inside `dir`, so `dir` being the target puts it beneath.
  if (is_target(start)) return count_self_as_beneath ? 2 : 1;
  platform::UniqueFd current = std::move(dir);
  struct stat current_stat = start;
  for (;;) {
    VEZ_TRY_CTX(auto parent, open_operator_directory_component(current.get(), ".."),
                "walk effective destination ancestry");
    VEZ_TRY_CTX(auto st, fstat_plain(parent.get()), "inspect effective destination parent");
    // At the root, ".." is the directory itself, so an unchanged device and inode ends the walk
    // with 0.
    if (st.st_dev == current_stat.st_dev && st.st_ino == current_stat.st_ino) return 0;
    if (is_target(st)) return 2;
    current = std::move(parent);
    current_stat = st;
  }
}

Result<DirectoryRelation> relate_source_directory(const CheckedDestination& destination,
                                                  int source_dir, std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '/') {
    return fail("destination ancestry suffix must be relative");
  }
  if (suffix.find('\0') != std::string_view::npos) {
    return fail("destination ancestry suffix contains NUL");
  }
  VEZ_TRY_CTX(auto source, fstat_plain(source_dir), "inspect source directory capability");
  if (!S_ISDIR(source.st_mode))
    return fail("destination ancestry source capability is not a directory");
  VEZ_TRY_CTX(platform::UniqueFd current, platform::duplicate_cloexec(destination.directory.get()),
              "duplicate retained destination directory");

  // The path to follow is the pending missing components followed by the suffix pieces.
  std::vector<std::string> walk(destination.pending.begin(), destination.pending.end());
  for (std::string_view piece : path_pieces(suffix)) walk.emplace_back(piece);
  std::vector<std::string> missing;
  for (const auto& c : walk) {
    if (c == ".") continue;
    // A ".." first cancels a missing component (pending ["x","y"] then ".." leaves ["x"]); only
    // when nothing is missing does it open the real parent.
    if (c == "..") {
      if (!missing.empty()) {
        missing.pop_back();
        continue;
      }
      VEZ_TRY_CTX(auto parent, open_operator_directory_component(current.get(), ".."),
                  "open retained destination parent");
      current = std::move(parent);
      continue;
    }
    // Once one component is missing, every later one is treated as missing without a lookup.
    if (!missing.empty()) {
      missing.push_back(c);
      continue;
    }
    auto next = open_operator_directory_component(current.get(), c);
    if (next) {
      current = std::move(*next);
    } else if (error_is_missing_path(next.error())) {
      missing.push_back(c);
    } else {
      return fail(
          std::move(next.error())
              .context(fmt::format("inspect effective destination component {}", utf8_lossy(c))));
    }
  }
  // The effective directory's identity is read before `current` is moved into the ancestry walk,
  // for the reverse check below.
  VEZ_TRY(struct stat effective, fstat_plain(current.get()));
  VEZ_TRY(int r, relate_directory_to_ancestor(std::move(current), source.st_dev, source.st_ino,
                                              !missing.empty()));
  if (r == 1) return DirectoryRelation::kSame;
  if (r == 2) return DirectoryRelation::kDescendant;
  // A destination that does not fully exist yet cannot be an ancestor of the existing source, so
  // it is separate.
  if (!missing.empty()) return DirectoryRelation::kSeparate;
  VEZ_TRY(platform::UniqueFd source_dup, platform::duplicate_cloexec(source_dir));
  // The roles are reversed: the walk climbs from the source looking for the effective destination,
  // and 2 means the destination is its ancestor.
  auto r2 = relate_directory_to_ancestor(std::move(source_dup), effective.st_dev, effective.st_ino,
                                         false);
  if (!r2) {
    // The first OS cause in the error chain decides: permission denied turns into
    // kSourceUnsearchable, and any other cause propagates the error.
    for (const auto& cause : r2.error().chain()) {
      if (cause.type != ErrorCause::Type::kOs) continue;
      if (cause.io_kind == ErrorKind::kPermissionDenied)
        return DirectoryRelation::kSourceUnsearchable;
      break;
    }
    return fail(std::move(r2.error()));
  }
  return *r2 == 2 ? DirectoryRelation::kAncestor : DirectoryRelation::kSeparate;
}

Status check_completion_directory(std::string_view directory, std::optional<std::string_view> root,
                                  SymlinkPolicy policy) {
  std::string expanded = expand_home_path(directory);
  {
    std::vector<FollowedSymlink> followed;
    // The pin is made only to check the path under the policy; the resolution and the followed
    // list go out of scope at once.
    VEZ_TRY(pin_operator_path(expanded, policy, OperatorFlags{}, followed));
  }
  if (!root) return {};
  VEZ_TRY(std::string real_dir, real_path(expanded));
  VEZ_TRY(std::string real_root, real_path(expand_home_path(*root)));
  // The prefix must end at a component boundary: root "/a" accepts "/a/b" but not "/ab", and a
  // root ending in "/" such as "/" accepts any longer path. Because starts_with held and the
  // strings differ, real_dir is longer, so indexing at real_root.size() stays in range.
  bool inside =
      real_dir == real_root || (real_dir.starts_with(real_root) &&
                                (real_root.back() == '/' || real_dir[real_root.size()] == '/'));
  if (!inside) return fail("completion directory is outside the requested root");
  return {};
}

}  // namespace vez
