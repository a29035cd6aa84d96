// The last data step of an S3 copy with --prune: removing the destination
// entries the sources no longer have (see destination_pruning.h for which
// entries those are).
//
// Nothing is deleted when the copy was cancelled ("S3 copy cancelled" is
// returned), when the copy counted any error ("vez: copy or scan reported
// errors; skipping deletions"), when the destination walk fails (the error
// is counted and printed as "plan deletions: {}", then "vez: destination
// walk reported errors; skipping deletions"), or when more entries are
// planned than --max-delete allows: then every planned entry gets a
// "blocked" record with reason "safety_limit", the context's
// `deletions_refused` is set and "planned deletions exceed --max-delete;
// deleting nothing" is returned (the command ends with status 25).
//
// A local destination (a download) is pruned one entry at a time in
// planning order (deepest first). Each entry is removed only while its path
// still names the object (device, inode, type) the walk saw; one swapped in
// since is kept and reported as a failed deletion. An S3 destination (an
// upload) is pruned with DeleteObjects requests of up to 1000 keys, up to
// 10 at once. Failed deletions are reported one by one ("delete {}: {}",
// one counted error each) and do not stop the others.
//
// Runs on the driver's thread after every object task has finished.
#pragma once

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/prune_tracker.h"

namespace vez {

struct ConfinedRoot;
struct S3PruneCandidate;

// Under a storage authorization, while the authorizing machine is still
// connected: plans the deletions of an S3 destination as they will be
// planned after the copy (from the destination listing taken before it,
// with the lookups that planning sends signed as it goes) and has one
// DeleteObject signed per planned key, so that the session may end before
// any data moves. Does nothing without an authorization, without --prune,
// for a download, when errors were already counted, without pruning
// scopes, or (for the deletions) in a dry run or beyond --max-delete. A
// planning failure is left to the planning after the copy, which then
// deletes nothing; a signing failure is returned.
Status authorize_s3_sync_deletions(S3CopyContext& context, const S3PruneTracker& tracker);

// `local_root`: the destination root of a download; null for an upload.
Status apply_s3_sync_deletions(S3CopyContext& context, S3PruneTracker& tracker, const ConfinedRoot* local_root);

// Removes one local candidate (a directory with rmdir) only while its path
// still names the object the walk recorded. Errors, under "{unlink|remove
// directory} confined path {name}": "removal target changed identity
// (expected D:I, found D:I)", the resolution and OS errors. An entry already
// gone counts as removed.
Status remove_local_prune_candidate(const ConfinedRoot& root, const S3PruneCandidate& candidate);

}  // namespace vez
