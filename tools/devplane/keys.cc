/*
 * Makes, loads and stores Ed25519 signing keys, signs command frames with them and verifies the
 * signatures on agents' requests. libsodium does the signing and verifying, while OpenSSL reads
 * and writes the PEM and DER key formats. Generate and FromPEM both end in FromSeed, so a key is
 * always rebuilt from its 32-byte seed and libsodium is initialised before one exists. For an
 * agent's request, ParseAgentPublicKey supplies the key that VerifyRequestSignature needs.
 */
#include "tools/devplane/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>

#include "internal/base/encoding.h"
#include "internal/identity/signing.h"

namespace dovevav::devplane {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

bool SodiumReady() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
  // local runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

base::Result<SigningKey> SigningKey::FromSeed(std::string_view seed) {
  // crypto_sign_seed_keypair takes no length and reads the full seed size, so a shorter seed would
  // be read past its end.
  if (seed.size() != crypto_sign_SEEDBYTES) {
    return base::Errorf("signing key seed: expected {} bytes, got {}", crypto_sign_SEEDBYTES,
                        seed.size());
  }
  if (!SodiumReady()) return base::Error::New("signing key: libsodium failed to initialise");
  SigningKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.private_.data(),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return k;
}

base::Result<SigningKey> SigningKey::Generate() {
  identity::SecretBytes<32> seed;
  // FromSeed checks this as well, but randombytes_buf already needs an initialised library.
  if (!SodiumReady()) return base::Error::New("signing key: libsodium failed to initialise");
  randombytes_buf(seed.data(), seed.size());
  return FromSeed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

base::Result<SigningKey> SigningKey::FromPEM(std::string_view pem) {
  // The BIO reads `pem` in place without copying it, so the text must outlive the BIO, as it does
  // within this call.
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL keeps its errors in a per-thread queue; clearing it keeps this failure from being
  // reported by some later, unrelated call.
  ERR_clear_error();
  if (!key) return base::Error::New("signing key: not a PEM private key");
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return base::Error::New("signing key: not an Ed25519 key");
  }
  identity::SecretBytes<32> seed;
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second comparison below.
  size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &n) != 1 || n != seed.size()) {
    ERR_clear_error();
    return base::Error::New("signing key: bad Ed25519 private key");
  }
  // The public half is derived again from the seed rather than taken from the file.
  return FromSeed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

base::Result<std::string> SigningKey::PEM() const {
  // The first 32 bytes of libsodium's private key are the seed, which is what PKCS#8 holds.
  PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_.data(), 32));
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return base::Error::New("encode signing key: OpenSSL failed");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so it has to be copied before the wipe below and
  // before the BIO is freed. The returned string holds the private key in the clear, and the
  // caller has to look after it.
  std::string out(data, static_cast<size_t>(n));
  // The memory BIO's buffer held the key too.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

std::string SigningKey::PublicBase64() const {
  // Encodes the raw key bytes without a DER wrapper, unlike the form ParseAgentPublicKey reads.
  return base::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output may be null because a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       private_.data());
  return sig;
}

protocol::SignedCommandFrame SignCommandFrame(const SigningKey& key, std::string_view envelope) {
  // The signature covers the raw envelope bytes, not their base64 text, so a reader decodes the
  // envelope before verifying. The two fields use different base64 variants.
  return protocol::SignedCommandFrame{base::EncodeBase64(key.Sign(envelope), base::Base64::kStd),
                                      base::EncodeBase64(envelope, base::Base64::kRawURL)};
}

base::Result<PublicKey> ParseAgentPublicKey(std::string_view text) {
  auto der = base::DecodeBase64(text, base::Base64::kStd);
  if (!der.ok()) return base::Wrap(der.error(), "signing public key");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes. An Ed25519
  // key takes 44 bytes in this form; with 45, p stops at 44 and the text is refused.
  const bool whole = key && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  ERR_clear_error();
  if (!whole) return base::Error::New("signing public key: not a SubjectPublicKeyInfo DER");
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return base::Error::New("signing public key: not an Ed25519 key");
  }
  PublicKey out{};
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1 || n != out.size()) {
    ERR_clear_error();
    return base::Error::New("signing public key: bad Ed25519 key");
  }
  return out;
}

base::Error VerifyRequestSignature(const PublicKey& key, std::string_view method,
                                   std::string_view path, int64_t timestamp, std::string_view nonce,
                                   std::string_view body, std::string_view signature_value) {
  constexpr std::string_view kScheme = "v1=";
  // substr from position 0 accepts a value shorter than the scheme, even an empty one, and the
  // comparison then fails.
  if (signature_value.substr(0, kScheme.size()) != kScheme) {
    return base::Error::New("request signature: expected the v1= scheme");
  }
  auto sig = base::DecodeBase64(signature_value.substr(kScheme.size()), base::Base64::kStd);
  // The verify call takes no signature length and reads 64 bytes, so the size must be settled
  // first.
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) {
    return base::Error::New("request signature: malformed");
  }
  // The signed text is rebuilt from the request's parts, so a change in how SigningString joins
  // them must be matched by the signer. Timestamp and nonce only enter the text here; their
  // freshness is not judged.
  const std::string message = identity::SigningString(method, path, timestamp, nonce, body);
  // A library that failed to initialise counts as a failed verification, never as a pass.
  if (!SodiumReady() ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0) {
    return base::Error::New("request signature does not verify against the agent's key");
  }
  return base::Error();
}

}  // namespace dovevav::devplane
