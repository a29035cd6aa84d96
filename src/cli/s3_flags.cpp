/*
 * Declares the object-storage options on a command, reads their values into S3Flags, and turns
 * those flags into validated S3Options for a copy or removal. check_s3_header is attached as the
 * parser of --s3-header, so bad header text is refused while arguments are parsed. read_s3_flags
 * parses the same texts again to keep the structured headers. validate_s3_options runs its
 * refusals in a fixed order and builds S3Options only after all of them pass. It returns an empty
 * optional when neither side is S3.
 */
#include "cli/s3_flags.h"

#include <algorithm>

#include "base/refusal.h"
#include "s3/s3_options.h"
#include "tune/transfer_tuning.h"

namespace vez {
namespace {

constexpr std::string_view kObjectStorage = "Object storage";

// The parsed header is dropped here and the empty TypedValue only marks the text as acceptable;
// read_s3_flags parses the same text again.
Result<TypedValue> check_s3_header(std::string_view text) {
  VEZ_TRY(parse_s3_header(text));
  return TypedValue{};
}

// Headers that would set an object's metadata or tags, which a server-side
// copy treats differently for single-request and multipart copies.
bool overrides_copied_metadata(std::string_view name) {
  // Names match by exact comparison. Any name starting with "x-amz-meta-" also matches, by prefix
  // (see the return below).
  constexpr std::string_view kNames[] = {
      "expires",
      "content-type",
      "cache-control",
      "x-amz-tagging",
      "content-encoding",
      "content-language",
      "content-disposition",
      "x-amz-website-redirect-location",
  };
  return name.starts_with("x-amz-meta-") ||
         std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool valid_bucket_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with("s3://")) return false;
  const std::string_view bucket = endpoint.substr(5);
  if (bucket.empty()) return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Checking defines first lets one list of ids serve commands that declare only some of these
// options; an undeclared id just counts as not given.
bool given(const ArgMatches& matches, std::string_view id) {
  return matches.defines(id) && matches.given(id);
}

}  // namespace

Command define_s3_flags(Command cmd) {
  const std::string heading(kObjectStorage);
  cmd.add_group(
      ArgGroup("Flags").with_members({"s3_endpoint", "s3_region", "s3_profile", "s3_header"}));
  cmd.add(Arg::value("s3_endpoint")
              .long_option("s3-endpoint")
              .value_name("URL")
              .heading(heading)
              .help("S3 API endpoint URL (also AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL)"));
  cmd.add(
      Arg::value("s3_region")
          .long_option("s3-region")
          .value_name("REGION")
          .heading(heading)
          .help("S3 signing region, used as given (otherwise vez asks AWS where the bucket is)"));
  cmd.add(Arg::value("s3_profile")
              .long_option("s3-profile")
              .value_name("NAME")
              .heading(heading)
              .help("AWS shared configuration/credentials profile"));
  // Each occurrence is checked by check_s3_header as it is parsed.
  cmd.add(Arg::repeatable("s3_header")
              .long_option("s3-header")
              .value_name("NAME: VALUE")
              .parser(check_s3_header)
              .heading(heading)
              .help("Add a header before signing every S3 request (repeatable; S3-to-S3 "
                    "metadata/tag overrides are refused)"));
  return cmd;
}

// Headers keep command-line order, and the first one that fails to parse ends the read with its
// error.
Result<S3Flags> read_s3_flags(const ArgMatches& matches) {
  S3Flags flags;
  flags.s3_endpoint = matches.one("s3_endpoint");
  flags.s3_region = matches.one("s3_region");
  flags.s3_profile = matches.one("s3_profile");
  for (const std::string& text : matches.all("s3_header")) {
    VEZ_TRY(S3Header header, parse_s3_header(text));
    flags.s3_header.push_back(std::move(header));
  }
  return flags;
}

Result<std::optional<S3Options>> validate_s3_options(S3Flags flags,
                                                     std::optional<std::string_view> source,
                                                     std::optional<std::string_view> destination,
                                                     const ArgMatches& matches) {
  // Left default when no tuning was typed, so every later tuning check sees no keys.
  TransferTuning tuning;
  if (given(matches, "performance_tuning")) {
    VEZ_TRY(tuning, parse_performance_tuning_option(matches.all("performance_tuning")));
  }
  // Removal is recognised by the command declaring s3_all_versions, not by the option being typed.
  // That choice picks both the wording "--on" versus "--from/--to" and the noun used in refusals.
  const bool removal = matches.defines("s3_all_versions");
  const std::string requirement =
      removal ? "--on s3://BUCKET" : "--from s3://BUCKET or --to s3://BUCKET";
  const std::string noun = removal ? "removal" : "copies";

  // With no S3 side, stray S3 tuning keys or typed S3 options are refused; otherwise the empty
  // optional means "no S3 side".
  if (!source && !destination) {
    if (tuning.any_s3_key()) return fail(refusal("S3 performance tuning requires " + requirement));
    for (std::string_view id : {"s3_endpoint", "s3_region", "s3_profile", "s3_header"}) {
      if (given(matches, id)) return fail(refusal("S3 options require " + requirement));
    }
    return std::optional<S3Options>();
  }

  // A present --auth-from must carry a value starting with "@". A matched option without a value
  // is refused the same way.
  if (given(matches, "auth_from")) {
    const std::optional<std::string> auth = matches.one("auth_from");
    if (!auth || !auth->starts_with("@")) {
      return fail(refusal(
          "S3 authorization requires --auth-from @NAME; omit it to use local storage credentials"));
    }
  }
  for (std::string_view id :
       {"inplace", "via", "coordinate_at", "rsh", "vez_path", "no_bootstrap", "tcp_plain", "no_tcp",
        "tcp_ports", "tcp_congestion", "detach", "peer_auth", "pscope", "receiver_max_entries",
        "receiver_max_bytes", "receiver_receipt", "delegated_operands_b64", "suppress_summary"}) {
    // Only the first typed option in this list is reported, with '_' turned into '-'; for example
    // "coordinate_at" is named as "--coordinate-at".
    if (!given(matches, id)) continue;
    std::string option(id);
    std::replace(option.begin(), option.end(), '_', '-');
    return fail(refusal("--" + option + " is not supported for S3 " + noun));
  }
  // The metadata and tag override refusal applies only when both sides are S3.
  if (source && destination) {
    for (const S3Header& header : flags.s3_header) {
      if (!overrides_copied_metadata(header.name)) continue;
      return fail(refusal("--s3-header " + header.name +
                          " is not supported for S3-to-S3 copies: metadata and tag overrides "
                          "behave differently for single-request and multipart copies"));
    }
  }
  for (std::optional<std::string_view> endpoint : {source, destination}) {
    if (endpoint && !valid_bucket_endpoint(*endpoint)) {
      return fail(refusal(
          "S3 endpoints must be s3://BUCKET; select keys with source and placement options"));
    }
  }
  // Only the s3-* tuning keys may reach an S3 transfer; any filesystem key set here refuses the
  // run.
  if (tuning.workers || tuning.comparison_block_size || tuning.request_size ||
      tuning.pipeline_depth || tuning.copy_path || tuning.batch_files || tuning.batch_bytes ||
      tuning.split_min_size || tuning.bw_pacing) {
    return fail(refusal("filesystem performance tuning is not supported for S3 " + noun +
                        "; use the s3-* keys"));
  }
  if (flags.s3_endpoint) VEZ_TRY(validate_s3_endpoint_url(*flags.s3_endpoint));

  S3Options options;
  options.bucket = std::string((destination ? *destination : *source).substr(5));
  options.headers = std::move(flags.s3_header);
  options.endpoint = std::move(flags.s3_endpoint);
  options.region = std::move(flags.s3_region);
  options.profile = std::move(flags.s3_profile);
  if (source && destination) {
    options.route = S3Route{S3Route::Kind::kS3ToS3, std::string(source->substr(5))};
  } else {
    options.route.kind = destination ? S3Route::Kind::kToS3 : S3Route::Kind::kFromS3;
  }
  // Tuning values replace the S3Options defaults. The automatic flags record which ones the user
  // left open. For example, with no s3_part_size key, part_size keeps its default and
  // part_size_automatic is true.
  options.part_workers = tuning.s3_part_workers.value_or(options.part_workers);
  options.part_size = tuning.s3_part_size.value_or(options.part_size);
  options.retries = tuning.s3_retries.value_or(options.retries);
  options.part_workers_automatic = !tuning.s3_part_workers;
  options.part_size_automatic = !tuning.s3_part_size;
  return std::optional<S3Options>(std::move(options));
}

}  // namespace vez
