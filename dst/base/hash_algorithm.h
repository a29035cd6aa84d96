// The content digest algorithms, shared by the file layer, the wire and the
// command line. The wire carries the enumerator's index.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vez {
namespace json {
struct EnumSpec;
}

enum class HashAlgorithm : unsigned char {
  kBlake3 = 0,
  kSha256 = 1,
  kMd5 = 2,
  kXxh3_128 = 3,
};
inline constexpr int kHashAlgorithmCount = 4;

// "blake3", "sha256", "md5", "xxh3-128": the names used in options and JSON.
std::string_view hash_algorithm_name(HashAlgorithm algorithm);
// The algorithm an option or JSON name stands for, or nullopt.
std::optional<HashAlgorithm> hash_algorithm_from_name(std::string_view name);
// Digest length in bytes: 32, 32, 16, 16.
size_t hash_digest_length(HashAlgorithm algorithm);

// The JSON reader's description: the variants by their JSON names.
const json::EnumSpec& json_enum_spec(const HashAlgorithm*);

}  // namespace vez
