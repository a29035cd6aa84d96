/*
 * Implements `vez _ls`. It parses the path into a bucket and a pattern, builds a client for that
 * bucket, and then takes one of two routes. When the pattern needs expanding, it runs the parallel
 * job scheduler. For a literal key, it fetches a single page. Each matching entry becomes one JSON
 * line on standard output as soon as the consumer gets it, so a later listing error returns after
 * earlier lines were already printed.
 */
#include "s3/ls_command.h"

#include <nlohmann/json.hpp>

#include "output/output.h"
#include "s3/cancel_state.h"
#include "s3/key_pattern.h"
#include "s3/listing.h"
#include "s3/s3_client.h"

namespace vez {
namespace {

// Any non-literal segment needs the scheduler. Buckets whose name ends in "--x-s3" take the
// scheduler route even for a fully literal key.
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
  // Absent fields become JSON null, so every record carries the same five keys in the same order.
  record["last_modified"] = entry.last_modified ? nlohmann::ordered_json(*entry.last_modified) : nullptr;
  record["etag"] = entry.etag ? nlohmann::ordered_json(*entry.etag) : nullptr;
  // An indent of -1 keeps the record on one line, and the replace handler substitutes invalid
  // UTF-8 instead of throwing.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<int> run_ls_command(S3ListSettings settings) {
  S3Flags& flags = settings.flags;
  const uint64_t concurrency = settings.concurrency;
  VEZ_TRY(S3PathPattern pattern, parse_s3_path_pattern(settings.path));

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
    if (!run) return fail(std::move(run.error()));
    return 0;
  }
  // A literal key is listed as a prefix, and the key itself sorts before every longer key that
  // shares it. So one undelimited page without a token finds the key if it exists, and the loop
  // drops longer keys such as "a/bc" for key "a/b".
  const std::string& key = pattern.pattern;
  context.root_prefix = key;
  auto page = fetch_s3_listing_page(context, nullptr, key, false, std::nullopt, std::nullopt);
  if (!page) return fail(std::move(page.error()));
  for (const S3ListingEntry& e : page->entries) {
    if (e.key != key) continue;
    auto st = write_record(pattern.bucket, e);
    if (!st) return fail(std::move(st.error()));
  }
  return 0;
}

}  // namespace vez
