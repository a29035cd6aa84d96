// The platform map of releases: an operating-system name and a machine name,
// as `uname -s` and `uname -m` print them, to a release target and the name
// of its executable asset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vez {

struct HelperTarget {
  std::string target;  // "linux-x86_64"
  std::string asset;   // "vez-linux-x86_64"
};

// The target of the pair, after white space at both ends of each name is
// removed; the names are compared exactly. None for a pair outside the map.
std::optional<HelperTarget> helper_target_for_platform(std::string_view system,
                                                       std::string_view machine);

// What this build is made for, as uname names it ("Linux", "x86_64"), and
// as release messages name it ("linux", "x86_64").
std::string_view build_system_name();
std::string_view build_machine_name();
std::string_view build_os_label();

// The release target of this build, if its platform has one.
std::optional<HelperTarget> build_release_target();

}  // namespace vez
