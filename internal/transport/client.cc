/*
 * Talks to the control plane over HTTPS. NewClient checks the base URL and sets up the engine.
 * Most calls then follow one path: SignedRequest stamps and signs a request, Exchange sends it,
 * checks the status and finishes with the body, and Decode parses the JSON where a reply is
 * wanted. Enroll takes the same path without a signature, and OpenStream signs but hands the open
 * response to its caller. The agent ID can change between requests, so it is read and written
 * under mu_.
 */
#include "internal/transport/client.h"

#include <curl/curl.h>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/identity/signing.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/json_body.h"

namespace dovevav::transport {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultTimeout = 30s;

// Checks that the text is a URL libcurl can send to; the failure names its reason.
base::Error CheckURL(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return base::Error::New("out of memory");
  // With no flags set, libcurl guesses no scheme and refuses one it doesn't support.
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
  return base::Error();
}

}  // namespace

// A timeout of zero or less is replaced by kDefaultTimeout, so Exchange always has a positive
// limit to apply.
Client::Client(std::string base_url, std::string agent_id, std::string agent_version,
               identity::Identity id, const TokenSource& tokens, base::Duration timeout,
               std::unique_ptr<HttpEngine> engine)
    : base_url_(std::move(base_url)),
      agent_version_(std::move(agent_version)),
      id_(std::move(id)),
      tokens_(tokens),
      timeout_(timeout > 0ns ? timeout : kDefaultTimeout),
      engine_(std::move(engine)),
      agent_id_(std::move(agent_id)) {}

