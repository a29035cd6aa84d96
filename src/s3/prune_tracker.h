// The prune tracker of an S3 copy with --prune: while the copy walks and
// plans its sources it records which destination keys (or, for downloads,
// paths below the destination root) the copy produces or must leave alone;
// after the copy, destination pruning asks it which destination-only
// entries may go.
//
// Four sets, all compared byte-wise:
//  - selections: (destination key prefix, source path) pairs, one per
//    selected source tree, in the order added; these are the pruning scopes;
//  - retained keys: keys the copy keeps as they are (directories it plans,
//    selection prefixes, entries kept by add_key);
//  - kept prefixes: keys that keep everything at or below them (the empty
//    key keeps everything);
//  - source keys: keys the sources provide (files and links written).
// Nothing is ever removed from a tracker.
//
// Plain data; one thread at a time fills it, then it is only read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vez {

class S3IgnoreRules;

struct S3PruneTracker {
  std::vector<std::pair<std::string, std::string>> selections;  // (key prefix, source path)
  std::set<std::string, std::less<>> retained_keys;
  std::set<std::string, std::less<>> kept_prefixes;
  std::set<std::string, std::less<>> source_keys;
};

// A selected source tree: appends the pair and retains the prefix.
void s3_prune_tracker_add_pair(S3PruneTracker& tracker, std::string_view key_prefix,
                               std::string_view source_path);
// A key the sources provide.
void s3_prune_tracker_add_seen(S3PruneTracker& tracker, std::string_view key);
// A key kept with everything below it (retained and a kept prefix).
void s3_prune_tracker_add_key(S3PruneTracker& tracker, std::string_view key);

// True when `key` is a kept prefix, the empty key is one, or any ancestor
// of `key` (its text before one of its "/") is one.
bool s3_prune_is_kept(const S3PruneTracker& tracker, std::string_view key);
// True when a retained or source key lies strictly below `key` (starts with
// `key` + "/"; every key when `key` is empty).
bool s3_prune_tracker_has_descendants(const S3PruneTracker& tracker, std::string_view key);
// True when the copy accounts for `key` in any way: retained, a source key,
// has descendants, or kept.
bool s3_prune_tracker_contains(const S3PruneTracker& tracker, std::string_view key);

// True when `key`, mapped back to its source path through the selection
// with the longest matching prefix (the last added among equals), is
// excluded by the ignore rules (the path or one of its parent
// directories). False without selections, without rules, or when no
// selection covers the key.
bool s3_key_under_prefixes(const S3PruneTracker& tracker, std::string_view key, bool is_directory,
                           const S3IgnoreRules* rules);

// Whether a listed destination object stays a deletion candidate. `kind` is
// the kind stored in the object's program metadata ("file", "dir",
// "symlink"), absent when the object has none; `key` is the object's name
// (a directory marker's key without its trailing "/").
bool s3_prune_deletion_candidate(const S3PruneTracker& tracker, std::string_view key,
                                 std::optional<std::string_view> kind);

}  // namespace vez
