// The reporting settings taken from parsed command lines of each syntax.
#include "cli/report_options.h"

#include <gtest/gtest.h>

#include "cli/front_ends.h"
#include "front_end_results.h"

namespace vez {
namespace {

// On a refusal it records a nonfatal failure with the first word and the refusal text, then
// returns a default NativeInvocation.
template <typename Parse>
NativeInvocation accepted(Parse parse, std::vector<std::string> words) {
  FrontEndResult result = parse(words);
  if (!result) {
    ADD_FAILURE() << words.front() << " -> " << testing::refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

// Compares only host and user of each operand, in order. The size ASSERT comes first so the loop
// never indexes past either vector.
void expect_operands(
    const ResultsOptions& options,
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> expected) {
  ASSERT_EQ(options.operands.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(options.operands[i].host, expected[i].first) << i;
    EXPECT_EQ(options.operands[i].user, expected[i].second) << i;
  }
}

// The results path and -n carry over, and cp without --follow gets kRefuse. Operands list a, b and
// the --to destination, with ann@host split into host "host" and user "ann"; the --into directory
// is not an operand.
TEST(ReportOptions, CpResultsFileOperandsAndPolicy) {
  NativeInvocation inv = accepted(
      parse_cp, {"--results", "r.ndjson", "-n", "a", "b", "--to", "ann@host", "--into", "d/"});
  ResultsOptions options = results_options_for(inv);
  EXPECT_EQ(options.path, "r.ndjson");
  EXPECT_EQ(options.fd, std::nullopt);
  EXPECT_TRUE(options.dry_run);
  EXPECT_EQ(options.symlink_policy, SymlinkPolicy::kRefuse);
  EXPECT_FALSE(options.stream_mapping_control);
  expect_operands(options,
                  {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {"host", "ann"}});
  // --follow switches the policy to kFollow, and --results-fd 5 is reported as fd 5.
  NativeInvocation follow =
      accepted(parse_cp, {"--follow", "--results-fd", "5", "a", "--into", "d"});
  ResultsOptions followed = results_options_for(follow);
  EXPECT_EQ(followed.fd, 5);
  EXPECT_EQ(followed.symlink_policy, SymlinkPolicy::kFollow);
}

// Rsync syntax gets kTrustedOwner. The operand "bob@h:dst" yields host "h" and user "bob", while
// "src/" has neither.
TEST(ReportOptions, RsyncOperandsAreSplit) {
  NativeInvocation inv = accepted(parse_rsync, {"-a", "src/", "bob@h:dst"});
  ResultsOptions options = results_options_for(inv);
  EXPECT_EQ(options.symlink_policy, SymlinkPolicy::kTrustedOwner);
  expect_operands(options, {{std::nullopt, std::nullopt}, {"h", "bob"}});
}

TEST(ReportOptions, RemovalOnAHostAndS3) {
  NativeInvocation inv = accepted(parse_rm, {"--on", "h", "--results-fd", "3", "--src", "a"});
  // rm --on h gives one operand with that host and no user.
  expect_operands(results_options_for(inv), {{"h", std::nullopt}});
  NativeInvocation s3 = accepted(parse_rm, {"--on", "s3://bkt", "--src", "k"});
  // An S3 removal fills s3 with a source bucket only.
  ResultsOptions options = results_options_for(s3);
  ASSERT_TRUE(options.s3.has_value());
  EXPECT_EQ(options.s3->source_bucket, "bkt");
  EXPECT_EQ(options.s3->destination_bucket, std::nullopt);
}

TEST(ReportOptions, ProgressAndTransportSwitches) {
  // -q and -n each hide progress even when --progress is given; --progress alone shows it.
  NativeInvocation quiet = accepted(parse_cp, {"-q", "--progress", "a", "--into", "d"});
  EXPECT_FALSE(progress_reporter_for(quiet)->shown());
  NativeInvocation forced = accepted(parse_cp, {"--progress", "a", "--into", "d"});
  EXPECT_TRUE(progress_reporter_for(forced)->shown());
  NativeInvocation dry = accepted(parse_cp, {"-n", "--progress", "a", "--into", "d"});
  EXPECT_FALSE(progress_reporter_for(dry)->shown());

  NativeInvocation vv = accepted(parse_rsync, {"-vv", "--vez-no-tcp", "a", "h:b"});
  // -vv gives verbosity 2. worker_count is the 8 passed in, not a value taken from the invocation.
  TransportDiagnosticsOptions options = transport_diagnostics_options_for(vv, 8);
  EXPECT_EQ(options.verbosity, 2);
  EXPECT_TRUE(options.rsync_syntax);
  EXPECT_TRUE(options.no_tcp);
  EXPECT_EQ(options.worker_count, 8u);
}

}  // namespace
}  // namespace vez
