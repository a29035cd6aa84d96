/*
 * Wraps individual worker-session requests for a copy run so that callers get typed results. Most
 * calls go through round_trip and then expect_reply, which passes transport failures through
 * unchanged, adds the request's context to error replies and accepts only the expected reply
 * variant. remote_stat_paths splits oversized batches recursively and keeps the results in path
 * order. stat_and_canonicalize_sources and anchor_destination_through_operator_path write all
 * their requests, then read every reply before judging any, so each reply stays matched to its
 * request. discard_partials_of_run works in batches and returns the first error only after trying
 * every batch.
 */
#include "copy/session_requests.h"

#include <fmt/format.h>

#include <limits>

#include "base/saturating.h"
#include "fsops/path_text.h"
#include "wire/response_text.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// Upper bound for a Stat request's estimated size in bytes (4 MiB); above it, batches of two or
// more paths are halved.
constexpr uint64_t kStatBatchEstimateLimit = 4194304;

// Unwraps a reply in three steps: a transport failure is returned as it is, an error reply becomes
// an error prefixed with `context`, and any variant other than T becomes unexpected_response.
template <class T>
Result<T> expect_reply(Result<WireResponse> reply, std::string_view context) {
  if (!reply) return fail(std::move(reply.error()));
  VEZ_TRY(WireResponse answer, error_with_context_message(std::move(*reply), context));
  if (auto* wanted = std::get_if<T>(&answer)) return std::move(*wanted);
  return fail(unexpected_response(answer));
}

}  // namespace

// Builds the message from the reply's text form, so the log shows which answer arrived instead of
// the expected one.
Error unexpected_response(const WireResponse& reply) {
  return Error(fmt::format("unexpected response {}", response_text(reply)));
}

Result<std::vector<std::optional<Entry>>> remote_stat_paths(
    RemoteSession& session, const std::vector<std::string>& paths,
    const std::optional<std::vector<RegisteredPath>>& sources, bool follow) {
  // An empty list returns at once without any request, which also keeps the recursion below from
  // sending empty halves.
  if (paths.empty()) return std::vector<std::optional<Entry>>{};
  // Checked before any request is sent, because sources are paired with paths by index here and in
  // the split below.
  if (sources && sources->size() != paths.size()) {
    return fail("source stat capability count does not match path count");
  }
  // Rough request size: each path adds its length plus 64, and with sources each adds its relative
  // length plus 8. For example, three 10-byte paths without sources give 3 × 74 = 222.
  // saturating_add keeps a huge list from wrapping around to a small total.
  uint64_t estimate = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    uint64_t item = paths[i].size() + 64;
    if (sources) item += (*sources)[i].relative.size() + 8;
    estimate = saturating_add(estimate, item);
  }
  // A single path is always sent, however large its estimate, which guarantees the recursion ends.
  if (paths.size() == 1 || estimate <= kStatBatchEstimateLimit) {
    req::Stat request;
    request.paths = paths;
    request.sources = sources;
    request.follow_symlinks = follow;
    VEZ_TRY(resp::Stats stats,
            expect_reply<resp::Stats>(session.round_trip(std::move(request)), "stat"));
    return std::move(stats.entries);
  }
  // For example, 5 paths split into the first 2 and the last 3; sources are cut at the same index
  // so each still pairs with its path.
  size_t half = paths.size() / 2;
  std::vector<std::string> first(paths.begin(), paths.begin() + half);
  std::vector<std::string> second(paths.begin() + half, paths.end());
  std::optional<std::vector<RegisteredPath>> first_sources, second_sources;
  if (sources) {
    first_sources.emplace(sources->begin(), sources->begin() + half);
    second_sources.emplace(sources->begin() + half, sources->end());
  }
  // The first half finishes before the second starts, and a failure in either ends the call.
  // Appending b after a keeps the results in input order.
  VEZ_TRY(auto a, remote_stat_paths(session, first, first_sources, follow));
  VEZ_TRY(auto b, remote_stat_paths(session, second, second_sources, follow));
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

Result<std::optional<Entry>> stat_single_path(RemoteSession& session, std::string_view path,
                                              bool follow) {
  // Sends one path without sources. An empty entries vector in the reply is reported as no entry
  // rather than an error.
  VEZ_TRY(auto entries, remote_stat_paths(session, {std::string(path)}, std::nullopt, follow));
  if (entries.empty()) return std::optional<Entry>();
  return std::move(entries.back());
}

