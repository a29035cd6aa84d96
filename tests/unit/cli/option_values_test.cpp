/*
 * Tests the value parsers behind the copy options: a comma-separated KEY=VALUE splitter, parsing,
 * formatting and checking of resource limits, integrity-checking settings and their mapping to
 * hash algorithms, and the --preserve choices. Every refusal is compared word for word, so
 * changing a message means changing these expectations. The splitter's messages show up again
 * unchanged among the resource-limit refusals.
 */
#include "cli/option_values.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "tune/transfer_tuning.h"

namespace vez {
namespace {

TEST(SplitKeyValueList, PiecesAndRefusals) {
  // Pieces are split on commas and then at the first "=", so "b==2" keeps "=2" as its value, and
  // whitespace is kept, as in the key " c". A piece without "=" is refused and named in the
  // message. That includes the empty piece after a trailing comma and the empty string.
  auto pairs = split_key_value_list("a=1,b==2, c=");
  ASSERT_OK(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "1"}, {"b", "=2"}, {" c", ""}}));
  EXPECT_ERROR_TEXT(split_key_value_list("workers"), "expected KEY=VALUE, got workers");
  EXPECT_ERROR_TEXT(split_key_value_list("workers=8,"), "expected KEY=VALUE, got ");
  EXPECT_ERROR_TEXT(split_key_value_list(""), "expected KEY=VALUE, got ");
}

TEST(ParseResourceLimits, Values) {
  auto limits = parse_resource_limits("workers=8,s3-requests=64");
  ASSERT_OK(limits);
  EXPECT_EQ(limits->workers, 8u);
  EXPECT_EQ(limits->s3_requests, 64u);
  // A leading plus sign is accepted on a count.
  EXPECT_EQ(parse_resource_limits("workers=+3")->workers, 3u);
  auto with_rate = parse_resource_limits("s3-objects=4,bandwidth=10M");
  ASSERT_OK(with_rate);
  EXPECT_EQ(with_rate->bandwidth, "10M");
  // Only fields that are set are written, in a fixed order (bandwidth, workers, s3-requests,
  // s3-objects, s3-parts-per-object) whatever the input order. The bandwidth text is kept as
  // given, spaces included, and no fields set gives an empty string.
  EXPECT_EQ(format_resource_limits(*with_rate), "bandwidth=10M,s3-objects=4");
  EXPECT_EQ(format_resource_limits(*parse_resource_limits(
                "s3-parts-per-object=2,s3-objects=3,s3-requests=4,workers=5,bandwidth= 1k ")),
            "bandwidth= 1k ,workers=5,s3-requests=4,s3-objects=3,s3-parts-per-object=2");
  EXPECT_EQ(format_resource_limits(ResourceLimits{}), "");
}

TEST(ParseResourceLimits, Refusals) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"workers=0", "workers must be between 1 and 65536"},
      {"workers=65537", "workers must be between 1 and 65536"},
      {"workers=x", "workers must be between 1 and 65536"},
      {"s3-parts-per-object=1025", "s3-parts-per-object must be between 1 and 1024"},
      {"workers=8,workers=9", "duplicate option workers"},
      {"workers=8,workers=0", "workers must be between 1 and 65536"},
      {"threads=4", "unknown resource limit threads"},
      {"workers", "expected KEY=VALUE, got workers"},
      {"workers=8,", "expected KEY=VALUE, got "},
      {"bandwidth=5x", "bad bandwidth suffix in \"5x\""},
      {"bandwidth=1M,bandwidth=2M", "duplicate option bandwidth"},
      {"bandwidth=1M,bandwidth=", "empty bandwidth rate"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(parse_resource_limits(c.text), c.message);
  }
}

TEST(CheckResourceLimits, AgainstTheCommand) {
  const TransferTuning none;
  const ResourceLimits workers = *parse_resource_limits("workers=4");
  const ResourceLimits objects = *parse_resource_limits("s3-objects=4");
  // A workers limit passes only when both flags are false, and an S3 limit needs the first flag. A
  // key set in both --resource-limits and --performance-tuning is refused. When two keys overlap,
  // the message names s3-objects.
  EXPECT_OK(check_resource_limits(workers, none, false, false));
  EXPECT_ERROR_TEXT(check_resource_limits(workers, none, true, false),
                    "resource-limits workers requires a filesystem copy");
  EXPECT_ERROR_TEXT(check_resource_limits(workers, none, false, true),
                    "resource-limits workers requires a filesystem copy");
  EXPECT_ERROR_TEXT(check_resource_limits(objects, none, false, false),
                    "S3 resource limits require an S3 endpoint");
  EXPECT_OK(check_resource_limits(objects, none, true, false));
  EXPECT_ERROR_TEXT(
      check_resource_limits(workers, *parse_performance_tuning("workers=8"), false, false),
      "--resource-limits workers conflicts with --performance-tuning workers");
  EXPECT_ERROR_TEXT(
      check_resource_limits(*parse_resource_limits("s3-objects=1,s3-parts-per-object=2"),
                            *parse_performance_tuning("s3-parts-per-object=8,s3-objects=3"), true,
                            false),
      "--resource-limits s3-objects conflicts with --performance-tuning s3-objects");
}

