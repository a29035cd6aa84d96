#include "s3/ls_command.h"

#include <nlohmann/json.hpp>

#include "output/output.h"
#include "s3/cancel_state.h"
#include "s3/key_pattern.h"
#include "s3/listing.h"
#include "s3/s3_client.h"
#include "s3/s3_options.h"

namespace vez {
namespace {

bool lists_by_pattern(const S3PathPattern& pattern) {
  if (pattern.bucket.size() >= 6 && pattern.bucket.ends_with("--x-s3")) return true;
  for (const PatternSegment& s : pattern.segments) {
    if (!segment_is_literal(s)) return true;
  }
  return false;
}

S3Status write_record(const std::string& bucket, const S3ListingEntry& entry) {
  if (auto st = write_stdout_line(ls_record_line(bucket, entry)); !st) {
    return s3_fail(std::move(st.error()).context("write standard output"));
  }
  return {};
}

}  // namespace

std::string ls_record_line(const std::string& bucket, const S3ListingEntry& entry) {
  nlohmann::ordered_json record;
  record["bucket"] = bucket;
  record["key"] = entry.key;
  record["size"] = entry.size;
  record["last_modified"] = entry.last_modified ? nlohmann::ordered_json(*entry.last_modified) : nullptr;
  record["etag"] = entry.etag ? nlohmann::ordered_json(*entry.etag) : nullptr;
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Command define_ls_command() {
  Command cmd("vez _ls");
  cmd.about = "List matching S3 objects as NDJSON (experimental; interface may change)";
  cmd.long_about =
      "List matching S3 objects as newline-delimited JSON. This command is experimental: its "
      "spelling, arguments, patterns, and output may change or be removed between releases.\n\n"
      "Patterns match the whole key. Quote them: ? matches one non-slash character, * matches "
      "zero or more non-slash characters, and ** matches zero or more characters including "
      "slashes. Every other character is literal, including backslashes and trailing slashes. "
      "Use ** explicitly for recursive listing. In a/**/b, both slashes are required: it does "
      "not match a/b.\n\n"
      "Records arrive in unspecified order. Empty results succeed. A nonzero exit status means "
      "the listing is incomplete; stdout may already contain records. Objects are listed as "
      "stored, including directory markers; no virtual directories or filesystem metadata are "
      "inferred.";
  cmd.after_help =
      "Examples:\n"
      "  vez _ls 's3://bucket/logs/**'\n"
      "  vez _ls 's3://bucket/logs/2026-*/service-a/*.json'\n"
      "  vez _ls 's3://bucket/**'";
  cmd.add(Arg::positional("path").value_name("S3_PATH").require().help(
      "Literal S3 object key or quoted pattern"));
  cmd.add(Arg::value("concurrency")
              .long_option("concurrency")
              .value_name("CONCURRENCY")
              .unsigned_range(1, 256)
              .default_value("32")
              .help("Maximum concurrent listing tasks; 1 skips speculative prefix discovery"));
  cmd = define_s3_flags(std::move(cmd));
  if (Arg* header = cmd.find_arg("s3_header")) {
    header->help("Add a header before signing every S3 request (repeatable)");
  }
  return cmd;
}

Result<int> run_ls_command(const Command& definition, std::span<const std::string> args) {
  auto matches = parse_command_line(definition, args);
  if (!matches) return print_parser_exit(matches.error());
  VEZ_TRY(S3Flags flags, read_s3_flags(*matches));
  std::string path = matches->one("path").value_or("");
  uint64_t concurrency = matches->one_unsigned("concurrency").value_or(32);
  VEZ_TRY(S3PathPattern pattern, parse_s3_path_pattern(path));

  S3Options options;
  options.bucket = pattern.bucket;
  options.headers = std::move(flags.s3_header);
  options.endpoint = std::move(flags.s3_endpoint);
  options.region = std::move(flags.s3_region);
  options.profile = std::move(flags.s3_profile);
  options.route.kind = S3Route::Kind::kFromS3;
  auto cancel = std::make_shared<S3CancelState>();
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  VEZ_TRY(auto client, build_s3_client(options, latency, cancel));
  if (client->region_notice) print_stderr_line("vez _ls: " + *client->region_notice);
  if (concurrency < 1 || concurrency > 256) return fail("concurrency must be between 1 and 256");

  S3ListingContext context;
  context.client = client.get();
  context.bucket = pattern.bucket;
  context.variant = S3ListingVariant::kPattern;
  if (lists_by_pattern(pattern)) {
    S3ListingJob first;
    first.kind = S3ListingJob::Kind::kPattern;
    auto run = run_s3_listing_jobs(context, first, &pattern, concurrency,
                                   [&](S3ListingEntry&& e) { return write_record(pattern.bucket, e); });
    if (!run) return fail(std::move(run.error().error));
    return 0;
  }
  const std::string& key = pattern.pattern;
  context.root_prefix = key;
  auto page = fetch_s3_listing_page(context, nullptr, key, false, std::nullopt, std::nullopt);
  if (!page) return fail(std::move(page.error().error));
  for (const S3ListingEntry& e : page->entries) {
    if (e.key != key) continue;
    auto st = write_record(pattern.bucket, e);
    if (!st) return fail(std::move(st.error().error));
  }
  return 0;
}

}  // namespace vez
