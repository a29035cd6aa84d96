// Remote path completion: the helper on an SSH host lists one directory.
// The connection and the listing run on a detached worker thread; the
// request waits at most the remote wait (40 s) for the plain listing and
// the detail wait (2 s) more for detail rows. A request that gives up ends
// the worker's ssh and removes its private control directory before it
// returns, so a slow TAB leaves nothing behind.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "completion/paths.h"
#include "completion/records.h"
#include "completion/services.h"
#include "wire/messages.h"

namespace vez {

inline constexpr uint16_t kRemoteCompletionLimit = 1000;
inline constexpr size_t kRemoteDetailRowLimit = 16'384;

struct CompletionListing {
  std::vector<CompletionEntry> entries;
  std::vector<std::string> details;  // one per entry; empty without rows
};

// `option_words`: the typed words after the subcommand before the current
// one. Fails with the connection's, the helper's or the listing checks'
// errors, or "remote completion timed out after N seconds".
Result<Candidates> complete_remote_path(std::string_view subcommand,
                                        std::span<const std::string> option_words,
                                        const CompletionEndpoint& endpoint, std::string_view word,
                                        std::string_view display_prefix, const CompletionBase& base,
                                        bool directories_through_symlinks, FollowMode follow);

// The checks of a helper's answer: at most 1000 names, each non-empty, not
// "." or "..", without NUL or "/", beginning with the prefix.
Status check_remote_completion_entries(const std::vector<CompletionEntry>& entries,
                                       std::string_view prefix);

// A helper's answer to a listing request as a listing (rows checked,
// marked when the listing was limited, escaped for display), or its error.
Result<CompletionListing> completion_listing_from_response(WireResponse response,
                                                           std::string_view prefix);

}  // namespace vez
