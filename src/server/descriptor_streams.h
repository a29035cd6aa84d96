// Descriptor streams: the serving side of descriptor copies, which move one
// file's bytes between this machine and a pipe, socket or file of the
// invoking program.
//
// On request (DescriptorStream, tag 43) the serving side opens a source file
// or prepares a destination, registers it with the session's descriptor
// session as a stream capability and answers with the ticket; stream
// workers then read or write its ranges (worker/stream_worker.h); finally
// the stream is completed (checked, and for a destination published) or
// closed. A destination is always written to a temporary file
// ".vez-stream-{32 hex digits}" beside its final name (fsops/partial_names.h),
// which exists exactly as long as the stream unless completion published
// it: closing the stream, a failed step and the end of the worker session
// remove it. It is marked live while written (fsops/live_partial.h), so
// that `vez clean-partials` and deletions leave it alone then and remove
// it once a killed run left it behind.
//
// What the fields of an open request mean here:
// - open_flags[0]: only inspect (a dry run): answer DescriptorInspected;
// - open_flags[1]: skip a destination that exists (--ignore-existing);
// - open_flags[2]: skip a destination that is absent (--existing);
// - extra_flag: follow symbolic links on the way and at the end;
// - source_root: resolve a source beneath this directory;
// - base.path: a destination's --into base name (the path names a
//   directory that receives the file under this name);
// - base.mode (index): the existence condition, 0 none, 1 must be absent,
//   2 must exist: of the --into directory when base.path is given (a
//   missing one is made, with its missing parents), else of the file.
// An inspection makes no directory.
//
// Permission bits of a new destination: the source metadata's mode & 0777,
// else 0666, less the creation mask; a destination that replaces a regular
// file keeps that file's bits (& 07777).
//
// Threads: used by the session's thread only; the table belongs to the
// worker session state and is released with it.
#pragma once

#include "base/error.h"
#include "worker/worker_state.h"
#include "wire/messages.h"

namespace vez {

// Serves one descriptor stream request: DescriptorOpened,
// DescriptorInspected or Ok, or the failure (the caller answers it as the
// request's error).
Result<WireResponse> handle_descriptor_stream_request(WorkerSessionState& state,
                                                      const req::DescriptorStream& request);

// Makes the worker dispatcher serve descriptor streams with the handler
// above. Start-up only, before sessions are served.
void install_descriptor_streams();

}  // namespace vez
