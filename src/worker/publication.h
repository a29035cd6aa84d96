// Finishing a destination file: the partial file is checked, compared with
// an expected digest when one is given, given its metadata and published
// under the target's name; or, when the content was written into the target
// itself (in place), the target is checked and given its metadata. Also the
// two other ways a file can be finished: CommitBasis (the existing file
// already holds the right content; only metadata changes) and
// ExpectFileHash (compare an existing file with a digest).
//
// Publication never leaves a mixture: a file takes its final name by one
// rename, link or exchange of names, already carrying its final content and
// metadata, so an interrupted copy leaves either the old file or the new
// one. Replacing an existing file the planner saw (ExistingPath,
// UnchangedPath) exchanges the two names only after proving that the name
// still holds exactly that file; the old file is then removed. A target
// keeps its identity (inode) only when the client wrote it in place.
#pragma once

#include "base/error.h"
#include "wire/messages.h"
#include "worker/content_reads.h"
#include "worker/destination_root.h"
#include "worker/worker_state.h"

namespace vez {

Status finalize_file(WorkerSessionState& state, const req::FinalizeFile& request);
Status commit_basis(WorkerSessionState& state, const req::CommitBasis& request);
Status expect_file_hash(WorkerSessionState& state, const req::ExpectFileHash& request);

// Publishes the partial file (open as `partial_fd`) under the target's
// name: NoPrecondition replaces whatever non-directory is there, NewPath
// only takes a free name, ExistingPath and UnchangedPath exchange names
// with exactly the inspected file. "confined partial is not a private
// regular file". `created`, when given, is the partial's status taken
// right after this writer created it, and stands for a fresh fstat of
// `partial_fd` (the staged name is still checked against its identity).
Status publish_partial_file(const DestinationTarget& target, const RelativePath& partial,
                            int partial_fd, const PathPrecondition& precondition,
                            const PathStat* created = nullptr);

// Reads `fd` from its start with the expected digest's algorithm and
// compares: "expected file digest mismatch" (cause "expected {} hash {}, got
// {}"); a read failure is the OS error.
Status verify_descriptor_digest(int fd, const DigestInput& expected);
// Both descriptors must name one file ("destination changed before digest
// validation"); then verify_descriptor_digest of `reader`.
Status verify_same_file_digest(int writer, int reader, const DigestInput& expected);

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
Status handle(WorkerSessionState& state, const req::FinalizeFile& request);
Status handle(WorkerSessionState& state, const req::CommitBasis& request);
Status handle(WorkerSessionState& state, const req::ExpectFileHash& request);

}  // namespace vez
