// Enrolled agents and the tokens that authenticate them.
//
// The registry is the control plane's record of who may talk to it: one-time enrollment
// tokens (the one in the state directory's enrollment.token, re-read at every enrollment,
// plus any issued in memory), and for each enrolled agent its ids, its public keys and the
// SHA-256 of its current bearer token. Tokens themselves are never stored: a token is shown
// once, in the response that issues it, and compared by digest in constant time.
//
// Thread-safe: one mutex guards the records and agents.json, which is rewritten atomically
// (mode 0600) after every change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/protocol/messages.h"
#include "tools/devplane/keys.h"

namespace dovevav::devplane {

// Enrollment with a token nobody issued ("unknown enrollment token").
extern const base::Error kErrUnknownEnrollmentToken;
// Enrollment with a token that an agent already used
// ("enrollment token has already been used").
extern const base::Error kErrEnrollmentTokenConsumed;
// A request naming no enrolled agent ("unknown agent").
extern const base::Error kErrUnknownAgent;
// A bearer token that is not the agent's current one ("invalid bearer token").
extern const base::Error kErrInvalidToken;
// The agent's current token, past its expiry ("bearer token has expired").
extern const base::Error kErrTokenExpired;

struct AgentRecord {
  std::string AgentID;
  std::string HarbrixID;
  std::string OrganizationID;
  std::string SigningPublicKey;     // as enrolled: base64 of the SubjectPublicKeyInfo DER
  std::string EncryptionPublicKey;  // standard base64 of the 32-byte X25519 key
  std::string Hostname;
  std::string AgentVersion;
  std::string MachineID;
  std::string EnrolledAt;
  std::string TokenSHA256;  // hex digest of the current bearer token
  std::string TokenExpiresAt;
  std::string EnrollmentTokenSHA256;  // hex digest of the token it enrolled with

  PublicKey signing_key{};  // SigningPublicKey decoded (not stored)
};

// A freshly issued bearer token (the only time it exists in clear).
struct IssuedToken {
  std::string token;
  std::string expires_at;
};

class Registry {
 public:
  // Loads agents.json of `dir` (none yet is fine). `clock` must outlive the registry.
  static base::Result<std::unique_ptr<Registry>> Open(std::string dir, base::Clock& clock);

  // Accepts one more one-time token besides the file's.
  void AddEnrollmentToken(std::string token);
  // Nil when `token` may enrol an agent, else kErrUnknownEnrollmentToken or
  // kErrEnrollmentTokenConsumed.
  base::Error CheckEnrollmentToken(std::string_view token) const;

  struct Enrolled {
    AgentRecord agent;
    IssuedToken token;
  };
  // Consumes `token` and records a new agent with fresh ids and a bearer token valid for
  // `ttl`. The payload's keys must already have been checked (`signing_key` is the decoded
  // signing key).
  base::Result<Enrolled> Enroll(std::string_view token, const protocol::EnrollPayload& payload,
                                const PublicKey& signing_key, base::Duration ttl);

  // The agent whose current bearer token is `token`. An expired token is refused unless
  // `allow_expired` (the refresh endpoint, whose requests are also signed by the agent).
  base::Result<AgentRecord> Authenticate(std::string_view agent_id, std::string_view token,
                                         bool allow_expired) const;
  // Replaces the agent's bearer token with a fresh one valid for `ttl`.
  base::Result<IssuedToken> RefreshToken(std::string_view agent_id, base::Duration ttl);

  std::optional<AgentRecord> Find(std::string_view agent_id) const;
  // The most recently enrolled agent.
  std::optional<AgentRecord> Latest() const;
  std::vector<AgentRecord> All() const;

 private:
  Registry(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  base::Error SaveLocked() const;
  std::string FileToken() const;

  const std::string dir_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::string organization_id_;
  std::vector<AgentRecord> agents_;
  std::vector<std::string> extra_tokens_;  // digests of tokens issued in memory
};

// The agents recorded in `dir`'s agents.json (none when it does not exist).
base::Result<std::vector<AgentRecord>> LoadAgents(const std::string& dir);
// Digests of the enrollment tokens already used in `dir`.
base::Result<std::set<std::string>> ConsumedEnrollmentTokens(const std::string& dir);

}  // namespace dovevav::devplane
