// File steps shared by the registry and the receiver identity: publishing a
// new private file without replacing anything, syncing a directory, and
// telling a missing file from other failures.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::destination {

// Writes `content` to a new ".tmp" + 6 random characters file (mode 0600)
// in `directory`, syncs it, and moves it to `name` without replacing an
// existing entry, then syncs the directory. An existing `name` fails with
// the operating-system error EEXIST (the temporary file is removed).
Status publish_new_private_file(std::string_view directory, std::string_view name,
                                std::string_view content);

// `directory` + "/" + `name`.
std::string join_path(std::string_view directory, std::string_view name);

// The bytes of a text.
std::span<const unsigned char> byte_span(std::string_view text);

// fsync of the directory, repeated when interrupted.
Status sync_directory(std::string_view directory);

// True when the error or any of its causes is the operating system's
// not-found error.
bool is_not_found(const Error& error);

}  // namespace vez::destination
