// Secure randomness and constant-time comparison.
#pragma once

#include <cstddef>
#include <span>

namespace vez::crypto {

// Initialises libsodium once; every use of libsodium calls it first.
void ensure_sodium();

// Fills `out` with cryptographically secure random bytes.
void random_bytes(std::span<unsigned char> out);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace vez::crypto
