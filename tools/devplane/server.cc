#include "tools/devplane/server.h"

#include <dirent.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/fsutil/fsutil.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/timestamp.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {

namespace {

using Steady = std::chrono::steady_clock;

using protocol::kEnrollPath;
using protocol::kLogsPath;
using protocol::kMessagesPath;
using protocol::kStreamPath;
using protocol::kTokenRefreshPath;

// Bodies larger than this are refused before a handler sees them (413).
constexpr size_t kMaxBody = 16 << 20;
// How many recently recorded message ids are remembered to drop re-deliveries.
constexpr size_t kRecentIDs = 10000;
// Stream and long-poll loops re-check stop, silence and their queue at least this often.
constexpr auto kTick = 250ms;

std::string ErrorJson(std::string_view code, std::string_view message) {
  protocol::ErrorBody body{{std::string(code), std::string(message)}};
  return protocol::Marshal(body).value_or(R"({"error":{"code":"internal_error","message":""}})");
}

// One server-sent event; data lines split at line feeds so any bytes survive the framing.
std::string SSE(std::string_view event, uint64_t id, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += "\nid: " + std::to_string(id) + "\n";
  for (const auto& line : base::Split(data, "\n")) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

// X-HX-Timestamp: decimal seconds, no sign for positive values, no leading zeros.
std::optional<int64_t> ParseTimestamp(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::string FileFor(std::string_view type) {
  if (type == protocol::kMsgAgentHello) return std::string(kHellosFile);
  if (type == protocol::kMsgAgentHeartbeat) return std::string(kHeartbeatsFile);
  if (type == protocol::kMsgTelemetrySnapshot) return std::string(kTelemetryFile);
  if (type == protocol::kMsgEventRaised) return std::string(kEventsFile);
  if (type == protocol::kMsgCommandProgress) return std::string(kProgressFile);
  if (type == protocol::kMsgCommandResult) return std::string(kResultsFile);
  return "";
}

// Checks a message's payload by its type; nil when it is acceptable.
base::Error CheckPayload(std::string_view type, std::string_view payload) {
  if (protocol::RawKind(payload) != "object") {
    return base::Errorf("{} payload: expected an object, got {}", type,
                        payload.empty() ? std::string_view("nothing") : protocol::RawKind(payload));
  }
  if (type == protocol::kMsgCommandResult) {
    auto r = protocol::ParseMessage<protocol::ResultPayload>(payload);
    if (!r.ok()) return base::Wrap(r.error(), "command.result payload");
    if (auto err = protocol::ValidateID(protocol::kPrefixCommand, r->CommandID)) {
      return base::Wrap(err, "command.result commandId");
    }
    if (r->Status.empty()) return base::Error::New("command.result status: required");
  } else if (type == protocol::kMsgCommandProgress) {
    auto p = protocol::ParseMessage<protocol::ProgressPayload>(payload);
    if (!p.ok()) return base::Wrap(p.error(), "command.progress payload");
    if (auto err = protocol::ValidateID(protocol::kPrefixCommand, p->CommandID)) {
      return base::Wrap(err, "command.progress commandId");
    }
  } else if (type == protocol::kMsgTelemetrySnapshot) {
    auto s = protocol::ParseMessage<protocol::SnapshotPayload>(payload);
    if (!s.ok()) return base::Wrap(s.error(), "telemetry.snapshot payload");
    if (auto err = s->Validate()) return err;
  } else if (type == protocol::kMsgEventRaised) {
    auto e = protocol::ParseMessage<protocol::EventPayload>(payload);
    if (!e.ok()) return base::Wrap(e.error(), "event.raised payload");
  } else if (type == protocol::kMsgAgentHello) {
    auto h = protocol::ParseMessage<protocol::HelloPayload>(payload);
    if (!h.ok()) return base::Wrap(h.error(), "agent.hello payload");
  } else if (type == protocol::kMsgAgentHeartbeat) {
    auto h = protocol::ParseMessage<protocol::HeartbeatPayload>(payload);
    if (!h.ok()) return base::Wrap(h.error(), "agent.heartbeat payload");
  }
  return base::Error();
}

void IgnoreSigpipe() {
  // A write to a connection the agent dropped must fail, not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kEnroll: return "enroll";
    case Endpoint::kMessages: return "messages";
    case Endpoint::kLogs: return "logs";
    case Endpoint::kTokenRefresh: return "token/refresh";
    case Endpoint::kStream: return "stream";
  }
  return "unknown";
}

std::string DefaultResourceKey(std::string_view type, std::string_view payload) {
  if (auto app = protocol::RawMember(payload, "applicationId"); app.ok() && *app) {
    if (auto id = protocol::DecodeRawString(**app); id && !id->empty()) return "app:" + *id;
  }
  if (type == "system.reboot" || type == "agent.update" || type == "maintenance.run") {
    return std::string(protocol::kSystemResource);
  }
  return std::string(type);
}

base::Result<protocol::CommandEnvelope> BuildCommand(const CommandOrder& order,
                                                     const AgentRecord& agent,
                                                     base::Clock& clock) {
  const std::string_view payload = protocol::TrimJsonSpace(order.payload);
  if (auto err = protocol::ValidJson(payload)) return base::Wrap(err, "command payload");
  int64_t timeout = order.timeout_seconds;
  if (timeout <= 0) {
    auto def = protocol::DefaultTimeoutSeconds(order.type);
    if (!def) {
      return base::Errorf("command type {} is not in the catalogue: give a timeout",
                          base::Quote(order.type));
    }
    timeout = *def;
  }
  const base::SystemTime now = clock.Now();
  protocol::CommandEnvelope env;
  static_cast<protocol::Envelope&>(env) = protocol::NewEnvelopeRaw(
      order.type, agent.AgentID, agent.HarbrixID, std::string(payload), clock);
  env.Version = order.version;
  env.CommandID =
      order.command_id.empty() ? protocol::NewID(protocol::kPrefixCommand) : order.command_id;
  env.IssuedAt = protocol::FormatTime(now);
  env.ExpiresAt = protocol::FormatTime(
      now + std::chrono::duration_cast<base::SystemTime::duration>(order.expires_in));
  env.TimeoutSeconds = timeout;
  env.ResourceKey =
      order.resource_key.empty() ? DefaultResourceKey(order.type, payload) : order.resource_key;
  env.Attempt = order.attempt;
  return env;
}

// ---------------------------------------------------------------------------------------

struct Server::Queue {
  std::deque<OutFrame> frames;
  uint64_t stream_gen = 0;  // generation of the open stream; 0 when none is open
  uint64_t next_gen = 0;
  uint64_t close_gen = 0;   // the stream that is to send close_frame and end
  std::string close_frame;
};

struct Server::Failure {
  int remaining = 0;
  int status = 0;
  std::string body;
  int retry_after = -1;
};

// One open stream: touched only by the provider calls of its connection (one at a time).
struct Server::Stream {
  std::string agent_id;
  uint64_t gen = 0;
  std::shared_ptr<Queue> queue;
  bool hello_sent = false;
  std::string expiring_sent_for;  // token digest "token.expiring" was sent for
  Steady::time_point last_write = Steady::now();
};

Server::Server(ServerOptions options, std::string ca_pem, SigningKey key)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::RealClock()),
      log_(opts_.logger),
      ca_pem_(std::move(ca_pem)),
      signing_key_(std::move(key)) {}

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  IgnoreSigpipe();
  auto material = LoadMaterial(options.dir);
  if (!material.ok()) return base::Wrap(material.error(), "load {}", options.dir);
  const std::string dir = options.dir;
  std::unique_ptr<Server> s(
      new Server(std::move(options), std::move(material->ca_pem), std::move(material->signing_key)));
  auto registry = Registry::Open(dir, s->clock_);
  if (!registry.ok()) return registry.error();
  s->registry_ = std::move(*registry);
  if (auto err = fsutil::EnsureDir(PathIn(dir, kOutgoingDir), 0700)) return err;