TEST(ParseIntegrityChecking, Settings) {
  // compare accepts size-mtime and transfer accepts off, and both map to kNonHash, while a key
  // left out gives kKeyAbsent. The struct compares compare first and transfer second.
  auto both = parse_integrity_checking("compare=size-mtime,transfer=off");
  ASSERT_OK(both);
  EXPECT_EQ(*both, (IntegrityChecking{IntegrityChoice::kNonHash, IntegrityChoice::kNonHash}));
  auto hashes = parse_integrity_checking("transfer=xxh3-128,compare=md5");
  ASSERT_OK(hashes);
  EXPECT_EQ(*hashes, (IntegrityChecking{IntegrityChoice::kMd5, IntegrityChoice::kXxh3_128}));
  auto one = parse_integrity_checking("transfer=blake3");
  ASSERT_OK(one);
  EXPECT_EQ(*one, (IntegrityChecking{IntegrityChoice::kKeyAbsent, IntegrityChoice::kBlake3}));
  auto sha = parse_integrity_checking("compare=sha256");
  ASSERT_OK(sha);
  EXPECT_EQ(*sha, (IntegrityChecking{IntegrityChoice::kSha256, IntegrityChoice::kKeyAbsent}));

  EXPECT_ERROR_TEXT(parse_integrity_checking("compare=crc32"),
                    "unknown hash algorithm \"crc32\"; expected blake3, sha256, md5, or xxh3-128");
  EXPECT_ERROR_TEXT(parse_integrity_checking("compare=md5,compare=sha256"),
                    "duplicate option compare");
  EXPECT_ERROR_TEXT(parse_integrity_checking("transfer=off,transfer=bad"),
                    "unknown hash algorithm \"bad\"; expected blake3, sha256, md5, or xxh3-128");
  EXPECT_ERROR_TEXT(parse_integrity_checking("verify=blake3"),
                    "unknown integrity checking option verify");
  EXPECT_ERROR_TEXT(parse_integrity_checking("transfer=size-mtime"),
                    "unknown hash algorithm \"size-mtime\"; expected blake3, sha256, md5, or "
                    "xxh3-128");
}

TEST(IntegrityChoice, NamesItsHashBothWays) {
  // For every algorithm index, integrity_choice_for and chosen_hash map back and forth between
  // choice and algorithm. Each algorithm's name also parses back to the same choice as a transfer
  // value.
  for (int i = 0; i < kHashAlgorithmCount; ++i) {
    const auto algorithm = static_cast<HashAlgorithm>(i);
    const IntegrityChoice choice = integrity_choice_for(algorithm);
    EXPECT_EQ(chosen_hash(choice), algorithm) << hash_algorithm_name(algorithm);
    auto parsed = parse_integrity_checking("transfer=" + std::string(hash_algorithm_name(algorithm)));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->transfer, choice);
  }
  EXPECT_EQ(chosen_hash(IntegrityChoice::kNonHash), std::nullopt);
  EXPECT_EQ(chosen_hash(IntegrityChoice::kKeyAbsent), std::nullopt);
}

TEST(ParseHashAlgorithmName, ExactNamesOnly) {
  EXPECT_EQ(*parse_hash_algorithm_name("blake3"), HashAlgorithm::kBlake3);
  EXPECT_EQ(*parse_hash_algorithm_name("sha256"), HashAlgorithm::kSha256);
  EXPECT_EQ(*parse_hash_algorithm_name("md5"), HashAlgorithm::kMd5);
  EXPECT_EQ(*parse_hash_algorithm_name("xxh3-128"), HashAlgorithm::kXxh3_128);
  const std::string tail = "; expected blake3, sha256, md5, or xxh3-128";
  // Only the four exact lowercase names are accepted, so case changes, trailing spaces, short
  // forms, underscore forms and the empty string are refused. The message quotes the input with
  // its quotes and backslashes escaped.
  for (const char* bad : {"BLAKE3", "xxh3", "xxh3_128", "off"}) {
    EXPECT_ERROR_TEXT(parse_hash_algorithm_name(bad),
                      "unknown hash algorithm \"" + std::string(bad) + "\"" + tail);
  }
  EXPECT_ERROR_TEXT(parse_hash_algorithm_name("SHA256"),
                    "unknown hash algorithm \"SHA256\"" + tail);
  EXPECT_ERROR_TEXT(parse_hash_algorithm_name("md5 "), "unknown hash algorithm \"md5 \"" + tail);
  EXPECT_ERROR_TEXT(parse_hash_algorithm_name(""), "unknown hash algorithm \"\"" + tail);
  EXPECT_ERROR_TEXT(parse_hash_algorithm_name("a\"b\\"),
                    "unknown hash algorithm \"a\\\"b\\\\\"" + tail);
}

TEST(PreserveFeature, ChoicesInOrder) {
  // The four choices are in a fixed order, and their positions are the indices that all_unsigned
  // returns.
  const std::vector<PossibleValue> values = preserve_feature_possible_values();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, "times");
  EXPECT_EQ(values[0].help,
            "Preserve modification times (already the default for named destinations)");
  EXPECT_EQ(values[1].name, "permissions");
  EXPECT_EQ(values[2].name, "ownership");
  EXPECT_EQ(values[3].name, "specials");
  EXPECT_EQ(values[3].help, "Copy device nodes and special files");

  // As --preserve: repeatable, comma-separated, case-sensitive.
  Command cmd("vez x");
  cmd.add(Arg::repeatable("preserve")
              .long_option("preserve")
              .value_name("FEATURE")
              .choices(values)
              .delimiter(','));
  const std::vector<std::string> args = {"--preserve", "times,ownership", "--preserve=specials"};
  auto m = parse_command_line(cmd, args);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->all_unsigned("preserve"), (std::vector<uint64_t>{0, 2, 3}));
  // Choice matching is case-sensitive. The refusal lists the possible values and has neither a
  // usage block nor a --help line.
  const std::vector<std::string> wrong = {"--preserve=Times"};
  auto refused = parse_command_line(cmd, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "error: invalid value 'Times' for '--preserve <FEATURE>'\n"
            "  [possible values: times, permissions, ownership, specials]\n");
}

}  // namespace
}  // namespace vez
