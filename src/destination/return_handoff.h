// Return handoff: a named-destination command must talk to a return helper
// of its own build. When the registration of @NAME names another build, the
// command replaces this process with the registered program, started as
//   PROGRAM --return-handoff-v1 GUARD COMMAND-LINE...
// where GUARD pins the route ({"name","identity","kind","registration"}, the
// last being the BLAKE3 fingerprint of the registration's JSON). The
// handed-off process accepts the guard once, drops the two handoff
// arguments, and checks before using the route that it is still the one the
// guard names.
//
// The accepted guard is a process-wide cell, filled at most once on the
// main thread before other threads start and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/messages.h"

namespace vez::json {
struct RecordSpec;
struct EnumSpec;
}  // namespace vez::json

namespace vez::destination {

inline constexpr std::string_view kHandoffFlag = "--return-handoff-v1";
inline constexpr size_t kMaxHandoffGuard = 262'144;

enum class HandoffKind : unsigned char { kCopy = 0, kForward = 1, kCommand = 2 };

struct HandoffGuard {
  std::string name;
  std::string identity;
  HandoffKind kind = HandoffKind::kCopy;
  std::string registration;  // 64 lowercase hex digits
  friend bool operator==(const HandoffGuard&, const HandoffGuard&) = default;
};

const json::EnumSpec& json_enum_spec(const HandoffKind*);
const json::RecordSpec& json_record_spec(const HandoffGuard*);
std::string write_handoff_guard(const HandoffGuard& guard);

// BLAKE3 over the registration's compact JSON, as 64 lowercase hex digits.
Result<std::string> registration_fingerprint(const Registration& registration);

// The argument vector to go on with: unchanged unless the second argument is
// "--return-handoff-v1"; then the guard is checked and accepted and the two
// handoff arguments are dropped. Errors: "return handoff guard missing",
// "return handoff guard too large", the JSON reader's, "invalid return
// handoff command", "return handoff already accepted".
Result<std::vector<std::string>> run_return_handoff_mode(std::vector<std::string> args);

// The accepted guard, none in an ordinary process.
const std::optional<HandoffGuard>& accepted_return_handoff();

// Success when the command may go on in this process; replaces the process
// when the registration is of another build (and then does not return).
// Errors: those of check_handoff_route_unchanged, "command line not
// recorded", "start matching return helper {} for @{}; reconnect from the
// receiving machine to refresh it" over the exec failure. `command_line` is
// the argument vector as the front end assembled it (program name first).
Status start_return_handoff(std::string_view name, const Registration& registration,
                            HandoffKind kind, const std::vector<std::string>& command_line);

// Passes at once without an accepted guard. Otherwise the registration
// found now must still be the guard's ("registered return helper has a
// different build; …", "return registration changed during handoff; retry
// the command") and the target must be the guarded one ("return route
// changed during handoff; retry the command").
Status check_handoff_route_unchanged(std::string_view name, const Registration& registration,
                                     HandoffKind kind);
Status check_handoff_registration_unchanged();

// Test hook: forgets the accepted guard.
void reset_return_handoff_for_testing();

}  // namespace vez::destination