  const std::string cert = PathIn(dir, kServerCertFile), key = PathIn(dir, kServerKeyFile);
  s->http_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s->http_->is_valid()) {
    return base::Errorf("load the server certificate {} and key {}: TLS setup failed", cert, key);
  }
  s->Routes();
  if (auto err = s->Bind()) return err;
  Server* raw = s.get();
  s->listener_ = std::thread([raw] { raw->http_->listen_after_bind(); });
  while (!s->http_->is_running()) std::this_thread::sleep_for(1ms);
  if (s->opts_.outgoing_poll > base::Duration::zero()) {
    s->outgoing_ = std::jthread([raw](std::stop_token st) { raw->OutgoingLoop(st); });
  }
  s->log_.Info("control plane listening", {{"url", s->URL()}, {"dir", dir}});
  return s;
}

base::Error Server::Bind() {
  const std::string& listen = opts_.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("listen address {}: expected host:port", base::Quote(listen));
  }
  host_ = listen.substr(0, colon);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  const std::string port_text = listen.substr(colon + 1);
  const auto port = ParseTimestamp(port_text);  // the same digits rule suits a port
  if (host_.empty() || !port || *port < 0 || *port > 65535) {
    return base::Errorf("listen address {}: expected host:port", base::Quote(listen));
  }
  if (*port == 0) {
    port_ = http_->bind_to_any_port(host_);
    if (port_ <= 0) return base::Errorf("listen on {}: cannot bind", listen);
  } else {
    if (!http_->bind_to_port(host_, static_cast<int>(*port))) {
      return base::Errorf("listen on {}: cannot bind", listen);
    }
    port_ = static_cast<int>(*port);
  }
  return base::Error();
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !listener_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (outgoing_.joinable()) {
    outgoing_.request_stop();
    outgoing_.join();
  }
  if (listener_.joinable()) {
    http_->stop();
    listener_.join();
    log_.Info("control plane stopped", {{"url", URL()}});
  }
}

