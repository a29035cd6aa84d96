// Path completion: splitting the typed word, joining it with the base
// directory of --cwd/-C (plain) or --root (confined, never left), turning
// listed entries into candidates, and listing local directories.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_records.h"
#include "completion/records.h"
#include "wire/records.h"

namespace vez {

// How links in the typed directory are treated; also the byte a remote
// listing request carries.
enum class FollowMode : unsigned char { kNoFollow = 0, kRsyncRules = 1, kFollow = 2 };

SymlinkPolicy symlink_policy_for(FollowMode mode);

struct TypedPath {
  std::string directory;         // the directory to list, as typed
  std::string candidate_prefix;  // kept in front of every candidate
  std::string name_prefix;       // the typed start of the last component

  friend bool operator==(const TypedPath&, const TypedPath&) = default;
};

struct CompletionBase {
  enum class Kind : unsigned char { kNone, kPlain, kConfined };
  Kind kind = Kind::kNone;
  std::string path;
};

struct ResolvedDirectory {
  std::string directory;
  std::optional<std::string> confined_root;

  friend bool operator==(const ResolvedDirectory&, const ResolvedDirectory&) = default;
};

TypedPath split_typed_path(std::string_view word);

// The directory to open for `directory` under `base`, or nothing when a
// confined base refuses it (an absolute path, "~", or a ".." above it).
std::optional<ResolvedDirectory> resolve_completion_directory(std::string_view directory,
                                                              const CompletionBase& base);

// One candidate per entry whose name begins with `name_prefix`: display
// prefix, candidate prefix and name, "/" and kind Prefix for a directory.
Candidates path_candidates_from_entries(std::string_view display_prefix,
                                        std::string_view candidate_prefix,
                                        std::string_view name_prefix,
                                        const std::vector<CompletionEntry>& entries);

// The entries of one local directory for `word` (sorted by bytes), as
// candidates; with details requested, each carries its detail row (rows
// that take longer than the detail wait are "[metadata unavailable]").
// Never fails: anything unusable gives fewer candidates.
Candidates complete_local_path(std::string_view word, bool directories_only,
                               const CompletionBase& base, bool directories_through_symlinks,
                               FollowMode follow);

// The waits of completion: 40 s for a remote listing and 2 s for detail
// rows, or whole seconds from VEZ_COMPLETION_REMOTE_WAIT_SECONDS and
// VEZ_COMPLETION_DETAILS_WAIT_SECONDS (1 to 3600) for tests.
std::chrono::seconds remote_listing_wait();
std::chrono::seconds detail_rows_wait();

}  // namespace vez
