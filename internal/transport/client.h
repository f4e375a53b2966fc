// Package transport: the agent's only way to talk to the control plane.
//
// Client owns the HTTPS connection pool (see http_engine.h), stamps every agent request with
// the bearer token, the agent's identity headers and an Ed25519 request signature, and turns
// every response outside 2xx into an HTTPError. It never retries, refreshes tokens or sleeps:
// that is for its callers.
//
// Thread-safe: one Client serves every task of the agent at once. SetAgentID is meant for
// enrollment, before other tasks use the client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/transport/body.h"
#include "internal/transport/http_engine.h"
#include "internal/transport/http_error.h"

namespace dovevav::transport {

// The API paths and the protocol version every request announces (defined in
// protocol/catalog.h).
using protocol::kEnrollPath;
using protocol::kLogsPath;
using protocol::kMessagesPath;
using protocol::kProtocolVersion;
using protocol::kStreamPath;
using protocol::kTokenRefreshPath;

// The most a stream open waits for the response headers: a control plane (or a middlebox)
// that accepts the connection and never answers must not hold the session for ever.
inline constexpr base::Duration kStreamOpenTimeout = std::chrono::seconds(30);

// At most this much of a body is read past what a decoder consumed, to let a connection be
// reused without buffering whatever a server sends.
inline constexpr size_t kMaxDrain = size_t{64} * 1024;

// Supplies the current bearer token; read on every request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::string Token() const = 0;
};

// A TokenSource over any object with a `std::string Token() const` (the agent's state).
template <typename T>
class TokenSourceOf final : public TokenSource {
 public:
  explicit TokenSourceOf(const T& source) : source_(source) {}
  std::string Token() const override { return source_.Token(); }

 private:
  const T& source_;
};

class Client {
 public:
  // Enrollment: the only unsigned request, authenticated by the one-time token.
  base::Result<protocol::EnrollResponse> Enroll(const base::Context& ctx, std::string_view token,
                                                const protocol::EnrollPayload& payload);
  // Uploads envelopes as one batch; the control plane's verdict on each.
  base::Result<protocol::BatchResponse> SendMessages(
      const base::Context& ctx, const std::vector<protocol::Envelope>& messages);
  // Uploads log envelopes as one batch; any 2xx is success.
  base::Error SendLogs(const base::Context& ctx, const std::vector<protocol::Envelope>& messages);
  // A fresh bearer token (the caller stores it).
  base::Result<protocol::TokenRefreshResponse> RefreshToken(const base::Context& ctx);
  // Opens the command stream (or one long poll). The response is 2xx and open; the caller
  // reads and closes its body. A stream's response headers must come within
  // kStreamOpenTimeout ("open stream: no response headers within 30s"); after them no time
  // limit applies but ctx (and the stream reader's idle watcher). A long poll's headers may
  // come only with its frames: only ctx bounds it (the session gives each poll its idle
  // budget).
  base::Result<Response> OpenStream(const base::Context& ctx, bool long_poll);

  void SetAgentID(std::string agent_id);
  std::string AgentID() const;
  // The address requests go to (no trailing "/").
  const std::string& BaseURL() const { return base_url_; }

  // Replaces the wall clock (request timestamps, Retry-After dates). For tests.
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  // Replaces kStreamOpenTimeout. For tests.
  void SetStreamOpenTimeout(base::Duration limit) { stream_open_timeout_ = limit; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string, std::string, std::string,
                                                         identity::Identity, const TokenSource&,
                                                         base::Duration,
                                                         std::optional<std::string>);
  Client(std::string base_url, std::string agent_id, std::string agent_version,
         identity::Identity id, const TokenSource& tokens, base::Duration timeout,
         std::unique_ptr<HttpEngine> engine);

  // A signed request for method and path (query appended to the URL, not signed).
  base::Result<Request> SignedRequest(std::string_view method, std::string_view path,
                                      std::string_view query, std::optional<std::string> body);
  // Sends a request with the exchange time limit and reads its response: the first JSON
  // value of a 2xx body when `decode` is set (else nothing), or the HTTPError.
  base::Result<std::string> Exchange(const base::Context& ctx, Request request,
                                     std::string_view path, bool decode);

  const std::string base_url_;
  const std::string agent_version_;
  const identity::Identity id_;
  const TokenSource& tokens_;
  const base::Duration timeout_;
  base::Clock* clock_ = &base::RealClock();
  base::Duration stream_open_timeout_ = kStreamOpenTimeout;
  std::unique_ptr<HttpEngine> engine_;
  mutable base::Mutex mu_;
  std::string agent_id_ GUARDED_BY(mu_);
};

// A client for the control plane at `base_url` (https only). `timeout` bounds every exchange
// but the stream (30 s when zero or negative); `extra_roots_pem`, when given, replaces the
// system's trusted roots (tests). `tokens` must outlive the client.
base::Result<std::unique_ptr<Client>> NewClient(
    std::string base_url, std::string agent_id, std::string agent_version, identity::Identity id,
    const TokenSource& tokens, base::Duration timeout,
    std::optional<std::string> extra_roots_pem = std::nullopt);

}  // namespace dovevav::transport