std::string Server::URL() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void Server::Routes() {
  http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_keep_alive_max_count(1000);
  // Stream frames and responses are small writes; without this, Nagle's algorithm holds each
  // one back until the agent's delayed acknowledgement (about 40 ms).
  http_->set_tcp_nodelay(true);
  auto wrap = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  http_->Post(std::string(kEnrollPath), wrap(&Server::HandleEnroll));
  http_->Post(std::string(kMessagesPath), [this](const httplib::Request& req, httplib::Response& res) {
    HandleBatch(Endpoint::kMessages, req, res);
  });
  http_->Post(std::string(kLogsPath), [this](const httplib::Request& req, httplib::Response& res) {
    HandleBatch(Endpoint::kLogs, req, res);
  });
  http_->Post(std::string(kTokenRefreshPath), wrap(&Server::HandleRefresh));
  http_->Get(std::string(kStreamPath), wrap(&Server::HandleStream));
  http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) {
      res.set_content(ErrorJson("not_found", "no such endpoint: " + req.method + " " + req.path),
                      "application/json");
    } else if (res.status == 413) {
      res.set_content(ErrorJson("request_too_large", "request body is too large"),
                      "application/json");
    } else {
      res.set_content(ErrorJson("bad_request", "the request could not be read"),
                      "application/json");
    }
  });
  http_->set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_.Error("request failed", {{"path", req.path}, {"error", what}});
        res.status = 500;
        res.set_content(ErrorJson("internal_error", "the control plane failed to handle the request"),
                        "application/json");
      });
}

// --- request handling ------------------------------------------------------------------

bool Server::Inject(Endpoint e, httplib::Response& res) {
  std::shared_ptr<Failure> f;
  {
    std::lock_guard lock(mu_);
    auto& list = failures_[e];
    if (list.empty()) return false;
    f = list.front();
    if (--f->remaining <= 0) list.pop_front();
  }
  res.status = f->status;
  if (f->retry_after >= 0) res.set_header("Retry-After", std::to_string(f->retry_after));
  res.set_content(f->body.empty() ? ErrorJson("injected_failure", "failure injected by the test")
                                  : f->body,
                  "application/json");
  log_.Info("injected failure", {{"endpoint", EndpointName(e)}, {"status", f->status}});
  return true;
}

void Server::Refuse(Endpoint e, httplib::Response& res, int status, std::string code,
                    std::string message, const std::string& agent_id) {
  res.status = status;
  res.set_content(ErrorJson(code, message), "application/json");
  log_.Warn("request refused", {{"endpoint", EndpointName(e)},
                                {"status", status},
                                {"code", code},
                                {"agentId", agent_id},
                                {"error", message}});
  std::lock_guard lock(mu_);
  refusals_.push_back(Refusal{e, status, std::move(code), std::move(message)});
}

std::optional<AgentRecord> Server::Authenticate(Endpoint e, const httplib::Request& req,
                                                httplib::Response& res, bool allow_expired) {
  const std::string agent_id = req.get_header_value("X-DO-Vevav-Id");
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.compare(0, kBearer.size(), kBearer) != 0) {
    Refuse(e, res, 401, "unauthorized", "missing bearer token", agent_id);
    return std::nullopt;
  }
  auto agent = registry_->Authenticate(agent_id, std::string_view(authorization).substr(kBearer.size()),
                                       allow_expired);
  if (!agent.ok()) {
    const std::string code = base::Is(agent.error(), kErrTokenExpired) ? "token_expired"
                                                                     : "unauthorized";
    Refuse(e, res, 401, code, agent.error().Message(), agent_id);
    return std::nullopt;
  }
  const auto ts = ParseTimestamp(req.get_header_value("X-HX-Timestamp"));
  if (!ts) {
    Refuse(e, res, 401, "invalid_signature", "missing or malformed X-HX-Timestamp", agent_id);
    return std::nullopt;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          clock_.Now().time_since_epoch())
                          .count();
  if (*ts < now - kRequestWindow.count() || *ts > now + kRequestWindow.count()) {
    Refuse(e, res, 401, "stale_request",
           fmt::format("request timestamp {} is more than {} s from the server time {}", *ts,
                       kRequestWindow.count(), now),
           agent_id);
    return std::nullopt;
  }
  const std::string nonce = req.get_header_value("X-HX-Nonce");
  if (nonce.empty() || nonce.size() > 64) {
    Refuse(e, res, 401, "invalid_signature", "missing or malformed X-HX-Nonce", agent_id);
    return std::nullopt;
  }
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

