// The capacity preflight of a copy into a fresh destination (one that held
// nothing before the copy): before any data moves, the logical bytes and
// the number of objects the plan creates are compared with what the
// destination file system has free.
//
// check_fresh_destination_limits asks the destination session once about
// its file system (no answer, or an answer for another device than the one
// recorded when the destination was looked up, means nothing to check).
// The pure decisions then say whether the record shows a shortage, which
// error a shortage is ("fresh destination capacity preflight failed: ..."
// over ENOSPC, so that it is classified no_space), and how a dry run shows
// the record.
//
// Runs on the copy driver's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vez {

class RemoteSession;
struct FreshDestinationTotals;

// Objects beyond the plan that the destination must still be able to create.
inline constexpr uint64_t kCapacityInodeMargin = 64;

struct CapacityRecord {
  uint64_t required_bytes = 0;
  uint64_t required_objects = 0;
  uint64_t available_bytes = 0;
  std::optional<uint64_t> available_inodes;  // when the file system reports them
};

// A shortage: fewer bytes than required, or (when inodes are reported) fewer
// inodes than the objects plus the margin (the sum saturating).
bool capacity_is_short(const CapacityRecord& record);

// "fresh destination capacity preflight failed: {problems}" over ENOSPC;
// the problems, joined with "; ": "{required} of logical file data is
// required but only {available} is available" and "{objects} destination
// objects are required but only {inodes} inodes are available".
Error check_destination_capacity(const CapacityRecord& record);

// The capacity record of a fresh destination, nothing to check, or an
// error: "fresh destination logical size or object count exceeds supported
// limits" (over ENOSPC) when the totals overflowed, or the failed request.
Result<std::optional<CapacityRecord>> check_fresh_destination_limits(
    RemoteSession& destination, const FreshDestinationTotals& totals, uint64_t expected_device);

// The dry-run summary's line: "  capacity: {required} logical data required;
// {available} available; {objects part} ({verdict})".
std::string capacity_summary_line(const CapacityRecord& record);

}  // namespace vez
