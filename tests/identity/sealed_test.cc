#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/protocol/secret.h"
#include "tests/identity/vectors.h"
#include "tests/testutil/testutil.h"

namespace dovevav::identity {
namespace {

using fixtures::Unbase64;
using fixtures::Vectors;

Identity VectorRecipient() {
  return Identity::FromPrivateKeys(std::string(32, '\x01'),
                                   Unbase64(Vectors()["sealedBox"]["x25519PrivateKeyBase64"]))
      .value();
}

protocol::SecretValue Sealed(std::string ct, int64_t v = 1,
                             std::string alg = "x25519-xsalsa20-poly1305") {
  protocol::SecretValue s;
  s.V = v;
  s.Alg = std::move(alg);
  s.CT = std::move(ct);
  return s;
}

TEST(SealedSecretTest, OpensIndependentlySealedValues) {
  const Identity id = VectorRecipient();
  for (const auto& sv : Vectors()["sealedBox"]["secretValues"]) {
    const std::string plain = sv["plaintext"];
    SCOPED_TRACE(plain);
    EXPECT_EQ(Unbase64(sv["ct"]).size(), sv["ctLength"].get<size_t>());
    auto got = id.OpenSecret(Sealed(sv["ct"], sv["v"], sv["alg"]));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, plain);
  }
}

TEST(SealedSecretTest, RoundTripToOwnKey) {
  const Identity id = Identity::Generate().value();
  for (const std::string& plain : {std::string(), std::string("s3cr3t"), std::string(5000, 'z')}) {
    auto sealed = SealSecret(id.EncryptionPublic(), plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    EXPECT_EQ(sealed->V, 1);
    EXPECT_EQ(sealed->Alg, "x25519-xsalsa20-poly1305");
    EXPECT_OK(sealed->Validate());
    EXPECT_EQ(Unbase64(sealed->CT).size(), plain.size() + 48);
    EXPECT_EQ(id.OpenSecret(*sealed).value(), plain);
    EXPECT_NE(SealSecret(id.EncryptionPublic(), plain).value().CT, sealed->CT);
  }
}

TEST(SealedSecretTest, LowOrderRecipientIsRefused) {
  auto sealed = SealSecret(PublicKey{}, "x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().Message(), "seal secret: invalid recipient public key");
}

TEST(SealedSecretTest, SealedToAnotherKeyDoesNotOpen) {
  const Identity other = Identity::Generate().value();
  auto sealed = SealSecret(other.EncryptionPublic(), "for the other agent");
  auto got = VectorRecipient().OpenSecret(*sealed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "secret_decrypt_failed: sealed box did not open");
  EXPECT_TRUE(base::Is(got.error(), kErrSealedBoxDidNotOpen));
}

TEST(SealedSecretTest, DamagedValuesFail) {
  const Identity id = VectorRecipient();
  const std::string good_ct = Vectors()["sealedBox"]["secretValues"][1]["ct"];
  const std::string box = Unbase64(good_ct);

  // Every byte of the box is covered: the ephemeral key, the authenticator, the text.
  for (size_t i = 0; i < box.size(); ++i) {
    std::string b = box;
    b[i] ^= 0x01;
    auto got = id.OpenSecret(Sealed(base::EncodeBase64(b)));
    ASSERT_FALSE(got.ok()) << "byte " << i;
    EXPECT_EQ(got.error().Message(), "secret_decrypt_failed: sealed box did not open");
    EXPECT_TRUE(base::Is(got.error(), kErrSealedBoxDidNotOpen));
  }
  for (size_t n : {size_t{0}, size_t{47}, size_t{48}, box.size() - 1}) {
    auto got = id.OpenSecret(Sealed(base::EncodeBase64(box.substr(0, n))));
    ASSERT_FALSE(got.ok()) << "length " << n;
    EXPECT_TRUE(base::HasPrefix(got.error().Message(), "secret_decrypt_failed: ")) << n;
  }

  struct Case {
    std::string name;
    protocol::SecretValue value;
    std::string want;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"version 2", Sealed(good_ct, 2), "secret_decrypt_failed: malformed SecretValue", true},
      {"upper-case alg", Sealed(good_ct, 1, "X25519-XSALSA20-POLY1305"),
       "secret_decrypt_failed: malformed SecretValue", true},
      {"empty ct", Sealed(""), "secret_decrypt_failed: malformed SecretValue", true},
      {"not base64", Sealed("!!"), "secret_decrypt_failed: ciphertext is not base64", false},
      {"URL alphabet", Sealed(base::EncodeBase64(box, base::Base64::kURL) + "-_"),
       "secret_decrypt_failed: ciphertext is not base64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = id.OpenSecret(c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(base::Is(got.error(), protocol::kErrMalformedSecretValue), c.malformed);
  }
}

}  // namespace
}  // namespace dovevav::identity