bool Server::RememberNonce(const std::string& agent_id, const std::string& nonce) {
  const auto now = Steady::now();
  std::lock_guard lock(mu_);
  // A timestamp can be up to a window behind or ahead of the clock, so a nonce must be
  // remembered for two windows to cover every moment its request stays acceptable.
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    it = now - it->second > 2 * kRequestWindow ? nonces_.erase(it) : std::next(it);
  }
  return nonces_.emplace(agent_id + "\n" + nonce, now).second;
}

void Server::HandleEnroll(const httplib::Request& req, httplib::Response& res) {
  constexpr Endpoint e = Endpoint::kEnroll;
  if (Inject(e, res)) return;
  const std::string token = req.get_header_value("X-HX-Enrollment-Token");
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
  auto signing = ParseAgentPublicKey(payload.SigningPublicKey);
  if (!signing.ok()) {
    Refuse(e, res, 400, "invalid_request", "enrollment " + signing.error().Message());
    return;
  }
  auto encryption = base::DecodeBase64(payload.EncryptionPublicKey, base::Base64::kStd);
  if (!encryption.ok() || encryption->size() != 32) {
    Refuse(e, res, 400, "invalid_request",
           "enrollment encryption public key: expected 32 bytes in standard base64");
    return;
  }
  auto enrolled = registry_->Enroll(token, payload, *signing, opts_.token_ttl);
  if (!enrolled.ok()) {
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
  resp.StreamURL = URL() + std::string(kStreamPath);
  resp.Config = opts_.negotiated;
  base::OrderedJson j = protocol::ToJson(resp);
  j["agentToken"] = enrolled->token.token;  // the record's writer masks it; here it must go out
  auto body = protocol::MarshalJson(j);
  res.set_content(body.value_or("{}"), "application/json");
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
  auto agent = Authenticate(e, req, res, /*allow_expired=*/true);
  if (!agent) return;
  auto issued = registry_->RefreshToken(agent->AgentID, opts_.token_ttl);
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

void Server::HandleBatch(Endpoint e, const httplib::Request& req, httplib::Response& res) {
  if (Inject(e, res)) return;
  auto agent = Authenticate(e, req, res, /*allow_expired=*/false);
  if (!agent) return;
  if (auto err = protocol::ValidJson(req.body)) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: " + err.Message(), agent->AgentID);
    return;
  }
  auto members = protocol::RawMembers(req.body, "Batch");
  if (!members.ok() || protocol::RawKind(protocol::TrimJsonSpace(req.body)) != "object") {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: expected a JSON object",
           agent->AgentID);
    return;
  }
  const protocol::RawMemberRef* batch_id = protocol::FindRawMember(*members, "batchId");
  const auto id_text = batch_id ? protocol::DecodeRawString(batch_id->value) : std::nullopt;
  if (!id_text) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: batchId must be a string",
           agent->AgentID);
    return;
  }
  if (auto err = protocol::ValidateID(protocol::kPrefixMessage, *id_text)) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: batchId: " + err.Message(),
           agent->AgentID);
    return;
  }
  const protocol::RawMemberRef* messages = protocol::FindRawMember(*members, "messages");
  std::vector<std::string_view> elements;
  if (messages != nullptr) {
    auto list = protocol::RawElements(messages->value);
    if (!list.ok()) {
      Refuse(e, res, 400, "invalid_batch", "malformed batch: messages must be an array",
             agent->AgentID);
      return;
    }
    elements = std::move(*list);
  }
  if (elements.size() > opts_.max_batch_messages) {
    Refuse(e, res, 413, "batch_too_large",
           fmt::format("batch of {} messages exceeds the limit of {}", elements.size(),
                       opts_.max_batch_messages),
           agent->AgentID);
    return;
  }

  protocol::BatchResponse out;
  std::vector<protocol::Envelope> recorded;
  out.ServerTime = protocol::FormatTime(clock_.Now());
  auto reject = [&](std::string id, std::string code, std::string message) {
    out.Rejected.push_back(protocol::RejectedEntry{std::move(id), std::move(code),
                                                   std::move(message), /*Permanent=*/true});
  };
  for (std::string_view raw : elements) {
    auto env = protocol::Envelope::Parse(raw);
    if (!env.ok()) {
      std::string id;
      if (auto m = protocol::RawMember(raw, "id"); m.ok() && *m) {
        id = protocol::DecodeRawString(**m).value_or("");
      }
      reject(std::move(id), "invalid_envelope", env.error().Message());
      continue;
    }
    if (auto err = env->Validate()) {
      reject(env->ID, "invalid_envelope", err.Message());
      continue;
    }
    if (!env->AgentID.empty() && env->AgentID != agent->AgentID) {
      reject(env->ID, "agent_mismatch",
             fmt::format("envelope agentId {} is not the authenticated agent",
                         base::Quote(env->AgentID)));
      continue;
    }
    std::string file = std::string(kLogsFile);
    if (e == Endpoint::kMessages) {
      file = FileFor(env->Type);
      if (file.empty()) {
        reject(env->ID, "unsupported_message_type",
               fmt::format("message type {} is not accepted here", base::Quote(env->Type)));
        continue;
      }
      if (auto err = CheckPayload(env->Type, env->Payload)) {
        reject(env->ID, "invalid_payload", err.Message());
        continue;
      }
    }
    bool kept_back;
    {
      std::lock_guard lock(mu_);
      kept_back = kept_back_.count(env->ID) != 0;
    }
    if (kept_back) {
      out.Rejected.push_back(protocol::RejectedEntry{env->ID, "retry_later",
                                                     "kept back on request", /*Permanent=*/false});
      continue;
    }
    // Accepted only once it is on disk: an answer of "accepted" lets the agent forget it.
    if (auto err = Record(agent->AgentID, *env, file)) {
      out.Rejected.push_back(protocol::RejectedEntry{env->ID, "storage_unavailable",
                                                     err.Message(), /*Permanent=*/false});
      continue;
    }
    out.Accepted.push_back(env->ID);
    if (opts_.on_batch) recorded.push_back(std::move(*env));
  }
  if (opts_.on_batch) opts_.on_batch(recorded);
  res.set_content(protocol::Marshal(out).value_or("{}"), "application/json");
  log_.Debug("batch received", {{"endpoint", EndpointName(e)},
                                {"agentId", agent->AgentID},
                                {"accepted", out.Accepted.size()},
                                {"rejected", out.Rejected.size()}});
  for (const auto& r : out.Rejected) {
    log_.Warn("message rejected", {{"agentId", agent->AgentID},
                                   {"messageId", r.ID},
                                   {"code", r.Code},
                                   {"error", r.Message}});
  }
}