// Trailing slashes are removed because SignedRequest and Enroll join paths on by plain
// concatenation. This happens after the checks, so their errors quote the URL as it was given.
base::Result<std::unique_ptr<Client>> NewClient(std::string base_url, std::string agent_id,
                                                std::string agent_version, identity::Identity id,
                                                const TokenSource& tokens, base::Duration timeout,
                                                std::optional<std::string> extra_roots_pem) {
  auto url = base::ParseURL(base_url);
  if (!url.ok()) {
    return base::Wrap(url.error(), "parse control plane url {}", base::Quote(base_url));
  }
  if (url->scheme != "https") {
    return base::Errorf("control plane url {}: only https is permitted", base::Quote(base_url));
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  EngineOptions options;
  if (extra_roots_pem) options.root_ca_pem = std::move(*extra_roots_pem);
  auto engine = HttpEngine::New(std::move(options));
  if (!engine.ok()) return engine.error();
  return std::unique_ptr<Client>(new Client(std::move(base_url), std::move(agent_id),
                                            std::move(agent_version), std::move(id), tokens,
                                            timeout, std::move(*engine)));
}

// Requests built after this carry the new ID, while those already built keep the old one.
void Client::SetAgentID(std::string agent_id) {
  base::MutexLock lock(mu_);
  agent_id_ = std::move(agent_id);
}

std::string Client::AgentID() const {
  base::MutexLock lock(mu_);
  return agent_id_;
}

base::Result<Request> Client::SignedRequest(std::string_view method, std::string_view path,
                                            std::string_view query,
                                            std::optional<std::string> body) {
  Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  if (auto err = CheckURL(req.url)) return base::Wrap(err, "build {} {}", method, path);
  auto nonce = identity::NewNonce();
  if (!nonce.ok()) return nonce.error();
  // Whole seconds, rounded down: 1000.9 s gives 1000. The timestamp header and the signature must
  // both use this one value, or they would not match.
  const int64_t ts =
      std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // The view points into body, so the signature has to be computed before body is moved into the
  // request. A missing body is signed as empty text.
  const std::string_view signed_body = body ? std::string_view(*body) : std::string_view();
  req.headers = {
      {"Authorization", "Bearer " + tokens_.Token()},
      {"X-DO-Vevav-Id", AgentID()},
      {"X-HX-Protocol-Version", std::string(kProtocolVersion)},
      {"X-DO-Vevav-Version", agent_version_},
      {"X-HX-Timestamp", std::to_string(ts)},
      {"X-HX-Nonce", *nonce},
      {"X-HX-Signature", id_.SignRequest(method, path, ts, *nonce, signed_body)},
  };
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

// Returns the raw JSON value when decode is set and an empty string otherwise. Once a response has
// arrived, its body is closed on every path, so callers have nothing to release.
base::Result<std::string> Client::Exchange(const base::Context& ctx, Request request,
                                           std::string_view path, bool decode) {
  request.timeout = timeout_;
  const std::string method = request.method;
  auto resp = engine_->Do(ctx, request);
  if (!resp.ok()) return base::Wrap(resp.error(), "{} {}", method, path);
  Body& body = *resp->body;
  // Redirect statuses count as failures here, just like 4xx and 5xx.
  if (resp->status < 200 || resp->status > 299) {
    // The error is taken from the response first, because Discard uses up the body.
    const HTTPError e = ReadHTTPError(*resp, path, clock_->Now());
    Discard(body, kMaxDrain);
    (void)body.Close();
    return e.ToError();
  }
  std::string value;
  if (decode) {
    auto v = ReadJsonValue(body);
    if (!v.ok()) {
      (void)body.Close();
      return base::Wrap(v.error(), "{} {}: decode response", method, path);
    }
    value = std::move(*v);
  }
  // Reads past whatever ReadJsonValue left, or through the body itself when decode is off, but no
  // further than kMaxDrain bytes.
  Discard(body, kMaxDrain);
  (void)body.Close();
  return value;
}

// On success the body is returned open and the caller must close it. Exchange would read and close
// it, which is why this method calls the engine directly.
base::Result<Response> Client::OpenStream(const base::Context& ctx, bool long_poll) {
  auto req = SignedRequest("GET", kStreamPath, long_poll ? "mode=longpoll" : "", std::nullopt);
  if (!req.ok()) return req.error();
  req->headers.emplace_back("Accept", "text/event-stream");
  req->headers.emplace_back("Cache-Control", "no-cache");
  req->timeout = 0ns;  // a stream may stay open indefinitely
  // With the overall timeout off, this is the limit set for a plain stream to open. A long poll is
  // left without it.
  if (!long_poll) req->header_timeout = stream_open_timeout_;
  auto resp = engine_->Do(ctx, *req);
  if (!resp.ok()) return base::Wrap(resp.error(), "open stream");
  if (resp->status < 200 || resp->status > 299) {
    const HTTPError e = ReadHTTPError(*resp, kStreamPath, clock_->Now());
    Discard(*resp->body, kMaxDrain);
    (void)resp->body->Close();
    return e.ToError();
  }
  return resp;
}

namespace {

template <typename T>
base::Result<T> Decode(const base::Result<std::string>& json, std::string_view method,
                       std::string_view path) {
  // Exchange has already described the failed request, so its error passes through unchanged.
  if (!json.ok()) return json.error();
  auto record = protocol::ParseMessage<T>(*json);
  if (!record.ok()) return base::Wrap(record.error(), "{} {}: decode response", method, path);
  return record;
}

}  // namespace

// The agent ID in the answer is checked but not stored. SetAgentID has to be called before signed
// requests will carry it.
base::Result<protocol::EnrollResponse> Client::Enroll(const base::Context& ctx,
                                                      std::string_view token,
                                                      const protocol::EnrollPayload& payload) {
  protocol::EnrollRequest enroll{protocol::NewID(protocol::kPrefixMessage), "agent.enroll",
                                 std::string(kProtocolVersion), protocol::FormatTime(clock_->Now()),
                                 payload};
  auto body = protocol::Marshal(enroll);
  if (!body.ok()) return base::Wrap(body.error(), "marshal enroll request");
  Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(kEnrollPath);
  if (auto err = CheckURL(req.url)) return base::Wrap(err, "build enroll request");
  // Unsigned: the one-time token is the only credential, and nothing else identifies us yet.
  req.headers = {{"Content-Type", "application/json"},
                 {"X-HX-Enrollment-Token", std::string(token)},
                 {"X-HX-Protocol-Version", std::string(kProtocolVersion)}};
  req.body = std::move(*body);
  auto resp = Decode<protocol::EnrollResponse>(Exchange(ctx, std::move(req), kEnrollPath, true),
                                               "POST", kEnrollPath);
  if (!resp.ok()) return resp;
  if (auto err = protocol::ValidateID(protocol::kPrefixAgent, resp->AgentID)) {
    return base::Wrap(err, "enroll response agentId");
  }
  return resp;
}

base::Result<protocol::BatchResponse> Client::SendMessages(
    const base::Context& ctx, const std::vector<protocol::Envelope>& messages) {
  // The batch ID is new on each call, so sending the same messages again makes a different batch.
  const protocol::Batch batch{protocol::NewID(protocol::kPrefixMessage), messages};
  auto req = SignedRequest("POST", kMessagesPath, "", batch.Marshal());
  if (!req.ok()) return req.error();
  return Decode<protocol::BatchResponse>(Exchange(ctx, std::move(*req), kMessagesPath, true),
                                         "POST", kMessagesPath);
}

// Asks Exchange not to decode, so a 2xx status is success whatever the body holds.
base::Error Client::SendLogs(const base::Context& ctx,
                             const std::vector<protocol::Envelope>& messages) {
  const protocol::Batch batch{protocol::NewID(protocol::kPrefixMessage), messages};
  auto req = SignedRequest("POST", kLogsPath, "", batch.Marshal());
  if (!req.ok()) return req.error();
  return Exchange(ctx, std::move(*req), kLogsPath, false).error();
}

// The new token is only returned to the caller; nothing here puts it into tokens_.
base::Result<protocol::TokenRefreshResponse> Client::RefreshToken(const base::Context& ctx) {
  auto req = SignedRequest("POST", kTokenRefreshPath, "", std::string("{}"));
  if (!req.ok()) return req.error();
  auto resp = Decode<protocol::TokenRefreshResponse>(
      Exchange(ctx, std::move(*req), kTokenRefreshPath, true), "POST", kTokenRefreshPath);
  if (!resp.ok()) return resp;
  // An empty token can come out of a well-formed reply, but adopting it would leave later requests
  // with a bare "Bearer " header.
  if (resp->AgentToken.IsEmpty()) {
    return base::Error::New("token refresh: control plane returned an empty token");
  }
  return resp;
}

}  // namespace dovevav::transport
