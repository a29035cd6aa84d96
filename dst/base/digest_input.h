// A digest in text form, as the wire, grants, manifests and the file layer
// carry expected digests: the algorithm and lowercase hexadecimal of exactly
// twice the algorithm's digest length. Built from outside text only by
// parse_hex_digest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash_algorithm.h"

namespace vez {

struct DigestInput {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  std::string value;  // lowercase hex, 2 * hash_digest_length(algorithm) characters
  friend bool operator==(const DigestInput&, const DigestInput&) = default;
};

// Validates and normalises digest text: exactly 64 (BLAKE3, SHA-256) or 32
// (MD5, XXH3-128) bytes of 0-9, a-f, A-F, else "{name} hash must contain
// exactly {n} hexadecimal characters". Upper case is stored lowercase.
Result<DigestInput> parse_hex_digest(HashAlgorithm algorithm, std::string_view text);

}  // namespace vez
