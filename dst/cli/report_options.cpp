/*
 * Turns a parsed NativeInvocation into the option records of the results stream, the progress
 * reporter and the transport report. Each function only copies fields and derives a few decisions,
 * and no state is shared between calls.
 */
#include "cli/report_options.h"

#include "cli/value_parsers.h"

namespace vez {
namespace {

// An absent endpoint yields a default-constructed operand, which keeps one entry per input.
ResultsOperand operand_of(const std::optional<ParsedEndpoint>& endpoint) {
  if (!endpoint) return {};
  return ResultsOperand{endpoint->host, endpoint->user};
}

}  // namespace

ResultsOptions results_options_for(const NativeInvocation& invocation) {
  ResultsOptions options;
  options.path = invocation.results;
  options.fd = invocation.results_fd;
  const bool rsync = invocation.command == CommandKind::kRsync;
  options.symlink_policy = results_symlink_policy(rsync, invocation.follow);
  options.stream_mapping_control = invocation.stream_mapping_fd.has_value();
  options.dry_run = invocation.dry_run;
  // Rsync removals take their operands from the selectors like the other commands do. Unsplittable
  // rsync operands still push an empty entry, so the operand list stays index-aligned with the
  // input.
  if (rsync && !invocation.removal) {
    for (const std::string& text : invocation.rsync_operands) {
      auto split = split_rsync_operand(text);
      options.operands.push_back(split ? operand_of(split->endpoint) : ResultsOperand{});
    }
  } else {
    for (const SourceSelector& selector : invocation.selectors) {
      options.operands.push_back(operand_of(selector.endpoint));
    }
  }
  if (invocation.s3_target) {
    const S3Options& s3 = *invocation.s3_target;
    ResultsS3Sides sides;
    // Each route fills the bucket of its S3 side; for kS3ToS3, the source bucket comes from the
    // route and the destination is s3.bucket.
    switch (s3.route.kind) {
      case S3Route::Kind::kToS3:
        sides.destination_bucket = s3.bucket;
        break;
      case S3Route::Kind::kFromS3:
        sides.source_bucket = s3.bucket;
        break;
      case S3Route::Kind::kS3ToS3:
        sides.source_bucket = s3.route.source_bucket;
        sides.destination_bucket = s3.bucket;
        break;
    }
    options.s3 = std::move(sides);
  }
  return options;
}

std::shared_ptr<ProgressReporter> progress_reporter_for(const NativeInvocation& invocation) {
  // Any one of quiet, no_progress or dry_run turns enabled off; the --progress flag is passed on
  // separately.
  const bool enabled = !invocation.quiet && !invocation.no_progress && !invocation.dry_run;
  return progress_reporter_new(enabled, invocation.progress, invocation.progress_width);
}

TransportDiagnosticsOptions transport_diagnostics_options_for(const NativeInvocation& invocation,
                                                              uint64_t starting_workers) {
  return TransportDiagnosticsOptions{
      .quiet = invocation.quiet,
      .verbosity = invocation.verbose,
      .rsync_syntax = invocation.command == CommandKind::kRsync,
      .dry_run = invocation.dry_run,
      .requested_congestion = invocation.tcp_congestion,
      .no_tcp = invocation.no_tcp,
      .automatic_workers = invocation.workers_automatic,
      .worker_count = starting_workers,
  };
}

}  // namespace vez
