/*
 * Lets a named-destination command hand itself off to the registered return helper of another
 * build, and lets that helper confirm the route before using it. start_return_handoff builds a
 * guard from the destination name, the registration's build identity, the kind and a BLAKE3
 * fingerprint of the registration's JSON, then execs the registered program with it. In the new
 * process, run_return_handoff_mode parses that guard into a single static cell. The check
 * functions later rebuild a guard from the current registration and compare it with the stored
 * one, so the cell must be filled before they run.
 */
#include "destination/return_handoff.h"

#include <unistd.h>

#include <cerrno>

#include "base/json_reader.h"
#include "destination/json_writer.h"
#include "destination/registry.h"
#include "fsops/hashing.h"
#include "platform/signal_dispatcher.h"

namespace vez::destination {
namespace {

// The order must match the enumerator values 0, 1 and 2. The writer indexes this array by the
// kind, and the reader maps names through the same array, so a guard written here reads back as
// the same kind.
constexpr std::string_view kHandoffKindNames[] = {"Copy", "Forward", "Command"};
constexpr json::EnumSpec kHandoffKind{kHandoffKindNames};

constexpr json::Member kGuardMembers[] = {
    json::member<&HandoffGuard::name>("name"),
    json::member<&HandoffGuard::identity>("identity"),
    json::member<&HandoffGuard::kind>("kind"),
    json::member<&HandoffGuard::registration>("registration"),
};
constexpr json::RecordSpec kGuard{"struct Guard", json::kClosed, kGuardMembers};

// A function-local static, created on first use and cleared only by the test hook.
std::optional<HandoffGuard>& guard_cell() {
  static std::optional<HandoffGuard> cell;
  return cell;
}

// Fails only when the registration's JSON cannot be written; the name is copied so the guard
// outlives the caller's view.
Result<HandoffGuard> route_guard(std::string_view name, const Registration& registration,
                                 HandoffKind kind) {
  VEZ_TRY(std::string fingerprint, registration_fingerprint(registration));
  return HandoffGuard{std::string(name), registration.identity, kind, std::move(fingerprint)};
}

}  // namespace

const json::EnumSpec& json_enum_spec(const HandoffKind*) { return kHandoffKind; }
const json::RecordSpec& json_record_spec(const HandoffGuard*) { return kGuard; }

std::string write_handoff_guard(const HandoffGuard& guard) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .key("name")
      .string(guard.name)
      .key("identity")
      .string(guard.identity)
      .key("kind")
      .string(kHandoffKindNames[static_cast<size_t>(guard.kind)])
      .key("registration")
      .string(guard.registration)
      .end_object();
  return out;
}

// The hex digest of the written JSON, so a change to any field that write_registration_json emits
// changes the fingerprint.
Result<std::string> registration_fingerprint(const Registration& registration) {
  VEZ_TRY(std::string json_text, write_registration_json(registration));
  return digest_bytes_hex(HashAlgorithm::kBlake3, json_text).value;
}

Result<std::vector<std::string>> run_return_handoff_mode(std::vector<std::string> args) {
  // args[0] is the program, args[1] the flag, args[2] the guard JSON and args[3] the command word;
  // the size limit is checked before the guard is parsed.
  if (args.size() < 2 || args[1] != kHandoffFlag) return args;
  if (args.size() < 3) return fail("return handoff guard missing");
  if (args[2].size() > kMaxHandoffGuard) return fail("return handoff guard too large");
  VEZ_TRY(HandoffGuard guard, json::read_text<HandoffGuard>(args[2]));
  // A Copy or Forward guard admits only cp and a Command guard only exec; any other pairing, or a
  // missing command word, is refused.
  const bool copy = guard.kind == HandoffKind::kCopy || guard.kind == HandoffKind::kForward;
  if (args.size() < 4 || !((args[3] == "cp" && copy) ||
                           (args[3] == "exec" && guard.kind == HandoffKind::kCommand))) {
    return fail("invalid return handoff command");
  }
  // A second acceptance in one process is refused, so the guard set first stays in place.
  if (guard_cell()) return fail("return handoff already accepted");
  guard_cell() = std::move(guard);
  // Drops the flag and the guard: {"vez","--return-handoff-v1",G,"cp","a","b"} becomes
  // {"vez","cp","a","b"}.
  args.erase(args.begin() + 1, args.begin() + 3);
  return args;
}

const std::optional<HandoffGuard>& accepted_return_handoff() { return guard_cell(); }

Status check_handoff_registration_unchanged() {
  const std::optional<HandoffGuard>& guard = guard_cell();
  if (!guard) return {};
  // The running program must report the build identity recorded in the guard.
  if (guard->identity != own_build_identity()) {
    return fail(
        "registered return helper has a different build; reconnect from the receiving machine "
        "to refresh it");
  }
  // Re-reads @name now and compares fingerprints, catching a registration edited between the exec
  // and this use.
  VEZ_TRY(Registration found, resolve_verified_destination(guard->name));
  VEZ_TRY(std::string fingerprint, registration_fingerprint(found));
  if (fingerprint != guard->registration) {
    return fail("return registration changed during handoff; retry the command");
  }
  return {};
}

Status check_handoff_route_unchanged(std::string_view name, const Registration& registration,
                                     HandoffKind kind) {
  if (!guard_cell()) return {};
  VEZ_TRY(check_handoff_registration_unchanged());
  // Rebuilding the guard from the caller's arguments also pins the name and kind, since the
  // defaulted operator== compares all four fields.
  VEZ_TRY(HandoffGuard now, route_guard(name, registration, kind));
  if (now != *guard_cell()) return fail("return route changed during handoff; retry the command");
  return {};
}

Status start_return_handoff(std::string_view name, const Registration& registration,
                            HandoffKind kind, const std::vector<std::string>& command_line) {
  // In a handed-off process this confirms the route first; the identity test below then matches
  // its own build, so the command goes on here instead of exec'ing again.
  VEZ_TRY(check_handoff_route_unchanged(name, registration, kind));
  if (registration.identity == own_build_identity()) return {};
  VEZ_TRY(HandoffGuard guard, route_guard(name, registration, kind));
  if (command_line.empty()) return fail("command line not recorded");
  std::vector<std::string> words = {registration.program, std::string(kHandoffFlag),
                                    write_handoff_guard(guard)};
  // Skips command_line[0], the front end's program name, because the registered program takes its
  // place.
  words.insert(words.end(), command_line.begin() + 1, command_line.end());
  std::vector<char*> argv;
  // These pointers aim into `words`, which stays alive until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The new image starts as a child would: signals unblocked, SIGPIPE at its
  // default.
  platform::restore_default_signals_in_child();
  ::execv(registration.program.c_str(), argv.data());
  // execv returns only on failure, leaving errno set for last_os.
  return fail(Error::last_os().context("start matching return helper " + registration.program +
                                       " for @" + std::string(name) +
                                       "; reconnect from the receiving machine to refresh it"));
}

void reset_return_handoff_for_testing() { guard_cell().reset(); }

}  // namespace vez::destination
