// Where a copy's destination is, and which directory its destination
// session resolves (and may anchor) for it.
//
// look_up_copy_destination finds the destination entry on the destination
// session; resolve_destination_directory resolves the directory the copy
// writes into (the destination itself when the sources go into it, else its
// parent), checks that it is still the directory the lookup saw, and asks
// for its file-system report. Where the caller allows it, resolution,
// report and anchoring travel in one turn instead of three
// (anchor_destination_through_operator_path); both ways give the same
// anchor.
//
// Failures: the session requests' errors, and "destination directory {}
// changed while resolving it" when the resolved directory is not the one
// the lookup found, even after a second lookup. Runs on the copy driver's
// thread with no reply outstanding on the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/descriptor_ticket.h"
#include "base/error.h"
#include "base/path_records.h"
#include "copy/copy_request.h"
#include "wire/records.h"

namespace vez {

class RemoteSession;

struct DestinationLookup {
  // The destination text the copy uses from here on: as written ("" is
  // "."), except that a `cp --as ~` destination becomes the canonical home
  // directory of the destination side.
  std::string path;
  std::optional<Entry> entry;  // none when nothing exists there
};

// The destination entry. `cp --as ~` stats and canonicalises "~" in one
// turn. An existing symlink is followed for rsync (kept unless it leads to
// a directory) and for cp with --follow-dst/--follow and --into.
Result<DestinationLookup> look_up_copy_destination(RemoteSession& session,
                                                   const CopyRequest& request);

// True for a text that names the home directory alone once normalised
// ("~", "~/", "~/./").
bool names_home_directory(std::string_view path);

struct DestinationDirectoryInputs {
  std::string directory;       // the directory to resolve, as sent to the session
  std::string display;         // the destination as messages show it
  bool into = false;           // the sources go into the destination
  bool missing = false;        // the destination does not exist yet
  std::optional<Entry> entry;  // the lookup's entry of the destination
  SymlinkPolicy mode = SymlinkPolicy::kRefuse;
  bool want_filesystem = false;  // ask for the file-system report
  // Resolve, report and anchor in one turn. Only for an existing
  // destination directory that the sources go into.
  bool combined = false;
};

struct DestinationDirectory {
  std::optional<DirectoryAnchor> selection;  // none while it does not exist
  std::optional<DestinationFilesystemInfo> filesystem;
  std::optional<DescriptorTicket> ticket;  // anchored in the same turn
  std::optional<Entry> entry;              // the destination entry, renewed by a second lookup
};

Result<DestinationDirectory> resolve_destination_directory(RemoteSession& session,
                                                           const DestinationDirectoryInputs& in);

}  // namespace vez
