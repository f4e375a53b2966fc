// Byte encodings and digests: standard and URL-safe base64 (padded or raw), hexadecimal,
// SHA-256, and secure random bytes. Decoders are strict: a wrong alphabet, wrong padding
// or trailing garbage is an error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace dovevav::base {

enum class Base64 { kStd, kRawStd, kURL, kRawURL };

std::string EncodeBase64(std::string_view bytes, Base64 variant = Base64::kStd);
Result<std::string> DecodeBase64(std::string_view text, Base64 variant = Base64::kStd);

std::string EncodeHex(std::string_view bytes);
Result<std::string> DecodeHex(std::string_view text);

// The 32-byte SHA-256 digest.
std::string Sha256(std::string_view bytes);

// Cryptographically secure random bytes.
std::string RandomBytes(size_t n);

// Initialises libsodium once per process (thread-safe); aborts when it cannot (no secure
// random source: nothing cryptographic can work). Every user of libsodium calls it first.
void EnsureSodium();

}  // namespace dovevav::base