void Server::KeepBack(std::string message_id) {
  std::lock_guard lock(mu_);
  kept_back_.insert(std::move(message_id));
}

base::Error Server::Record(std::string_view agent_id, const protocol::Envelope& env,
                           std::string_view file) {
  const std::string received_at = protocol::FormatTime(clock_.Now());
  {
    std::lock_guard lock(mu_);
    // A message the agent sends again (its batch response was lost) is accepted once more
    // but recorded only once.
    std::string key = std::string(file) + "\n" + env.ID;
    if (!recent_ids_.insert(key).second) return base::Error();
    recent_order_.push_back(std::move(key));
    if (recent_order_.size() > kRecentIDs) {
      recent_ids_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
  }
  std::string line;
  protocol::ObjectWriter w(line);
  w.String("receivedAt", received_at)
      .String("agentId", agent_id)
      .String("id", env.ID)
      .String("type", env.Type)
      .String("timestamp", env.Timestamp)
      .Raw("payload", env.Payload);
  w.Close();
  {
    std::lock_guard lock(append_mu_);
    if (auto err = AppendLine(PathIn(opts_.dir, file), line)) {
      log_.Error("could not record message", {{"messageId", env.ID}, {"error", err}});
      // Not recorded: the agent's next attempt must be recorded, not taken for a repeat.
      std::lock_guard ids(mu_);
      const std::string key = std::string(file) + "\n" + env.ID;
      recent_ids_.erase(key);
      auto it = std::find(recent_order_.begin(), recent_order_.end(), key);
      if (it != recent_order_.end()) recent_order_.erase(it);
      return err;
    }
  }
  std::string command_id;
  if (env.Type == protocol::kMsgCommandResult) {
    if (auto r = protocol::ParseMessage<protocol::ResultPayload>(env.Payload); r.ok()) {
      command_id = r->CommandID;
      log_.Info("command result received", {{"agentId", agent_id},
                                            {"commandId", r->CommandID},
                                            {"status", r->Status},
                                            {"durationMs", r->DurationMs}});
    }
  } else if (env.Type == protocol::kMsgAgentHello) {
    log_.Info("agent hello received", {{"agentId", agent_id}});
  }
  {
    std::lock_guard lock(mu_);
    received_.push_back(Received{std::string(agent_id), received_at, env});
  }
  cv_.notify_all();
  if (!command_id.empty()) {
    base::OrderedJson ack;
    ack["commandId"] = command_id;
    ack["receivedAt"] = received_at;
    PushControl(agent_id, protocol::kCtlCommandResultAck, ack);
  }
  return base::Error();
}

std::string Server::HelloAckJson(std::string_view agent_id) {
  // Called with mu_ held.
  protocol::HelloAck ack;
  ack.Type = std::string(protocol::kCtlHelloAck);
  ack.ProtocolVersion = std::string(protocol::kProtocolVersion);
  ack.ServerTime = protocol::FormatTime(clock_.Now());
  ack.Config = opts_.negotiated;
  if (auto it = queues_.find(agent_id); it != queues_.end()) {
    ack.PendingCommandCount = std::count_if(it->second->frames.begin(), it->second->frames.end(),
                                            [](const OutFrame& f) { return f.command; });
  }
  return protocol::Marshal(ack).value_or("{}");
}

void Server::HandleStream(const httplib::Request& req, httplib::Response& res) {
  constexpr Endpoint e = Endpoint::kStream;
  if (Inject(e, res)) return;
  auto agent = Authenticate(e, req, res, /*allow_expired=*/false);
  if (!agent) return;
  const bool long_poll = req.get_param_value("mode") == "longpoll";
  if (long_poll) {
    HandleLongPoll(*agent, res);
    return;
  }
  auto st = std::make_shared<Stream>();
  st->agent_id = agent->AgentID;
  {
    std::lock_guard lock(mu_);
    auto& q = queues_[agent->AgentID];
    if (!q) q = std::make_shared<Queue>();
    st->queue = q;
    st->gen = ++q->next_gen;
    q->stream_gen = st->gen;  // a newer stream replaces the older one
    ++streams_opened_;
  }
  cv_.notify_all();
  log_.Info("stream opened", {{"agentId", agent->AgentID}});
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](size_t, httplib::DataSink& sink) -> bool {
        // One step per call: decide under the lock, write without it.
        std::string out;
        std::optional<OutFrame> popped;
        bool end_body = false;
        bool idle = false;
        {
          std::unique_lock lock(mu_);
          const auto until = Steady::now() + kTick;
          for (;;) {
            if (stopping_ || st->queue->stream_gen != st->gen) return false;
            if (!silent_) {
              if (!st->hello_sent) {
                out = SSE("control", next_frame_id_++, HelloAckJson(st->agent_id));
                st->hello_sent = true;
                break;
              }
              if (st->queue->close_gen == st->gen) {
                out = SSE("control", next_frame_id_++, st->queue->close_frame);
                st->queue->close_gen = 0;
                end_body = true;
                break;
              }
              if (!st->queue->frames.empty()) {
                popped = std::move(st->queue->frames.front());
                st->queue->frames.pop_front();
                out = SSE(popped->event, next_frame_id_++, popped->data);
                break;
              }
              if (auto a = registry_->Find(st->agent_id);
                  a && a->TokenSHA256 != st->expiring_sent_for) {
                auto expires = protocol::ParseTime(a->TokenExpiresAt);
                if (expires.ok() && clock_.Now() + opts_.token_expiring_notice >= *expires) {
                  out = SSE("control", next_frame_id_++, R"({"type":"token.expiring"})");
                  st->expiring_sent_for = a->TokenSHA256;
                  break;
                }
              }
              if (Steady::now() - st->last_write >= opts_.ping_interval) {
                out = SSE("control", next_frame_id_++, R"({"type":"ping"})");
                break;
              }
            }
            if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
              idle = true;
              break;
            }
          }
        }
        // An agent that went away is noticed without waiting for the next ping: the check
        // sees a connection the peer has closed.
        if (idle && !sink.is_writable()) return false;
        if (!out.empty()) {
          if (!sink.write(out.data(), out.size())) {
            if (popped) {
              std::lock_guard lock(mu_);
              st->queue->frames.push_front(std::move(*popped));  // for the next stream
            }
            return false;
          }
          st->last_write = Steady::now();
        }
        if (end_body) sink.done();
        return true;
      },
      [this, st](bool) {
        {
          std::lock_guard lock(mu_);
          if (st->queue->stream_gen == st->gen) st->queue->stream_gen = 0;
        }
        cv_.notify_all();
        log_.Info("stream closed", {{"agentId", st->agent_id}});
      });
}

