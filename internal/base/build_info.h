// Settings fixed when the binary is built (CMake cache variables of the same names).
#pragma once

namespace dovevav::base {

// The agent version text (DOVEVAV_VERSION).
extern const char* const kAgentVersion;
// Comma-separated base64 Ed25519 public keys of the control plane (DOVEVAV_TRUSTED_KEYS).
extern const char* const kTrustedKeys;
// Comma-separated allow-list of source-download hosts (DOVEVAV_FETCH_HOSTS).
extern const char* const kFetchHosts;

}  // namespace dovevav::base
