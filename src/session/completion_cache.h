// The completion endpoint cache: a small per-user file that remembers the
// SSH endpoints this user reached, most recently used first, so that shell
// completion can suggest them. It is disposable and never holds paths,
// credentials or transfer history.
//
// Files, in D = $XDG_CACHE_HOME/vez (when set and not empty), else
// $HOME/.cache/vez: `completion-endpoints.json` (the document, pretty JSON,
// at most 100 entries, mode 0600, at most 1 MiB) and
// `.completion-endpoints.lock` (an empty file carrying an exclusive flock
// that remember, forget and clear take without waiting). D is owned by the
// effective user and narrowed to 0700; symbolic links are refused wherever
// a file or D is opened. Readers take no lock: every new document replaces
// the old one by rename.
//
// It lives with the sessions because every successful SSH start remembers
// its endpoint here; the completion command lists, forgets and clears.
// Every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

inline constexpr size_t kCompletionCacheLimit = 100;
inline constexpr size_t kCompletionCacheMaxBytes = 1'048'576;

struct CachedEndpoint {
  std::optional<std::string> user;
  std::string host;  // an IPv6 address without brackets
  std::optional<uint16_t> port;
  uint64_t last_success = 0;  // seconds since the epoch

  // Same endpoint: host, user and port agree (last_success takes no part).
  bool same_endpoint(const CachedEndpoint& other) const {
    return host == other.host && user == other.user && port == other.port;
  }
};

// The path of completion-endpoints.json, or "cannot locate completion
// cache: both XDG_CACHE_HOME and HOME are unset".
Result<std::string> completion_cache_path();

// The entries, most recent first (at most 100); an empty list when the file
// or its directory is missing. Refuses a file that is not a regular file of
// ours, one open to group or others, one over 1 MiB, and one that does not
// parse, each with its own message naming the path.
Result<std::vector<CachedEndpoint>> read_completion_cache();

// Puts the endpoint first with the current time, keeping 100 entries.
// Never fails: with VEZ_COMPLETION_DEBUG set, a failure is printed as
// "vez completion cache: {}"; otherwise it is dropped.
void remember_completion_endpoint(const std::optional<std::string>& user, std::string_view host,
                                  std::optional<uint16_t> port);

// Removes every entry of that endpoint; true when one was removed. Creates
// the cache directory when it is missing.
Result<bool> forget_completion_endpoint(const CachedEndpoint& endpoint);

// Deletes the document: true when it was there ("cleared"), false when it
// was already gone. Creates nothing.
Result<bool> clear_completion_cache();

// The document as written: two-space pretty JSON, members in order, null
// for an absent user or port, followed by one newline.
std::string render_completion_cache(const std::vector<CachedEndpoint>& entries);

// Parses a document strictly (only `endpoints`, entries with only `user`,
// `host`, `port`, `last_success`; host and last_success required) and keeps
// the first 100 entries.
Result<std::vector<CachedEndpoint>> parse_completion_cache(std::string_view text);

}  // namespace vez