void Server::HandleLongPoll(const AgentRecord& agent, httplib::Response& res) {
  std::vector<std::pair<OutFrame, uint64_t>> frames;
  std::string hello;
  uint64_t hello_id = 0;
  {
    std::unique_lock lock(mu_);
    auto& q = queues_[agent.AgentID];
    if (!q) q = std::make_shared<Queue>();
    auto queue = q;
    ++streams_opened_;
    cv_.notify_all();
    const auto until = Steady::now() + opts_.long_poll_wait;
    // Silence holds the poll without limit; otherwise wait for frames up to the poll time.
    while (!stopping_ && (silent_ || (queue->frames.empty() && Steady::now() < until))) {
      cv_.wait_until(lock, std::min(until, Steady::now() + kTick));
    }
    if (stopping_) {
      lock.unlock();
      res.status = 503;
      res.set_content(ErrorJson("shutting_down", "the control plane is stopping"),
                      "application/json");
      return;
    }
    hello_id = next_frame_id_++;
    hello = HelloAckJson(agent.AgentID);
    while (!queue->frames.empty()) {
      frames.emplace_back(std::move(queue->frames.front()), next_frame_id_++);
      queue->frames.pop_front();
    }
  }
  std::string body = "[";
  auto element = [&](std::string_view event, uint64_t id, std::string_view data) {
    if (body.size() > 1) body += ',';
    protocol::ObjectWriter w(body);
    w.String("event", event).String("id", std::to_string(id));
    // Data that is not JSON (a test's malformed frame) travels as a JSON string.
    const bool is_json = !protocol::ValidJson(data);
    if (is_json) {
      w.Raw("data", protocol::TrimJsonSpace(data));
    } else {
      w.String("data", data);
    }
    w.Close();
  };
  element("control", hello_id, hello);
  for (const auto& [f, id] : frames) element(f.event, id, f.data);
  body += "]";
  res.set_content(body, "application/json");
  log_.Info("long poll answered", {{"agentId", agent.AgentID}, {"frames", frames.size() + 1}});
}

