// Partial-file and swap-sidecar names.
//
// Every file a copy writes is first written under a partial name beside its
// target and published under the target's name afterwards; an existing
// object that must be replaced goes through a swap sidecar. Both names live
// in the target's directory, begin with a dot and are recognisable by
// anyone who lists the directory:
//   partial  "." + kept prefix of the base name + ".vez-tmp." + 16 base32
//            characters (or ".vez-tmp." + 16 characters when nothing of the
//            base name fits);
//   sidecar  ".vez-swap-" + process id + "-" + a process-wide counter.
// All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

inline constexpr std::string_view PARTIAL_NAME_TAG = ".vez-tmp.";
inline constexpr std::string_view SWAP_SIDECAR_PREFIX = ".vez-swap-";

// 16 random bytes drawn once per copy run; every partial name of the run is
// derived from it and the target path.
struct PartialIdentity {
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const PartialIdentity&, const PartialIdentity&) = default;
};

// Draws an identity from the kernel's entropy source. Failure: "generate
// partial identity: {}" with the OS error.
Result<PartialIdentity> generate_partial_identity();

// The partial-file path beside `target` (bytes, absolute or relative, used
// as given) for a directory whose names may hold at most `name_limit`
// bytes. The whole result stays within 1023 bytes. Pure. Fails only with
// "cannot create a partial beside {}: path is too long".
Result<std::string> build_partial_path(std::string_view target, const PartialIdentity& identity,
                                       uint64_t name_limit);

// build_partial_path with the name limit of the local file system holding
// the target's directory (or its deepest existing ancestor), cached per
// directory and per device for the process. File-system failures give the
// limit 255; fails only as build_partial_path does.
Result<std::string> local_partial_path(std::string_view target, const PartialIdentity& identity);
// The same with a relative target taken beneath `current_directory` (the
// process's working directory, asked once by a caller with many targets).
Result<std::string> local_partial_path(std::string_view target, const PartialIdentity& identity,
                                       std::string_view current_directory);

// True for a name of partial-file format: at least 25 bytes, a leading dot,
// ".vez-tmp." ending 16 bytes before the end, and 16 final bytes from
// a-z and 2-7.
bool is_partial_file_name(std::string_view name);
// True for the name of an S3 download's partial file: ".vez-s3-", 64
// lowercase hexadecimal digits, ".partial".
bool is_s3_partial_file_name(std::string_view name);
// The temporary file of a descriptor stream's destination: this prefix and
// 32 lowercase hexadecimal digits, beside the final name.
inline constexpr std::string_view kStreamTempPrefix = ".vez-stream-";
// True for such a name and nothing more.
bool is_stream_temp_file_name(std::string_view name);
// The name a partial file stands for (what follows its leading dot up to
// ".vez-tmp."), or none when nothing is left of it (a name too long to
// fit is cut short and names nothing either way). `name` must be one that
// is_partial_file_name accepted.
std::optional<std::string_view> partial_target_name(std::string_view name);
// True for ".vez-swap-" DIGITS "-" DIGITS and nothing more.
bool is_swap_sidecar_name(std::string_view name);
// The path up to and including its last "/" followed by its last 16 bytes:
// equal for two partial paths in one directory with the same hash
// characters. `path` must end in a name is_partial_file_name accepted.
std::string partial_name_key(std::string_view path);

// The next swap sidecar name of this process; every call takes a fresh
// counter value.
std::string next_swap_sidecar_name();

// Lowercase RFC 4648 base32 of `bytes`, most significant bit first, no
// padding.
std::string base32_lower(std::string_view bytes);

}  // namespace vez
