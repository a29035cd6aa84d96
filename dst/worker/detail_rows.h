// The detail rows of a completion listing: one line per listed name in the
// manner of a long directory listing (type and permission bits, owner,
// group, size, modification time to the minute in UTC and, for a symbolic
// link, its target), with the owner, group and size columns aligned over
// the rows of one listing. Local completion and the helper's listing
// service both call it, so a remote row names the remote machine's users.
//
// Nothing fails the listing: an entry whose metadata cannot be read shows
// "[metadata unavailable]", an id without an account shows its number, an
// unreadable link target shows " -> [unavailable]". Keeps no state between
// calls; any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

// One row per name, in the same order; `directory` is joined with each name
// (a "/" is inserted unless it already ends in one) and examined without
// following a final link.
std::vector<std::string> format_completion_detail_rows(std::string_view directory,
                                                        std::span<const std::string> names);

// "drwxr-xr-x" and friends for a 16-bit file mode.
std::string format_mode_string(uint32_t mode);
// "{} B" below 1 KiB, else one decimal place of KiB ... EiB.
std::string format_size_text(uint64_t size);
// "YYYY-MM-DD HH:MM UTC", or "[unknown time]".
std::string format_utc_minute(int64_t seconds);

}  // namespace vez
