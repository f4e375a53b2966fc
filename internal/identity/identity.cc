#include "internal/identity/identity.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/identity/keyfiles.h"
#include "internal/identity/signing.h"

namespace dovevav::identity {

using base::EnsureSodium;
using base::Error;
using base::Errorf;
using base::Result;
using base::Wrap;

Result<Identity> Identity::Generate() {
  EnsureSodium();
  Identity id;
  if (crypto_sign_keypair(id.signing_public_.data(), id.signing_private_.data()) != 0) {
    return Wrap(Error::New("key generation failed"), "generate ed25519 signing key");
  }
  uint8_t* scalar = id.encryption_private_.data();
  randombytes_buf(scalar, id.encryption_private_.size());
  scalar[0] &= 0xF8;
  scalar[31] &= 0x7F;
  scalar[31] |= 0x40;
  if (crypto_scalarmult_base(id.encryption_public_.data(), scalar) != 0) {
    return Wrap(Error::New("invalid scalar"), "derive x25519 public key");
  }
  return id;
}

Result<Identity> Identity::FromPrivateKeys(std::string_view signing_seed,
                                           std::string_view encryption_private) {
  EnsureSodium();
  if (signing_seed.size() != crypto_sign_SEEDBYTES) {
    return Errorf("ed25519 seed: expected {} bytes, got {}", crypto_sign_SEEDBYTES,
                  signing_seed.size());
  }
  if (encryption_private.size() != crypto_scalarmult_SCALARBYTES) {
    return Errorf("x25519 private key: expected {} bytes, got {}", crypto_scalarmult_SCALARBYTES,
                  encryption_private.size());
  }
  Identity id;
  crypto_sign_seed_keypair(id.signing_public_.data(), id.signing_private_.data(),
                           reinterpret_cast<const uint8_t*>(signing_seed.data()));
  std::copy(encryption_private.begin(), encryption_private.end(), id.encryption_private_.data());
  if (crypto_scalarmult_base(id.encryption_public_.data(), id.encryption_private_.data()) != 0) {
    return Wrap(Error::New("invalid scalar"), "derive x25519 public key");
  }
  return id;
}

Result<Identity> Identity::Load(const std::string& signing_private_path,
                                const std::string& encryption_private_path,
                                fsutil::FileSystem* fs) {
  EnsureSodium();
  Identity id;
  {
    auto pem = keyfiles::ReadSecretFile(fsutil::OrReal(fs), signing_private_path);
    if (!pem.ok()) return Wrap(pem.error(), "read signing key {}", signing_private_path);
    SecretBytes<32> seed;
    if (Error err = keyfiles::ParseSigningKeyPem(pem->view(), signing_private_path, seed)) {
      return err;
    }
    // The private key is the seed followed by its public key; the public half is taken
    // from there, never from the ".pub" file.
    crypto_sign_seed_keypair(id.signing_public_.data(), id.signing_private_.data(), seed.data());
  }
  {
    auto text = keyfiles::ReadSecretFile(fsutil::OrReal(fs), encryption_private_path);
    if (!text.ok()) return Wrap(text.error(), "read encryption key {}", encryption_private_path);
    auto raw = keyfiles::DecodeSecretBase64(base::TrimSpace(text->view()));
    if (!raw.ok()) return Wrap(raw.error(), "decode encryption key {}", encryption_private_path);
    if (raw->size() != id.encryption_private_.size()) {
      return Errorf("decode encryption key {}: expected 32 bytes, got {}", encryption_private_path,
                    raw->size());
    }
    std::copy_n(raw->data(), raw->size(), id.encryption_private_.data());
  }
  if (crypto_scalarmult_base(id.encryption_public_.data(), id.encryption_private_.data()) != 0) {
    return Wrap(Error::New("invalid scalar"), "derive x25519 public key");
  }
  return id;
}

Error Identity::Save(const std::string& signing_private_path,
                     const std::string& signing_public_path,
                     const std::string& encryption_private_path,
                     const std::string& encryption_public_path, fsutil::FileSystem* fs) const {
  SecretBytes<32> seed;
  std::copy_n(signing_private_.data(), seed.size(), seed.data());
  auto private_pem = keyfiles::MarshalSigningKeyPem(seed);
  if (!private_pem.ok()) return Wrap(private_pem.error(), "marshal signing private key");
  auto public_pem = keyfiles::MarshalPublicKeyPem(signing_public_);
  if (!public_pem.ok()) return Wrap(public_pem.error(), "marshal signing public key");

  SecretBuffer encryption_text =
      keyfiles::EncodeSecretBase64(encryption_private_.data(), encryption_private_.size());
  encryption_text.Append("\n");
  const std::string encryption_public_text = EncryptionPublicKeyBase64() + "\n";

  struct File {
    const std::string& path;
    std::string_view content;
    mode_t mode;
  };
  // The signing private key decides at start-up whether keys are loaded or generated, so it
  // is written last: a crash part-way leaves no signing key, and the next start generates
  // all four again rather than failing for ever on a missing encryption key.
  const File files[] = {
      {signing_public_path, *public_pem, 0644},
      {encryption_private_path, encryption_text.view(), 0600},
      {encryption_public_path, encryption_public_text, 0644},
      {signing_private_path, private_pem->view(), 0600},
  };
  for (const File& f : files) {
    if (Error err = keyfiles::WriteFileAtomic(fsutil::OrReal(fs), f.path, f.content, f.mode)) {
      return Wrap(err, "write {}", f.path);
    }
  }
  return Error();
}

Result<std::string> Identity::SigningPublicKeyBase64() const {
  auto der = keyfiles::MarshalPublicKeyDer(signing_public_);
  if (!der.ok()) return Wrap(der.error(), "marshal signing public key");
  return base::EncodeBase64(*der);
}

std::string Identity::EncryptionPublicKeyBase64() const {
  return base::EncodeBase64(std::string_view(
      reinterpret_cast<const char*>(encryption_public_.data()), encryption_public_.size()));
}

std::string Identity::SignRequest(std::string_view method, std::string_view path, int64_t timestamp,
                                  std::string_view nonce, std::string_view body) const {
  const std::string text = SigningString(method, path, timestamp, nonce, body);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr,
                       reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       signing_private_.data());
  return "v1=" + base::EncodeBase64(sig);
}

Result<LoadedIdentity> LoadOrGenerate(const std::string& signing_private_path,
                                      const std::string& signing_public_path,
                                      const std::string& encryption_private_path,
                                      const std::string& encryption_public_path,
                                      fsutil::FileSystem* fs) {
  if (auto st = fsutil::OrReal(fs).Stat(signing_private_path); !st.ok()) {
    if (!base::IsErrno(st.error(), ENOENT)) {
      return Wrap(Wrap(st.error(), "stat {}", signing_private_path), "stat signing key {}",
                  signing_private_path);
    }
    auto fresh = Identity::Generate();
    if (!fresh.ok()) return fresh.error();
    if (Error err = fresh->Save(signing_private_path, signing_public_path, encryption_private_path,
                                encryption_public_path, fs)) {
      return err;
    }
    return LoadedIdentity{std::move(*fresh), true};
  }
  auto loaded = Identity::Load(signing_private_path, encryption_private_path, fs);
  if (!loaded.ok()) return loaded.error();
  return LoadedIdentity{std::move(*loaded), false};
}

}  // namespace dovevav::identity
