/*
 * Resolves the directory part of a typed path word against a base directory and turns that
 * directory's entries into completion candidates. complete_local_path splits the word, resolves
 * the directory (a plain join for kPlain, or a join with a depth check for kConfined), expands the
 * home form and checks the directory under the policy chosen by the follow mode. It then reads and
 * filters the entries, sorts them and builds candidates. When details are requested, the detail
 * rows are computed on a detached thread and waited for, with a limit read from the environment on
 * each call.
 */
#include "completion/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/bounded_channel.h"
#include "fsops/directory_relation.h"
#include "fsops/path_text.h"
#include "platform/threads.h"
#include "worker/detail_rows.h"

namespace vez {
namespace {

// Any value that is not a whole number from 1 to 3600 gives the fallback. For example, "abc" stops
// strtol at 'a', "0" is below the range, and an overflowing number comes back as LONG_MAX and is
// too large.
std::chrono::seconds wait_setting(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 3600) return fallback;
  return std::chrono::seconds(value);
}

bool refused_home_form(std::string_view d) {
  return d.starts_with("/") || d == "~" || d.starts_with("~/");
}

// "." gives the base itself; otherwise, for example, base "/w" and "src" give "/w/src" with
// exactly one slash added.
std::string join_under(std::string_view base, std::string_view d) {
  if (d == ".") return std::string(base);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += d;
  return out;
}

struct LocalEntry {
  std::string name;
  bool directory = false;
};

// Detail rows of the kept entries, computed on a thread of their own and
// waited for at most the detail wait.
std::vector<std::string> local_detail_rows(const std::string& directory,
                                           const std::vector<CompletionEntry>& entries) {
  // Shared ownership of the channel keeps it alive for the detached thread after this function has
  // given up waiting and returned.
  auto channel = std::make_shared<BoundedChannel<std::vector<std::string>>>(1);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const CompletionEntry& entry : entries) names.push_back(entry.name);
  auto thread =
      platform::start_thread("vez-compl-rows", [channel, directory, names = std::move(names)] {
        channel->push(format_completion_detail_rows(directory, names));
        channel->close_sender();
      });
  std::vector<std::string> rows;
  if (thread) {
    thread->detach();
    const auto deadline = std::chrono::steady_clock::now() + detail_rows_wait();
    // Rows are used only when they arrive before the deadline and there is exactly one per entry.
    // A timeout, a count mismatch or a thread that failed to start all give the unavailable rows
    // instead.
    if (channel->pop_until(rows, deadline) == ChannelPop::kItem && rows.size() == entries.size()) {
      channel->close_receiver();
      return rows;
    }
    channel->close_receiver();
  }
  return unavailable_detail_rows(entries.size());
}

}  // namespace

std::chrono::seconds remote_listing_wait() {
  return wait_setting("VEZ_COMPLETION_REMOTE_WAIT_SECONDS", std::chrono::seconds(40));
}

std::chrono::seconds detail_rows_wait() {
  return wait_setting("VEZ_COMPLETION_DETAILS_WAIT_SECONDS", std::chrono::seconds(2));
}

SymlinkPolicy symlink_policy_for(FollowMode mode) {
  switch (mode) {
    case FollowMode::kNoFollow:
      return SymlinkPolicy::kRefuse;
    case FollowMode::kRsyncRules:
      return SymlinkPolicy::kTrustedOwner;
    case FollowMode::kFollow:
      return SymlinkPolicy::kFollow;
  }
  // Reached only for a value outside the listed enumerators.
  return SymlinkPolicy::kRefuse;
}

// "src/ma" gives {"src", "src/", "ma"}, "/et" gives {"/", "/", "et"}, and "foo" gives {".", "",
// "foo"}.
TypedPath split_typed_path(std::string_view word) {
  const size_t slash = word.rfind('/');
  if (slash == std::string_view::npos) return {".", "", std::string(word)};
  if (slash == 0) return {"/", "/", std::string(word.substr(1))};
  return {std::string(word.substr(0, slash)), std::string(word.substr(0, slash + 1)),
          std::string(word.substr(slash + 1))};
}

