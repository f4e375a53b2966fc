/*
 * Drives Client against a real HTTPS server on loopback and checks both sides of each exchange:
 * what the server received and what the caller got back. ClientTest owns the CA, server, identity,
 * token source and a fake clock; a test registers replies with Handle, calls Start for a connected
 * client, and looks at recorded requests through Last. Handlers run on server threads, so the
 * record is kept under mu_. Error texts are compared literally in many places, which makes their
 * wording part of what the tests hold fixed.
 */
#include "internal/transport/client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "internal/base/encoding.h"
#include "internal/identity/signing.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/stream.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/tls.h"

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

// The token is a plain member, so a test can change it between two requests of the same client.
struct Tokens : TokenSource {
  std::string Token() const override { return token; }
  std::string token = "tok-1";
};

// What the server saw of one request.
struct Seen {
  // target keeps the query string and path does not: a long poll has target
  // /api/agent/v1/stream?mode=longpoll.
  std::string method, path, target, body;
  httplib::Headers headers;
  // An absent header and an empty one both give an empty string here; use Has to tell them apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

// Member order matters here: server_ is built from a certificate that ca_ issues, so ca_ has to be
// declared first. The identity comes from fixed private keys, which lets ExpectSigned check
// signatures with the matching public key.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : server_(ca_.Issue()),
        id_(*identity::Identity::FromPrivateKeys(std::string(32, '\x07'),
                                                 std::string(32, '\x09'))) {}
  // Handlers touch the fixture's members: stop them before the members go.
  ~ClientTest() override { server_.Stop(); }

  // Every request to `path` is recorded and answered by `reply`.
  void Handle(const std::string& method, const std::string& path,
              std::function<void(const httplib::Request&, httplib::Response&)> reply) {
    auto handler = [this, reply](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording, not the reply. Some replies block for many seconds,
        // and the test thread must still be able to call Last meanwhile. Recording first also
        // means a request is visible before its response is sent.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
      }
      reply(req, res);
    };
    if (method == "GET")
      server_.server().Get(path, handler);
    else
      server_.server().Post(path, handler);
  }

  // Starts the server and returns a client that trusts its CA; tests register their handlers
  // beforehand. The extra slashes on the URL must be trimmed, or requests would miss the
  // registered paths. With the fake clock set, signature timestamps are exact.
  std::unique_ptr<Client> Start(base::Duration timeout = 5s) {
    server_.Start();
    auto c =
        NewClient(server_.URL() + "//", kAgentID, "1.2.3", id_, tokens_, timeout, ca_.cert_pem());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    (*c)->SetClock(clock_);
    return std::move(*c);
  }

  // Returns a copy, since a handler may append to seen_ at the same time. Before the first request
  // it is an empty Seen, so an empty method means that nothing has arrived.
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  // The signature headers of a request verify with the agent's public key over the signing
  // string rebuilt from what the server received.
  void ExpectSigned(const Seen& s, const std::string& path,
                    const std::string& agent_id = kAgentID) {
    const std::string ts = s.Header("X-HX-Timestamp");
    EXPECT_EQ(ts, std::to_string(kNowSeconds));
    const std::string nonce = s.Header("X-HX-Nonce");
    // The nonce differs from request to request, so only its length is checked here; its value
    // goes into the rebuilt signing string below.
    EXPECT_EQ(nonce.size(), 16u);
    const std::string sig = s.Header("X-HX-Signature");
    // The header is "v1=" followed by base64 of a 64-byte Ed25519 signature. The ASSERT checks
    // return from this helper only; the calling test carries on.
    ASSERT_EQ(sig.substr(0, 3), "v1=");
    auto raw = base::DecodeBase64(sig.substr(3));
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 64u);
    // Built from the method, path, timestamp, nonce and body as the server saw them, so a change
    // to one of these on the way would make verification fail. libsodium returns 0 for a valid
    // signature.
    const std::string msg = identity::SigningString(s.method, path, std::stoll(ts), nonce, s.body);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                          reinterpret_cast<const unsigned char*>(msg.data()),
                                          msg.size(), id_.SigningPublic().data()),
              0)
        << "signature does not verify for " << s.method << " " << path;
    EXPECT_EQ(s.Header("Authorization"), "Bearer " + tokens_.token);
    EXPECT_EQ(s.Header("X-DO-Vevav-Id"), agent_id);
    EXPECT_EQ(s.Header("X-HX-Protocol-Version"), "1.0");
    EXPECT_EQ(s.Header("X-DO-Vevav-Version"), "1.2.3");
  }

  static constexpr const char* kAgentID = "agt_01HZX3M8Q4W6B2N7C5D9E1F0GA";
  // 2026-01-01T00:00:00Z in Unix seconds, the same moment as the enrollment timestamp and the
  // Retry-After date used below.
  static constexpr int64_t kNowSeconds = 1767225600;

  testutil::TestCA ca_;
  testutil::HttpsServer server_;
  identity::Identity id_;
  Tokens tokens_;
  base::FakeClock clock_{base::SystemTime(std::chrono::seconds(kNowSeconds))};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The payload is taken as JSON text, not as a string to be quoted. Each envelope gets a new msg
