/*
 * Tests for S3 option handling on copy and removal commands. command() builds a command with
 * define_s3_flags plus a few options S3 commands refuse, parse runs parse_command_line and then
 * read_s3_flags, and validate passes the flags with the source and destination endpoints to
 * validate_s3_options. That call gives an empty optional when no side is S3, an S3Options when one
 * is, or an error. parse_s3_header is tested both directly and as the value parser behind
 * --s3-header.
 */
#include "cli/s3_flags.h"

#include <gtest/gtest.h>

#include "s3/s3_options.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// A copy (or, with `removal`, a removal) command with the S3 options and a
// few of the options S3 commands refuse.
Command command(bool removal) {
  // The command name selects the wording of errors: "copies" and "--from/--to" for cp, "removal"
  // and "--on" for rm.
  Command cmd(removal ? "vez rm" : "vez cp");
  cmd = define_s3_flags(std::move(cmd));
  cmd.add(Arg::repeatable("performance_tuning").long_option("performance-tuning"));
  cmd.add(Arg::value("auth_from").long_option("auth-from"));
  cmd.add(Arg::value("rsh").long_option("rsh"));
  cmd.add(Arg::flag("no_tcp").long_option("no-tcp"));
  cmd.add(Arg::flag("inplace").long_option("inplace"));
  // The default value lets RefusalsInOrder show that a default does not count as a given option.
  cmd.add(Arg::value("tcp_ports").long_option("tcp-ports").default_value("47600-47699"));
  cmd.add(Arg::flag("delegated_operands_b64").long_option("delegated-operands-b64"));
  // Only the removal command gets --s3-all-versions.
  if (removal) cmd.add(Arg::flag("s3_all_versions").long_option("s3-all-versions"));
  return cmd;
}

struct Parsed {
  ArgMatches matches;
  S3Flags flags;
};

// Both steps are expected to succeed. On failure an empty Parsed is returned, so the test goes on
// with the failure already recorded.
Parsed parse(std::vector<std::string> words, bool removal = false) {
  auto matches = parse_command_line(command(removal), words);
  EXPECT_TRUE(matches.has_value()) << (matches ? "" : matches.error().text);
  if (!matches) return {};
  auto flags = read_s3_flags(*matches);
  EXPECT_TRUE(flags.has_value());
  return Parsed{std::move(*matches), flags ? std::move(*flags) : S3Flags{}};
}

// source and destination are the endpoint strings, or nullopt when that side is absent.
Result<std::optional<S3Options>> validate(std::vector<std::string> words,
                                          std::optional<std::string_view> source,
                                          std::optional<std::string_view> destination,
                                          bool removal = false) {
  Parsed p = parse(std::move(words), removal);
  return validate_s3_options(std::move(p.flags), source, destination, p.matches);
}

TEST(ParseS3Header, Forms) {
  // The name is trimmed and lowercased. The value is split at the first colon, trimmed of spaces
  // and tabs at both ends, and keeps inner tabs and later colons.
  auto header = parse_s3_header("  X-Custom-Thing :  some value\t ");
  ASSERT_OK(header);
  EXPECT_EQ(header->name, "x-custom-thing");
  EXPECT_EQ(header->value, "some value");
  EXPECT_EQ(parse_s3_header("x-empty:")->value, "");
  EXPECT_EQ(parse_s3_header("a: b:c")->value, "b:c");
  EXPECT_EQ(parse_s3_header("a: tab\there")->value, "tab\there");
  EXPECT_EQ(parse_s3_header("x-amz-meta-owner: me")->name, "x-amz-meta-owner");
  EXPECT_ERROR_TEXT(parse_s3_header("no colon"), "expected NAME: VALUE");
  EXPECT_ERROR_TEXT(parse_s3_header(": v"), "invalid header name");
  EXPECT_ERROR_TEXT(parse_s3_header("bad name: v"), "invalid header name");
  EXPECT_ERROR_TEXT(parse_s3_header("a: line\nfeed"), "invalid header value");
  EXPECT_ERROR_TEXT(parse_s3_header("a: del\x7f"), "invalid header value");
  // Reserved names are matched without regard to case and refused with "header NAME is managed by
  // vez", where NAME is lowercased.
  for (const char* reserved :
       {"Content-MD5: x", "X-Amz-Copy-Source-Range: x", "x-amz-meta-vez-mode: 1", "Host: h",
        "x-amz-checksum-crc32: x", "AUTHORIZATION: x", "x-amz-tagging-directive: x"}) {
    auto refused = parse_s3_header(reserved);
    ASSERT_FALSE(refused.has_value()) << reserved;
    EXPECT_TRUE(refused.error().to_string().starts_with("header ")) << reserved;
    EXPECT_TRUE(refused.error().to_string().ends_with(" is managed by vez")) << reserved;
  }
  EXPECT_ERROR_TEXT(parse_s3_header("Content-MD5: x"), "header content-md5 is managed by vez");
}

