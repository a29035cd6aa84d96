/*
 * Works on "/"-separated path texts as plain bytes: it splits them into pieces, normalises them
 * lexically, joins them and expands a leading "~". Only current_directory and
 * canonicalize_existing_prefix consult the system, through getcwd and realpath.
 * normalize_absolute_path and canonicalize_existing_prefix both build from "/" with pop_component,
 * so neither climbs above the root. expand_home_path and expand_to_absolute_path join with
 * push_path, where an absolute tail wins.
 */
#include "fsops/path_text.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vez {
namespace {

// Removes the last component of an absolute normalised path ("/" stays).
void pop_component(std::string& path) {
  // Relies on path starting with "/": "/a/b" becomes "/a", "/a" becomes "/" (the slash is at 0),
  // and "/" stays "/".
  size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

}  // namespace

std::vector<std::string_view> path_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Empty pieces from repeated or trailing "/" are skipped, so "//a//b/" gives "a" and "b".
  while (i <= text.size()) {
    size_t slash = text.find('/', i);
    size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > i) out.push_back(text.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::string normalize_absolute_path(std::string_view text) {
  std::string out = "/";
  // A relative text is treated as if it were absolute: "/a/../../b" and "a/../../b" both give
  // "/b".
  for (std::string_view piece : path_pieces(text)) {
    if (piece == "..") {
      pop_component(out);
    } else if (piece != ".") {
      if (out.back() != '/') out += '/';
      out += piece;
    }
  }
  return out;
}

std::string path_text_basename(std::string_view path) {
  while (path.ends_with("/")) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join_path_text(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  if (base.empty()) return std::string(relative);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::string push_path(std::string_view head, std::string_view tail) {
  if (!tail.empty() && tail.front() == '/') return std::string(tail);
  std::string out(head);
  if (!out.empty() && out.back() != '/' && !tail.empty()) out += '/';
  out += tail;
  return out;
}

std::string expand_home_path(std::string_view text) {
  if (text.empty()) return ".";
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  const char* home = std::getenv("HOME");
  if (!home) return std::string(text);
  std::string out(home);
  if (text.size() > 2) out = push_path(out, text.substr(2));
  return out;
}

std::string current_directory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // The buffer doubles from PATH_MAX on each ERANGE up to 1 MiB; beyond that, or on any other
    // error, the empty text is returned with getcwd's errno.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> expand_to_absolute_path(std::string_view text) {
  std::string expanded = expand_home_path(text);
  if (!expanded.empty() && expanded.front() == '/') return expanded;
  std::string cwd = current_directory();
  // fail_last_os reports the errno left by getcwd.
  if (cwd.empty()) return fail_last_os();
  return push_path(cwd, expanded);
}

std::string canonicalize_existing_prefix(std::string_view text) {
  std::string absolute;
  if (!text.empty() && text.front() == '/') {
    absolute = text;
  } else {
    std::string cwd = current_directory();
    absolute = join_path_text(cwd.empty() ? "/" : cwd, text);
  }
  std::string out = "/";
  bool resolving = true;
  for (std::string_view piece : path_pieces(absolute)) {
    if (piece == "..") {
      pop_component(out);
    } else if (piece != ".") {
      if (out.back() != '/') out += '/';
      out += piece;
      // Each longer prefix is resolved afresh, and a resolved text replaces out, so a later ".."
      // climbs from the real location: if "/a/l" links to "/c/d", then "/a/l/.." gives "/c".
      if (resolving) {
        // A text holding NUL cannot be resolved (its C string is cut short).
        char* real =
            piece.find('\0') == std::string_view::npos ? ::realpath(out.c_str(), nullptr) : nullptr;
        if (real) {
          out = real;
          std::free(real);
        } else {
          // From here on, pieces are appended lexically even where later prefixes would exist.
          resolving = false;
        }
      }
    }
  }
  return out;
}

uint64_t path_depth(std::string_view path) {
  return static_cast<uint64_t>(std::count(path.begin(), path.end(), '/'));
}

std::string_view last_path_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vez