// --- frames to agents --------------------------------------------------------------------

void Server::Push(std::string_view agent_id, OutFrame frame) {
  {
    std::lock_guard lock(mu_);
    auto& q = queues_[std::string(agent_id)];
    if (!q) q = std::make_shared<Queue>();
    q->frames.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void Server::PushFrame(std::string_view agent_id, std::string event, std::string data) {
  const bool command = event == "command";
  Push(agent_id, OutFrame{std::move(event), std::move(data), command});
}

void Server::PushControl(std::string_view agent_id, std::string_view type,
                         const base::OrderedJson& fields) {
  base::OrderedJson j;
  j["type"] = std::string(type);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
  }
  Push(agent_id, OutFrame{"control", protocol::MarshalJson(j).value_or("{}"), false});
}

base::Result<protocol::CommandEnvelope> Server::SignAndPush(const CommandOrder& order,
                                                            const SigningKey& key, bool forged) {
  std::optional<AgentRecord> agent =
      order.agent_id.empty() ? registry_->Latest() : registry_->Find(order.agent_id);
  if (!agent) {
    return order.agent_id.empty() ? base::Error::New("no agent has enrolled yet")
                                 : base::Errorf("unknown agent {}", base::Quote(order.agent_id));
  }
  auto env = BuildCommand(order, *agent, clock_);
  if (!env.ok()) return env.error();
  const protocol::SignedCommandFrame frame = SignCommandFrame(key, env->Marshal());
  Push(agent->AgentID, OutFrame{"command", frame.Marshal(), true});
  log_.Info(forged ? "forged command queued" : "command queued",
            {{"agentId", agent->AgentID},
             {"commandId", env->CommandID},
             {"commandType", env->Type},
             {"resourceKey", env->ResourceKey}});
  return env;
}

base::Result<protocol::CommandEnvelope> Server::PushCommand(const CommandOrder& order) {
  return SignAndPush(order, signing_key_, false);
}

base::Result<protocol::CommandEnvelope> Server::PushForgedCommand(const CommandOrder& order) {
  auto other = SigningKey::Generate();
  if (!other.ok()) return other.error();
  return SignAndPush(order, *other, true);
}

bool Server::CloseStream(std::string_view agent_id, std::string_view reason,
                         int64_t reconnect_after_seconds) {
  protocol::StreamClose close;
  close.Type = std::string(protocol::kCtlStreamClose);
  close.Reason = std::string(reason);
  close.ReconnectAfterSeconds = reconnect_after_seconds;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(agent_id);
    if (it == queues_.end() || it->second->stream_gen == 0) return false;
    it->second->close_frame = protocol::Marshal(close).value_or("{}");
    it->second->close_gen = it->second->stream_gen;
  }
  cv_.notify_all();
  return true;
}

