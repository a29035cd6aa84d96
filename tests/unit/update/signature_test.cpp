// Strict Ed25519: signatures that the plain verification equation accepts
// but that must not count (small-order R or key, S not reduced), and the
// decoding of keys as points.
#include "crypto/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace vez::crypto {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

template <size_t N>
std::array<unsigned char, N> bytes_of(std::string_view hex) {
  std::string raw = unhex(hex);
  std::array<unsigned char, N> out{};
  EXPECT_EQ(raw.size(), N);
  for (size_t i = 0; i < N && i < raw.size(); ++i) out[i] = static_cast<unsigned char>(raw[i]);
  return out;
}

std::span<const unsigned char> span_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The group order L, little-endian.
constexpr std::array<unsigned char, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

std::array<unsigned char, 32> seed() {
  std::array<unsigned char, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i + 1);
  return s;
}

TEST(Ed25519Test, AValidSignatureVerifiesAndAnyChangeBreaksIt) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 64> signature{};
  ed25519_public_key_from_seed(seed(), key);
  EXPECT_EQ(key, bytes_of<32>("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"));
  ed25519_sign(seed(), span_of("release"), signature);
  EXPECT_TRUE(ed25519_verify_strict(signature, span_of("release"), key));
  EXPECT_FALSE(ed25519_verify_strict(signature, span_of("releasf"), key));
  for (size_t at : {0u, 31u, 32u, 63u}) {
    auto changed = signature;
    changed[at] ^= 0x01;
    EXPECT_FALSE(ed25519_verify_strict(changed, span_of("release"), key)) << at;
  }
}

TEST(Ed25519Test, StrictVerificationRefusesWhatThePlainEquationAccepts) {
  std::array<unsigned char, 32> key{};
  ed25519_public_key_from_seed(seed(), key);
  std::array<unsigned char, 64> valid{};
  ed25519_sign(seed(), span_of("release"), valid);
  // S + L: the same scalar modulo L, so the equation still holds.
  auto unreduced = valid;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = unreduced[32 + i] + kOrder[i] + carry;
    unreduced[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  const auto identity =
      bytes_of<32>("0100000000000000000000000000000000000000000000000000000000000000");
  std::array<unsigned char, 64> identity_signature{};  // R the identity, S = 0
  identity_signature[0] = 1;
  struct Case {
    const char* what;
    std::array<unsigned char, 64> signature;
    std::array<unsigned char, 32> key;
    std::string message;
  } cases[] = {
      {"S not below L", unreduced, key, "release"},
      // R is the identity (order 1) and S = H(R, A, M) a mod L: the plain
      // equation [S]B = R + [H]A holds.
      {"small-order R",
       bytes_of<64>("0100000000000000000000000000000000000000000000000000000000000000"
                    "3d83cfc27dd651ce46b745f29b9512ab698665a8d81dda7f741feb39ca898201"),
       key, "small-order R"},
      // The identity as the key verifies R = identity, S = 0 for any message.
      {"small-order key", identity_signature, identity, "anything"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ed25519_verify_strict(c.signature, span_of(c.message), c.key)) << c.what;
  }
}

TEST(Ed25519Test, KeysDecodeAsPointsOnlyWhenTheyAreOnTheCurve) {
  struct Case {
    const char* hex;
    bool decodes;
  } cases[] = {
      {"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664", true},
      // The identity and other small-order points decode (verification refuses them).
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // y = -1
      // y = 0 gives x^2 = 1: a point.
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      // y = p and y = 2^255 - 1 are not canonical.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      // y = 1 has x = 0, which cannot carry the sign bit.
      {"0100000000000000000000000000000000000000000000000000000000000080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ed25519_point_decodes(bytes_of<32>(c.hex)), c.decodes) << c.hex;
  }
}

}  // namespace
}  // namespace vez::crypto
