// Destination pruning of an S3 copy with --prune: which destination entries
// the sources no longer have, and how each deletion is reported.
//
// Only the pruning scopes are looked at: the destination directories (or
// key prefixes) that correspond to source trees the copy selected, as the
// prune tracker records them. Inside them an entry is kept when the copy
// accounts for it (planned, written or kept by the tracker), when it is a
// recovery entry of an interrupted transfer (a partial file, a swap sidecar
// or a hidden ".vez-s3-….partial" name, anywhere on its path), when the
// ignore rules exclude its source counterpart, and, in a local destination,
// when it is the same file (device and inode) as a kept entry, such as a
// hard link of a kept file. Everything else is a candidate.
//
// A local destination (a download) is walked through the confined file
// operations beneath the destination root: no link is followed and no key
// can name anything outside the root. Each local candidate carries the
// identity the walk saw, so the deletion can refuse an entry swapped in
// since. An S3 destination (an upload) is read from the copy's destination
// listing when it holds every object of the scopes, else listed.
//
// Failures: planning errors (listing, file-system, key rules, "S3 copy
// cancelled") are returned and nothing has been deleted then. Reporting
// never fails (a results stream keeps its own failure state).
//
// Threads: planning is sequential on the caller's thread; reporting may be
// called from any thread (the counters are atomic, lines are whole).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/prune_tracker.h"

namespace vez {

struct ConfinedRoot;

struct S3PruneIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t type = 0;  // S_IFMT bits
};

// One destination-only entry.
struct S3PruneCandidate {
  std::optional<S3PruneIdentity> identity;  // local entries: as the walk saw them
  std::string name;                         // local: path below the root; S3: key without one trailing "/"
  std::optional<std::string> key;           // S3: the exact key (a marker keeps its "/")
  std::string kind;                         // "file", "symlink" or "dir"
};

// True when one "/"-separated component of `path` is a partial file name, a
// swap sidecar name, or a hidden S3 partial name (".vez-s3-" … ".partial").
bool is_s3_recovery_entry(std::string_view path);

// The destination-only entries of the tracker's scopes, ordered for
// deletion (descending byte order of names: entries below a directory come
// before it). `local_root` is the destination root of a download, null for
// an S3 destination. Extends `tracker` with the entries it keeps. With
// `report_kept` false the "keeping recovery entry" lines are not printed
// (a planning done ahead of the real one). Errors: "S3 copy cancelled",
// "S3 listing returned a key outside the requested prefix", the listing,
// key-rule and confined file-system errors.
Result<std::vector<S3PruneCandidate>> plan_s3_destination_pruning(S3CopyContext& context,
                                                                  S3PruneTracker& tracker,
                                                                  const ConfinedRoot* local_root,
                                                                  bool report_kept = true);

// With -v, prints "keeping recovery entry {}" when `path` is a recovery
// entry; otherwise nothing.
void report_kept_recovery_entry(const S3CopyContext& context, std::string_view path);

// Reports one deletion. With an error: "delete {name}: {error}" on standard
// error, one counted error, an "error" record and (not in a dry run) a
// failed "operation_result" with `failure_class`. Without: one completed
// deletion, "deleted {name}" (or "would delete {name}") with -v, and a
// succeeded record.
void report_s3_destination_deletion(S3CopyContext& context, const S3PruneCandidate& candidate,
                                    const Error* error, std::string_view failure_class);

// The results record of one deletion (nothing without a results stream): in
// a dry run a "trace" record with reason "destination_only", only for
// "succeeded"; otherwise an "operation_result" with action "delete", the
// key (else the name), the kind, the disposition and the optional class,
// message and reason.
void write_s3_deletion_record(S3CopyContext& context, const S3PruneCandidate& candidate,
                              std::string_view disposition,
                              std::optional<std::string_view> failure_class = std::nullopt,
                              std::optional<std::string_view> message = std::nullopt,
                              std::optional<std::string_view> reason = std::nullopt);

}  // namespace vez