// id, so two calls with the same payload still differ.
protocol::Envelope TestEnvelope(const std::string& payload) {
  protocol::Envelope e;
  e.ID = protocol::NewID("msg");
  e.Type = "agent.heartbeat";
  e.Version = "1.0";
  e.Timestamp = "2026-01-01T00:00:00.000Z";
  e.Payload = payload;
  return e;
}

TEST(NewClientTest, RefusesOtherSchemesAndBadAddresses) {
  Tokens tokens;
  auto id = *identity::Identity::FromPrivateKeys(std::string(32, '\x07'), std::string(32, '\x09'));
  auto c = NewClient("http://cp.example", "", "1", id, tokens, 0s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "control plane url \"http://cp.example\": only https is permitted");
  c = NewClient("https://a b", "", "1", id, tokens, 0s);
  ASSERT_FALSE(c.ok());
  // rfind(prefix, 0) == 0 means "starts with". Only the prefix is fixed, because the rest is the
  // parser's own explanation.
  EXPECT_EQ(c.error().Message().rfind("parse control plane url \"https://a b\": ", 0), 0u)
      << c.error().Message();
  // The scheme is matched without regard to case, yet BaseURL keeps the caller's spelling and
  // loses only the trailing slashes.
  c = NewClient("HTTPS://cp.example//", "", "1", id, tokens, 0s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->BaseURL(), "HTTPS://cp.example");
}

TEST_F(ClientTest, SendMessagesSignsAndDecodes) {
  Handle("POST", "/api/agent/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accepted":["a"],"rejected":[{"id":"b","code":"x","permanent":true}],)"
                    R"("serverTime":"2026-01-01T00:00:01.000Z"} trailing bytes are ignored)",
                    "application/json");
  });
  auto client = Start();
  // The uneven spacing and the order b before a are deliberate: parsing and re-encoding the
  // payload could change either, and the byte comparison at the end would notice.
  const auto e1 = TestEnvelope(R"({"b": 1,  "a":2})");
  const auto e2 = TestEnvelope("{}");
  auto resp = client->SendMessages(base::Context::Background(), {e1, e2});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Accepted, std::vector<std::string>{"a"});
  ASSERT_EQ(resp->Rejected.size(), 1u);
  EXPECT_TRUE(resp->Rejected[0].Permanent);
  EXPECT_EQ(resp->ServerTime, "2026-01-01T00:00:01.000Z");

  const Seen s = Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/agent/v1/messages");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  ExpectSigned(s, "/api/agent/v1/messages");
  // The batch carries the envelopes' own bytes, in order.
  auto batch_id = protocol::RawMember(s.body, "batchId");
  ASSERT_TRUE(batch_id.ok() && batch_id->has_value());
  EXPECT_TRUE(protocol::ValidateID("msg", *protocol::DecodeRawString(**batch_id)).ok());
  auto messages = protocol::RawMember(s.body, "messages");
  ASSERT_TRUE(messages.ok() && messages->has_value());
  EXPECT_EQ(std::string(**messages), "[" + e1.Marshal() + "," + e2.Marshal() + "]");
}

