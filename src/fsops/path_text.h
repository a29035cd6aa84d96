// Operations on path texts shared by the whole program: joining a base and
// a relative text, expanding a leading "~", and canonicalising the existing
// prefix of a path. Texts are raw bytes (not necessarily UTF-8). None of
// these opens anything for writing; all are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vez {

// `base` + "/" + `relative`: the relative text alone when the base is
// empty, the base alone when the relative text is empty, and no extra "/"
// when the base ends in one. A relative text beginning with "/" is still
// appended ("a" and "/b" give "a//b"). Never fails.
std::string join_path_text(std::string_view base, std::string_view relative);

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

// Standard path join: `tail` beginning with "/" replaces `head`; otherwise
// a "/" is inserted unless `head` is empty or ends in one.
std::string push_path(std::string_view head, std::string_view tail);

}  // namespace vez
