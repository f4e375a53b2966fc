// Verification of commands signed by the control plane.
//
// A Verifier holds the control plane's Ed25519 public keys. The production verifier comes
// from NewVerifier, which reads only the key list compiled into the binary
// (DOVEVAV_TRUSTED_KEYS): nothing read at run time (configuration, state, frames) can add
// a key. FromKeyList exists for tests and development tools that hold their own keys.
// A Verifier is immutable; share it freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/protocol/envelope.h"

namespace dovevav::identity {

class Verifier {
 public:
  // Parses a comma-separated list of standard base64 Ed25519 public keys; white space
  // around items is ignored and empty items are skipped. An empty list is an error.
  static base::Result<Verifier> FromKeyList(std::string_view list);

  // Success when any trusted key, tried in list order, verifies `signature` (a plain
  // RFC 8032 Ed25519 signature) over exactly `message`.
  base::Error Verify(std::string_view message, std::string_view signature) const;

  // Turns the JSON text of a "command" frame ({"sig", "env"}) into a validated command
  // envelope. The envelope bytes are verified before any of them is parsed. On success
  // and when `signed_envelope` is given, it receives exactly the verified bytes (their
  // SHA-256 is the journal's envelope hash).
  base::Result<protocol::CommandEnvelope> OpenCommandFrame(
      std::string_view frame, std::string* signed_envelope = nullptr) const;

  size_t key_count() const { return keys_.size(); }

 private:
  explicit Verifier(std::vector<std::array<uint8_t, 32>> keys) : keys_(std::move(keys)) {}
  std::vector<std::array<uint8_t, 32>> keys_;
};

// The verifier of the keys compiled into this binary; fails with "no trusted control
// plane signing keys are compiled into this binary" when there are none.
base::Result<Verifier> NewVerifier();

}  // namespace dovevav::identity
