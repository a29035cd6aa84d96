// The work of `vez persist on`, `off`, `status` and `connect`: turning the
// persistence switch on and off, creating and closing scopes, reporting a
// scope's endpoints, and connecting to an SSH server so that its master
// stays up for later commands. The command line is read in
// cli/persist_front_end.h, which hands over one of these records.
//
// Each runner returns 0 on success or the failure the front end prints as
// "vez persist: {}" (exit 1). Human lines go to standard output through
// print_human_line; the ephemeral scope path and the JSON status are
// written as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vez {

struct PersistOn {
  bool ephemeral = false;
};

struct PersistOff {
  std::optional<std::string> pscope;
};

struct PersistStatus {
  bool json = false;
  std::optional<std::string> pscope;
};

// An SSH server, already parsed from [USER@]HOST[:PORT].
struct PersistConnect {
  std::optional<std::string> user;
  std::string host;
  std::optional<uint16_t> port;
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  uint64_t timeout = 30;  // seconds to wait for receiving
  std::optional<std::string> pscope;
};

// on: prepares the global scope, then writes the switch on ("SSH connection
// persistence is on", "scope: PATH"). --ephemeral: creates a scope and
// prints only its path; the switch is left alone.
Result<int> run_persist_on(const PersistOn& request);

// off: writes the switch off, then closes the global scope if it exists
// ("SSH connection persistence is off"). --pscope PATH: closes that scope
// ("persistence scope closed: PATH"); the global one is refused.
Result<int> run_persist_off(const PersistOff& request);

// status: the switch line and the global scope's report, or the report of
// the --pscope scope.
Result<int> run_persist_status(const PersistStatus& request);

// connect: records the server in the global scope (turning the switch on
// if needed) or in the --pscope scope, opens a session to it whose master
// outlives the command, and waits until receiving through it is ready or
// does not apply.
Result<int> run_persist_connect(const PersistConnect& request);

}  // namespace vez
