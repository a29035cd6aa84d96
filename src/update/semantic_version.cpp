/*
 * Parses version strings of the form MAJOR.MINOR.PATCH with an optional "-pre-release" and
 * "+build" tail, renders them back with text(), and orders them. Parsing peels the build off
 * first, then the pre-release, then requires exactly three dot-separated numbers. Ordering
 * compares the three numbers, then the pre-release, then the build metadata; both tails are
 * compared as dot-separated identifier lists.
 */
#include "update/semantic_version.h"

#include <vector>

namespace vez {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // An empty string counts as not all digits, so an empty identifier is never treated as a number.
  return !s.empty();
}

Result<uint64_t> parse_number(std::string_view part, std::string_view name) {
  if (part.empty()) return fail("empty " + std::string(name) + " version number");
  if (!all_digits(part)) {
    return fail("unexpected character in " + std::string(name) + " version number");
  }
  // "0" is accepted, but "01" is refused.
  if (part.size() > 1 && part[0] == '0') {
    return fail("invalid leading zero in " + std::string(name) + " version number");
  }
  uint64_t value = 0;
  for (char c : part) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // This checks for overflow before multiplying. For example, with value 1844674407370955161 and
    // digit 6, the bound is (18446744073709551615 - 6) / 10 = 1844674407370955160, so the value
    // fails; with digit 5 the result is exactly UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail("value of " + std::string(name) + " version number exceeds u64::MAX");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // Passing npos as the count takes the rest of the string. Every input yields at least one
    // part: "" gives one empty part, and "1..2" gives an empty middle part.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Status check_identifiers(std::string_view s, std::string_view name, bool numbers_strict) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return fail("empty identifier segment in " + std::string(name));
    for (char c : id) {
      if (!is_identifier_char(c)) return fail("unexpected character in " + std::string(name));
    }
    // Only pre-release identifiers are strict here; build metadata may keep numeric identifiers
    // like "007".
    if (numbers_strict && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("invalid leading zero in " + std::string(name));
    }
  }
  return {};
}

std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  std::vector<std::string_view> x = split_dots(a), y = split_dots(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = all_digits(x[i]), yn = all_digits(y[i]);
    if (xn && yn) {
      // Numbers: the longer one (leading zeros aside) is larger.
      std::string_view xs = x[i], ys = y[i];
      while (xs.size() > 1 && xs[0] == '0') xs.remove_prefix(1);
      while (ys.size() > 1 && ys[0] == '0') ys.remove_prefix(1);
      if (auto c = xs.size() <=> ys.size(); c != 0) return c;
      if (auto c = xs.compare(ys) <=> 0; c != 0) return c;
      // Equal values that differ only in leading zeros rank by raw length: "7" before "007".
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i].compare(y[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When every shared identifier ties, the longer list is greater: "alpha" < "alpha.1".
  return x.size() <=> y.size();
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemanticVersion v;
  std::string_view core = text;
  // The build is split at the first '+'. Any later '+' stays in the build text, and
  // check_identifiers then rejects it.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return fail("empty identifier segment in build metadata");
    VEZ_TRY(check_identifiers(v.build, "build metadata", false));
  }
  // The split is at the first '-' of the core, so later hyphens stay in the pre-release:
  // "1.0.0-rc-1" gives "rc-1".
  if (size_t minus = core.find('-'); minus != std::string_view::npos) {
    v.pre_release = std::string(core.substr(minus + 1));
    core = core.substr(0, minus);
    if (v.pre_release.empty()) return fail("empty identifier segment in pre-release identifier");
    VEZ_TRY(check_identifiers(v.pre_release, "pre-release identifier", true));
  }
  std::vector<std::string_view> numbers = split_dots(core);
  if (numbers.size() != 3) {
    return fail(numbers.size() < 3 ? "unexpected end of input while parsing version number"
                                   : "unexpected character '.' after patch version number");
  }
  VEZ_TRY(v.major, parse_number(numbers[0], "major"));
  VEZ_TRY(v.minor, parse_number(numbers[1], "minor"));
  VEZ_TRY(v.patch, parse_number(numbers[2], "patch"));
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with it: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (auto c = compare_identifier_lists(a.pre_release, b.pre_release); c != 0) return c;
  }
  // Build metadata takes part in the ordering: 1.0.0 < 1.0.0+x, and two different builds compare
  // by their identifiers.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace vez
