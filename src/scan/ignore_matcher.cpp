// Each gitignore line becomes one regular expression over the raw bytes of
// a path (RE2 in Latin-1 mode, so every byte is one character and names
// need not be UTF-8, as git itself matches bytes). All lines go into one
// RE2::Set, which answers every matching line in one pass; the last
// matching line that applies (directory-only lines apply to directories)
// decides. Glob to expression:
//   "*"  -> "[^/]*"      "?" -> "[^/]"      "[...]" -> a class without "/"
//   "**/" at the start or after "/" -> "(?:.*/)?"   "/**" at the end -> "/.*"
//   any other "**" is an ordinary "*".
// A line with a "/" before its end is anchored at the root; any other line
// may match at any depth: "(?:.*/)?" is put in front.
#include "scan/ignore_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace vez {

struct IgnoreMatcher::Rules {
  explicit Rules(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
  std::vector<bool> negated;
  std::vector<bool> directory_only;
};

namespace {

void append_byte(std::string& out, unsigned char c) { out += fmt::format("\\x{{{:02x}}}", c); }

struct Line {
  std::string glob;
  bool negated = false;
  bool directory_only = false;
  bool anchored = false;
};

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') {
    size_t backslashes = 0;
    for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    s.remove_suffix(1);
  }
  return s;
}

// Nothing for a line that adds no rule.
std::optional<Line> parse_line(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::nullopt;
  Line line;
  if (text.front() == '!') {
    line.negated = true;
    text.remove_prefix(1);
  } else if (text.starts_with("\\!") || text.starts_with("\\#")) {
    text.remove_prefix(1);
  }
  text = trim_trailing_spaces(text);
  if (text.empty()) return std::nullopt;
  if (text.size() > 1 && text.back() == '/') {
    line.directory_only = true;
    text.remove_suffix(1);
  }
  line.anchored = text.find('/') != std::string_view::npos;
  if (text.front() == '/') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  line.glob = std::string(text);
  return line;
}

Result<std::string> class_to_regex(std::string_view glob, size_t& i) {
  // glob[i] == '['
  size_t j = i + 1;
  bool negate = false;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    negate = true;
    ++j;
  }
  std::string out = negate ? "[^/" : "[";
  bool first = true;
  for (;;) {
    if (j >= glob.size()) return fail("unclosed character class; missing ']'");
    unsigned char c = static_cast<unsigned char>(glob[j]);
    if (c == ']' && !first) break;
    first = false;
    if (c == '\\') {
      if (j + 1 >= glob.size()) return fail("unclosed character class; missing ']'");
      c = static_cast<unsigned char>(glob[++j]);
    }
    ++j;
    if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(glob[j + 1]);
      j += 2;
      if (hi == '\\') {
        if (j >= glob.size()) return fail("unclosed character class; missing ']'");
        hi = static_cast<unsigned char>(glob[j++]);
      }
      if (hi < c) {
        return fail(fmt::format("invalid range; '{}' > '{}'", utf8_lossy(std::string(1, c)),
                                utf8_lossy(std::string(1, hi))));
      }
      append_byte(out, c);
      out += '-';
      append_byte(out, hi);
    } else {
      append_byte(out, c);
    }
  }
  out += ']';
  i = j + 1;
  return out;
}

Result<std::string> glob_to_regex(const Line& line) {
  const std::string& g = line.glob;
  std::string out = line.anchored ? "" : "(?:.*/)?";
  for (size_t i = 0; i < g.size();) {
    char c = g[i];
    if (c == '*') {
      if (i + 1 < g.size() && g[i + 1] == '*') {
        bool at_segment_start = i == 0 || g[i - 1] == '/';
        bool followed_by_slash = i + 2 < g.size() && g[i + 2] == '/';
        bool at_end = i + 2 == g.size();
        if (at_segment_start && followed_by_slash) {
          out += "(?:.*/)?";
          i += 3;
          continue;
        }
        if (at_segment_start && at_end) {
          out += ".*";
          i += 2;
          continue;
        }
        // Any other run of asterisks is one "*".
        while (i < g.size() && g[i] == '*') ++i;
        out += "[^/]*";
        continue;
      }
      out += "[^/]*";
      ++i;
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      VEZ_TRY(std::string cls, class_to_regex(g, i));
      out += cls;
    } else if (c == '\\') {
      if (i + 1 >= g.size()) return fail("dangling '\\'");
      append_byte(out, static_cast<unsigned char>(g[i + 1]));
      i += 2;
    } else {
      append_byte(out, static_cast<unsigned char>(c));
      ++i;
    }
  }
  return out;
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

Error bad_ignore_pattern_error(std::string_view pattern, std::string_view why) {
  return Error(fmt::format("bad ignore pattern {}: {}", debug_quote(pattern), why));
}

IgnoreMatcher::IgnoreMatcher(std::unique_ptr<Rules> rules) : rules_(std::move(rules)) {}
IgnoreMatcher::~IgnoreMatcher() = default;
IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;

Result<std::optional<IgnoreMatcher>> build_ignore_matcher(std::span<const std::string> patterns) {
  if (std::all_of(patterns.begin(), patterns.end(), is_blank)) return std::nullopt;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto rules = std::make_unique<IgnoreMatcher::Rules>(options);
  for (const std::string& pattern : patterns) {
    // A pattern is one line; a pattern holding line breaks is several.
    std::string_view rest = pattern;
    for (;;) {
      size_t nl = rest.find('\n');
      std::string_view text = rest.substr(0, nl);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (auto line = parse_line(text)) {
        auto regex = glob_to_regex(*line);
        if (!regex) return fail(bad_ignore_pattern_error(pattern, regex.error().to_string()));
        std::string error;
        if (rules->set.Add(*regex, &error) < 0) {
          return fail(bad_ignore_pattern_error(pattern, error));
        }
        rules->negated.push_back(line->negated);
        rules->directory_only.push_back(line->directory_only);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (rules->negated.empty()) return std::nullopt;
  if (!rules->set.Compile()) return fail("compile ignore rules: out of memory");
  return IgnoreMatcher(std::move(rules));
}

bool IgnoreMatcher::ignored(std::string_view path, bool is_directory) const {
  std::vector<int> matches;
  if (!rules_->set.Match(path, &matches)) return false;
  int last = -1;
  for (int index : matches) {
    if (rules_->directory_only[index] && !is_directory) continue;
    last = std::max(last, index);
  }
  return last >= 0 && !rules_->negated[last];
}

bool ignore_rules_match_path_or_ancestor(const IgnoreMatcher* matcher, std::string_view path,
                                         bool is_directory) {
  if (matcher == nullptr || path.empty()) return false;
  if (matcher->ignored(path, is_directory)) return true;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (matcher->ignored(path.substr(0, slash), true)) return true;
  }
  return false;
}

}  // namespace vez