TEST_F(ClientTest, SendLogsRefreshTokenAndStreamRequests) {
  Handle("POST", "/api/agent/v1/logs", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;  // empty body: nothing to decode
  });
  Handle("POST", "/api/agent/v1/token/refresh",
         [](const httplib::Request&, httplib::Response& res) {
           res.set_content(
               R"({"agentToken":"tok-2","agentTokenExpiresAt":"2026-02-01T00:00:00.000Z"})",
               "application/json");
         });
  Handle("GET", "/api/agent/v1/stream", [](const httplib::Request&, httplib::Response& res) {
    // An empty JSON list is enough for both modes: ReadLongPoll decodes it to no frames, and the
    // test is about the request rather than the events.
    res.set_content("[]", "application/json");
  });
  auto client = Start();
  const base::Context bg = base::Context::Background();

  const auto log = TestEnvelope(R"({"line":"x"})");
  ASSERT_TRUE(client->SendLogs(bg, {log}).ok());
  Seen s = Last();
  EXPECT_EQ(s.target, "/api/agent/v1/logs");
  ExpectSigned(s, "/api/agent/v1/logs");
  EXPECT_EQ(std::string(**protocol::RawMember(s.body, "messages")), "[" + log.Marshal() + "]");

  auto tok = client->RefreshToken(bg);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->AgentToken.Reveal(), "tok-2");
  s = Last();
  // A refresh has nothing to say, but still sends an empty JSON object, and that body is covered
  // by the signature.
  EXPECT_EQ(s.body, "{}");
  ExpectSigned(s, "/api/agent/v1/token/refresh");

  tokens_.token = "tok-2";  // read through the source on every request
  client->SetAgentID("agt_01HZX3M8Q4W6B2N7C5D9E1F0GB");
  // Both modes must sign the same path. Only the target shows the query, and the new token and
  // agent ID must appear in the headers of a client that was made with the old ones.
  for (bool long_poll : {false, true}) {
    auto resp = client->OpenStream(bg, long_poll);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto frames = ReadLongPoll(*resp->body);
    EXPECT_TRUE(frames.ok() && frames->empty());
    EXPECT_TRUE(resp->body->Close().ok());
    s = Last();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, long_poll ? "/api/agent/v1/stream?mode=longpoll" : "/api/agent/v1/stream");
    EXPECT_EQ(s.body, "");
    EXPECT_FALSE(s.Has("Content-Type"));
    EXPECT_EQ(s.Header("Accept"), "text/event-stream");
    EXPECT_EQ(s.Header("Cache-Control"), "no-cache");
    // The query is not part of what is signed.
    ExpectSigned(s, "/api/agent/v1/stream", "agt_01HZX3M8Q4W6B2N7C5D9E1F0GB");
  }
}

TEST_F(ClientTest, EnrollIsUnsignedAndChecksTheAgentID) {
  // The handler captures this by reference, so changing it later makes the same endpoint answer
  // with a different ID.
  std::string agent_id = kAgentID;
  Handle("POST", "/api/agent/v1/enroll", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"agentId":")" + agent_id +
                        R"(","harbrixId":"hx_1","agentToken":"t",)"
                        R"("config":{"heartbeatIntervalSeconds":15}})",
                    "application/json");
  });
  auto client = Start();
  protocol::EnrollPayload payload;
  payload.AgentVersion = "1.2.3";
  payload.ProtocolVersions = {"1.0"};
  payload.MachineID = "m-1";
  payload.Host.Hostname = "web-1";
  auto resp = client->Enroll(base::Context::Background(), "enroll-secret", payload);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->AgentID, kAgentID);
  EXPECT_EQ(resp->AgentToken.Reveal(), "t");
  EXPECT_EQ(resp->Config.HeartbeatIntervalSeconds, 15);

  const Seen s = Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/agent/v1/enroll");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("X-HX-Enrollment-Token"), "enroll-secret");
  EXPECT_EQ(s.Header("X-HX-Protocol-Version"), "1.0");
  // Enrollment proves itself with the one-time header above, so neither the bearer token nor the
  // agent ID nor a signature header may be sent, even though this client holds all of them.
  for (const char* h : {"Authorization", "X-DO-Vevav-Id", "X-DO-Vevav-Version", "X-HX-Timestamp",
                        "X-HX-Nonce", "X-HX-Signature"}) {
    EXPECT_FALSE(s.Has(h)) << h;
  }
  auto req = protocol::ParseMessage<protocol::EnrollRequest>(s.body);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_TRUE(protocol::ValidateID("msg", req->ID).ok()) << req->ID;
  EXPECT_EQ(req->Type, "agent.enroll");
  EXPECT_EQ(req->Version, "1.0");
  EXPECT_EQ(req->Timestamp, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(req->Payload, payload);

  // Same shape but with the prefix hx_ instead of agt_. The response is otherwise valid, so the
  // refusal comes from the ID check alone.
  agent_id = "hx_01HZX3M8Q4W6B2N7C5D9E1F0GA";
  resp = client->Enroll(base::Context::Background(), "enroll-secret", payload);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message().rfind("enroll response agentId: ", 0), 0u)
      << resp.error().Message();
}

