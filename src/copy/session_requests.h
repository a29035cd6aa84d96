// The typed requests a copy sends to a worker session: each builds one
// request, reads its one reply, turns an error reply into an error named
// after the request ("stat: ...", "apply: ...") and accepts exactly the
// answer it expects, refusing any other with "unexpected response {}".
//
// Each call uses one session from its owner's thread, with no reply
// outstanding. The two pipelined calls (stat_and_canonicalize_sources,
// anchor_destination_through_operator_path) write every request before
// reading any reply and, once all are written, read every reply even after
// an error, so the session stays in step; a failed write ends them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/endpoint_text.h"  // error_with_context_message
#include "session/remote_session.h"
#include "wire/messages.h"

namespace vez {

// "unexpected response {}" with the reply's text form.
Error unexpected_response(const WireResponse& reply);

// Stat (tag 5): one optional entry per path, in order. With `sources` (one
// per path) the paths are source references. A batch whose estimated size
// exceeds 4 MiB is split in halves, recursively; a single path is never
// split. "source stat capability count does not match path count".
Result<std::vector<std::optional<Entry>>> remote_stat_paths(
    RemoteSession& session, const std::vector<std::string>& paths,
    const std::optional<std::vector<RegisteredPath>>& sources, bool follow);
// One path: its entry, or none when it does not exist.
Result<std::optional<Entry>> stat_single_path(RemoteSession& session, std::string_view path,
                                              bool follow);

// RegisterSourceRoots (tag 8): one root per selection ("source endpoint
// registered {} roots for {} selections").
Result<std::vector<RegisteredSourceRoot>> register_source_roots(
    RemoteSession& session, const req::RegisterSourceRoots& request);

// SelectDirectory (tag 6): the anchor of the resolved directory, none while
// it does not exist (context "operator path").
Result<std::optional<DirectoryAnchor>> remote_resolve_operator_path(RemoteSession& session,
                                                                    std::string_view path,
                                                                    bool destination_missing,
                                                                    SymlinkPolicy mode);
// Stat (tag 5, not following) and Canonicalize (tag 28) of one path in one
// turn: the entry and the canonical text of the path as the destination
// sees it ("~" is its home directory). The canonical text is home-expanded
// here as well; an empty answer becomes ".". Contexts "stat" and
// "canonicalize"; an error of the stat still reads the second reply.
struct CanonicalPath {
  std::optional<Entry> entry;
  std::string path;
};
Result<CanonicalPath> stat_and_canonicalize_sources(RemoteSession& session, std::string_view path);

// SelectDirectory (tag 6, the directory must exist), InspectDestinationFilesystem
// (tag 11, asking whether it is empty) and RegisterDestination (tag 10) in
// one turn, for a destination directory whose identity the caller already
// knows from its lookup (`expected`). The selection answers first; when it
// names another directory than `expected` the destination refuses the
// anchor for the same reason, so that refusal is read and dropped and no
// ticket is returned (the caller re-checks and anchors the separate way).
// An error reply of the selection or the anchor is the result (contexts
// "operator path", "anchor destination root"); an error reply of the
// file-system question only leaves its report absent.
struct OperatorPathAnchor {
  DirectoryAnchor selection;
  std::optional<DestinationFilesystemInfo> filesystem;
  std::optional<DescriptorTicket> ticket;
};
Result<OperatorPathAnchor> anchor_destination_through_operator_path(RemoteSession& session,
                                                                    std::string_view path,
                                                                    SymlinkPolicy mode,
                                                                    const DirectoryAnchor& expected);

// CreateDestinationDirectory (tag 9), mode 0755 (context "create
// destination directory").
Result<DirectoryAnchor> create_destination_directory(RemoteSession& session);
// RegisterDestination (tag 10) (context "anchor destination root").
Result<DescriptorTicket> anchor_destination_root(RemoteSession& session,
                                                 const DirectoryAnchor& anchor);
// InspectDestinationFilesystem (tag 11): none when the destination cannot
// tell (an error reply is not an error here).
Result<std::optional<DestinationFilesystemInfo>> query_destination_filesystem(
    RemoteSession& session, bool want_empty, std::optional<DirectoryAnchor> target);
// InspectDirectoryRelations (tag 7) (context "destination ancestry").
Result<std::vector<std::vector<DirectoryRelation>>> recheck_destination_ancestry(
    RemoteSession& session, std::vector<RelationSource> sources);
// SetHashPolicy (tag 41) (context "configure hashing").
Status configure_session_hashing(RemoteSession& session, const HashPolicy& policy);
// ApplyMutations (tag 13): one result per mutation, absent when applied
// (context "apply").
Result<std::vector<std::optional<WireError>>> send_destination_changes(
    RemoteSession& session, std::vector<DestinationMutation> mutations,
    const std::optional<ContainerGuard>& guard);

// Removes the partial files that this run (`copy_id`) may have left beside
// the destination paths: CheckPaths (tag 29) names them, ApplyMutations
// (tag 12) removes each one that is a file, in batches. Used after the
// destination ran out of space, so that the next run finds the space they
// held; a failed batch does not stop the others, and the first failure is
// returned at the end.
Status discard_partials_of_run(RemoteSession& session, const std::vector<std::string>& paths,
                               const CopyId& copy_id);

}  // namespace vez
