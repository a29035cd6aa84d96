// Rules shared by the front ends that place named sources into a
// destination container (cp, map): which selectors name a directory's
// contents, whether a selector yields a name of its own in the container,
// and how a typed target is trimmed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/front_end.h"
#include "cli/invocation.h"

namespace vez {

// True for a contents selector (kind 2) and for an rsync-style operand
// (kind 0) spelled as a directory's contents: ending with "/", "." or "..",
// or ending with "/." or "/..". False for an empty path and other kinds.
bool is_contents_operand(const SourceSelector& selector);

// Whether a selector of `kind`, typed as `text`, yields a target name in
// its container: contents selectors need none; otherwise the text after
// the last "/" (the whole text without one; trailing slashes are not
// removed first) must not be empty, "." or "..". A kind 0 operand spelled
// as contents needs none.
bool has_target_basename(std::string_view text, SelectorKind kind);

// "named source {} has no target basename; use --srcs-in to select
// directory contents", the text in quoted debug form.
Error no_target_basename_error(std::string_view text);

// Every value of the selector `options`, as typed, in the order typed: the
// same order collect_source_selectors gives its selectors in.
std::vector<std::string> typed_selector_texts(const ArgMatches& matches,
                                              std::span<const SelectorOption> options);

// `text` without trailing "/" while it is longer than one character ("/"
// stays "/").
std::string trim_trailing_slashes(std::string_view text);

}  // namespace vez
