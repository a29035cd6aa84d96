/*
 * Checks whether a fresh destination's filesystem can hold a copy, and describes the result.
 * check_fresh_destination_limits queries the destination filesystem and builds a record of
 * required and available bytes and inodes, but only when the device matches the expected one. The
 * other functions read that record. The inode need includes kCapacityInodeMargin, and a filesystem
 * that reports no inode count is never inode-short. Shortages become one ENOSPC error; the summary
 * line shows the same figures and verdict.
 */
#include "copy/capacity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/saturating.h"
#include "copy/planner.h"
#include "copy/session_requests.h"
#include "report/progress.h"

namespace vez {
namespace {

uint64_t objects_with_margin(uint64_t objects) {
  // Saturating, so a huge object count cannot wrap around to a small need.
  return saturating_add(objects, kCapacityInodeMargin);
}

bool bytes_short(const CapacityRecord& r) { return r.available_bytes < r.required_bytes; }

bool inodes_short(const CapacityRecord& r) {
  // An unknown inode count never counts as short.
  return r.available_inodes && *r.available_inodes < objects_with_margin(r.required_objects);
}

}  // namespace

bool capacity_is_short(const CapacityRecord& record) {
  return bytes_short(record) || inodes_short(record);
}

Error check_destination_capacity(const CapacityRecord& record) {
  std::vector<std::string> problems;
  if (bytes_short(record)) {
    problems.push_back(fmt::format("{} of logical file data is required but only {} is available",
                                   format_byte_size(record.required_bytes),
                                   format_byte_size(record.available_bytes)));
  }
  if (inodes_short(record)) {
    problems.push_back(
        fmt::format("{} destination objects are required but only {} inodes are available",
                    format_count_grouped(record.required_objects),
                    format_count_grouped(*record.available_inodes)));
  }
  // When neither check is short, the problem list is empty and the message ends after the colon.
  return Error::os(ENOSPC, fmt::format("fresh destination capacity preflight failed: {}",
                                       fmt::join(problems, "; ")));
}

Result<std::optional<CapacityRecord>> check_fresh_destination_limits(
    RemoteSession& destination, const FreshDestinationTotals& totals, uint64_t expected_device) {
  if (totals.limits_exceeded) {
    // Totals beyond supported limits fail before the filesystem is queried.
    return fail(Error::os(
        ENOSPC, "fresh destination logical size or object count exceeds supported limits"));
  }
  VEZ_TRY(auto info, query_destination_filesystem(destination, false, std::nullopt));
  // No filesystem info, or a different device, yields no record, so the caller has nothing to
  // check.
  if (!info || info->device != expected_device) return std::optional<CapacityRecord>();
  return std::optional<CapacityRecord>(CapacityRecord{totals.required_bytes,
                                                      totals.required_objects,
                                                      info->available_bytes,
                                                      info->available_inodes});
}

std::string capacity_summary_line(const CapacityRecord& record) {
  std::string objects =
      record.available_inodes
          ? fmt::format("{} destination objects; {} inodes available",
                        format_count_grouped(record.required_objects),
                        format_count_grouped(*record.available_inodes))
          : fmt::format("{} destination objects; free inode count unavailable",
                        format_count_grouped(record.required_objects));
  // The verdict uses capacity_is_short, so the inode margin counts even though the line shows the
  // bare object count.
  return fmt::format("  capacity: {} logical data required; {} available; {} ({})",
                     format_byte_size(record.required_bytes),
                     format_byte_size(record.available_bytes), objects,
                     capacity_is_short(record) ? "insufficient" : "appears sufficient");
}

}  // namespace vez
