/*
 * Maps the names uname prints for a system and a machine to a release target through a fixed
 * table, after trimming white space from both names. The build_* functions report this build's own
 * names, fixed at compile time, and build_release_target feeds them back through the same table.
 */
#include "update/platform_map.h"

namespace vez {
namespace {

struct Row {
  std::string_view system;
  std::string_view machine;
  std::string_view target;
};

// Both "aarch64" and "arm64" appear for each system and map to the same target; the first exact
// match wins.
constexpr Row kRows[] = {
    {"Linux", "x86_64", "linux-x86_64"}, {"Linux", "aarch64", "linux-aarch64"},
    {"Linux", "arm64", "linux-aarch64"}, {"Darwin", "x86_64", "macos-x86_64"},
    {"Darwin", "arm64", "macos-arm64"},  {"Darwin", "aarch64", "macos-arm64"},
};

// Matches space plus the control characters from tab through carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes white space at both ends: ASCII white space and the Unicode
// spaces of the Latin-1 and general punctuation blocks.
std::string_view trim_unicode_space(std::string_view s) {
  // Each lambda returns the byte length of one white-space character at its end of the view, or 0
  // when there is none. The loops below strip until both return 0, so runs of mixed spaces go too.
  auto leading = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    if (is_space(static_cast<unsigned char>(t[0]))) return 1;
    if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
    if (t.size() >= 3 && t.starts_with("\xE2\x80")) {
      unsigned char c = static_cast<unsigned char>(t[2]);
      if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (t.starts_with("\xE2\x81\x9F") || t.starts_with("\xE3\x80\x80") ||
        t.starts_with("\xE1\x9A\x80")) {
      return 3;
    }
    return 0;
  };
  auto trailing = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    if (is_space(static_cast<unsigned char>(t.back()))) return 1;
    if (t.ends_with("\xC2\x85") || t.ends_with("\xC2\xA0")) return 2;
    if (t.size() >= 3 && t.substr(t.size() - 3, 2) == "\xE2\x80") {
      unsigned char c = static_cast<unsigned char>(t.back());
      if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (t.ends_with("\xE2\x81\x9F") || t.ends_with("\xE3\x80\x80") || t.ends_with("\xE1\x9A\x80")) {
      return 3;
    }
    return 0;
  };
  while (size_t n = leading(s)) s.remove_prefix(n);
  while (size_t n = trailing(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<HelperTarget> helper_target_for_platform(std::string_view system,
                                                       std::string_view machine) {
  system = trim_unicode_space(system);
  machine = trim_unicode_space(machine);
  for (const Row& row : kRows) {
    if (row.system == system && row.machine == machine) {
      return HelperTarget{std::string(row.target), "vez-" + std::string(row.target)};
    }
  }
  return std::nullopt;
}

// These names are fixed for this build: every build reports Linux, and any machine other than
// aarch64 reports x86_64.
std::string_view build_system_name() { return "Linux"; }
std::string_view build_machine_name() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}
std::string_view build_os_label() { return "linux"; }

std::optional<HelperTarget> build_release_target() {
  return helper_target_for_platform(build_system_name(), build_machine_name());
}

}  // namespace vez
