// `vez _ls`: an experimental command that lists the objects of one bucket
// whose keys match a literal key or a glob pattern, as newline-delimited
// JSON on standard output, one record per object, flushed one by one:
//   {"bucket":"b","key":"k","size":1,"last_modified":"...","etag":"..."}
// Records arrive in job completion order; an empty result succeeds; a
// failure may follow records already printed.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "s3/s3_settings.h"

namespace vez {

struct S3ListingEntry;

// The settings of one `vez _ls`, as its command line gives them.
struct S3ListSettings {
  std::string path;           // the S3_PATH operand: a literal key or a pattern
  uint64_t concurrency = 32;  // concurrent listing tasks
  S3Flags flags;
};

// Runs `vez _ls`. Returns 0 on success, or an error the caller prints as
// "vez _ls: {}" with exit status 1.
Result<int> run_ls_command(S3ListSettings settings);

// One record line (without its newline).
std::string ls_record_line(const std::string& bucket, const S3ListingEntry& entry);

}  // namespace vez