TEST_F(ClientTest, NonSuccessStatusesBecomeHTTPErrors) {
  // Each row gives the server's reply and the HTTPError it must become. A body without a JSON
  // error object gives the code "unknown" and its own text as message, cut to 200 characters:
  // "<html>" is 6, so 194 x's follow. Retry-After may be seconds with spaces around them (" 7 " is
  // 7 s) or a date, here 30 s after the fake clock's midnight; "-1" counts as no wait.
  struct Case {
    int status;
    std::string body;
    std::string retry_after;
    std::string code;
    std::string message;
    base::Duration wait;
  } cases[] = {
      {302, "", "", "unknown", "", 0s},
      {400, R"({"error":{"code":"invalid_batch","message":"bad"}})", "", "invalid_batch", "bad",
       0s},
      {401, R"({"error":{"code":"token_expired","message":"expired"}})", "", "token_expired",
       "expired", 0s},
      {403, R"({"error":{"code":"revoked","message":"gone"}})", "", "revoked", "gone", 0s},
      {409, "conflict", "", "unknown", "conflict", 0s},
      {413, R"({"error":{"code":"too_large"}})", "", "too_large", "", 0s},
      {429, "slow down", " 7 ", "unknown", "slow down", 7s},
      {429, "", "Thu, 01 Jan 2026 00:00:30 GMT", "unknown", "", 30s},
      {500, "<html>" + std::string(1000, 'x') + "</html>", "", "unknown",
       "<html>" + std::string(194, 'x'), 0s},
      {503, "{not json", "-1", "unknown", "{not json", 0s},
  };
  // Shared with the handler by reference. The loop sends one request at a time and waits for its
  // result, so the handler always answers with the row being checked.
  size_t index = 0;
  Handle("POST", "/api/agent/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    const Case& c = cases[index];
    res.status = c.status;
    if (c.status == 302) res.set_header("Location", "/api/agent/v1/elsewhere");
    if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
    if (!c.body.empty()) res.set_content(c.body, "text/plain");
  });
  int redirected = 0;
  Handle("POST", "/api/agent/v1/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++redirected;
    res.set_content("{}", "application/json");
  });
  auto client = Start();
  for (index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    auto resp = client->SendMessages(base::Context::Background(), {TestEnvelope("1")});
    ASSERT_FALSE(resp.ok()) << c.status;
    // AsHTTPError finds the typed error inside the returned one, giving callers the status, code
    // and wait without parsing the message.
    const HTTPError* e = AsHTTPError(resp.error());
    ASSERT_NE(e, nullptr) << resp.error().Message();
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code) << c.status;
    EXPECT_EQ(e->Message, c.message) << c.status;
    EXPECT_EQ(e->RetryAfter, c.wait) << c.status;
    EXPECT_EQ(e->Path, "/api/agent/v1/messages");
    EXPECT_EQ(resp.error().Message(),
              fmt::format("/api/agent/v1/messages: HTTP {} {}: {}", c.status, c.code, c.message));
  }
  // The 302 row pointed here. Following it would have called this handler and returned success
  // instead of an error.
  EXPECT_EQ(redirected, 0);
}

