/*
 * Resolves the parent directory of confined relative paths through a small cache of open directory
 * descriptors, keyed by their joined component prefix. parent_of starts from the deepest cached
 * prefix, or from the root, then opens and caches each remaining component. stat, read_symlink and
 * open then act on the final component beneath that parent. When the cache is full, the entry
 * least recently stamped by a logical clock is replaced.
 */
#include "fsops/parent_cache.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

namespace vez {

ParentCache::ParentCache(const ConfinedRoot& root, size_t capacity)
    : root_(root), capacity_(std::max<size_t>(capacity, 2)) {}

// A linear scan; a hit stamps the entry with the next clock value, which marks it as most recently
// used.
ParentCache::Held* ParentCache::find(std::string_view directory) {
  for (Held& h : held_) {
    if (h.directory == directory) {
      h.used = ++clock_;
      return &h;
    }
  }
  return nullptr;
}

ParentCache::Held& ParentCache::hold(std::string directory, platform::UniqueFd fd) {
  ++opened_;
  if (held_.size() < capacity_) {
    held_.push_back(Held{std::move(directory), std::move(fd), ++clock_});
    return held_.back();
  }
  // When the cache is full, the entry with the smallest stamp is overwritten by the new one.
  Held& oldest = *std::min_element(held_.begin(), held_.end(),
                                   [](const Held& a, const Held& b) { return a.used < b.used; });
  oldest = Held{std::move(directory), std::move(fd), ++clock_};
  return oldest;
}

Result<int> ParentCache::parent_of(const RelativePath& path) {
  if (path.is_root()) return fail(std::string(kDescendantRequired));
  const std::vector<std::string>& components = path.components();
  const size_t depth = components.size() - 1;  // directories above the final component
  if (depth == 0) return root_.get();
  // ends[k]: the length of the first k components joined.
  std::string directory;
  // Example: components a, b, c give depth 2, directory "a/b" and ends {0, 1, 3}, so the prefixes
  // "a" and "a/b" are substrings of one string.
  std::vector<size_t> ends(depth + 1, 0);
  for (size_t k = 0; k < depth; ++k) {
    if (k > 0) directory.push_back('/');
    directory += components[k];
    ends[k + 1] = directory.size();
  }
  // The deepest directory held on the way, else the root.
  size_t reached = depth;
  int current = root_.get();
  // Tries the longest prefix first. reached ends as the number of components already covered, with
  // 0 meaning the walk starts at the root.
  for (; reached > 0; --reached) {
    if (Held* h = find(std::string_view(directory).substr(0, ends[reached]))) {
      current = h->fd.get();
      break;
    }
  }
  for (size_t k = reached; k < depth; ++k) {
    auto next = open_directory_component(current, components[k].c_str());
    if (!next) {
      return fail(
          std::move(next.error())
              .context(fmt::format("resolve confined parent for {}", display_relative_path(path))));
    }
    // Each opened directory is held under its own prefix, so a later path beneath it starts there.
    current = hold(directory.substr(0, ends[k + 1]), std::move(*next)).fd.get();
  }
  return current;
}

Result<std::optional<PathStat>> ParentCache::stat(const RelativePath& path) {
  if (path.is_root()) {
    VEZ_TRY(PathStat st, fstat_descriptor(root_.get()));
    return std::optional<PathStat>(st);
  }
  VEZ_TRY(int parent, parent_of(path));
  auto st = stat_entry_at(parent, path.final_component().c_str());
  if (!st) {
    // Only a missing final component becomes nullopt; a missing directory on the way has already
    // failed in parent_of.
    if (st.error().os_code() == ENOENT) return std::optional<PathStat>();
    return fail(std::move(st.error())
                    .context(fmt::format("stat confined path {}", display_relative_path(path))));
  }
  return std::optional<PathStat>(*st);
}

Result<std::string> ParentCache::read_symlink(const RelativePath& path) {
  auto target = [&]() -> Result<std::string> {
    VEZ_TRY(int parent, parent_of(path));
    return read_directory_entry_symlink(parent, path.final_component());
  }();
  if (!target) {
    return fail(std::move(target.error())
                    .context(fmt::format("read confined symlink {}", display_relative_path(path))));
  }
  return target;
}

Result<platform::UniqueFd> ParentCache::open(const RelativePath& path, int flags, mode_t mode) {
  VEZ_TRY(int parent, parent_of(path));
  return open_at_path(parent, path.final_component().c_str(), flags, mode);
}

}  // namespace vez
