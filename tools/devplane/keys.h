// The control plane's side of the two signatures of the agent protocol: its own Ed25519 key,
// which signs command envelopes (the agent trusts its public half, compiled in), and the
// agents' enrolled public keys, which verify the agents' signed requests.
//
// SigningKey is immutable after construction and may be shared between threads; its private
// half lives in wiped storage and is never part of an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/identity/identity.h"
#include "internal/identity/secret_bytes.h"
#include "internal/protocol/envelope.h"

namespace dovevav::devplane {

using PublicKey = identity::PublicKey;

class SigningKey {
 public:
  // A fresh key from the secure random source.
  static base::Result<SigningKey> Generate();
  // The key of a 32-byte Ed25519 seed (fixed test keys).
  static base::Result<SigningKey> FromSeed(std::string_view seed);
  // The key of a PKCS#8 PEM ("PRIVATE KEY") holding an Ed25519 key.
  static base::Result<SigningKey> FromPEM(std::string_view pem);

  // PKCS#8 PEM of the private key, for the key file (mode 0600).
  base::Result<std::string> PEM() const;
  const PublicKey& Public() const { return public_; }
  // Standard base64 of the 32 public bytes: an item of the agent's trusted key list.
  std::string PublicBase64() const;
  // The 64-byte Ed25519 signature of exactly `message`.
  std::string Sign(std::string_view message) const;

 private:
  SigningKey() = default;
  identity::SecretBytes<64> private_;  // seed followed by the public key
  PublicKey public_{};
};

// The frame of a command: the signature over exactly `envelope` (the CommandEnvelope's JSON
// bytes as they will be sent) and those bytes in unpadded URL-safe base64.
protocol::SignedCommandFrame SignCommandFrame(const SigningKey& key, std::string_view envelope);

// An agent's signing public key from the text form it enrols with: standard base64 of the
// SubjectPublicKeyInfo DER of an Ed25519 key.
base::Result<PublicKey> ParseAgentPublicKey(std::string_view text);

// Whether `signature_value` (the X-HX-Signature header: "v1=" and the standard base64 of a
// 64-byte signature) is `key`'s signature of the request's signing string.
base::Error VerifyRequestSignature(const PublicKey& key, std::string_view method,
                                   std::string_view path, int64_t timestamp, std::string_view nonce,
                                   std::string_view body, std::string_view signature_value);

}  // namespace dovevav::devplane
