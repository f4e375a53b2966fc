/*
 * Keeps the enrolled agents and the digests of their tokens in memory, mirrored to one JSON file
 * in the state directory. Open fills a Registry from that file; Enroll and RefreshToken then
 * change a record under the mutex, rewrite the whole file, and take the record change back if the
 * write fails. Lookups hand out copies, so callers hold no reference into the guarded vector.
 * LoadAgents and ConsumedEnrollmentTokens read the same file for code that has only the directory
 * and no Registry.
 */
#include "tools/devplane/agents.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {

// The HTTP handlers tell these sentinels apart with base::Is to choose a status and code, and pass
// the text on as the refusal message, so rewording one changes what a client is told.
const base::Error kErrUnknownEnrollmentToken = base::Error::Sentinel("unknown enrollment token");
const base::Error kErrEnrollmentTokenConsumed =
    base::Error::Sentinel("enrollment token has already been used");
const base::Error kErrUnknownAgent = base::Error::Sentinel("unknown agent");
const base::Error kErrInvalidToken = base::Error::Sentinel("invalid bearer token");
const base::Error kErrTokenExpired = base::Error::Sentinel("bearer token has expired");

namespace {

// The whole file in memory. A default-constructed value stands for a file that does not exist yet.
struct AgentsFile {
  std::string organization_id;
  std::vector<AgentRecord> agents;
};

// The member names must match those ReadAgentsFile asks for. signing_key is left out because
// loading derives it again from signingPublicKey.
base::OrderedJson ToJson(const AgentRecord& a) {
  base::OrderedJson j;
  j["agentId"] = a.AgentID;
  j["harbrixId"] = a.HarbrixID;
  j["organizationId"] = a.OrganizationID;
  j["signingPublicKey"] = a.SigningPublicKey;
  j["encryptionPublicKey"] = a.EncryptionPublicKey;
  j["hostname"] = a.Hostname;
  j["agentVersion"] = a.AgentVersion;
  j["machineId"] = a.MachineID;
  j["enrolledAt"] = a.EnrolledAt;
  j["agentTokenSha256"] = a.TokenSHA256;
  j["agentTokenExpiresAt"] = a.TokenExpiresAt;
  j["enrollmentTokenSha256"] = a.EnrollmentTokenSHA256;
  return j;
}

// One bad record fails the whole load. Skipping it would also forget that its enrollment token was
// used, since that fact is kept in the agent's record alone.
base::Result<AgentsFile> ReadAgentsFile(const std::string& dir) {
  const std::string path = PathIn(dir, kAgentsFile);
  AgentsFile out;
  auto text = fsutil::Real().ReadFile(path);
  if (!text.ok()) {
    // Only a missing file counts as an empty registry. Any other read error must surface, or the
    // next save would replace existing records with an empty list.
    if (base::IsErrno(text.error(), ENOENT)) return out;
    return text.error();
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return base::Wrap(j.error(), "parse {}", path);
  base::JsonReader r(*j, "agents");
  r.Get("organizationId", out.organization_id);
  std::vector<base::Json> list;
  r.Get("agents", list);
  if (auto err = r.Err()) return base::Wrap(err, "parse {}", path);
  for (const auto& item : list) {
    AgentRecord a;
    base::JsonReader ar(item, "agent");
    ar.Get("agentId", a.AgentID)
        .Get("harbrixId", a.HarbrixID)
        .Get("organizationId", a.OrganizationID)
        .Get("signingPublicKey", a.SigningPublicKey)
        .Get("encryptionPublicKey", a.EncryptionPublicKey)
        .Get("hostname", a.Hostname)
        .Get("agentVersion", a.AgentVersion)
        .Get("machineId", a.MachineID)
        .Get("enrolledAt", a.EnrolledAt)
        .Get("agentTokenSha256", a.TokenSHA256)
        .Get("agentTokenExpiresAt", a.TokenExpiresAt)
        .Get("enrollmentTokenSha256", a.EnrollmentTokenSHA256);
    if (auto err = ar.Err()) return base::Wrap(err, "parse {}", path);
    // Decoding the key once here spares each signed request the parsing, and makes an undecodable
    // key show up at load time.
    auto key = ParseAgentPublicKey(a.SigningPublicKey);
    if (!key.ok()) return base::Wrap(key.error(), "parse {}: agent {}", path, a.AgentID);
    a.signing_key = *key;
    out.agents.push_back(std::move(a));
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Registry>> Registry::Open(std::string dir, base::Clock& clock) {
  auto file = ReadAgentsFile(dir);
  if (!file.ok()) return file.error();
  // The constructor is private, so make_unique cannot reach it. `dir` is moved only now, after
  // ReadAgentsFile has used it.
  std::unique_ptr<Registry> r(new Registry(std::move(dir), clock));
  r->organization_id_ = std::move(file->organization_id);
  r->agents_ = std::move(file->agents);
  return r;
}

// The caller must hold mu_: this reads the guarded members and cannot lock a non-recursive mutex
// again. extra_tokens_ is not written, so unused in-memory tokens end with the process.
base::Error Registry::SaveLocked() const {
  base::OrderedJson j;
  j["organizationId"] = organization_id_;
  j["agents"] = base::OrderedJson::array();
  for (const auto& a : agents_) j["agents"].push_back(ToJson(a));
  return fsutil::Real().WriteJsonAtomic(PathIn(dir_, kAgentsFile), j, 0600);
}

// A missing, unreadable or blank file yields an empty string, which CheckEnrollmentToken takes as
// no token. It needs no lock, as it touches only the constant dir_.
std::string Registry::FileToken() const {
  auto text = fsutil::Real().ReadFile(PathIn(dir_, kEnrollmentTokenFile));
  return text.ok() ? std::string(base::TrimSpace(*text)) : std::string();
}

void Registry::AddEnrollmentToken(std::string token) {
  std::lock_guard lock(mu_);
  // The digest stays in this list after use; the agent records, consulted first, are what mark it
  // as consumed.
  extra_tokens_.push_back(TokenDigest(token));
}

// Consumed wins over known: a token still lying in the file after an enrollment gets the consumed
// error. The answer holds only for the moment it is given, so Enroll looks again.
base::Error Registry::CheckEnrollmentToken(std::string_view token) const {
  if (token.empty()) return kErrUnknownEnrollmentToken;
  // Reading before the lock keeps disk access out of the guarded section.
  const std::string file_token = FileToken();
  std::lock_guard lock(mu_);
  const std::string digest = TokenDigest(token);
  for (const auto& a : agents_) {
    if (TokensEqual(a.EnrollmentTokenSHA256, digest)) return kErrEnrollmentTokenConsumed;
  }
  bool known = !file_token.empty() && TokensEqual(file_token, token);
  // TokensEqual stands left of || so that it runs for each digest, even after a match.
  for (const auto& d : extra_tokens_) known = TokensEqual(d, digest) || known;
  return known ? base::Error() : kErrUnknownEnrollmentToken;
}

base::Result<Registry::Enrolled> Registry::Enroll(std::string_view token,
                                                  const protocol::EnrollPayload& payload,
                                                  const PublicKey& signing_key,
                                                  base::Duration ttl) {
  // This call takes and releases mu_ itself, so it has to come before the lock below or it would
  // deadlock.
  if (auto err = CheckEnrollmentToken(token)) return err;
  std::lock_guard lock(mu_);
  // A concurrent enrollment may have used the token since the check.
  const std::string digest = TokenDigest(token);
  for (const auto& a : agents_) {
    if (TokensEqual(a.EnrollmentTokenSHA256, digest)) return kErrEnrollmentTokenConsumed;
  }
  // The first enrollment mints the organization id; later agents share it, also after a restart,
  // because it is saved with them.
  if (organization_id_.empty()) organization_id_ = protocol::NewID(protocol::kPrefixOrganization);
  const base::SystemTime now = clock_.Now();
  Enrolled out;
  out.token.token = NewToken("hxa_");
  // With a clock at 10:00:00 and a ttl of one hour this is 11:00:00, an instant at which
  // Authenticate already refuses the token.
  out.token.expires_at =
      protocol::FormatTime(now + std::chrono::duration_cast<base::SystemTime::duration>(ttl));
  AgentRecord& a = out.agent;
  a.AgentID = protocol::NewID(protocol::kPrefixAgent);
  a.HarbrixID = protocol::NewID(protocol::kPrefixHost);
  a.OrganizationID = organization_id_;
  a.SigningPublicKey = payload.SigningPublicKey;
  a.EncryptionPublicKey = payload.EncryptionPublicKey;
  a.Hostname = payload.Host.Hostname;
  a.AgentVersion = payload.AgentVersion;
  a.MachineID = payload.MachineID;
  a.EnrolledAt = protocol::FormatTime(now);
  a.TokenSHA256 = TokenDigest(out.token.token);
  a.TokenExpiresAt = out.token.expires_at;
  // Storing this digest is what consumes the enrollment token.
  a.EnrollmentTokenSHA256 = digest;
  a.signing_key = signing_key;
  agents_.push_back(a);
  if (auto err = SaveLocked()) {
    // Still under the lock, so the last element is the one just added. Removing it leaves the
    // enrollment token usable for another try.
    agents_.pop_back();
    return base::Wrap(err, "record enrolled agent");
  }
  return out;
}

base::Result<AgentRecord> Registry::Authenticate(std::string_view agent_id, std::string_view token,
                                                 bool allow_expired) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(agents_.begin(), agents_.end(),
                         [&](const AgentRecord& a) { return a.AgentID == agent_id; });
  // The end test must precede any use of `it`. An empty id is refused even if a stored record had
  // one.
  if (agent_id.empty() || it == agents_.end()) return kErrUnknownAgent;
  // Checked before expiry, so only a caller holding the right token learns that it has expired.
  if (!TokensEqual(it->TokenSHA256, TokenDigest(token))) return kErrInvalidToken;
  if (!allow_expired) {
    auto expires = protocol::ParseTime(it->TokenExpiresAt);
    // An expiry that cannot be parsed counts as expired.
    if (!expires.ok() || clock_.Now() >= *expires) return kErrTokenExpired;
  }
  return *it;
}

// The old token is not asked for here: the caller must have authenticated the agent first, as
// HandleRefresh does.
base::Result<IssuedToken> Registry::RefreshToken(std::string_view agent_id, base::Duration ttl) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(agents_.begin(), agents_.end(),
                         [&](const AgentRecord& a) { return a.AgentID == agent_id; });
  if (it == agents_.end()) return kErrUnknownAgent;
  IssuedToken out;
  out.token = NewToken("hxa_");
  out.expires_at = protocol::FormatTime(
      clock_.Now() + std::chrono::duration_cast<base::SystemTime::duration>(ttl));
  // Restoring this copy after a failed save keeps the agent's old token and expiry working.
  const AgentRecord before = *it;
  it->TokenSHA256 = TokenDigest(out.token);
  it->TokenExpiresAt = out.expires_at;
  if (auto err = SaveLocked()) {
    *it = before;
    return base::Wrap(err, "record refreshed token");
  }
  return out;
}

std::optional<AgentRecord> Registry::Find(std::string_view agent_id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : agents_) {
    if (a.AgentID == agent_id) return a;
  }
  return std::nullopt;
}

std::optional<AgentRecord> Registry::Latest() const {
  std::lock_guard lock(mu_);
  if (agents_.empty()) return std::nullopt;
  // Enroll appends and the file keeps the order, so the last element is the newest after a reload
  // too.
  return agents_.back();
}

std::vector<AgentRecord> Registry::All() const {
  std::lock_guard lock(mu_);
  return agents_;
}

base::Result<std::vector<AgentRecord>> LoadAgents(const std::string& dir) {
  // Takes no Registry lock; since the file is replaced atomically, a reader gets either the old or
  // the new one whole.
  auto file = ReadAgentsFile(dir);
  if (!file.ok()) return file.error();
  return std::move(file->agents);
}

base::Result<std::set<std::string>> ConsumedEnrollmentTokens(const std::string& dir) {
  auto file = ReadAgentsFile(dir);
  if (!file.ok()) return file.error();
  std::set<std::string> out;
  // These are digests, so a caller must put a token through TokenDigest before looking it up.
  for (const auto& a : file->agents) out.insert(a.EnrollmentTokenSHA256);
  return out;
}

}  // namespace dovevav::devplane
