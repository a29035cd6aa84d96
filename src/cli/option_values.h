// The values of the copy options that take KEY=VALUE lists
// (--resource-limits, --integrity-checking), the hash algorithm names they
// accept, and the features of --preserve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/command.h"
#include "base/error.h"
#include "base/hash_algorithm.h"

namespace vez {

struct TransferTuning;

// Splits at every ","; every piece, empty ones included, must hold "=":
// the key is the text before the first "=", the value the rest. Nothing is
// trimmed. A piece without "=" fails with "expected KEY=VALUE, got {}".
Result<std::vector<std::pair<std::string, std::string>>> split_key_value_list(
    std::string_view text);

// A count with an optional "+" within 1..max, else "{key} must be between 1
// and {max}".
Result<uint64_t> parse_limit_count(std::string_view value, std::string_view key, uint64_t max);

// Ceilings on automatically chosen concurrency and on bandwidth.
struct ResourceLimits {
  std::optional<uint64_t> workers;              // 1..65536
  std::optional<uint64_t> s3_requests;          // 1..65536
  std::optional<uint64_t> s3_objects;           // 1..65536
  std::optional<uint64_t> s3_parts_per_object;  // 1..1024
  std::optional<std::string> bandwidth;         // a rate text, kept as given

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Parses one --resource-limits text. Each value is checked before a repeated
// key is refused ("duplicate option {}"); other keys fail with "unknown
// resource limit {}"; a bandwidth must read as a rate (its own message).
Result<ResourceLimits> parse_resource_limits(std::string_view text);

// The limits checked against the command: "resource-limits workers requires
// a filesystem copy", "S3 resource limits require an S3 endpoint",
// "--resource-limits {} conflicts with --performance-tuning {}".
Status check_resource_limits(const ResourceLimits& limits, const TransferTuning& tuning,
                             bool has_s3_endpoint, bool removal);

// "bandwidth=..,workers=..,s3-requests=..,s3-objects=..,s3-parts-per-object=.."
// with the present keys only, to pass the limits on to another vez.
std::string format_resource_limits(const ResourceLimits& limits);

// What one key of --integrity-checking asks for: a hash algorithm by name,
// the key's non-hash value (compare=size-mtime, transfer=off), or nothing,
// the key being left out of the option.
enum class IntegrityChoice : unsigned char {
  kBlake3,
  kSha256,
  kMd5,
  kXxh3_128,
  kNonHash,
  kKeyAbsent,
};

// The choice that names `algorithm`.
IntegrityChoice integrity_choice_for(HashAlgorithm algorithm);
// The algorithm a choice names; nullopt for kNonHash and kKeyAbsent.
std::optional<HashAlgorithm> chosen_hash(IntegrityChoice choice);

// The --integrity-checking settings as given.
struct IntegrityChecking {
  IntegrityChoice compare = IntegrityChoice::kKeyAbsent;
  IntegrityChoice transfer = IntegrityChoice::kKeyAbsent;

  friend bool operator==(const IntegrityChecking&, const IntegrityChecking&) = default;
};

// Parses one --integrity-checking text: compare=size-mtime|HASH,
// transfer=off|HASH. "duplicate option {}" after the value is checked;
// "unknown integrity checking option {}" for any other key.
Result<IntegrityChecking> parse_integrity_checking(std::string_view text);

// Exactly "blake3", "sha256", "md5" or "xxh3-128"; anything else fails with
// "unknown hash algorithm {}; expected blake3, sha256, md5, or xxh3-128", the
// text in quoted debug form.
Result<HashAlgorithm> parse_hash_algorithm_name(std::string_view text);

// What --preserve keeps, in help order.
enum class PreserveFeature : unsigned char {
  kTimes = 0,
  kPermissions = 1,
  kOwnership = 2,
  kSpecials = 3,
};
inline constexpr int kPreserveFeatureCount = 4;

// The name and help text of one feature, for the option's choices.
PossibleValue preserve_feature_possible_value(PreserveFeature feature);
// All four, in order: the `choices` of --preserve.
std::vector<PossibleValue> preserve_feature_possible_values();

}  // namespace vez
