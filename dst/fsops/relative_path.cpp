/*
 * Builds RelativePath values from outside bytes and turns them back into text for display or for
 * host calls. parse_relative_path is the checked entry point that fills the private component
 * list. parent and child derive new paths from an existing one by copying.
 * validate_directory_entry_name applies the matching one-component check to names read from a
 * directory. error_is_missing_path classifies the errors a confined walk returns.
 */
#include "fsops/relative_path.h"

#include <algorithm>

#include "base/text.h"

namespace vez {

// Copies every component but the last; this relies on the non-root precondition, since end() - 1
// needs at least one component.
RelativePath RelativePath::parent() const {
  RelativePath p;
  p.components_.assign(components_.begin(), components_.end() - 1);
  return p;
}

RelativePath RelativePath::child(std::string_view name) const {
  RelativePath p = *this;
  p.components_.emplace_back(name);
  return p;
}

bool RelativePath::same_parent(const RelativePath& other) const {
  // The empty check comes before the end() - 1 below. Two one-component paths such as "a" and "b"
  // compare an empty prefix, so they are true.
  if (components_.size() != other.components_.size() || components_.empty()) return false;
  return std::equal(components_.begin(), components_.end() - 1, other.components_.begin());
}

Result<RelativePath> parse_relative_path(std::string_view bytes) {
  RelativePath path;
  if (bytes.empty()) return path;
  if (bytes.front() == '/') return fail("confined path must be relative");
  if (bytes.find('\0') != std::string_view::npos) return fail("confined path contains NUL");
  // Splits on each "/": for "a/b", piece "a" ends at slash 1, start becomes 2, and the last piece
  // "b" runs to the end. Both "a//b" and "a/" produce an empty piece and fail.
  size_t start = 0;
  for (;;) {
    size_t slash = bytes.find('/', start);
    std::string_view piece = bytes.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty()) return fail("confined path contains an empty component");
    if (piece == "." || piece == "..") return fail("confined path contains forbidden component");
    path.components_.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string display_relative_path(const RelativePath& path) {
  if (path.is_root()) return ".";
  std::string out;
  for (const auto& c : path.components()) {
    if (!out.empty()) out += '/';
    out += utf8_lossy(c);
  }
  return out;
}

std::string join_path_components(const RelativePath& path) {
  std::string out;
  for (const auto& c : path.components()) {
    // A component starting with "/" discards everything before it. Components "x", "/y", "z" give
    // "x", then "/y", then "/y/z".
    if (!c.empty() && c.front() == '/') {
      out = c;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

Result<std::string> validate_directory_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail("confined directory entry must be one non-dot component");
  }
  if (name.find('\0') != std::string_view::npos) {
    return fail(
        Error("nul byte found in provided data").context("confined directory entry contains NUL"));
  }
  return std::string(name);
}

bool error_is_missing_path(const Error& error) {
  // Scans the whole chain, skipping causes that are not OS errors.
  for (const auto& cause : error.chain()) {
    if (cause.type != ErrorCause::Type::kOs) continue;
    if (cause.os_code == ENOENT || cause.os_code == ENOTDIR || cause.os_code == ELOOP) return true;
  }
  return false;
}

}  // namespace vez