void Server::SetSilent(bool silent) {
  {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  cv_.notify_all();
}

size_t Server::Pending(std::string_view agent_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agent_id);
  return it == queues_.end() ? 0 : it->second->frames.size();
}

bool Server::StreamOpen(std::string_view agent_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agent_id);
  return it != queues_.end() && it->second->stream_gen != 0;
}

bool Server::WaitStream(std::string_view agent_id, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = queues_.find(agent_id);
    return it != queues_.end() && it->second->stream_gen != 0;
  });
}

int Server::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_opened_;
}

bool Server::WaitStreamsOpened(int count, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streams_opened_ >= count; });
}

// --- failure injection and observation -----------------------------------------------------

void Server::FailNext(Endpoint endpoint, int count, int status, std::string body,
                      int retry_after_seconds) {
  if (count <= 0) return;
  auto f = std::make_shared<Failure>();
  f->remaining = count;
  f->status = status;
  f->body = std::move(body);
  f->retry_after = retry_after_seconds;
  std::lock_guard lock(mu_);
  failures_[endpoint].push_back(std::move(f));
}

std::string Server::IssueEnrollmentToken() {
  std::string token = NewToken("hxe_");
  registry_->AddEnrollmentToken(token);
  return token;
}

std::optional<AgentRecord> Server::Agent(std::string_view agent_id) const {
  return registry_->Find(agent_id);
}

std::optional<AgentRecord> Server::LatestAgent() const { return registry_->Latest(); }

base::Result<AgentRecord> Server::WaitForAgent(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<AgentRecord> found;
  cv_.wait_for(lock, timeout, [&] {
    found = registry_->Latest();
    return found.has_value() || stopping_;
  });
  if (!found) return base::Error::New("no agent enrolled in time");
  return std::move(*found);
}

std::vector<Received> Server::Messages(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (type.empty() || r.envelope.Type == type) out.push_back(r);
  }
  return out;
}

base::Result<Received> Server::WaitMessage(std::string_view type, size_t index,
                                           base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Received> found;
  cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : received_) {
      if (!type.empty() && r.envelope.Type != type) continue;
      if (seen++ == index) {
        found = r;
        return true;
      }
    }
    return stopping_;
  });
  if (!found) return base::Errorf("no {} message #{} arrived in time", base::Quote(type), index);
  return std::move(*found);
}

base::Result<protocol::ResultPayload> Server::WaitResult(std::string_view command_id,
                                                         base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<protocol::ResultPayload> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_) {
      if (r.envelope.Type != protocol::kMsgCommandResult) continue;
      auto p = protocol::ParseMessage<protocol::ResultPayload>(r.envelope.Payload);
      if (p.ok() && p->CommandID == command_id) {
        found = std::move(*p);
        return true;
      }
    }
    return stopping_;
  });
  if (!found) return base::Errorf("no result for {} arrived in time", command_id);
  return std::move(*found);
}

std::vector<Refusal> Server::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

// --- frames handed over by `send` ------------------------------------------------------------

void Server::OutgoingLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    ScanOutgoing();
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, opts_.outgoing_poll, [] { return false; });
  }
}

void Server::ScanOutgoing() {
  const std::string dir = PathIn(opts_.dir, kOutgoingDir);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (base::HasSuffix(name, ".json")) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = PathIn(dir, name);
    auto text = fsutil::ReadFile(path);
    if (!text.ok()) continue;  // gone already
    base::Error err;
    std::string agent_id, event, data;
    if (auto members = protocol::RawMembers(*text, "outgoing frame"); !members.ok()) {
      err = members.error();
    } else {
      auto str = [&](std::string_view key) -> std::string {
        const auto* m = protocol::FindRawMember(*members, key);
        return m ? protocol::DecodeRawString(m->value).value_or("") : "";
      };
      agent_id = str("agentId");
      event = str("event");
      const auto* d = protocol::FindRawMember(*members, "data");
      if (agent_id.empty() || event.empty() || d == nullptr) {
        err = base::Error::New("expected agentId, event and data");
      } else {
        data = std::string(d->value);
      }
    }
    if (err) {
      log_.Error("ignoring malformed outgoing frame", {{"file", path}, {"error", err}});
      std::rename(path.c_str(), (path + ".bad").c_str());
      continue;
    }
    ::unlink(path.c_str());
    log_.Info("outgoing frame picked up", {{"file", name}, {"agentId", agent_id}, {"event", event}});
    PushFrame(agent_id, std::move(event), std::move(data));
  }
}

}  // namespace dovevav::devplane
