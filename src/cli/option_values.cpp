/*
 * Parses and checks the KEY=VALUE texts of --resource-limits and --integrity-checking, writes
 * resource limits back out as text, and converts between hash algorithms and integrity choices.
 * Both parsers first split the whole text with split_key_value_list. Each key is then routed to
 * one field through set_once, which refuses a field that is already filled. check_resource_limits
 * takes an already parsed ResourceLimits and checks it against the command and the performance
 * tuning. The preserve-feature helpers look up kPreserveFeatureHelp by the enum's integer value.
 */
#include "cli/option_values.h"

#include "base/text.h"
#include "base/value_text.h"
#include "bwlimit/bwlimit.h"
#include "cli/help_texts.h"
#include "tune/transfer_tuning.h"

namespace vez {
namespace {

// Fills an optional field only while it is empty. A key repeated in one text, such as
// workers=2,workers=3, fails with "duplicate option workers" instead of keeping the last value.
template <typename T>
Status set_once(std::optional<T>& field, T value, std::string_view key) {
  if (field) return fail("duplicate option " + std::string(key));
  field = std::move(value);
  return {};
}

// Overload for integrity choices, where kKeyAbsent stands for "not yet set". Any other stored
// value counts as already set, kNonHash included, so compare=size-mtime,compare=size-mtime is a
// duplicate.
Status set_once(IntegrityChoice& field, IntegrityChoice value, std::string_view key) {
  if (field != IntegrityChoice::kKeyAbsent) return fail("duplicate option " + std::string(key));
  field = value;
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> split_key_value_list(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first piece without "=" aborts the whole list, and the pairs collected before it are
  // discarded too.
  for (const KeyValuePiece& piece : split_key_value_pieces(text)) {
    if (!piece.has_equals) return fail("expected KEY=VALUE, got " + std::string(piece.text));
    pairs.emplace_back(std::string(piece.key), std::string(piece.value));
  }
  return pairs;
}

Result<uint64_t> parse_limit_count(std::string_view value, std::string_view key, uint64_t max) {
  const std::optional<uint64_t> n = parse_plain_unsigned(value);
  // parse_plain_unsigned gives nullopt for text it cannot read, and zero is refused here. So "0",
  // "abc" and max+1 all get the same between-1-and-max message.
  if (!n || *n < 1 || *n > max) {
    return fail(std::string(key) + " must be between 1 and " + std::to_string(max));
  }
  return *n;
}

Result<ResourceLimits> parse_resource_limits(std::string_view text) {
  VEZ_TRY(auto pairs, split_key_value_list(text));
  ResourceLimits limits;
  for (const auto& [key, value] : pairs) {
    // count points at the field a numeric key fills. max starts at 65536, and only
    // s3-parts-per-object lowers it, to 1024.
    std::optional<uint64_t>* count = nullptr;
    uint64_t max = 65536;
    if (key == "workers") {
      count = &limits.workers;
    } else if (key == "s3-requests") {
      count = &limits.s3_requests;
    } else if (key == "s3-objects") {
      count = &limits.s3_objects;
    } else if (key == "s3-parts-per-object") {
      count = &limits.s3_parts_per_object;
      max = 1024;
    } else if (key == "bandwidth") {
      // The rate is only validated here. The text as given is what gets stored, so
      // format_resource_limits writes it back unchanged.
      VEZ_TRY(parse_bandwidth_rate(value));
      VEZ_TRY(set_once(limits.bandwidth, value, key));
      continue;
    } else {
      return fail("unknown resource limit " + key);
    }
    // The range check runs before set_once, so for a repeated key whose second value is also out
    // of range, the range error is reported rather than the duplicate.
    VEZ_TRY(auto n, parse_limit_count(value, key, max));
    VEZ_TRY(set_once(*count, n, key));
  }
  return limits;
}

Status check_resource_limits(const ResourceLimits& limits, const TransferTuning& tuning,
                             bool has_s3_endpoint, bool removal) {
  // workers is refused whenever the command has an S3 endpoint or is a removal.
  if (limits.workers && (has_s3_endpoint || removal)) {
    return fail("resource-limits workers requires a filesystem copy");
  }
  if (!has_s3_endpoint && (limits.s3_requests || limits.s3_objects || limits.s3_parts_per_object)) {
    return fail("S3 resource limits require an S3 endpoint");
  }
  // Pairs each limit with the tuning field for the same concurrency. A key set in both options is
  // refused, so neither value silently overrides the other. The members are references into limits
  // and tuning.
  const struct {
    const std::optional<uint64_t>& limit;
    const std::optional<uint64_t>& fixed;
    std::string_view key;
  } pairs[] = {
      {limits.workers, tuning.workers, "workers"},
      {limits.s3_requests, tuning.s3_requests, "s3-requests"},
      {limits.s3_objects, tuning.s3_object_workers, "s3-objects"},
      {limits.s3_parts_per_object, tuning.s3_part_workers, "s3-parts-per-object"},
  };
  for (const auto& p : pairs) {
    if (p.limit && p.fixed) {
      return fail("--resource-limits " + std::string(p.key) +
                  " conflicts with --performance-tuning " + std::string(p.key));
    }
  }
  return {};
}

std::string format_resource_limits(const ResourceLimits& limits) {
  std::string out;
  // bandwidth is appended first, then the counts in the fixed order below, each only when present.
  if (limits.bandwidth) append_key_value(out, "bandwidth", *limits.bandwidth);
  const std::pair<std::string_view, const std::optional<uint64_t>&> counts[] = {
      {"workers", limits.workers},
      {"s3-requests", limits.s3_requests},
      {"s3-objects", limits.s3_objects},
      {"s3-parts-per-object", limits.s3_parts_per_object},
  };
  for (const auto& [key, count] : counts) {
    if (count) append_key_value(out, key, std::to_string(*count));
  }
  return out;
}

IntegrityChoice integrity_choice_for(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
      return IntegrityChoice::kBlake3;
    case HashAlgorithm::kSha256:
      return IntegrityChoice::kSha256;
    case HashAlgorithm::kMd5:
      return IntegrityChoice::kMd5;
    case HashAlgorithm::kXxh3_128:
      return IntegrityChoice::kXxh3_128;
  }
  // Reached only for a value outside the named enumerators; it falls back to kBlake3.
  return IntegrityChoice::kBlake3;
}

std::optional<HashAlgorithm> chosen_hash(IntegrityChoice choice) {
  switch (choice) {
    case IntegrityChoice::kBlake3:
      return HashAlgorithm::kBlake3;
    case IntegrityChoice::kSha256:
      return HashAlgorithm::kSha256;
    case IntegrityChoice::kMd5:
      return HashAlgorithm::kMd5;
    case IntegrityChoice::kXxh3_128:
      return HashAlgorithm::kXxh3_128;
    case IntegrityChoice::kNonHash:
    case IntegrityChoice::kKeyAbsent:
      return std::nullopt;
  }
  // Reached only for a value outside the named enumerators.
  return std::nullopt;
}

Result<IntegrityChecking> parse_integrity_checking(std::string_view text) {
  VEZ_TRY(auto pairs, split_key_value_list(text));
  IntegrityChecking checking;
  for (const auto& [key, value] : pairs) {
    IntegrityChoice* field;
    std::string_view non_hash;
    if (key == "compare") {
      field = &checking.compare;
      non_hash = "size-mtime";
    } else if (key == "transfer") {
      field = &checking.transfer;
      non_hash = "off";
    } else {
      return fail("unknown integrity checking option " + key);
    }
    // The key's own non-hash word maps to kNonHash. Any other value must be a hash name, so
    // compare=off or transfer=size-mtime fails as an unknown hash algorithm.
    IntegrityChoice setting = IntegrityChoice::kNonHash;
    if (value != non_hash) {
      VEZ_TRY(auto algorithm, parse_hash_algorithm_name(value));
      setting = integrity_choice_for(algorithm);
    }
    // The value is parsed before set_once, so a repeated key with a bad hash name reports the hash
    // error first.
    VEZ_TRY(set_once(*field, setting, key));
  }
  return checking;
}

Result<HashAlgorithm> parse_hash_algorithm_name(std::string_view text) {
  if (auto algorithm = hash_algorithm_from_name(text)) return *algorithm;
  return fail("unknown hash algorithm " + debug_quote(text) +
              "; expected blake3, sha256, md5, or xxh3-128");
}

PossibleValue preserve_feature_possible_value(PreserveFeature feature) {
  // Indexes the help table by the enum's numeric value, so the table's order must match
  // PreserveFeature.
  const NamedHelp& entry = kPreserveFeatureHelp[static_cast<int>(feature)];
  return PossibleValue{std::string(entry.name), std::string(entry.help), false};
}

std::vector<PossibleValue> preserve_feature_possible_values() {
  std::vector<PossibleValue> values;
  // Counts 0..kPreserveFeatureCount-1, which relies on the enumerators being contiguous from zero.
  for (int i = 0; i < kPreserveFeatureCount; ++i) {
    values.push_back(preserve_feature_possible_value(static_cast<PreserveFeature>(i)));
  }
  return values;
}

}  // namespace vez
