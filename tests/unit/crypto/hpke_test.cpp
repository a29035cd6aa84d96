#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include "testing/hex.h"
#include "testing/test_util.h"

namespace vez::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& a) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// RFC 9180, appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20Poly1305, base mode.
TEST(Hpke, ReproducesTheBaseModeVectorOfTheRfc) {
  const std::string info = from_hex("4f6465206f6e2061204772656369616e2055726e");
  const X25519KeyPair e = hpke_derive_key_pair(
      span_of(from_hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b")));
  const X25519KeyPair r = hpke_derive_key_pair(
      span_of(from_hex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df")));
  EXPECT_EQ(hex_of(e.private_key),
            "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600");
  EXPECT_EQ(hex_of(e.public_key),
            "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  EXPECT_EQ(hex_of(r.private_key),
            "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb");
  EXPECT_EQ(hex_of(r.public_key),
            "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");

  auto sender = hpke_setup_sender(r.public_key, span_of(info), e);
  ASSERT_OK(sender);
  EXPECT_EQ(hex_of(sender->encapsulated_key()),
            "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  const HpkeSecrets& s = sender->secrets();
  EXPECT_EQ(hex_of(s.shared_secret),
            "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7");
  EXPECT_EQ(hex_of(s.key), "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  EXPECT_EQ(hex_of(s.base_nonce), "5c4d98150661b848853b547f");
  EXPECT_EQ(hex_of(s.exporter_secret),
            "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922");

  const std::string pt = from_hex("4265617574792069732074727574682c20747275746820626561757479");
  const std::string aad0 = from_hex("436f756e742d30");
  auto ct = sender->seal(span_of(aad0), pt);
  ASSERT_OK(ct);
  EXPECT_EQ(to_hex(*ct),
            "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2d"
            "d1b51a28");

  auto receiver =
      hpke_setup_receiver(span_of(from_hex(hex_of(e.public_key))), r.private_key, span_of(info));
  ASSERT_OK(receiver);
  EXPECT_EQ(hex_of(receiver->secrets().key), hex_of(s.key));
  // Opening out of order fails and does not advance the receiver.
  EXPECT_ERROR_TEXT(receiver->open(span_of(from_hex("436f756e742d31")), *ct),
                    "HPKE message failed authentication");
  auto opened = receiver->open(span_of(aad0), *ct);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, pt);
  auto second = sender->seal(span_of(aad0), pt);
  ASSERT_OK(second);
  EXPECT_NE(*second, *ct) << "the second message has the second nonce";
  EXPECT_ERROR_TEXT(receiver->open(span_of(aad0), ct->substr(0, 15)),
                    "HPKE message failed authentication");
  auto second_opened = receiver->open(span_of(aad0), *second);
  ASSERT_OK(second_opened);
  EXPECT_EQ(*second_opened, pt);
}

TEST(Hpke, LowOrderKeysAreRefused) {
  const X25519KeyPair e = hpke_generate_key_pair();
  const X25519Key zero{};
  EXPECT_ERROR_TEXT(hpke_setup_sender(zero, {}, e),
                    "HPKE key agreement produced an all-zero secret");
  EXPECT_ERROR_TEXT(hpke_setup_receiver(zero, e.private_key, {}),
                    "HPKE key agreement produced an all-zero secret");
  EXPECT_ERROR_TEXT(
      hpke_setup_receiver(std::span<const uint8_t>(zero).first(31), e.private_key, {}),
      "invalid HPKE encapsulated key");
  const X25519KeyPair other = hpke_generate_key_pair();
  EXPECT_NE(other.public_key, e.public_key);
}

}  // namespace
}  // namespace vez::crypto