TEST(S3Flags, ParserRefusesBadHeadersAndReadsThemBack) {
  // The header check runs during command-line parsing, so a bad value ends with a parser error
  // rather than a validation error.
  auto refused = parse_command_line(command(false), std::vector<std::string>{"--s3-header", "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with(
      "error: invalid value 'x' for '--s3-header <NAME: VALUE>': expected NAME: VALUE\n"));
  // A repeated header name is kept twice, in order and lowercased; an endpoint that was not given
  // reads back as nullopt.
  Parsed p = parse({"--s3-header", "A: 1", "--s3-header", "a: 2", "--s3-region", "r"});
  ASSERT_EQ(p.flags.s3_header.size(), 2u);
  EXPECT_EQ(p.flags.s3_header[0], (S3Header{"a", "1"}));
  EXPECT_EQ(p.flags.s3_header[1], (S3Header{"a", "2"}));
  EXPECT_EQ(p.flags.s3_region, "r");
  EXPECT_EQ(p.flags.s3_endpoint, std::nullopt);
}

TEST(ValidateS3Options, NoS3Side) {
  // With no S3 side and no S3 options, the result is success holding no S3Options; non-S3 options
  // such as --rsh also pass.
  auto none = validate({}, std::nullopt, std::nullopt);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_OK(
      validate({"--rsh", "ssh", "--performance-tuning", "workers=2"}, std::nullopt, std::nullopt));
  // The refusal's wording names --from/--to for copies and --on for removal.
  EXPECT_ERROR_TEXT(validate({"--s3-region", "r"}, std::nullopt, std::nullopt),
                    "S3 options require --from s3://BUCKET or --to s3://BUCKET");
  EXPECT_ERROR_TEXT(validate({"--s3-profile", "p"}, std::nullopt, std::nullopt, true),
                    "S3 options require --on s3://BUCKET");
  EXPECT_ERROR_TEXT(validate({"--performance-tuning", "s3-retries=3"}, std::nullopt, std::nullopt),
                    "S3 performance tuning requires --from s3://BUCKET or --to s3://BUCKET");
  // Tuning keys are judged before the S3 options.
  EXPECT_ERROR_TEXT(validate({"--s3-region", "r", "--performance-tuning", "s3-objects=2"},
                             std::nullopt, std::nullopt),
                    "S3 performance tuning requires --from s3://BUCKET or --to s3://BUCKET");
  EXPECT_ERROR_TEXT(validate({"--performance-tuning", "workers=x"}, std::nullopt, std::nullopt),
                    "invalid --performance-tuning: workers must be an integer");
  // The environment never counts as given.
  ::setenv("S3_REGION", "eu", 1);
  EXPECT_OK(validate({}, std::nullopt, std::nullopt));
  ::unsetenv("S3_REGION");
}