std::optional<ResolvedDirectory> resolve_completion_directory(std::string_view d,
                                                              const CompletionBase& base) {
  switch (base.kind) {
    case CompletionBase::Kind::kNone:
      return ResolvedDirectory{std::string(d), std::nullopt};
    case CompletionBase::Kind::kPlain:
      // A plain base leaves absolute and home forms as typed, and so does an empty base path.
      if (refused_home_form(d) || base.path.empty()) {
        return ResolvedDirectory{std::string(d), std::nullopt};
      }
      return ResolvedDirectory{join_under(base.path, d), std::nullopt};
    case CompletionBase::Kind::kConfined: {
      if (refused_home_form(d)) return std::nullopt;
      // Counts the depth below the base component by component, including the empty part after a
      // trailing slash. "a/../.." reaches 1 and then 0, and the second ".." would go above the
      // base, so the directory is refused.
      long depth = 0;
      size_t start = 0;
      while (start <= d.size()) {
        size_t slash = d.find('/', start);
        if (slash == std::string_view::npos) slash = d.size();
        const std::string_view part = d.substr(start, slash - start);
        if (part == "..") {
          if (depth == 0) return std::nullopt;
          --depth;
        } else if (!part.empty() && part != ".") {
          ++depth;
        }
        start = slash + 1;
      }
      return ResolvedDirectory{join_under(base.path, d), base.path};
    }
  }
  return std::nullopt;
}

Candidates path_candidates_from_entries(std::string_view display_prefix,
                                        std::string_view candidate_prefix,
                                        std::string_view name_prefix,
                                        const std::vector<CompletionEntry>& entries) {
  Candidates out;
  for (const CompletionEntry& entry : entries) {
    if (!std::string_view(entry.name).starts_with(name_prefix)) continue;
    CompletionCandidate candidate;
    // The extra byte leaves room for the "/" appended to a directory.
    candidate.value.reserve(display_prefix.size() + candidate_prefix.size() + entry.name.size() +
                            1);
    candidate.value += display_prefix;
    candidate.value += candidate_prefix;
    candidate.value += entry.name;
    if (entry.directory) candidate.value += '/';
    candidate.kind = entry.directory ? CandidateKind::kPrefix : CandidateKind::kFinal;
    out.push_back(std::move(candidate));
  }
  return out;
}

Candidates complete_local_path(std::string_view word, bool directories_only,
                               const CompletionBase& base, bool directories_through_symlinks,
                               FollowMode follow) {
  const bool confined = base.kind == CompletionBase::Kind::kConfined;
  // A bare "~" gives the single "~/" candidate only outside a confined base and while HOME is set.
  // Forms like "~name" give nothing.
  if (word == "~") {
    if (!confined && std::getenv("HOME")) return {{"~/", std::nullopt, CandidateKind::kPrefix}};
    return {};
  }
  if (word.starts_with("~") && !word.starts_with("~/")) return {};
  const TypedPath typed = split_typed_path(word);
  const std::optional<ResolvedDirectory> resolved =
      resolve_completion_directory(typed.directory, base);
  if (!resolved) return {};
  const std::string directory = expand_home_path(resolved->directory);
  const std::optional<std::string_view> root =
      resolved->confined_root ? std::optional<std::string_view>(*resolved->confined_root)
                              : std::nullopt;
  const SymlinkPolicy policy = symlink_policy_for(follow);
  if (!check_completion_directory(directory, root, policy)) return {};

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return {};
  std::vector<CompletionEntry> kept;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!name.starts_with(typed.name_prefix)) continue;
    // Hidden names are offered only when the typed name already starts with ".".
    if (name.starts_with(".") && !std::string_view(typed.name_prefix).starts_with(".")) continue;
    unsigned char type = entry->d_type;
    std::string path;
    // The full path is needed only to lstat an entry of unknown type or to check where a link
    // leads. Any type other than a directory or a link is treated as a regular file.
    if (type == DT_UNKNOWN || type == DT_LNK) path = join_under(directory, name);
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    bool is_directory = false;
    if (type == DT_DIR) {
      is_directory = true;
    } else if (type == DT_LNK && directories_through_symlinks) {
      is_directory = static_cast<bool>(check_completion_directory(path, root, policy));
      if (!is_directory && directories_only) continue;
    } else if (directories_only) {
      continue;
    }
    kept.push_back({std::string(name), is_directory});
  }
  // Closes the directory before sorting and before the detail rows are computed.
  dir.reset();
  // Sorting by name bytes here keeps the candidates and the detail rows, which are both built from
  // `kept`, in the same order, so row i belongs to candidate i.
  std::sort(kept.begin(), kept.end(),
            [](const CompletionEntry& a, const CompletionEntry& b) { return a.name < b.name; });

  Candidates candidates =
      path_candidates_from_entries("", typed.candidate_prefix, typed.name_prefix, kept);
  if (completion_details_requested()) {
    std::vector<std::string> rows = local_detail_rows(directory, kept);
    for (size_t i = 0; i < candidates.size() && i < rows.size(); ++i) {
      candidates[i].description = std::move(rows[i]);
    }
  }
  return candidates;
}

}  // namespace vez
