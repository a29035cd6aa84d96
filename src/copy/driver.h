// The copy driver: one `vez cp` or `vez rsync` from its typed request to its
// exit status.
//
// In order: option checks; the control sessions of both sides; the copy's
// settings, scheduler and registered source roots; the destination looked
// up, placed, checked for ancestry and anchored; the scan of every source
// root, each batch planned at the destination; the worker threads started
// and joined; the deferred directory metadata; the summary. The status is 0
// (success), 23 (errors were reported), 25 (deletions refused) or 1 (the
// copy was stopped); a refusal before any work is an error (the caller
// prints it and exits 1).
//
// The caller's progress reporter carries the counters, the --results
// stream (with its "run" record written) and the observation state; the
// driver starts and stops its ticker, writes the records of the copy and,
// when it returns a status, the final "result" record and the progress
// line's last form. A returned error leaves both to the caller.
//
// Runs on the calling thread; starts and joins its worker threads.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "copy/copy_request.h"
#include "wire/records.h"

namespace vez {

class ProgressReporter;

// Checks a named selector's object kind against what its option demands:
// "--src-dir selector {} is not a directory", "--src-non-dir selector {} is
// a directory", "contents selector {} is not a directory", and for a link
// where a directory is demanded "selector {} is a symlink; pass
// --follow-src (or --follow) to resolve source symlinks".
Status validate_source_selector_kind(std::string_view path, SourceSelectorKind selector,
                                     EntryKind kind);

class CopyStopSwitch;

// With `stop`, pulling it ends the copy as a stopped one (status 1, after
// the counted error "vez: copy cancelled"), or, before its workers start,
// with the error "copy cancelled".
Result<int> run_copy(const CopyRequest& request, std::shared_ptr<ProgressReporter> reporter,
                     CopyStopSwitch* stop = nullptr);

}  // namespace vez
