// The S3 options of the commands that can have an S3 side (cp, rm, _ls):
// the option group that declares them, its reader, and the rules that
// decide whether a parsed command line has an S3 side at all and what its
// validated S3 settings are.
#pragma once

#include <optional>
#include <string_view>

#include "args/command.h"
#include "base/error.h"
#include "s3/s3_settings.h"

namespace vez {

// Adds the group "Flags" and --s3-endpoint URL, --s3-region REGION,
// --s3-profile NAME and the repeatable --s3-header "NAME: VALUE" (each
// value checked by parse_s3_header), under the heading "Object storage".
// No option reads the environment.
Command define_s3_flags(Command command);

// The group's values; the errors are those of parse_s3_header.
Result<S3Flags> read_s3_flags(const ArgMatches& matches);

// Decides the S3 side of a parsed copy or removal. `source` and
// `destination` are the endpoint texts that begin with "s3://" (a removal
// passes its --on target as the source). Returns nothing when neither side
// is S3 (refusing S3 options and S3 tuning keys given anyway), the validated
// settings otherwise, or the first refusal in this order: the tuning
// parse, "S3 performance tuning requires {}", "S3 options require {}",
// "S3 authorization requires --auth-from @NAME; ...", "--{option} is not
// supported for S3 {copies|removal}", "--s3-header {} is not supported for
// S3-to-S3 copies: ...", "S3 endpoints must be s3://BUCKET; select keys with
// source and placement options", "filesystem performance tuning is not
// supported for S3 {}; use the s3-* keys", and the endpoint URL rules.
// `matches` tells which options the command defines and which were typed.
Result<std::optional<S3Options>> validate_s3_options(S3Flags flags,
                                                     std::optional<std::string_view> source,
                                                     std::optional<std::string_view> destination,
                                                     const ArgMatches& matches);

}  // namespace vez