// The refusals are checked one by one. When --inplace and --no-tcp are both given, --inplace is
// the one reported. Header overrides are refused only when both sides are S3, and filesystem
// tuning keys are refused whenever a side is S3.
TEST(ValidateS3Options, RefusalsInOrder) {
  EXPECT_ERROR_TEXT(validate({"--auth-from", "ssh"}, std::nullopt, "s3://b"),
                    "S3 authorization requires --auth-from @NAME; omit it to use local storage "
                    "credentials");
  EXPECT_OK(validate({"--auth-from", "@nas"}, std::nullopt, "s3://b"));
  EXPECT_ERROR_TEXT(validate({"--no-tcp", "--inplace"}, "s3://a", std::nullopt),
                    "--inplace is not supported for S3 copies");
  EXPECT_ERROR_TEXT(validate({"--no-tcp"}, "s3://a", std::nullopt),
                    "--no-tcp is not supported for S3 copies");
  EXPECT_ERROR_TEXT(validate({"--rsh", "x"}, "s3://a", std::nullopt, true),
                    "--rsh is not supported for S3 removal");
  EXPECT_ERROR_TEXT(validate({"--delegated-operands-b64"}, std::nullopt, "s3://b"),
                    "--delegated-operands-b64 is not supported for S3 copies");
  // A default is not a given option.
  EXPECT_OK(validate({}, std::nullopt, "s3://b"));
  EXPECT_ERROR_TEXT(validate({"--s3-header", "x-amz-meta-owner: me"}, "s3://a", "s3://b"),
                    "--s3-header x-amz-meta-owner is not supported for S3-to-S3 copies: metadata "
                    "and tag overrides behave differently for single-request and multipart copies");
  EXPECT_OK(validate({"--s3-header", "x-amz-meta-owner: me"}, std::nullopt, "s3://b"));
  EXPECT_ERROR_TEXT(validate({"--s3-header", "Content-Type: text/plain"}, "s3://a", "s3://b"),
                    "--s3-header content-type is not supported for S3-to-S3 copies: metadata "
                    "and tag overrides behave differently for single-request and multipart copies");
  const std::string bucket =
      "S3 endpoints must be s3://BUCKET; select keys with source and placement options";
  // The empty form, a key path, a space and a query are all refused, while dots, underscores,
  // capitals and hyphens pass below.
  for (const char* bad : {"s3://", "s3://b/key", "s3://my bucket", "s3://b?x"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_TEXT(validate({}, bad, std::nullopt), bucket);
  }
  EXPECT_OK(validate({}, "s3://My.Bucket_01-x", std::nullopt));
  EXPECT_ERROR_TEXT(validate({"--performance-tuning", "workers=4"}, std::nullopt, "s3://b"),
                    "filesystem performance tuning is not supported for S3 copies; use the s3-* "
                    "keys");
  EXPECT_ERROR_TEXT(
      validate({"--performance-tuning", "batch-files=4"}, "s3://b", std::nullopt, true),
      "filesystem performance tuning is not supported for S3 removal; use the s3-* "
      "keys");
  // The endpoint URL is checked for embedded credentials and for being an absolute URL.
  EXPECT_ERROR_TEXT(validate({"--s3-endpoint", "http://u@127.0.0.1:4568"}, std::nullopt, "s3://b"),
                    "S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment");
  EXPECT_ERROR_TEXT(validate({"--s3-endpoint", "nope"}, std::nullopt, "s3://b"),
                    "invalid S3 endpoint URL: relative URL without a base");
}

// Uploads take their bucket from the destination, with an empty source bucket in the route. Here
// s3-part-size=8M gives 8 × 1024 × 1024, and part_workers keeps its automatic 64.
TEST(ValidateS3Options, BuildsTheSettings) {
  auto upload =
      validate({"--s3-endpoint", "http://127.0.0.1:4568", "--s3-region", "r", "--s3-profile", "p",
                "--s3-header", "x-a: 1", "--performance-tuning", "s3-part-size=8M,s3-retries=3"},
               std::nullopt, "s3://dst");
  ASSERT_OK(upload);
  ASSERT_TRUE(upload->has_value());
  const S3Options& options = **upload;
  EXPECT_EQ(options.bucket, "dst");
  EXPECT_EQ(options.route, (S3Route{S3Route::Kind::kToS3, ""}));
  EXPECT_EQ(options.endpoint, "http://127.0.0.1:4568");
  EXPECT_EQ(options.region, "r");
  EXPECT_EQ(options.profile, "p");
  EXPECT_EQ(options.headers, (std::vector<S3Header>{{"x-a", "1"}}));
  EXPECT_EQ(options.part_size, 8u * 1024 * 1024);
  EXPECT_FALSE(options.part_size_automatic);
  EXPECT_EQ(options.retries, 3u);
  EXPECT_EQ(options.part_workers, 64u);
  EXPECT_TRUE(options.part_workers_automatic);

  auto download = validate({}, "s3://src", std::nullopt);
  ASSERT_OK(download);
  EXPECT_EQ((*download)->bucket, "src");
  EXPECT_EQ((*download)->route.kind, S3Route::Kind::kFromS3);
  // Download defaults: part size 16 × 1024 × 1024 = 16777216, and 10 retries.
  EXPECT_EQ((*download)->part_size, 16777216u);
  EXPECT_EQ((*download)->retries, 10u);

  // For S3-to-S3, the bucket is the destination and the route carries the source bucket.
  // s3-parts-per-object=9 sets part_workers and clears the automatic flag.
  auto both = validate({"--performance-tuning", "s3-parts-per-object=9"}, "s3://a", "s3://b");
  ASSERT_OK(both);
  EXPECT_EQ((*both)->bucket, "b");
  EXPECT_EQ((*both)->route, (S3Route{S3Route::Kind::kS3ToS3, "a"}));
  EXPECT_EQ((*both)->part_workers, 9u);
  EXPECT_FALSE((*both)->part_workers_automatic);
}

}  // namespace
}  // namespace vez