TEST_F(ClientTest, StreamErrorsCarryTheStreamPath) {
  Handle("GET", "/api/agent/v1/stream", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"code":"unauthorized","message":"who"}})", "application/json");
  });
  auto client = Start();
  // Opened as a long poll, yet the path in the error has no query string.
  auto resp = client->OpenStream(base::Context::Background(), true);
  ASSERT_FALSE(resp.ok());
  const HTTPError* e = AsHTTPError(resp.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Unauthorized());
  EXPECT_EQ(resp.error().Message(), "/api/agent/v1/stream: HTTP 401 unauthorized: who");
}

TEST_F(ClientTest, SuccessBodiesThatDoNotDecode) {
  // Read by all four handlers, so each case changes the reply of every endpoint at once.
  std::string body;
  for (const char* path : {"/api/agent/v1/messages", "/api/agent/v1/logs",
                           "/api/agent/v1/token/refresh", "/api/agent/v1/enroll"}) {
    Handle("POST", path, [&](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  auto client = Start();
  const base::Context bg = base::Context::Background();
  struct Case {
    std::string body;
    // The expected decoder error. An empty cause means that only the prefix is checked, and the
    // refresh and enroll calls are skipped: a wrongly typed "accepted" concerns the messages
    // response alone.
    std::string cause;
  } cases[] = {
      {"", "EOF"},
      {"<html>oops</html>", "invalid character '<' looking for beginning of value"},
      {R"({"accepted":)", "unexpected EOF"},
      {R"({"accepted":"not a list"})", ""},
  };
  for (const auto& c : cases) {
    body = c.body;
    auto m = client->SendMessages(bg, {TestEnvelope("1")});
    ASSERT_FALSE(m.ok()) << c.body;
    EXPECT_EQ(m.error().Message().rfind("POST /api/agent/v1/messages: decode response: ", 0), 0u)
        << m.error().Message();
    if (!c.cause.empty()) {
      EXPECT_EQ(m.error().Message(), "POST /api/agent/v1/messages: decode response: " + c.cause);
      auto r = client->RefreshToken(bg);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(),
                "POST /api/agent/v1/token/refresh: decode response: " + c.cause);
      auto e = client->Enroll(bg, "t", {});
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().Message(), "POST /api/agent/v1/enroll: decode response: " + c.cause);
    }
    // Logs never decode their response.
    EXPECT_TRUE(client->SendLogs(bg, {TestEnvelope("1")}).ok()) << c.body;
  }
  // This decodes without trouble, so the error has no "decode response" part. It is refused
  // afterwards, since an empty token would be useless for the next request.
  body = R"({"agentToken":""})";
  auto r = client->RefreshToken(bg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "token refresh: control plane returned an empty token");
}

TEST_F(ClientTest, OversizedAndEndlessBodiesAreBounded) {
  Handle("POST", "/api/agent/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    // An error body of 2 MiB: only its first 64 KiB are looked at.
    res.status = 500;
    res.set_content(std::string(2 << 20, 'e'), "text/plain");
  });
  Handle("POST", "/api/agent/v1/logs", [&](const httplib::Request&, httplib::Response& res) {
    // Headers, then a body that never ends.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // One byte gets the headers and the start of the body out; the handler then holds the
      // response open far beyond the client's 1 s limit.
      sink.write("[", 1);
      server_.WaitStopping(30s);
      return false;
    });
  });
  Handle("POST", "/api/agent/v1/token/refresh", [&](const httplib::Request&, httplib::Response&) {
    server_.WaitStopping(30s);  // no response at all
  });
  Handle("GET", "/api/agent/v1/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write("[", 1);
      server_.WaitStopping(30s);
      return false;
    });
  });
  // A short exchange limit, so that the stalled endpoints are given up after 1 s instead of
  // holding the test for 30 s.
  auto client = Start(1s);
  const base::Context bg = base::Context::Background();

  auto m = client->SendMessages(bg, {TestEnvelope("1")});
  ASSERT_FALSE(m.ok());
  const HTTPError* e = AsHTTPError(m.error());
  ASSERT_NE(e, nullptr) << m.error().Message();
  // Of the 2 MiB sent, the message keeps 200 characters, the same cut as for short error pages.
  EXPECT_EQ(e->Message, std::string(200, 'e'));

  // The logs endpoint needs no decoding, but draining stops at the time limit.
  base::Error logs = client->SendLogs(bg, {TestEnvelope("1")});
  EXPECT_TRUE(logs.ok()) << "2xx is success; the rest of the body is cut off: " << logs.Message();

  auto r = client->RefreshToken(bg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("POST /api/agent/v1/token/refresh: ", 0), 0u);
  // Here no status ever arrived, so the time limit is an error, unlike the logs call, which
  // already had its 2xx.
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();

  // A long poll is not bound by the exchange limit, only by its context.
  auto [ctx, cancel] = base::WithTimeout(bg, 1500ms);
  auto poll = client->OpenStream(ctx, true);
  ASSERT_TRUE(poll.ok()) << poll.error().Message();
  auto frames = ReadLongPoll(*poll->body);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().Message(), "decode long-poll response: context deadline exceeded");
}

