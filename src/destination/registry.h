// The destination registry: the per-account directory $HOME/.vez-destinations-v3
// in which receiving machines register names. For a name NAME it holds
// NAME.json (the Registration, written by the return helper that serves the
// name through a temporary file and a rename), NAME.lock (locked with an
// exclusive flock by that helper for as long as it serves) and NAME.owner
// (the identity that first served the name). Other files are ignored.
//
// Many processes use the registry at once; exclusion rests on the flock of
// NAME.lock alone, and readers rely on the rename. Nothing here keeps state;
// any thread may call these functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/clock.h"
#include "destination/messages.h"

namespace vez::destination {

inline constexpr std::string_view kRegistryDirectory = ".vez-destinations-v3";
inline constexpr size_t kRegistrationFileLimit = 262'144;

// 1 to 64 bytes of ASCII letters, digits, "-" and "_"; else "destination
// name must contain 1–64 letters, digits, hyphens, or underscores".
Status validate_destination_name(std::string_view name);

// $HOME/NAME, created with mode 0700 when missing (one level). Errors:
// "HOME is unset", the creation or status error as it is, "destination
// registry must be an owned directory with mode 0700" for anything but a
// real directory of the effective user with permission bits exactly 0700.
Result<std::string> ensure_private_home_directory(std::string_view name);

// Sorted unique names that have NAME.json (and, with `include_owner`,
// NAME.owner). Never fails and never creates the directory: any problem
// yields an empty list.
std::vector<std::string> list_registered_destination_names(bool include_owner);

// The usable registration of `name`. Errors: the name rule, the directory
// check, the "is offline" or "no receiving machine named" texts when
// NAME.json is missing, "cannot read the registration for @{}; …" over the
// private-file reader's error, the Registration reader's error,
// "unsupported destination registration; reconnect from the receiving
// machine" (version not 3), "invalid destination helper registration;
// reconnect from the receiving machine" (program, identity or socket
// malformed).
Result<Registration> lookup_destination_registration(std::string_view name);

// The lookup, then, when the name has an owner, the receiving machine's
// identity proved against it within 10 seconds.
Result<Registration> resolve_verified_destination(std::string_view name,
                                                  const Clock& clock = system_clock());

// The lookup, then a live check within `timeout`: the identity proof when
// the name has an owner, else Ping answered by Ready ("destination not
// ready" for any other reply).
Result<Registration> probe_destination_online(std::string_view name,
                                              std::chrono::nanoseconds timeout,
                                              const Clock& clock = system_clock());

}  // namespace vez::destination