Result<std::vector<RegisteredSourceRoot>> register_source_roots(
    RemoteSession& session, const req::RegisterSourceRoots& request) {
  size_t selections = request.selections.size();
  VEZ_TRY(resp::SourceRootsRegistered registered,
          expect_reply<resp::SourceRootsRegistered>(session.round_trip(request),
                                                    "register source roots"));
  // The reply must hold one root per selection; the count is read before the request is sent.
  if (registered.roots.size() != selections) {
    return fail(fmt::format("source endpoint registered {} roots for {} selections",
                            registered.roots.size(), selections));
  }
  return std::move(registered.roots);
}

Result<std::optional<DirectoryAnchor>> remote_resolve_operator_path(RemoteSession& session,
                                                                    std::string_view path,
                                                                    bool destination_missing,
                                                                    SymlinkPolicy mode) {
  VEZ_TRY(resp::DirectorySelection selection,
          expect_reply<resp::DirectorySelection>(session.round_trip(req::SelectDirectory{
                                                     std::string(path), destination_missing, mode}),
                                                 "operator path"));
  return std::move(selection.anchor);
}

Result<CanonicalPath> stat_and_canonicalize_sources(RemoteSession& session, std::string_view path) {
  req::Stat stat;
  stat.paths = {std::string(path)};
  // Both requests are written before either reply is read, and replies come back in the order
  // sent. Both are read before either is judged, so a failed stat still consumes the canonicalize
  // reply.
  VEZ_TRY(session.send_request(std::move(stat)));
  VEZ_TRY(session.send_request(req::Canonicalize{std::string(path), std::nullopt}));
  VEZ_TRY(WireResponse first, session.read_response());
  VEZ_TRY(WireResponse second, session.read_response());
  VEZ_TRY(resp::Stats stats, expect_reply<resp::Stats>(std::move(first), "stat"));
  // Only one path was sent, so anything other than one entry is refused before front() is used.
  if (stats.entries.size() != 1) {
    return fail(
        fmt::format("Stats reply count {} does not match request count 1", stats.entries.size()));
  }
  VEZ_TRY(resp::Path canonical, expect_reply<resp::Path>(std::move(second), "canonicalize"));
  // An empty canonical answer becomes "."; any other text goes through expand_home_path.
  std::string text = canonical.path.empty() ? std::string(".") : expand_home_path(canonical.path);
  return CanonicalPath{std::move(stats.entries.front()), std::move(text)};
}

Result<OperatorPathAnchor> anchor_destination_through_operator_path(
    RemoteSession& session, std::string_view path, SymlinkPolicy mode,
    const DirectoryAnchor& expected) {
  // Three requests are written before any reply is read. A failed write returns at once, before
  // any reply is read.
  VEZ_TRY(session.send_request(req::SelectDirectory{std::string(path), false, mode}));
  VEZ_TRY(session.send_request(req::InspectDestinationFilesystem{true, std::nullopt}));
  VEZ_TRY(
      session.send_request(req::RegisterDestination{expected.dev, expected.ino, expected.path}));
  // Every reply is read before any is judged.
  VEZ_TRY(WireResponse selection_reply, session.read_response());
  VEZ_TRY(WireResponse info, session.read_response());
  VEZ_TRY(WireResponse anchor_reply, session.read_response());

  VEZ_TRY(resp::DirectorySelection selected,
          expect_reply<resp::DirectorySelection>(std::move(selection_reply), "operator path"));
  // Here the directory must exist, so a selection without an anchor is an error.
  if (!selected.anchor) {
    return fail(Error("destination directory selection is missing").context("operator path"));
  }
  OperatorPathAnchor out{std::move(*selected.anchor), std::nullopt, std::nullopt};
  // An error reply to the file-system question only leaves `filesystem` absent; any other variant
  // fails the whole call.
  if (auto* answer = std::get_if<resp::DestinationFilesystemInfo>(&info)) {
    out.filesystem = std::move(answer->info);
  } else if (!std::holds_alternative<resp::EndpointError>(info) &&
             !std::holds_alternative<resp::Err>(info)) {
    return fail(unexpected_response(info));
  }
  // If the selected directory's dev/ino differ from `expected`, the anchor reply, already read, is
  // dropped and the result has no ticket.
  if (out.selection.dev != expected.dev || out.selection.ino != expected.ino) return out;
  // Only a matching identity turns the anchor reply into a ticket or its error.
  VEZ_TRY(resp::DestinationRegistered registered,
          expect_reply<resp::DestinationRegistered>(std::move(anchor_reply),
                                                    "anchor destination root"));
  out.ticket = std::move(registered.ticket);
  return out;
}

