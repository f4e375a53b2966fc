/*
 * Builds a list of Ed25519 public keys from text and uses it to gate command frames.
 * OpenCommandFrame parses the outer JSON, decodes its two base64 fields and passes the decoded
 * bytes to Verify; the envelope is then parsed and validated from those same bytes. Key loading is
 * all or nothing: one bad item fails the whole list, so a Verifier returned by FromKeyList holds
 * at least one key.
 */
#include "internal/identity/verifier.h"

#include <sodium.h>

#include <cstdlib>

#include "internal/base/build_info.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace dovevav::identity {

using base::EnsureSodium;
using base::Error;
using base::Errorf;
using base::Result;
using base::Wrap;

Result<Verifier> Verifier::FromKeyList(std::string_view list) {
  std::vector<std::array<uint8_t, 32>> keys;
  for (const std::string& item : base::Split(list, ",")) {
    const std::string_view text = base::TrimSpace(item);
    if (text.empty()) continue;
    auto raw = base::DecodeBase64(text);
    if (!raw.ok()) return Wrap(raw.error(), "decode trusted signing key");
    // The copy below writes raw->size() bytes into a 32-byte array: a longer item would run past
    // its end, and a shorter one would become a key padded with zeros.
    if (raw->size() != 32) {
      return Errorf("trusted signing key: expected {} bytes, got {}", 32, raw->size());
    }
    std::array<uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    keys.push_back(key);
  }
  // Reached by a list such as " , ," too, since its items are all skipped above.
  if (keys.empty()) {
    return Error::New("no trusted control plane signing keys are compiled into this binary");
  }
  return Verifier(std::move(keys));
}

Result<Verifier> NewVerifier() { return Verifier::FromKeyList(base::kTrustedKeys); }

Error Verifier::Verify(std::string_view message, std::string_view signature) const {
  EnsureSodium();
  // libsodium's detached verify takes no signature length and reads crypto_sign_BYTES (64) bytes,
  // so the size must be checked first. A wrong length ends in the same error as a wrong key.
  if (signature.size() == crypto_sign_BYTES) {
    const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
    const auto* msg = reinterpret_cast<const uint8_t*>(message.data());
    for (const auto& key : keys_) {
      if (crypto_sign_verify_detached(sig, msg, message.size(), key.data()) == 0) return Error();
    }
  }
  return Error::New("command signature does not verify against any trusted key");
}

Result<protocol::CommandEnvelope> Verifier::OpenCommandFrame(std::string_view frame,
                                                             std::string* signed_envelope) const {
  auto parsed = protocol::SignedCommandFrame::Parse(frame);
  if (!parsed.ok()) return Wrap(parsed.error(), "decode command frame");
  auto env_bytes = base::DecodeBase64(parsed->Env, base::Base64::kRawURL);
  if (!env_bytes.ok()) return Wrap(env_bytes.error(), "decode command envelope");
  auto sig = base::DecodeBase64(parsed->Sig, base::Base64::kStd);
  if (!sig.ok()) return Wrap(sig.error(), "decode command signature");
  // The signature covers these exact bytes; until it has verified, none of them is read.
  if (Error err = Verify(*env_bytes, *sig)) return err;
  auto envelope = protocol::CommandEnvelope::Parse(*env_bytes);
  if (!envelope.ok()) return Wrap(envelope.error(), "parse command envelope");
  if (Error err = envelope->Validate()) return Wrap(err, "validate command envelope");
  // Moved out last, so the caller's string is untouched on every failure path.
  if (signed_envelope != nullptr) *signed_envelope = std::move(*env_bytes);
  return envelope;
}

}  // namespace dovevav::identity
