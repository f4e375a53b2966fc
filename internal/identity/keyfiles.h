// Package-internal: the key files on disk and their encodings. Every buffer that holds a
// private key in any form (raw, DER, PEM, base64) is a SecretBuffer or SecretBytes, so it
// is wiped when released; OpenSSL's own buffers are freed with its clearing free.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/secret_bytes.h"

namespace dovevav::identity::keyfiles {

// Creates the parent directory (and missing ancestors, mode 0750; existing directories
// are left as they are), then replaces `path` atomically with `content` at exactly `mode`.
base::Error WriteFileAtomic(fsutil::FileSystem& fs, const std::string& path,
                            std::string_view content, mode_t mode);

// Reads a whole file into wiped storage. Errors read "open <path>: <reason>".
base::Result<SecretBuffer> ReadSecretFile(fsutil::FileSystem& fs, const std::string& path);

// "-----BEGIN PRIVATE KEY-----" PEM of the PKCS#8 DER of an Ed25519 seed.
base::Result<SecretBuffer> MarshalSigningKeyPem(const SecretBytes<32>& seed);
// The PKIX (SubjectPublicKeyInfo) DER of an Ed25519 public key, and its PEM.
base::Result<std::string> MarshalPublicKeyDer(const std::array<uint8_t, 32>& public_key);
base::Result<std::string> MarshalPublicKeyPem(const std::array<uint8_t, 32>& public_key);

// Reads the Ed25519 seed out of the first PEM block of `text` (its label is not examined)
// holding a PKCS#8 private key. Errors carry the complete message for `path`:
// "read signing key <path>: not PEM encoded", "parse signing key <path>: <cause>" or
// "parse signing key <path>: expected Ed25519, got <type>".
base::Error ParseSigningKeyPem(std::string_view text, const std::string& path,
                               SecretBytes<32>& seed);

// Standard base64 (with padding) decoded into wiped storage; "illegal base64 data" when
// the text is not base64.
base::Result<SecretBuffer> DecodeSecretBase64(std::string_view text);
// Standard base64 (with padding) of secret bytes, into wiped storage.
SecretBuffer EncodeSecretBase64(const uint8_t* bytes, size_t n);

}  // namespace dovevav::identity::keyfiles
