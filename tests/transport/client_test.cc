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

struct Tokens : TokenSource {
  std::string Token() const override { return token; }
  std::string token = "tok-1";
};

// What the server saw of one request.
struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : server_(ca_.Issue()),
        id_(*identity::Identity::FromPrivateKeys(std::string(32, '\x07'),
                                                 std::string(32, '\x09'))) {}

  // Every request to `path` is recorded and answered by `reply`.
  void Handle(const std::string& method, const std::string& path,
              std::function<void(const httplib::Request&, httplib::Response&)> reply) {
    auto handler = [this, reply](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
      }
      reply(req, res);
    };
    if (method == "GET") server_.server().Get(path, handler);
    else server_.server().Post(path, handler);
  }

  std::unique_ptr<Client> Start(base::Duration timeout = 5s) {
    server_.Start();
    auto c = NewClient(server_.URL() + "//", kAgentID, "1.2.3", id_, tokens_, timeout,
                       ca_.cert_pem());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    (*c)->SetClock(clock_);
    return std::move(*c);
  }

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
    EXPECT_EQ(nonce.size(), 16u);
    const std::string sig = s.Header("X-HX-Signature");
    ASSERT_EQ(sig.substr(0, 3), "v1=");
    auto raw = base::DecodeBase64(sig.substr(3));
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 64u);
    const std::string msg =
        identity::SigningString(s.method, path, std::stoll(ts), nonce, s.body);
    EXPECT_EQ(crypto_sign_verify_detached(
                  reinterpret_cast<const unsigned char*>(raw->data()),
                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                  id_.SigningPublic().data()),
              0)
        << "signature does not verify for " << s.method << " " << path;
    EXPECT_EQ(s.Header("Authorization"), "Bearer " + tokens_.token);
    EXPECT_EQ(s.Header("X-DO-Vevav-Id"), agent_id);
    EXPECT_EQ(s.Header("X-HX-Protocol-Version"), "1.0");
    EXPECT_EQ(s.Header("X-DO-Vevav-Version"), "1.2.3");
  }

  static constexpr const char* kAgentID = "agt_01HZX3M8Q4W6B2N7C5D9E1F0GA";
  static constexpr int64_t kNowSeconds = 1767225600;

  testutil::TestCA ca_;
  testutil::HttpsServer server_;
  identity::Identity id_;
  Tokens tokens_;
  base::FakeClock clock_{base::SystemTime(std::chrono::seconds(kNowSeconds))};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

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
  EXPECT_EQ(c.error().Message(), "control plane url \"http://cp.example\": only https is permitted");
  c = NewClient("https://a b", "", "1", id, tokens, 0s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("parse control plane url \"https://a b\": ", 0), 0u)
      << c.error().Message();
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
  Handle("POST", "/api/agent/v1/token/refresh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"agentToken":"tok-2","agentTokenExpiresAt":"2026-02-01T00:00:00.000Z"})",
                    "application/json");
  });
  Handle("GET", "/api/agent/v1/stream", [](const httplib::Request&, httplib::Response& res) {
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
  EXPECT_EQ(s.body, "{}");
  ExpectSigned(s, "/api/agent/v1/token/refresh");

  tokens_.token = "tok-2";  // read through the source on every request
  client->SetAgentID("agt_01HZX3M8Q4W6B2N7C5D9E1F0GB");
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

}  // namespace
}  // namespace dovevav::transport
