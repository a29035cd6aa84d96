// Operations on path texts shared by the whole program: joining a base and
// a relative text, expanding a leading "~", and canonicalising the existing
// prefix of a path. Texts are raw bytes (not necessarily UTF-8). None of
// these opens anything for writing; all are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

// `base` + "/" + `relative`: the relative text alone when the base is
// empty, the base alone when the relative text is empty, and no extra "/"
// when the base ends in one. A relative text beginning with "/" is still
// appended ("a" and "/b" give "a//b"). Never fails.
std::string join_path_text(std::string_view base, std::string_view relative);

// The last component of a path text after trailing "/" are dropped; empty
// for a text of slashes or an empty text.
std::string path_text_basename(std::string_view path);

// Expands "~" and "~/..." with $HOME (taken as bytes); the empty text gives
// "."; "~user", a "~" later in the text and any text while HOME is unset
// stay unchanged. After "~/" the rest is joined the standard way: a rest
// beginning with "/" replaces the home ("~//etc" gives "/etc"). Never fails.
std::string expand_home_path(std::string_view text);

// The real path of the longest existing prefix of `text` (made absolute
// against the working directory, or "/" when that is unknown), followed by
// the rest normalised lexically ("." dropped, ".." removing the last
// component, never above "/"). Resolution stops for good at the first
// component realpath cannot resolve. Never fails.
std::string canonicalize_existing_prefix(std::string_view text);

// The working directory, or the empty text when it cannot be determined
// (errno then tells why).
std::string current_directory();

// The non-empty "/"-separated pieces of `text`, in order (views into it).
std::vector<std::string_view> path_pieces(std::string_view text);

// "/" followed by the pieces of an absolute text normalised lexically: "."
// dropped, ".." removing the last piece kept (never above "/").
std::string normalize_absolute_path(std::string_view text);

// `text` with "~" expanded, joined to the working directory unless it is
// absolute; fails with the OS error when the working directory is unknown.
Result<std::string> expand_to_absolute_path(std::string_view text);

// Standard path join: `tail` beginning with "/" replaces `head`; otherwise
// a "/" is inserted unless `head` is empty or ends in one.
std::string push_path(std::string_view head, std::string_view tail);

// The number of "/" in `path`: 0 for a name at the top of its tree.
uint64_t path_depth(std::string_view path);

// The text after the last "/" of `path`; all of it when it has none.
std::string_view last_path_component(std::string_view path);

}  // namespace vez
