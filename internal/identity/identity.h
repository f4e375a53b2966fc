// Package identity: the agent's key pairs, sealed secrets, request signatures and the
// verification of commands signed by the control plane.
//
// An Identity holds an Ed25519 signing key pair (requests to the control plane are signed
// with it) and an X25519 encryption key pair (secrets are sealed to its public half). It
// is created once at start-up by LoadOrGenerate and is immutable afterwards, so one
// instance may be shared by any number of threads without locks. Private key material
// never leaves the object except into the key files, is never part of an error text, and
// is wiped from memory (sodium_memzero) whenever a copy of it is released.
//
// Key files: the signing private key is a PKCS#8 PEM ("PRIVATE KEY"), mode 0600; its
// ".pub" is a SubjectPublicKeyInfo PEM ("PUBLIC KEY"), mode 0644; the encryption private
// key is 44 characters of standard base64 and a line feed, mode 0600; its ".pub" likewise,
// mode 0644. Loading reads only the two private files; public keys are always derived.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/secret_bytes.h"
#include "internal/protocol/secret.h"

namespace dovevav::identity {

using PublicKey = std::array<uint8_t, 32>;

// OpenSecret's failure when the box is too short or its authenticator does not verify
// ("sealed box did not open"); found through wrapping with base::Is.
extern const base::Error kErrSealedBoxDidNotOpen;

class Identity {
 public:
  // A fresh identity from the secure random source.
  static base::Result<Identity> Generate();
  // An identity from its two private keys: the 32-byte Ed25519 seed and the 32-byte X25519
  // scalar (used as it is; X25519 clamps when it multiplies). For fixed test keys and
  // tools; the agent itself only loads or generates.
  static base::Result<Identity> FromPrivateKeys(std::string_view signing_seed,
                                                std::string_view encryption_private);
  // Reads the two private key files; the ".pub" files are never read. `fs`: the real file
  // system when null, here and below.
  static base::Result<Identity> Load(const std::string& signing_private_path,
                                     const std::string& encryption_private_path,
                                     fsutil::FileSystem* fs = nullptr);

  // Writes the four key files in this order, each atomically with its mode; the first
  // failure stops ("write <path>: <cause>") and files already written stay written.
  base::Error Save(const std::string& signing_private_path, const std::string& signing_public_path,
                   const std::string& encryption_private_path,
                   const std::string& encryption_public_path,
                   fsutil::FileSystem* fs = nullptr) const;

  const PublicKey& SigningPublic() const { return signing_public_; }
  const PublicKey& EncryptionPublic() const { return encryption_public_; }

  // Standard base64 of the PKIX DER of SigningPublic (60 characters), as enrolment sends it.
  base::Result<std::string> SigningPublicKeyBase64() const;
  // Standard base64 of the 32 bytes of EncryptionPublic (44 characters).
  std::string EncryptionPublicKeyBase64() const;

  // The X-HX-Signature value for a request: "v1=" and the standard base64 of the Ed25519
  // signature of SigningString(method, path, timestamp, nonce, body). Deterministic.
  std::string SignRequest(std::string_view method, std::string_view path, int64_t timestamp,
                          std::string_view nonce, std::string_view body) const;

  // Opens a secret sealed to EncryptionPublic. Every failure reads
  // "secret_decrypt_failed: <reason>" and wraps protocol's malformed-value error or
  // kErrSealedBoxDidNotOpen where those apply.
  base::Result<std::string> OpenSecret(const protocol::SecretValue& sealed) const;

 private:
  Identity() = default;

  SecretBytes<64> signing_private_;  // seed followed by the public key
  PublicKey signing_public_{};
  SecretBytes<32> encryption_private_;
  PublicKey encryption_public_{};
};

struct LoadedIdentity {
  Identity identity;
  bool generated = false;  // true when a new identity was created and saved
};

// Loads the identity, or, only when the signing private key file does not exist, generates
// one and saves all four files. Any other problem (a missing encryption key, a damaged
// file) is an error: existing keys are never replaced by new ones.
base::Result<LoadedIdentity> LoadOrGenerate(const std::string& signing_private_path,
                                            const std::string& signing_public_path,
                                            const std::string& encryption_private_path,
                                            const std::string& encryption_public_path,
                                            fsutil::FileSystem* fs = nullptr);

// Seals `plaintext` to the holder of `recipient`'s private key (libsodium's anonymous
// sealed box: ephemeral public key, authenticator, ciphertext; 48 bytes longer than the
// plaintext). The sender cannot open the result.
base::Result<protocol::SecretValue> SealSecret(const PublicKey& recipient,
                                               std::string_view plaintext);

}  // namespace dovevav::identity
