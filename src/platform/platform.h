// The Linux forms of the operating-system services the program was designed
// around. The rest of the code calls these, never a platform-specific
// function directly. Every function here may be called from any thread unless
// it says otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::platform {

// "linux-x86_64": the system name and processor joined by "-". Also the
// helper target name and the release target.
std::string_view platform_name();

// Whether this system creates socket nodes beneath a directory descriptor
// (mknodat with S_IFSOCK), so that a confined destination can receive them.
// True on Linux.
bool confined_socket_nodes_supported();

// The value of the environment variable `name`, empty when it is set to the
// empty string; none when it is not set.
std::optional<std::string> environment_value(const char* name);

// The value of the environment variable `name` when it is set and not
// empty; null otherwise. The text is the environment's own: valid until the
// variable is changed.
const char* nonempty_environment_value(const char* name);

// Nanoseconds of a monotonic clock that does not jump with the wall clock.
uint64_t monotonic_nanos();

// Sleeps until monotonic_nanos() reaches `deadline_nanos`; returns at once
// when it already has. An interruption by a signal resumes the sleep.
void sleep_until_monotonic(uint64_t deadline_nanos);

// Fills `out` with cryptographically secure random bytes. Never fails in
// practice; a failure of the kernel's generator aborts the process.
void fill_random(std::span<unsigned char> out);

// Fills `out` from the kernel's entropy source; false when the source
// fails (the caller then takes its own fallback).
bool try_fill_random(std::span<unsigned char> out);

// Whether `fd` is a terminal.
bool is_terminal(int fd);
// The column count of the terminal on `fd` (window-size query), or nullopt
// when `fd` is no terminal or the query fails.
std::optional<uint32_t> terminal_columns(int fd);

// The per-process ceiling on open descriptors: /proc/sys/fs/nr_open, or
// 10240 when it cannot be read, does not parse, or is below 1.
int64_t max_files_per_process();
// Tests replace the query; pass an empty function to restore the default.
void set_max_files_query_for_testing(std::function<std::optional<int64_t>()> query);

// Lets the heap keep freed memory instead of handing it back to the system
// (and faulting it in again) after every batch: a copy's workers allocate
// and free megabytes of file data per batch, and the page faults, trims and
// protection changes of that churn cost more than copying the data. Large
// buffers (up to 32 MiB) then come from the heap too. The memory stays with
// the process until it exits, so only short-lived bulk work (a copy) asks
// for this, before its worker threads start. Never fails.
void keep_freed_heap_memory();

// Reads the process file-creation mask from /proc/self/status without
// changing it. Call once at start-up; the result is kept by
// init_file_creation_mask().
std::optional<mode_t> read_process_umask();
// Start-up only, while the process has one thread: remembers the mask.
void init_file_creation_mask();
// The mask in effect when the process started (022 when it was never read).
mode_t file_creation_mask();

// Start-up only, before anything else opens a descriptor: opens the null
// device onto each of descriptors 0, 1 and 2 that is closed, so that no
// descriptor the program opens later takes one of those numbers and is read
// or written as a standard stream. These three stay inheritable, as standard
// streams must. Fails, naming "/dev/null", when the device cannot be opened.
Status open_closed_standard_descriptors();

// Start-up only: ignore SIGPIPE, so a write to a closed pipe or socket is an
// error value instead of a death by signal. Children are spawned with the
// default disposition restored.
void ignore_sigpipe();

}  // namespace vez::platform
