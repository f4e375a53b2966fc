// The development control plane's server: the agent API over HTTPS.
//
//   POST /api/agent/v1/enroll         one-time token -> agent ids and a bearer token (409 on reuse)
//   POST /api/agent/v1/messages       a batch of envelopes -> accepted / rejected ids
//   POST /api/agent/v1/logs           a batch of log envelopes
//   POST /api/agent/v1/token/refresh  a fresh bearer token
//   GET  /api/agent/v1/stream         server-sent events: "hello.ack", pings, commands and
//                                     control frames; "?mode=longpoll" answers one JSON array
//   GET  /tarballs/<sha256>.tar.gz    a deploy's source tarball from DIR/tarballs/, only with
//                                     "Authorization: Bearer <token>" issued for it (401
//                                     otherwise; 404 for any other name or a missing file)
//
// Every request but the enrollment must carry the agent's bearer token and a signature by
// the agent's enrolled key over the request, with a timestamp within five minutes and a nonce
// not seen before in that window; anything else is refused with 401. Failures are answered
// with the error body {"error":{"code":...,"message":...}}, never a crash.
//
// What agents send is appended to the state directory's JSON-lines files and kept in memory
// for tests. Frames for an agent wait in its queue until a stream or a long poll takes them;
// a newer stream of the same agent replaces the older one.
//
// Besides serving, the class offers what tests of the agent need: pushing signed (or forged)
// command frames and raw frames, closing a stream, staying silent, failing the next requests
// of an endpoint on purpose, and waiting for what arrives.
//
// Thread-safe: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/keys.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace dovevav::devplane {

using namespace std::chrono_literals;

// Requests older or newer than this (by their X-HX-Timestamp) are refused.
inline constexpr std::chrono::seconds kRequestWindow{300};

enum class Endpoint { kEnroll, kMessages, kLogs, kTokenRefresh, kStream };

// "enroll", "messages", "logs", "token/refresh", "stream".
std::string_view EndpointName(Endpoint e);

struct ServerOptions {
  std::string dir;                               // an initialised state directory (InitDir)
  std::string listen = "127.0.0.1:0";            // host:port; port 0 picks a free one
  base::Duration ping_interval = 15s;            // "ping" frames on an idle stream
  base::Duration long_poll_wait = 20s;           // how long a long poll waits for frames
  base::Duration token_ttl = 24h;                // bearer token lifetime
  base::Duration token_expiring_notice = 10min;  // "token.expiring" this long before expiry
  base::Duration outgoing_poll = 100ms;          // scan of DIR/outgoing; zero disables it
  size_t max_batch_messages = 500;               // larger batches are refused with 413
  protocol::NegotiatedConf negotiated;           // sent in hello.ack and enrollment responses
  base::Clock* clock = nullptr;                  // the real clock when null
  logging::Logger logger;                        // discards when default
  // Tests: called with each accepted message batch (messages and logs endpoints) after it
  // was recorded and before the response is written.
  std::function<void(const std::vector<protocol::Envelope>&)> on_batch;
};

// A command to sign and push. Empty or zero fields take defaults.
struct CommandOrder {
  std::string agent_id;         // the most recently enrolled agent when empty
  std::string type;             // e.g. "telemetry.request"
  std::string payload = "{}";   // one JSON value, sent as these exact bytes
  int64_t timeout_seconds = 0;  // the catalogue's default for the type when 0
  std::string resource_key;     // DefaultResourceKey when empty
  base::Duration expires_in = 10min;
  int64_t attempt = 1;
  std::string command_id;  // a fresh "cmd" id when empty
  std::string version = "1.0";
};

// The resource key the control plane gives a command when none is set: "app:" and the
// payload's applicationId when it has one, "system" for host-wide commands, else the type.
std::string DefaultResourceKey(std::string_view type, std::string_view payload);

// The envelope of a command for `agent`, with fresh ids, issue and expiry times and the
// defaults above applied. Fails for a payload that is not one JSON value, or a type outside
// the catalogue without a timeout.
base::Result<protocol::CommandEnvelope> BuildCommand(const CommandOrder& order,
                                                     const AgentRecord& agent,
                                                     base::Clock& clock = base::RealClock());

// One message an agent sent, as received.
struct Received {
  std::string agent_id;
  std::string received_at;
  protocol::Envelope envelope;  // payload bytes exact
};

// A request the server refused (what tests assert on, and what the log shows).
struct Refusal {
  Endpoint endpoint;
  int status = 0;
  std::string code;
  std::string message;
};

class Server {
 public:
  // Loads the directory's material and registry, binds and starts serving. Fails when the
  // directory is not initialised or not private, or when the address cannot be bound.
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends every stream and long poll, stops serving and waits for the server's threads.
  // Idempotent; called by the destructor.
  void Stop();

  // "https://<host>:<port>"
  std::string URL() const;
  int port() const { return port_; }
  // The CA certificate that issued the server's certificate (the agent's extra root).
  const std::string& ca_pem() const { return ca_pem_; }
  // The signing key's public half, as an item of DOVEVAV_TRUSTED_KEYS.
  std::string TrustedKey() const { return signing_key_.PublicBase64(); }
  const SigningKey& signing_key() const { return signing_key_; }

  // --- enrollment
  // A new one-time enrollment token (besides the one in the directory).
  std::string IssueEnrollmentToken();
  std::optional<AgentRecord> Agent(std::string_view agent_id) const;
  std::optional<AgentRecord> LatestAgent() const;
  // Waits until an agent has enrolled; the most recent one.
  base::Result<AgentRecord> WaitForAgent(base::Duration timeout) const;

