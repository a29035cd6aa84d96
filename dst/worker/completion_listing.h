// Directory listings for shell completion, served to a remote client that
// is completing a path on this machine: the names of one directory that
// begin with the typed prefix, whether each is a directory, and optionally
// the detail rows of a long listing.
//
// A listing is bounded (at most 1000 names, fewer when the request asks),
// hides names beginning with "." unless the prefix does, and never looks
// outside the root the completion was restricted to: the directory must
// resolve under the symlink policy and lie inside the root, and a link is
// reported as a directory only when it leads to a directory inside the
// root (and only when the request follows directory links). Names are
// answered sorted bytewise; `truncated` says that more names matched.
//
// Errors end the request (the listing is never partial): "invalid
// completion directory or prefix" for a NUL byte in the texts or a "/" in
// the prefix, the directory check's errors, and the OS errors of opening
// and reading the directory. Runs on the calling thread.
#pragma once

#include "base/error.h"
#include "wire/messages.h"

namespace vez {

inline constexpr size_t kCompletionListingLimit = 1000;

// ListDirectory: DirectoryEntries; links to directories inside the root
// count as directories.
Result<resp::DirectoryEntries> list_completion_directory(const req::CompleteDirectory& request);
// ListDirectoryDetailed: DetailedDirectoryEntries, links followed as above.
Result<resp::DetailedDirectoryEntries> list_completion_directory_detailed(
    const req::CompleteDirectoryDetails& request);
// ListDirectoryNoFollow: links are never directories; DetailedDirectoryEntries
// when `details` is set, else DirectoryEntries.
Result<WireResponse> list_completion_directory_no_follow(
    const req::CompleteDirectoryFiltered& request);

}  // namespace vez
