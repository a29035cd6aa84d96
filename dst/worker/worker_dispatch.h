// The one entry point of every file-system request a worker session
// serves.
//
// handle_worker_request takes one decoded request and always produces
// exactly one answer: the answer of the request's handler, or an error
// answer. It never fails and never ends the session. Before a request
// reaches its handler it passes, in order: the stream-worker binding (a
// stream worker serves only its stream file), the refusal of caller guards
// on an initialized source session, the refusal of destination changes
// before a destination root, and the mapping of destination paths onto the
// retained destination prefix. Failures of those gates and of a stream
// worker answer Err (the whole cause chain as text); every other failure
// answers EndpointError with the error's class and OS code.
//
// Session-level requests (Hello, TcpListen, Scan, NativeRemove,
// TransportStats, receipts, read streams, mapping admission, Shutdown) are
// the session's own; reaching the dispatcher they answer "unexpected
// request".
//
// One state serves one request at a time on its session's thread; batch
// handlers may fan out to the metadata worker pool and return only when all
// of it is done.
#pragma once

#include <string>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

// Serves `request` (whose paths may be rewritten in place).
WireResponse handle_worker_request(WorkerSessionState& state, WireRequest& request);

// "an initialized source session rejects caller-supplied guards" for a
// request carrying a guard on a source session without a destination root.
Status reject_caller_guards(const WorkerSessionState& state, const WireRequest& request);

// Replaces `path` by its text relative to the retained destination prefix.
Status rewrite_request_path_in_root(const WorkerSessionState& state, std::string& path);

// SelectDirectory: resolves the operator's directory text into the
// session's checked destination (replacing the previous one) and answers
// its anchor when the directory exists.
Result<resp::DirectorySelection> select_destination_directory(WorkerSessionState& state,
                                                              const req::SelectDirectory& request);

}  // namespace vez