TEST_F(ClientTest, CancellationAbortsAtOnce) {
  Handle("POST", "/api/agent/v1/messages",
         [&](const httplib::Request&, httplib::Response&) { server_.WaitStopping(30s); });
  // The limit is far longer than the test should take, so that it is the cancellation and not a
  // timeout that ends the request.
  auto client = Start(30s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The call blocks until it is cancelled, so it runs on a second thread. ctx is a structured
  // binding and is therefore copied into the lambda by name rather than left to the default
  // capture.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return client->SendMessages(ctx, {TestEnvelope("1")});
  });
  while (Last().method.empty()) std::this_thread::sleep_for(5ms);
  // Reached only once the server has recorded the request, so this cancels an exchange in flight
  // and not one that has yet to start.
  cancel();
  auto m = pending.get();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::Is(m.error(), base::kCanceled));
  EXPECT_EQ(m.error().Message(), "POST /api/agent/v1/messages: context canceled");

  // The same context is already cancelled here, so the open must fail at once, with its own prefix
  // and no request path.
  auto s = client->OpenStream(ctx, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "open stream: context canceled");
}

TEST_F(ClientTest, HeaderValuesCannotSmuggleHeaders) {
  Handle("POST", "/api/agent/v1/enroll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  Handle("POST", "/api/agent/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  auto client = Start();
  // Written out unchecked, the CR LF would end the header and start a second one, X-Admin. The
  // client must refuse the value, and its error names the header but not the token.
  auto e = client->Enroll(base::Context::Background(), "tok\r\nX-Admin: 1", {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(),
            "POST /api/agent/v1/enroll: invalid header field value for \"X-HX-Enrollment-Token\"");
  // A lone line feed is refused too, and the check covers a value that comes from the token
  // source, not just one passed as an argument.
  tokens_.token = "a\nb";
  auto m = client->SendMessages(base::Context::Background(), {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "POST /api/agent/v1/messages: invalid header field value for \"Authorization\"");
  // Both endpoints have handlers that would have recorded a request, so an empty record shows that
  // the refusal came before sending.
  EXPECT_TRUE(Last().method.empty()) << "nothing was sent";
}

// A control plane that takes the stream's request and never answers it does not hold the
// session: the open gives up once the response headers are overdue.
TEST_F(ClientTest, AStreamOpenThatIsNeverAnsweredGivesUp) {
  Handle("GET", "/api/agent/v1/stream", [this](const httplib::Request&, httplib::Response& res) {
    server_.WaitStopping(60s);
    res.status = 204;
  });
  auto client = Start();
  // Three limits are in play: 300 ms for the headers, 5 s for an ordinary exchange and 30 s on the
  // context. The error text below names the 300 ms, which shows which one ended the open.
  client->SetStreamOpenTimeout(300ms);
  // Far beyond the limit: without one, this is what ended the open.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto resp = client->OpenStream(ctx, false);
  cancel();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "open stream: no response headers within 300ms");
  EXPECT_EQ(Last().path, "/api/agent/v1/stream") << "the request was sent and left unanswered";
}

// Event streams over the wire: frames, CRLF, comments, idle timeout, oversized lines and a
// server that goes away mid-stream.
TEST_F(ClientTest, EventStreamOverTheWire) {
  // The script, the hang_up flag and their mutex live in the test body and are shared with the
  // handler by reference. One handler serves the three streams below, each with its own script.
  std::string script;  // what the stream handler sends, then it waits or hangs up
  bool hang_up = false;
  std::mutex script_mu;
  Handle("GET", "/api/agent/v1/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    std::string text;
    bool drop;
    {
      // Takes its own copy for this stream. The provider runs after the handler has returned, and
      // a later set_script must not change a stream that is already being sent.
      std::lock_guard lock(script_mu);
      text = script;
      drop = hang_up;
    }
    res.set_chunked_content_provider(
        "text/event-stream", [&, text, drop](size_t, httplib::DataSink& sink) {
          // Short scripts go in small pieces so that lines straddle reads.
          const size_t piece = text.size() > 4096 ? 256 * 1024 : 7;
          // With 7-byte pieces, ": welcome" is cut after ": welco", so the reader has to join
          // lines from several reads. The multi-megabyte script uses 256 KiB pieces instead, to
          // keep the number of writes small.
          for (size_t i = 0; i < text.size(); i += piece) {
            if (!sink.write(text.data() + i, std::min(piece, text.size() - i))) return false;
          }
          if (drop) return false;  // the connection drops without ending the body
          // Sends nothing more but keeps the connection open, which is the silence the idle
          // timeout needs.
          server_.WaitStopping(30s);
          return false;
        });
  });
  // The test changes the script only between streams.
  auto set_script = [&](std::string text, bool drop) {
    std::lock_guard lock(script_mu);
    script = std::move(text);
    hang_up = drop;
  };
  auto client = Start(200ms);           // the exchange limit does not apply to the stream
  client->SetStreamOpenTimeout(200ms);  // nor, once the headers came, the limit on the open
  const base::Context bg = base::Context::Background();

  // Mixes line endings within one stream: the first frame uses CRLF, the second LF. The second
  // also splits its data over two lines, which the reader joins with a newline, giving {"a":, a
  // line break and 1}.
  set_script(
      ": welcome\r\n"
      "event: control\r\nid: 1\r\ndata: {\"type\":\"hello.ack\"}\r\n\r\n"
      "event: command\nid: 2\ndata: {\"a\":\ndata: 1}\n\n",
      false);
  auto resp = client->OpenStream(bg, false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  {
    // The 400 ms idle limit is longer than both 200 ms limits set on the client, so reaching the
    // idle timeout also shows that neither of those cut the stream short.
    StreamReader reader(bg, *resp, 400ms);
    auto f = reader.Next();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, (Frame{"control", "1", R"({"type":"hello.ack"})"}));
    EXPECT_EQ(*DecodeControl(f->Data), "hello.ack");
    f = reader.Next();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, (Frame{"command", "2", "{\"a\":\n1}"}));
    // Then silence: the idle watcher ends the stream.
    f = reader.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), kErrStreamIdleTimeout)) << f.error().Message();
    EXPECT_TRUE(reader.Close().ok());
  }

  // The second line is 6 + 4,194,304 + 1 = 4,194,311 bytes, just past 4 MiB. The small frame in
  // front shows that frames before an overlong line are still delivered.
  set_script("data: ok\n\n" + std::string("data: ") + std::string(4 << 20, 'x') + "x\n\n", false);
  resp = client->OpenStream(bg, false);
  ASSERT_TRUE(resp.ok());
  {
    StreamReader reader(bg, *resp, 10s);
    EXPECT_TRUE(reader.Next().ok());
    auto f = reader.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "read stream: token too long");
  }

  // The second frame has no closing blank line when the connection drops, so its data must not be
  // handed out as if it were complete.
  set_script("data: one\n\ndata: cut", true);
  resp = client->OpenStream(bg, false);
  ASSERT_TRUE(resp.ok());
  {
    StreamReader reader(bg, *resp, 10s);
    EXPECT_EQ(reader.Next()->Data, "one");
    auto f = reader.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message().rfind("read stream: ", 0), 0u) << f.error().Message();
    // A dropped connection has to differ from a stream the server ended properly; only the latter
    // is reported as kErrEOF. The rest of the text depends on how the connection failed, so only
    // its prefix is compared.
    EXPECT_FALSE(base::Is(f.error(), kErrEOF));
  }
}

}  // namespace
}  // namespace dovevav::transport
