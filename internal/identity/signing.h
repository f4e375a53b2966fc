// Request signing: the canonical text that the agent signs for every control-plane
// request, and the per-request nonce. The signature itself is Identity::SignRequest.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace dovevav::identity {

// "do-vevav-v1", method, path (without the query), decimal Unix seconds, nonce and the
// lowercase hex SHA-256 of the body, joined by "\n" with none after the last line.
std::string SigningString(std::string_view method, std::string_view path, int64_t timestamp,
                          std::string_view nonce, std::string_view body);

// 12 random bytes in unpadded URL-safe base64: always 16 characters.
base::Result<std::string> NewNonce();

}  // namespace dovevav::identity
