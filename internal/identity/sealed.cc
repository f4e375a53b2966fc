#include <sodium.h>

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/identity/identity.h"

namespace dovevav::identity {

using base::Error;
using base::Result;
using base::Wrap;

const Error kErrSealedBoxDidNotOpen = Error::Sentinel("sealed box did not open");

namespace {

// The command error code that callers pass on in results; every OpenSecret failure
// begins with it.
constexpr std::string_view kDecryptFailed = "secret_decrypt_failed";

using base::EnsureSodium;

}  // namespace

Result<protocol::SecretValue> SealSecret(const PublicKey& recipient, std::string_view plaintext) {
  EnsureSodium();
  std::string box(crypto_box_SEALBYTES + plaintext.size(), '\0');
  if (crypto_box_seal(reinterpret_cast<uint8_t*>(box.data()),
                      reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                      recipient.data()) != 0) {
    // libsodium refuses a recipient key of small order (no secret could be shared).
    return Wrap(Error::New("invalid recipient public key"), "seal secret");
  }
  protocol::SecretValue sealed;
  sealed.V = 1;
  sealed.Alg = std::string(protocol::kSealedSecretAlgorithm);
  sealed.CT = base::EncodeBase64(box);
  return sealed;
}

Result<std::string> Identity::OpenSecret(const protocol::SecretValue& sealed) const {
  EnsureSodium();
  if (Error err = sealed.Validate()) return Wrap(err, "{}", kDecryptFailed);
  auto box = base::DecodeBase64(sealed.CT);
  if (!box.ok()) return base::Errorf("{}: ciphertext is not base64", kDecryptFailed);
  if (box->size() < crypto_box_SEALBYTES)
    return Wrap(kErrSealedBoxDidNotOpen, "{}", kDecryptFailed);
  std::string plain(box->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<uint8_t*>(plain.data()),
                           reinterpret_cast<const uint8_t*>(box->data()), box->size(),
                           encryption_public_.data(), encryption_private_.data()) != 0) {
    return Wrap(kErrSealedBoxDidNotOpen, "{}", kDecryptFailed);
  }
  return plain;
}

}  // namespace dovevav::identity
