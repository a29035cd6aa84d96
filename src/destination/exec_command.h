// Commands run on a named receiving machine: the limits of an exec request,
// the receiving side that runs an approved command and streams its output
// back as exec events, and the requesting side that relays those events to
// its own standard output and standard error.
//
// The receiving side serves one command per connection on the connection's
// own thread: one loop over non-blocking descriptors with a 100 ms poll. It
// reads at most one 16 KiB chunk of output while nothing waits to be sent,
// so a slow requester slows the program instead of growing a buffer. The
// program leads a process group of its own; whatever ends the loop kills
// that whole group and reaps the program, so nothing it started outlives
// the request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/messages.h"

namespace vez::destination {

inline constexpr size_t kMaxExecArguments = 256;
inline constexpr size_t kMaxExecArgumentBytes = 16'384;
inline constexpr size_t kMaxExecCwdBytes = 4'096;

// "exec requires a program and at most 256 arguments" (no entry, more than
// 256, or an empty program), "exec arguments contain NUL or exceed 16 KiB",
// "exec working directory must be 1 to 4096 bytes without NUL".
Status validate_exec_request(const ExecRequest& request);

// The working directory of an approved command: `requested` joined to
// `receiving_cwd`; an absolute `requested` replaces it.
std::string exec_working_directory(std::string_view receiving_cwd, std::string_view requested);

// True when the request is to be abandoned (receiving stopped, the
// generation changed, or the requester's connection shows activity).
using CancellationProbe = std::function<bool()>;

// Runs `argv` in `cwd` with standard input on /dev/null and the output sent
// as Stdout/Stderr events on `connection`, then Exited. Fails with "command
// disconnected before execution" (the probe said so before the start),
// "start approved command: {cause}", "command cancelled: requester
// disconnected or receiving stopped", "command output connection closed",
// or the context "read command output" / "send command output" / "wait for
// command output" over an operating-system error. `stopped` is read at
// every pass. The connection is switched to non-blocking mode.
Status run_approved_command(const std::vector<std::string>& argv, std::string_view cwd,
                            int connection, const CancellationProbe& cancelled,
                            const std::function<bool()>& stopped);

// Relays exec events from `connection` to descriptors `out` and `err` until
// Exited: the program's exit code, or 128 plus the signal number after
// "vez: command terminated by signal {}" on standard error. Errors:
// "receiving machine: {text}" for an Error event, "oversized command
// output frame", "invalid command exit status", and, for a broken stream,
// "command connection ended without an exit status; the command may have
// run; it will not be retried" over the cause.
Result<int> relay_exec_output(int connection, int out, int err);

// `vez exec --on @NAME [-C DIR] -- PROGRAM ARGS...` after its arguments were
// parsed: checks the name ("receiver references require @NAME", the name
// rule) and the request before anything is contacted, resolves and verifies
// the registration, hands off to the registered build when it differs
// (`command_line` is the whole command line as assembled), asks for approval
// (310 s) and relays the output. Returns the program's exit status.
Result<int> run_exec_command(std::string_view on, std::vector<std::string> argv,
                             std::string cwd, const std::vector<std::string>& command_line);

}  // namespace vez::destination
