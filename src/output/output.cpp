/*
 * Serialises all human-facing output through one process-wide state holding the descriptors, two
 * locks and the progress text currently drawn on standard error. Stderr lines, progress updates
 * and terminal stdout writes take output_lock, so no line lands inside a half-drawn progress line;
 * non-terminal stdout writes take only stdout_lock. A stderr line erases the progress line, writes
 * itself and redraws the remembered text. A terminal stdout write only erases it and leaves the
 * redraw to the next progress update.
 */
#include "output/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/fd_io.h"

namespace vez {
namespace {

using platform::write_all;

constexpr std::string_view kErase = "\r\x1b[2K";

struct OutputState {
  Mutex output_lock;  // orders stderr writes and progress redraws
  Mutex stdout_lock;  // keeps concurrent non-terminal stdout lines whole
  // Set only after a successful draw, so it never names text that failed to appear; empty when
  // nothing is drawn.
  std::optional<std::string> progress GUARDED_BY(output_lock);
  std::atomic<bool> human_warning_printed{false};
  std::atomic<int> stdout_fd{1};
  std::atomic<int> stderr_fd{2};
  // 1 or 0 forces the answer; any negative value asks isatty on each call.
  std::atomic<int> stdout_terminal{-1};
};

OutputState& state() {
  static OutputState* s = new OutputState();  // never destroyed: used until exit
  return *s;
}

bool stdout_is_terminal() {
  int forced = state().stdout_terminal.load();
  if (forced >= 0) return forced == 1;
  return ::isatty(state().stdout_fd.load()) == 1;
}

// Draws `line` as the progress line unless the slot already shows it.
// Caller holds the output lock.
Status redraw_live_progress_line(std::optional<std::string>& slot, std::string_view line) {
  if (slot && *slot == line) return {};
  std::string buf;
  buf.reserve(line.size() + 8);
  // ESC[K clears to the end of the line, so drawing "done" over "copying 100%" leaves no tail of
  // the longer text.
  buf += '\r';
  buf += line;
  buf += "\x1b[K";
  VEZ_TRY(write_all(state().stderr_fd.load(), buf));
  slot = std::string(line);
  return {};
}

bool is_terminal_unsafe(char32_t cp) {
  // Tab and newline sit in the 0x09-0x0A gap and pass through; carriage return is in the range but
  // render_terminal_safe_text catches it first.
  return cp <= 0x08 || (cp >= 0x0B && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string render_terminal_safe_text(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for_each_code_point(message, [&](char32_t cp) {
    if (cp == '\r') {
      out += "\\r";
    } else if (is_terminal_unsafe(cp)) {
      append_unicode_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  });
  return out;
}

void print_stderr_line(std::string_view message) {
  OutputState& s = state();
  std::string line = render_terminal_safe_text(message);
  line += '\n';
  MutexLock lock(s.output_lock);
  const int err = s.stderr_fd.load();
  // Emptying the slot before the redraw below makes that redraw always write, even though the text
  // is unchanged.
  std::optional<std::string> shown = std::move(s.progress);
  s.progress.reset();
  // After a failed erase or write the slot stays empty, and nothing is redrawn until the next
  // progress update.
  if (shown && !write_all(err, kErase)) return;
  if (!write_all(err, line)) return;
  if (shown) (void)redraw_live_progress_line(s.progress, *shown);
}

void print_error_line(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  line += error.to_string();
  print_stderr_line(line);
}

Status write_stdout_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  return write_stdout_bytes(line);
}

Status write_stdout_bytes(std::string_view line) {
  OutputState& s = state();
  const int out = s.stdout_fd.load();
  // Non-terminal stdout never shares the screen with the progress line, so writers to stderr are
  // not blocked here.
  if (!stdout_is_terminal()) {
    MutexLock lock(s.stdout_lock);
    return write_all(out, line);
  }
  MutexLock lock(s.output_lock);
  if (s.progress) {
    s.progress.reset();
    (void)write_all(s.stderr_fd.load(), kErase);
  }
  return write_all(out, line);
}

void warn_human_output_failed(const Error& error) {
  // Only the first caller sees false from the exchange and prints; later callers print nothing
  // until the test hook resets the flag.
  if (!state().human_warning_printed.exchange(true)) {
    print_stderr_line("vez: warning: could not write human output to stdout: " + error.to_string());
  }
}

void print_human_line(std::string_view message) {
  auto written = write_stdout_line(render_terminal_safe_text(message));
  if (!written) warn_human_output_failed(written.error());
}

void set_live_progress_line(std::string_view line) {
  OutputState& s = state();
  MutexLock lock(s.output_lock);
  (void)redraw_live_progress_line(s.progress, line);
}

void clear_live_progress_line() {
  OutputState& s = state();
  MutexLock lock(s.output_lock);
  if (s.progress) {
    s.progress.reset();
    (void)write_all(s.stderr_fd.load(), kErase);
  }
}

void end_live_progress_line() {
  OutputState& s = state();
  MutexLock lock(s.output_lock);
  if (s.progress) {
    s.progress.reset();
    (void)write_all(s.stderr_fd.load(), "\n");
  }
}

bool debug_output_enabled() { return std::getenv("VEZ_DEBUG") != nullptr; }

void set_output_descriptors_for_testing(int stdout_fd, int stderr_fd, int stdout_is_terminal) {
  OutputState& s = state();
  MutexLock lock(s.output_lock);
  s.stdout_fd = stdout_fd;
  s.stderr_fd = stderr_fd;
  s.stdout_terminal = stdout_is_terminal;
  s.progress.reset();
  s.human_warning_printed = false;
}

}  // namespace vez
