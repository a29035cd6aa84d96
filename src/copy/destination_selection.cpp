// A destination directory that already exists is resolved, reported on and
// anchored in one turn: the lookup has just given its identity, so the
// anchor request can name it before the selection answers, and the
// destination refuses the anchor when the selection turned out to be
// another directory. That refusal sends the copy the separate way (resolve,
// compare with a fresh lookup, report, anchor later), which is also the way
// of every other destination, so both give the same anchor and the single
// turn only saves two round trips over a slow link.
#include "copy/destination_selection.h"

#include <fmt/format.h>

#include "base/text.h"
#include "copy/session_requests.h"

namespace vez {
namespace {

bool same_directory(const Entry& entry, const DirectoryAnchor& anchor) {
  return entry.kind == EntryKind::kDir && entry.dev == anchor.dev && entry.ino == anchor.ino;
}

Result<DestinationDirectory> resolve_separately(RemoteSession& session,
                                                const DestinationDirectoryInputs& in) {
  DestinationDirectory out;
  out.entry = in.entry;
  VEZ_TRY(out.selection, remote_resolve_operator_path(session, in.directory, in.missing, in.mode));
  // The directory resolved must still be the one the lookup found.
  bool existing_directory = in.into && out.entry && out.entry->kind == EntryKind::kDir;
  if (out.selection && existing_directory && !same_directory(*out.entry, *out.selection)) {
    VEZ_TRY(std::optional<Entry> again, stat_single_path(session, in.directory, true));
    if (!again || !same_directory(*again, *out.selection)) {
      return fail(fmt::format("destination directory {} changed while resolving it",
                              escape_path_for_display(in.display)));
    }
    out.entry = std::move(again);
  }
  if (in.want_filesystem) {
    VEZ_TRY(out.filesystem, query_destination_filesystem(session, !in.missing, std::nullopt));
  }
  return out;
}

}  // namespace

bool names_home_directory(std::string_view path) {
  // The first component is "~"; any further ones are empty or ".".
  size_t slash = path.find('/');
  if (path.substr(0, slash) != "~") return false;
  while (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
    slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") return false;
  }
  return true;
}

Result<DestinationLookup> look_up_copy_destination(RemoteSession& session,
                                                   const CopyRequest& request) {
  DestinationLookup out;
  out.path = request.destination.path.empty() ? "." : request.destination.path;
  if (request.syntax == CopySyntax::kCp && request.placement == PlacementKind::kAs &&
      names_home_directory(out.path)) {
    // Replacing "~" itself: its parent and name must be the real ones, not
    // "." and a new entry called "~".
    VEZ_TRY(CanonicalPath home, stat_and_canonicalize_sources(session, "~"));
    out.path = std::move(home.path);
    out.entry = std::move(home.entry);
    return out;
  }
  VEZ_TRY(out.entry, stat_single_path(session, out.path, false));
  if (out.entry && out.entry->kind == EntryKind::kSymlink) {
    bool follow = request.syntax == CopySyntax::kRsync ||
                  (request.links.follow_destination && request.placement == PlacementKind::kInto);
    if (follow) {
      VEZ_TRY(std::optional<Entry> target, stat_single_path(session, out.path, true));
      if (target && (target->kind == EntryKind::kDir || request.syntax == CopySyntax::kCp)) {
        out.entry = std::move(target);
      }
    }
  }
  return out;
}

Result<DestinationDirectory> resolve_destination_directory(RemoteSession& session,
                                                           const DestinationDirectoryInputs& in) {
  if (in.combined && in.into && !in.missing && in.entry && in.entry->kind == EntryKind::kDir) {
    DirectoryAnchor expected{in.directory, in.entry->dev, in.entry->ino};
    VEZ_TRY(OperatorPathAnchor anchored,
            anchor_destination_through_operator_path(session, in.directory, in.mode, expected));
    if (anchored.ticket) {
      DestinationDirectory out;
      out.selection = std::move(anchored.selection);
      out.filesystem = std::move(anchored.filesystem);
      out.ticket = std::move(anchored.ticket);
      out.entry = in.entry;
      return out;
    }
  }
  return resolve_separately(session, in);
}

}  // namespace vez
