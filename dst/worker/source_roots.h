// Source roots: how a source session pins what it may read.
//
// A worker never opens a source file by a path the client invents. The
// control connection registers the copy's sources once: every selector is
// resolved on this machine, what it names is pinned by open descriptors
// (a directory; or the parent directory and the exact object of a selected
// non-directory), the descriptors are registered with the endpoint
// session's descriptor broker, and the client receives one
// RegisteredSourceRoot per selector. Every worker connection of the same
// endpoint session installs those records by redeeming their tickets and
// checking that each pinned object still has the identity recorded at
// registration. From then on a source request names a file by a
// RegisteredPath (root id and relative path) and is resolved against the
// installed roots only.
//
// All functions run on the session's request thread.
#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

// RegisterSourceRoots: registers the selectors and installs them in this
// session. A failure leaves the session without source roots.
Result<std::vector<RegisteredSourceRoot>> handle_register_source_roots(
    WorkerSessionState& state, const req::RegisterSourceRoots& request);

// Installs `roots` as the session's source roots, replacing any earlier set
// only when every root succeeded. With `via_broker` the tickets are
// redeemed at the endpoint session's broker socket, else in the session's
// own descriptor session.
Status init_source_worker_roots(WorkerSessionState& state,
                                std::span<const RegisteredSourceRoot> roots, bool via_broker);

// The sources of a same-machine copy on a destination session: "local copy
// sources require a registered destination root", "local copy sources must
// be confined registered capabilities", then installed through the broker.
Status init_local_copy_sources(WorkerSessionState& state,
                               std::span<const RegisteredSourceRoot> roots);

// Redeems a destination root ticket in the session's descriptor session and
// installs it as the destination root under its path text.
Status lookup_registered_root(WorkerSessionState& state, const DestinationRootTicket& root);

// The installed entry of `path.root` ("unknown registered source root {}");
// a leaf root authorizes only its selection ("registered source leaf does
// not authorize the requested path").
Result<const RegisteredSourceEntry*> lookup_registered_source(const WorkerSessionState& state,
                                                              const RegisteredPath& path);
// lookup_registered_source, then the relative text as a RelativePath.
Result<SourceTarget> resolve_registered_source(const WorkerSessionState& state,
                                               const RegisteredPath& path);

}  // namespace vez
