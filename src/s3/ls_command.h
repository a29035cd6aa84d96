// `vez _ls`: an experimental command that lists the objects of one bucket
// whose keys match a literal key or a glob pattern, as newline-delimited
// JSON on standard output, one record per object, flushed one by one:
//   {"bucket":"b","key":"k","size":1,"last_modified":"...","etag":"..."}
// Records arrive in job completion order; an empty result succeeds; a
// failure may follow records already printed.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "args/command.h"

namespace vez {

struct S3ListingEntry;

// The definition of "vez _ls", before the program's help layout.
Command define_ls_command();

// Runs `vez _ls` with the words after "_ls", parsed against `definition`
// (define_ls_command laid out for help). Returns 0 on success, the parser's
// status for help (0) or a refused command line (2), or an error the caller
// prints as "vez _ls: {}" with exit status 1.
Result<int> run_ls_command(const Command& definition, std::span<const std::string> args);

// One record line (without its newline).
std::string ls_record_line(const std::string& bucket, const S3ListingEntry& entry);

}  // namespace vez
