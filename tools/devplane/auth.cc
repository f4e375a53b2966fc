/*
 * Handles agent enrollment and token refresh over HTTP, and checks the credentials of signed agent
 * requests. Authenticate tests the bearer token, timestamp, nonce format, signature and nonce
 * reuse in that order, and reports the first failure through Refuse. HandleRefresh builds on it,
 * whereas HandleEnroll goes by the enrollment token, as the agent has no id yet. Both handlers ask
 * Inject first and stop if it returns true. The registry locks its own records; mu_ here guards
 * the nonces and orders the wake-up of waiters.
 */
#include "tools/devplane/server_internal.h"

namespace dovevav::devplane {

// --- authentication, enrollment and token refresh ----------------------------------------

std::optional<AgentRecord> Server::Authenticate(Endpoint e, const httplib::Request& req,
                                                httplib::Response& res, bool allow_expired) {
  // Each nullopt return below follows a call to Refuse, so the caller should just return and leave
  // the response alone.
  const std::string agent_id = req.get_header_value("X-DO-Vevav-Id");
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The match is case-sensitive and includes the space. It also proves the header is long enough
  // for the substr below; a bare prefix passes an empty token on to the registry.
  if (authorization.compare(0, kBearer.size(), kBearer) != 0) {
    Refuse(e, res, 401, "unauthorized", "missing bearer token", agent_id);
    return std::nullopt;
  }
  auto agent = registry_->Authenticate(
      agent_id, std::string_view(authorization).substr(kBearer.size()), allow_expired);
  if (!agent.ok()) {
    // Expiry gets its own code; an unknown agent and a wrong token share the other one.
    const std::string code =
        base::Is(agent.error(), kErrTokenExpired) ? "token_expired" : "unauthorized";
    Refuse(e, res, 401, code, agent.error().Message(), agent_id);
    return std::nullopt;
  }
  const auto ts = ParseTimestamp(req.get_header_value("X-HX-Timestamp"));
  if (!ts) {
    Refuse(e, res, 401, "invalid_signature", "missing or malformed X-HX-Timestamp", agent_id);
    return std::nullopt;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Both ends are inclusive: with a window of, say, 300 s and now at 10000, 9700 and 10300 pass
  // and 9699 is refused. The sums use `now`, not the client's number, so an extreme timestamp
  // cannot overflow them.
  if (*ts < now - kRequestWindow.count() || *ts > now + kRequestWindow.count()) {
    Refuse(e, res, 401, "stale_request",
           fmt::format("request timestamp {} is more than {} s from the server time {}", *ts,
                       kRequestWindow.count(), now),
           agent_id);
    return std::nullopt;
  }
  const std::string nonce = req.get_header_value("X-HX-Nonce");
  // The length limit also bounds what each remembered nonce costs in memory.
  if (nonce.empty() || nonce.size() > 64) {
    Refuse(e, res, 401, "invalid_signature", "missing or malformed X-HX-Nonce", agent_id);
    return std::nullopt;
  }
  // The timestamp and nonce just checked are verified along with the method, path and body, using
  // the key decoded when the agent's record was made or loaded.
  if (auto err = VerifyRequestSignature(agent->signing_key, req.method, req.path, *ts, nonce,
                                        req.body, req.get_header_value("X-HX-Signature"))) {
    Refuse(e, res, 401, "invalid_signature", err.Message(), agent_id);
    return std::nullopt;
  }
  // Only a request that proved itself may use up a nonce.
  if (!RememberNonce(agent_id, nonce)) {
    Refuse(e, res, 401, "replayed_request", "nonce was already used", agent_id);
    return std::nullopt;
  }
  return std::move(*agent);
}

// False means this agent has used the nonce before. Lookup and insertion are one step under mu_,
// so of two identical requests arriving together only one gets true.
bool Server::RememberNonce(const std::string& agent_id, const std::string& nonce) {
  const auto now = Steady::now();
  std::lock_guard lock(mu_);
  // A timestamp can be up to a window behind or ahead of the clock, so a nonce must be
  // remembered for two windows to cover every moment its request stays acceptable.
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    // With a 300 s window, a request stamped 300 s ahead stays acceptable for 600 s, and its entry
    // is dropped only once older than that. erase returns the next iterator, so the loop must not
    // advance again.
    it = now - it->second > 2 * kRequestWindow ? nonces_.erase(it) : std::next(it);
  }
  // The key is per agent, so two agents may pick the same nonce. A header value cannot contain a
  // newline, which keeps id and nonce from running together. emplace leaves an existing entry and
  // its time untouched.
  return nonces_.emplace(agent_id + "\n" + nonce, now).second;
}

void Server::HandleEnroll(const httplib::Request& req, httplib::Response& res) {
  constexpr Endpoint e = Endpoint::kEnroll;
  if (Inject(e, res)) return;
  const std::string token = req.get_header_value("X-HX-Enrollment-Token");
  // Checked before the body is parsed, so a request without a usable token gets no parsing
  // diagnostics.
  if (auto err = registry_->CheckEnrollmentToken(token)) {
    if (base::Is(err, kErrEnrollmentTokenConsumed)) {
      Refuse(e, res, 409, "enrollment_token_consumed", err.Message());
    } else {
      Refuse(e, res, 401, "invalid_enrollment_token", err.Message());
    }
    return;
  }
  auto request = protocol::ParseMessage<protocol::EnrollRequest>(req.body);
  if (!request.ok()) {
    Refuse(e, res, 400, "invalid_request",
           "malformed enrollment request: " + request.error().Message());
    return;
  }
  if (request->Type != protocol::kMsgAgentEnroll) {
    Refuse(e, res, 400, "invalid_request",
           fmt::format("enrollment request type {}: expected \"agent.enroll\"",
                       base::Quote(request->Type)));
    return;
  }
  const protocol::EnrollPayload& payload = request->Payload;
  // Both keys are validated before the registry's Enroll, which relies on it; a malformed request
  // therefore leaves the enrollment token unused.
  auto signing = ParseAgentPublicKey(payload.SigningPublicKey);
  if (!signing.ok()) {
    Refuse(e, res, 400, "invalid_request", "enrollment " + signing.error().Message());
    return;
  }
  auto encryption = base::DecodeBase64(payload.EncryptionPublicKey, base::Base64::kStd);
  // Deployments later seal secrets to this key and need exactly this size.
  if (!encryption.ok() || encryption->size() != 32) {
    Refuse(e, res, 400, "invalid_request",
           "enrollment encryption public key: expected 32 bytes in standard base64");
    return;
  }
  auto enrolled = registry_->Enroll(token, payload, *signing, opts_.token_ttl);
  if (!enrolled.ok()) {
    // Possible despite the check above: when two requests race with one token, the loser learns it
    // here. Other errors, such as a failed save, end as 500.
    if (base::Is(enrolled.error(), kErrEnrollmentTokenConsumed)) {
      Refuse(e, res, 409, "enrollment_token_consumed", enrolled.error().Message());
    } else if (base::Is(enrolled.error(), kErrUnknownEnrollmentToken)) {
      Refuse(e, res, 401, "invalid_enrollment_token", enrolled.error().Message());
    } else {
      Refuse(e, res, 500, "internal_error", enrolled.error().Message());
    }
    return;
  }
  const AgentRecord& a = enrolled->agent;
  protocol::EnrollResponse resp;
  resp.AgentID = a.AgentID;
  resp.HarbrixID = a.HarbrixID;
  resp.OrganizationID = a.OrganizationID;
  resp.AgentTokenExpiresAt = enrolled->token.expires_at;
  resp.ProtocolVersion = std::string(protocol::kProtocolVersion);
  resp.StreamURL = URL() + std::string(protocol::kStreamPath);
  resp.Config = opts_.negotiated;
  base::OrderedJson j = protocol::ToJson(resp);
  j["agentToken"] = enrolled->token.token;  // the record's writer masks it; here it must go out
  auto body = protocol::MarshalJson(j);
  res.set_content(body.value_or("{}"), "application/json");
  // The log entry identifies the agent and leaves its token out.
  log_.Info("agent enrolled", {{"agentId", a.AgentID},
                               {"harbrixId", a.HarbrixID},
                               {"hostname", a.Hostname},
                               {"agentVersion", a.AgentVersion}});
  { std::lock_guard lock(mu_); }  // waiters check the registry under mu_: none misses this
  cv_.notify_all();
}

void Server::HandleRefresh(const httplib::Request& req, httplib::Response& res) {
  constexpr Endpoint e = Endpoint::kTokenRefresh;
  if (Inject(e, res)) return;
  // An agent whose token ran out can still renew it here, but its signature, timestamp and nonce
  // are checked as usual.
  auto agent = Authenticate(e, req, res, /*allow_expired=*/true);
  if (!agent) return;
  auto issued = registry_->RefreshToken(agent->AgentID, opts_.token_ttl);
  // If the new token could not be saved, the registry has put the old one back and the agent can
  // try again with it.
  if (!issued.ok()) {
    Refuse(e, res, 500, "internal_error", issued.error().Message(), agent->AgentID);
    return;
  }
  base::OrderedJson j;
  j["agentToken"] = issued->token;
  j["agentTokenExpiresAt"] = issued->expires_at;
  res.set_content(protocol::MarshalJson(j).value_or("{}"), "application/json");
  log_.Info("agent token refreshed",
            {{"agentId", agent->AgentID}, {"expiresAt", issued->expires_at}});
}

}  // namespace dovevav::devplane
