#include "fsops/path_text.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vez {
namespace {

// Removes the last component of an absolute normalised path ("/" stays).
void pop_component(std::string& path) {
  size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

}  // namespace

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
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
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
  size_t i = 0;
  while (i <= absolute.size()) {
    size_t slash = absolute.find('/', i);
    size_t end = slash == std::string::npos ? absolute.size() : slash;
    std::string_view piece = std::string_view(absolute).substr(i, end - i);
    if (piece == "..") {
      pop_component(out);
    } else if (!piece.empty() && piece != ".") {
      if (out.back() != '/') out += '/';
      out += piece;
      if (resolving) {
        // realpath refuses a text holding NUL by construction (C string
        // cut short); treat it as a failure.
        char* real =
            piece.find('\0') == std::string_view::npos ? ::realpath(out.c_str(), nullptr) : nullptr;
        if (real) {
          out = real;
          std::free(real);
        } else {
          resolving = false;
        }
      }
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace vez
