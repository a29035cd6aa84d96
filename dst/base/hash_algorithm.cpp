/*
 * Maps each HashAlgorithm to its option and JSON name and its digest length, and gives the JSON
 * reader a table of the same names.
 */
#include "base/hash_algorithm.h"

#include "base/json_reader.h"

namespace vez {
namespace {
// In enumerator order, with the same spellings hash_algorithm_name returns.
constexpr std::string_view kJsonNames[] = {"blake3", "sha256", "md5", "xxh3-128"};
constexpr json::EnumSpec kJsonSpec{kJsonNames};
}  // namespace

const json::EnumSpec& json_enum_spec(const HashAlgorithm*) { return kJsonSpec; }

std::string_view hash_algorithm_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
      return "blake3";
    case HashAlgorithm::kSha256:
      return "sha256";
    case HashAlgorithm::kMd5:
      return "md5";
    case HashAlgorithm::kXxh3_128:
      return "xxh3-128";
  }
  // Reached only for a value outside the four enumerators; it falls back to blake3.
  return "blake3";
}

// Exact, case-sensitive comparison, so "SHA256" gives nullopt.
std::optional<HashAlgorithm> hash_algorithm_from_name(std::string_view name) {
  for (int i = 0; i < kHashAlgorithmCount; ++i) {
    auto a = static_cast<HashAlgorithm>(i);
    if (hash_algorithm_name(a) == name) return a;
  }
  return std::nullopt;
}

size_t hash_digest_length(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kBlake3:
    case HashAlgorithm::kSha256:
      return 32;
    case HashAlgorithm::kMd5:
    case HashAlgorithm::kXxh3_128:
      return 16;
  }
  return 32;
}

}  // namespace vez
