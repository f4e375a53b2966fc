// The development control plane's state directory. Everything it keeps lives in one
// directory of mode 0700:
//
//   ca.pem, ca.key           the private CA that issued the server certificate
//   server.pem, server.key   the HTTPS certificate for localhost and 127.0.0.1
//   signing.key              the Ed25519 key that signs commands (PKCS#8 PEM)
//   enrollment.token         a one-time enrollment token for the next agent
//   agents.json              enrolled agents: ids, public keys, a digest of the bearer token
//   hellos.jsonl, heartbeats.jsonl, telemetry.jsonl, events.jsonl, progress.jsonl,
//   results.jsonl, logs.jsonl
//                            what agents sent, one JSON object per line
//   outgoing/                frames handed to the running server by `send` and `deploy`
//   serve.url                the URL the running server listens on (written at start-up)
//   tarballs/                deploy sources: <sha256>.tar.gz and <sha256>.tokens, the
//                            digests of the download tokens issued for it (tarball.h)
//   deployments/             <deploymentId>.json: each deploy payload as sent (sealed
//                            values only)
//
// Private files are mode 0600. Functions here are safe to call from several threads for
// different files; AppendLine serialises nothing itself (each line is one write(2) on an
// O_APPEND descriptor, which keeps lines whole).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "tools/devplane/ca.h"
#include "tools/devplane/keys.h"

namespace dovevav::devplane {

inline constexpr std::string_view kCACertFile = "ca.pem";
inline constexpr std::string_view kCAKeyFile = "ca.key";
inline constexpr std::string_view kServerCertFile = "server.pem";
inline constexpr std::string_view kServerKeyFile = "server.key";
inline constexpr std::string_view kSigningKeyFile = "signing.key";
inline constexpr std::string_view kEnrollmentTokenFile = "enrollment.token";
inline constexpr std::string_view kAgentsFile = "agents.json";
inline constexpr std::string_view kHellosFile = "hellos.jsonl";
inline constexpr std::string_view kHeartbeatsFile = "heartbeats.jsonl";
inline constexpr std::string_view kTelemetryFile = "telemetry.jsonl";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kProgressFile = "progress.jsonl";
inline constexpr std::string_view kResultsFile = "results.jsonl";
inline constexpr std::string_view kLogsFile = "logs.jsonl";
inline constexpr std::string_view kOutgoingDir = "outgoing";
inline constexpr std::string_view kServeURLFile = "serve.url";
inline constexpr std::string_view kTarballsDir = "tarballs";
inline constexpr std::string_view kDeploymentsDir = "deployments";

// dir + "/" + name
std::string PathIn(std::string_view dir, std::string_view name);

struct InitOptions {
  // A fixed 32-byte seed for the signing key (tests whose agent build trusts a fixed key);
  // a fresh key when absent.
  std::optional<std::string> signing_seed;
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
};

struct InitReport {
  std::vector<std::string> created;  // names of the files written by this call
  std::string trusted_key;           // the signing key's public half, trusted-key-list form
  std::string enrollment_token;      // the unused one-time token now in enrollment.token
};

// Creates the directory (mode 0700) and whatever of its key material is missing: the CA,
// the server certificate, the signing key. Existing material is loaded and kept, never
// replaced. A new enrollment token is written when there is none or the current one has
// already been used by an enrolled agent.
base::Result<InitReport> InitDir(const std::string& dir, const InitOptions& options = {});

// The key material of an initialised directory.
struct Material {
  std::string ca_pem;
  CertPair server;
  SigningKey signing_key;
};
base::Result<Material> LoadMaterial(const std::string& dir);

// A fresh random secret for a token: `prefix` and 32 random bytes in unpadded URL-safe
// base64.
std::string NewToken(std::string_view prefix);
// Lowercase hex SHA-256 of a token: what the directory keeps instead of the token itself.
std::string TokenDigest(std::string_view token);
// Constant-time comparison of two tokens (by their digests, so lengths leak nothing).
bool TokensEqual(std::string_view a, std::string_view b);

// Appends `line` and a line feed to `path` (created with mode 0600).
base::Error AppendLine(const std::string& path, std::string_view line);
// The last `n` lines of `path` (fewer when it has fewer; none when it does not exist).
base::Result<std::vector<std::string>> TailLines(const std::string& path, size_t n);

// Whether the directory's mode lets nobody but its owner in (group and others have no
// access at all).
base::Error CheckPrivateDir(const std::string& dir);

}  // namespace dovevav::devplane