  // --- frames to agents
  // Builds, signs with the control plane's key and queues a command; its envelope.
  base::Result<protocol::CommandEnvelope> PushCommand(const CommandOrder& order);
  // The same, signed by a throw-away key the agent does not trust.
  base::Result<protocol::CommandEnvelope> PushForgedCommand(const CommandOrder& order);
  // Queues a frame with any event and data (data need not be valid JSON on a stream).
  void PushFrame(std::string_view agent_id, std::string event, std::string data);
  // Queues a control frame: {"type": type} plus the members of `fields` (an object).
  void PushControl(std::string_view agent_id, std::string_view type,
                   const base::OrderedJson& fields = base::OrderedJson::object());
  // Sends "stream.close" on the agent's open stream and ends it; false when none is open.
  bool CloseStream(std::string_view agent_id, std::string_view reason,
                   int64_t reconnect_after_seconds);
  // While silent, streams and long polls send nothing at all (no hello.ack, no pings, no
  // frames): the agent's idle timeout ends its stream.
  void SetSilent(bool silent);
  // Frames queued for the agent and not yet taken by a stream or long poll.
  size_t Pending(std::string_view agent_id) const;
  // Whether the agent has a stream open now; WaitStream waits until it has (true) or the
  // timeout passed (false).
  bool StreamOpen(std::string_view agent_id) const;
  bool WaitStream(std::string_view agent_id, base::Duration timeout) const;
  // Streams and long polls opened so far (all agents); WaitStreamsOpened waits until at
  // least `count` were (a stream of a restarted agent is "opened count + 1", whereas
  // StreamOpen may still see the old connection until a write or a check notices it died).
  int StreamsOpened() const;
  bool WaitStreamsOpened(int count, base::Duration timeout) const;

  // --- failure injection
  // The next `count` requests to `endpoint` are answered with `status` and `body` (the
  // standard error body when empty) and, when retry_after_seconds >= 0, a Retry-After
  // header; they are not authenticated or otherwise processed.
  void FailNext(Endpoint endpoint, int count, int status, std::string body = "",
                int retry_after_seconds = -1);

  // Messages with this id are answered "rejected, not permanent" (code "retry_later") and
  // not recorded, for as long as the test likes.
  void KeepBack(std::string message_id);
  // How often a kept-back message was refused so far.
  int TimesKeptBack(const std::string& message_id) const;
  // Ends KeepBack for this id: the next time it is sent it is accepted.
  void Release(const std::string& message_id);

  // --- what arrived
  // Messages received through the messages and logs endpoints, in order; only those of
  // `type` when given.
  std::vector<Received> Messages(std::string_view type = "") const;
  // Waits until a message of `type` arrived that `index` messages of that type preceded.
  base::Result<Received> WaitMessage(std::string_view type, size_t index,
                                     base::Duration timeout) const;
  // Waits for the result of a command.
  base::Result<protocol::ResultPayload> WaitResult(std::string_view command_id,
                                                   base::Duration timeout) const;
  // Requests refused so far.
  std::vector<Refusal> Refusals() const;

 private:
  struct Stream;
  struct Queue;
  struct Failure;
  struct OutFrame {
    std::string event;
    std::string data;
    bool command = false;
  };

  explicit Server(ServerOptions options, std::string ca_pem, SigningKey key);
  void Routes();
  base::Error Bind();
  void OutgoingLoop(std::stop_token stop);
  void ScanOutgoing();

  // Request handling.
  bool Inject(Endpoint e, httplib::Response& res);
  void Refuse(Endpoint e, httplib::Response& res, int status, std::string code, std::string message,
              const std::string& agent_id = "");
  std::optional<AgentRecord> Authenticate(Endpoint e, const httplib::Request& req,
                                          httplib::Response& res, bool allow_expired);
  void HandleEnroll(const httplib::Request& req, httplib::Response& res);
  void HandleBatch(Endpoint e, const httplib::Request& req, httplib::Response& res);
  void HandleRefresh(const httplib::Request& req, httplib::Response& res);
  void HandleStream(const httplib::Request& req, httplib::Response& res);
  void HandleLongPoll(const AgentRecord& agent, httplib::Response& res);
  void HandleTarball(const httplib::Request& req, httplib::Response& res);
  std::string HelloAckJson(std::string_view agent_id);
  bool RememberNonce(const std::string& agent_id, const std::string& nonce);
  // Appends the message to its file and keeps it for tests; acknowledges a command result.
  // An error when the file could not be written (nothing is kept or acknowledged then).
  base::Error Record(std::string_view agent_id, const protocol::Envelope& env,
                     std::string_view file);
  void Push(std::string_view agent_id, OutFrame frame);
  base::Result<protocol::CommandEnvelope> SignAndPush(const CommandOrder& order,
                                                      const SigningKey& key, bool forged);

  ServerOptions opts_;
  base::Clock& clock_;
  logging::Logger log_;
  const std::string ca_pem_;
  const SigningKey signing_key_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<httplib::SSLServer> http_;
  std::thread listener_;
  std::jthread outgoing_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // queues, streams, messages, silence, stop
  bool stopping_ = false;
  bool silent_ = false;
  uint64_t next_frame_id_ = 1;
  int streams_opened_ = 0;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues_;
  std::map<Endpoint, std::deque<std::shared_ptr<Failure>>> failures_;
  std::map<std::string, base::SteadyTime> nonces_;  // agent id + nonce -> when it was seen
  std::set<std::string> recent_ids_;  // file and message id of what was recorded lately
  std::deque<std::string> recent_order_;
  std::vector<Received> received_;
  std::vector<Refusal> refusals_;
  std::map<std::string, int> kept_back_;  // id -> how often it was kept back
  std::mutex append_mu_;                  // one writer per JSON-lines file at a time
};

}  // namespace dovevav::devplane
