// The terminal output layer. Every text the program shows a person goes
// through here: diagnostics, warnings and notices on standard error, result
// lines on standard output, and the one live progress line that a running
// operation redraws at the bottom of the terminal.
//
// The layer owns the progress line: any other line written while it is shown
// erases it first, and a diagnostic line redraws it afterwards. Every message
// is made terminal-safe (control and bidirectional-formatting characters are
// shown as escapes) before it is written.
//
// Any thread may call any function here. One process-wide output lock orders
// every write to standard error and every write to a terminal standard output
// with the redraws of the progress line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

// Returns `message` with C0 controls other than tab and newline, DEL and the
// C1 controls, U+061C, U+200E, U+200F, U+2028-U+202E and U+2066-U+2069
// escaped: carriage return as "\r", the others as "\u{hex}". Invalid UTF-8 is
// replaced by U+FFFD.
std::string render_terminal_safe_text(std::string_view message);

// Writes `message`, made terminal-safe, as one line on standard error,
// erasing a shown progress line first and redrawing it after. Never fails.
void print_stderr_line(std::string_view message);

// Prints `prefix` followed by the error and its whole cause chain, e.g.
// print_error_line("vez: ", error) -> "vez: context: cause".
void print_error_line(std::string_view prefix, const Error& error);

// Writes `message`, made terminal-safe, as one result line on standard
// output. The first failure prints one warning on standard error; later
// failures print nothing. The caller never sees a failure.
void print_human_line(std::string_view message);

// The once-per-process warning of a failed result line:
// "vez: warning: could not write human output to stdout: {error}". For
// callers that write standard output themselves and go on after a failure.
void warn_human_output_failed(const Error& error);

// Writes `text` unchanged and a newline to standard output in one write and
// returns the write error if any. On a terminal a shown progress line is
// erased first (it reappears with the next progress update).
Status write_stdout_line(std::string_view text);
// Writes `bytes` unchanged to standard output in one write (no newline
// added), under the same rules as write_stdout_line.
Status write_stdout_bytes(std::string_view bytes);

// Shows `line` (already terminal-safe) as the live progress line. Drawing
// the line already shown writes nothing.
void set_live_progress_line(std::string_view line);
// Removes the progress line from the screen and forgets it.
void clear_live_progress_line();
// Leaves the last progress text on screen, moves to a new line, forgets it.
void end_live_progress_line();

// True when VEZ_DEBUG is present in the environment, whatever its value.
// Consulted on every call.
bool debug_output_enabled();

// Test hooks: direct the layer at other descriptors and decide whether
// standard output counts as a terminal. Pass -1 / nullopt-like defaults to
// restore: set_output_descriptors_for_testing(1, 2, -1).
// `stdout_is_terminal`: 1 yes, 0 no, -1 ask isatty on every call.
void set_output_descriptors_for_testing(int stdout_fd, int stderr_fd, int stdout_is_terminal);

}  // namespace vez
