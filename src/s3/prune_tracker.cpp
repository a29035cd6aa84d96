/*
 * Fills and queries an S3PruneTracker. The add functions only insert; the queries combine exact
 * lookups with lower_bound prefix scans, and the transparent std::less<> comparator lets
 * string_view keys be looked up without building strings. s3_prune_deletion_candidate is the
 * decision point: an object without metadata survives if the tracker accounts for it in any way,
 * and a typed object by rules that depend on its kind.
 */
#include "s3/prune_tracker.h"

#include "s3/object_requests.h"

namespace vez {

void s3_prune_tracker_add_pair(S3PruneTracker& tracker, std::string_view key_prefix,
                               std::string_view source_path) {
  tracker.selections.emplace_back(std::string(key_prefix), std::string(source_path));
  // Set insertion, so a prefix added twice is kept once while selections gets both pairs.
  tracker.retained_keys.emplace(key_prefix);
}

void s3_prune_tracker_add_seen(S3PruneTracker& tracker, std::string_view key) {
  tracker.source_keys.emplace(key);
}

void s3_prune_tracker_add_key(S3PruneTracker& tracker, std::string_view key) {
  tracker.retained_keys.emplace(key);
  tracker.kept_prefixes.emplace(key);
}

bool s3_prune_is_kept(const S3PruneTracker& tracker, std::string_view key) {
  const auto& kept = tracker.kept_prefixes;
  if (kept.empty()) return false;
  // An empty kept prefix keeps every key.
  if (kept.contains(key) || kept.contains(std::string_view())) return true;
  // Each text before a "/" is tested: "a/b/c" checks "a" then "a/b"; a key starting with "/" also
  // checks the empty prefix.
  for (size_t i = key.find('/'); i != std::string_view::npos; i = key.find('/', i + 1)) {
    if (kept.contains(key.substr(0, i))) return true;
  }
  return false;
}

namespace {

bool has_element_below(const std::set<std::string, std::less<>>& set, std::string_view prefix) {
  // Keys starting with `prefix` sort as one run beginning at lower_bound, so its first element
  // settles the question.
  auto it = set.lower_bound(prefix);
  // The empty prefix covers every key, including the empty one itself:
  // "below" the bucket root is any non-empty key.
  if (prefix.empty()) {
    // Only the empty key itself is skipped; any other key lies below the root.
    if (it != set.end() && it->empty()) ++it;
    return it != set.end();
  }
  return it != set.end() && std::string_view(*it).starts_with(prefix);
}

}  // namespace

bool s3_prune_tracker_has_descendants(const S3PruneTracker& tracker, std::string_view key) {
  // The "/" keeps siblings out: for "a" the prefix is "a/", so "ab" is not counted as below it.
  std::string prefix = key.empty() ? std::string() : std::string(key) + "/";
  return has_element_below(tracker.retained_keys, prefix) || has_element_below(tracker.source_keys, prefix);
}

bool s3_prune_tracker_contains(const S3PruneTracker& tracker, std::string_view key) {
  return tracker.retained_keys.contains(key) || tracker.source_keys.contains(key) ||
         s3_prune_tracker_has_descendants(tracker, key) || s3_prune_is_kept(tracker, key);
}

bool s3_key_under_prefixes(const S3PruneTracker& tracker, std::string_view key, bool is_directory,
                           const S3IgnoreRules* rules) {
  if (tracker.selections.empty() || !rules) return false;
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& selection : tracker.selections) {
    const std::string& p = selection.first;
    // An empty prefix covers every key; otherwise the key equals the prefix or continues with "/"
    // right after it.
    bool matches = p.empty() || key == p || (key.starts_with(p) && key.size() > p.size() && key[p.size()] == '/');
    // ">=" lets a later selection of equal length replace an earlier one.
    if (matches && (!best || p.size() >= best->first.size())) best = &selection;
  }
  if (!best) return false;
  const auto& [p, s] = *best;
  // Example: prefix "dst", source "src", key "dst/x/y" gives remainder "x/y" and path "src/x/y".
  std::string_view remainder = p.empty() ? key : (key == p ? std::string_view() : key.substr(p.size() + 1));
  std::string path = s;
  if (!s.empty() && !remainder.empty()) path += "/";
  path += remainder;
  // An empty path, from an empty source and a key equal to its prefix, is never ignored.
  if (path.empty()) return false;
  if (rules->ignores(path, is_directory)) return true;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    // Each parent directory is asked; i > 0 skips a leading "/" so the empty path is never asked.
    if (i > 0 && rules->ignores(std::string_view(path).substr(0, i), true)) return true;
  }
  return false;
}

bool s3_prune_deletion_candidate(const S3PruneTracker& tracker, std::string_view key,
                                 std::optional<std::string_view> kind) {
  // Without program metadata, any trace in the tracker keeps the object.
  if (!kind) return !s3_prune_tracker_contains(tracker, key);
  // A kept key survives whatever its kind.
  if (s3_prune_is_kept(tracker, key)) return false;
  if (*kind == "dir") {
    // A directory marker survives when retained or when anything retained or provided lies below
    // it, even though it is no source key.
    return !tracker.retained_keys.contains(key) && !s3_prune_tracker_has_descendants(tracker, key);
  }
  // Files, symlinks and any other kind text are candidates unless the sources provide that exact
  // key.
  return !tracker.source_keys.contains(key);
}

}  // namespace vez