Result<DirectoryAnchor> create_destination_directory(RemoteSession& session) {
  VEZ_TRY(resp::DirectorySelection selection,
          expect_reply<resp::DirectorySelection>(
              session.round_trip(req::CreateDestinationDirectory{0755, false}),
              "create destination directory"));
  if (!selection.anchor) {
    return fail(Error("destination directory selection is missing")
                    .context("create destination directory"));
  }
  return std::move(*selection.anchor);
}

Result<DescriptorTicket> anchor_destination_root(RemoteSession& session,
                                                 const DirectoryAnchor& anchor) {
  VEZ_TRY(resp::DestinationRegistered registered,
          expect_reply<resp::DestinationRegistered>(
              session.round_trip(req::RegisterDestination{anchor.dev, anchor.ino, anchor.path}),
              "anchor destination root"));
  return std::move(registered.ticket);
}

Result<std::optional<DestinationFilesystemInfo>> query_destination_filesystem(
    RemoteSession& session, bool want_empty, std::optional<DirectoryAnchor> target) {
  VEZ_TRY(WireResponse reply,
          session.round_trip(req::InspectDestinationFilesystem{want_empty, std::move(target)}));
  // Both error variants mean the destination could not tell, so they yield an empty optional
  // rather than a failure.
  if (auto* info = std::get_if<resp::DestinationFilesystemInfo>(&reply)) {
    return std::optional<DestinationFilesystemInfo>(std::move(info->info));
  }
  if (std::holds_alternative<resp::EndpointError>(reply) ||
      std::holds_alternative<resp::Err>(reply)) {
    return std::optional<DestinationFilesystemInfo>();
  }
  return fail(unexpected_response(reply));
}

Result<std::vector<std::vector<DirectoryRelation>>> recheck_destination_ancestry(
    RemoteSession& session, std::vector<RelationSource> sources) {
  VEZ_TRY(resp::DirectoryRelations relations,
          expect_reply<resp::DirectoryRelations>(
              session.round_trip(req::InspectDirectoryRelations{std::move(sources)}),
              "destination ancestry"));
  return std::move(relations.relations);
}

Status configure_session_hashing(RemoteSession& session, const HashPolicy& policy) {
  // Any reply that is not an error counts as success; its content is not inspected.
  VEZ_TRY(WireResponse reply, session.round_trip(req::SetHashPolicy{policy}));
  VEZ_TRY(error_with_context_message(std::move(reply), "configure hashing"));
  return {};
}

Result<std::vector<std::optional<WireError>>> send_destination_changes(
    RemoteSession& session, std::vector<DestinationMutation> mutations,
    const std::optional<ContainerGuard>& guard) {
  // Results come back in the same order as `mutations`.
  VEZ_TRY(resp::Applied applied,
          expect_reply<resp::Applied>(
              session.round_trip(req::ApplyMutations{std::move(mutations), guard}), "apply"));
  return std::move(applied.results);
}

Status discard_partials_of_run(RemoteSession& session, const std::vector<std::string>& paths,
                               const CopyId& copy_id) {
  // For example, 1100 paths make batches of 512, 512 and 76.
  constexpr size_t kBatch = 512;
  std::optional<Error> first;
  // Keeps only the earliest error; later ones are dropped.
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  for (size_t start = 0; start < paths.size(); start += kBatch) {
    req::CheckPaths check;
    check.paths.assign(
        paths.begin() + static_cast<std::ptrdiff_t>(start),
        paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), start + kBatch)));
    check.copy_id = copy_id;
    auto reply = session.round_trip(std::move(check));
    // A transport failure ends the whole call at once. Error replies or unexpected answers are
    // only noted, and the loop moves on to the next batch.
    if (!reply) return fail(std::move(reply.error()));
    auto answer = error_with_context_message(std::move(*reply), "name partial files");
    if (!answer) {
      note(std::move(answer.error()));
      continue;
    }
    auto* named = std::get_if<resp::PathResults>(&*answer);
    if (named == nullptr) {
      note(unexpected_response(*answer));
      continue;
    }
    req::ApplyMutations removal;
    for (const PathResult& partial : named->results) {
      // Only present results become removals, each sent with no precondition.
      if (partial) removal.mutations.push_back(mutation::RemoveFile{*partial, NoPrecondition{}});
    }
    // Skips the second round trip when this batch named nothing to remove.
    if (removal.mutations.empty()) continue;
    auto removed = session.round_trip(std::move(removal));
    if (!removed) return fail(std::move(removed.error()));
    auto done = error_with_context_message(std::move(*removed), "remove partial files");
    if (!done) note(std::move(done.error()));
  }
  // Returned only after every batch has been tried, so one bad batch does not stop the others from
  // being cleaned.
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace vez
